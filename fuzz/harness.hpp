// What both libFuzzer harnesses share: how an input splits into key and payload, and how a
// broken expectation is reported (abort, which libFuzzer records as a crash with its input).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "message.hpp"

namespace zaq::fuzz {

// Byte 0 gives the key length, 0 to 255, so refused lengths turn up as often as accepted ones;
// the key follows, and the rest of the input is the payload.
struct Input {
    ByteVector key;
    ByteVector payload;
};

inline Input split(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    const std::size_t key_length = std::min<std::size_t>(data[0], size - 1);
    const std::uint8_t* payload = data + 1 + key_length;
    return {ByteVector(data + 1, payload), ByteVector(payload, data + size)};
}

inline bool key_accepted(const ByteVector& key) { return key.size() >= 2 && key.size() <= 128; }

inline void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "broken expectation: %s\n", what);
    std::abort();
}

}  // namespace zaq::fuzz
