// Helpers shared by the C++ tests: seeded random bytes that a failure can replay, and the text
// of an exception of an expected type.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

namespace zaq::test {

// The seed of every generator in this process: ZAQ_TEST_SEED if set, fresh otherwise.
// It is printed once, so a failing run replays with ZAQ_TEST_SEED=<printed value>.
inline std::uint64_t test_seed() {
    static const std::uint64_t seed = [] {
        std::uint64_t s = 0;
        if (const char* text = std::getenv("ZAQ_TEST_SEED")) {
            s = std::stoull(text, nullptr, 0);
        } else {
            std::random_device device;
            s = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        }
        std::cout << "ZAQ_TEST_SEED=" << s << '\n';
        return s;
    }();
    return seed;
}

// Each test takes its own generator from the seed, so it replays alone as well as in the suite.
inline std::mt19937_64 seeded_generator() { return std::mt19937_64(test_seed()); }

inline std::uint8_t random_byte(std::mt19937_64& gen) {
    return static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, 255)(gen));
}

inline std::vector<std::uint8_t> random_bytes(std::mt19937_64& gen, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = random_byte(gen);
    return bytes;
}

// Runs call and returns what() of the exception it throws, which must be exactly of type E.
// Anything else (no exception, or another type, subclasses of E included) fails the test and
// returns a text that no expected message matches.
template <class E, class F>
std::string thrown_message(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        if (typeid(e) == typeid(E)) return e.what();
        ADD_FAILURE() << "expected " << typeid(E).name() << ", caught " << typeid(e).name() << ": "
                      << e.what();
        return "<wrong exception type>";
    }
    ADD_FAILURE() << "expected " << typeid(E).name() << ", nothing was thrown";
    return "<nothing thrown>";
}

}  // namespace zaq::test
