// A key made ready for any number of messages and streams: both affine maps, derived once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "affine.hpp"

namespace zaq {

// The encryption and decryption maps of one key. It never changes after construction, so any
// number of threads may share one; it holds no resource, so it is copied and dropped freely.
class KeyMaps {
public:
    // Derives both maps from key[0..key_length) with no allocation. Throws as check_key_length.
    KeyMaps(const std::uint8_t* key, std::size_t key_length);

    [[nodiscard]] const AffineMap& encryption() const noexcept { return encryption_; }
    [[nodiscard]] const AffineMap& decryption() const noexcept { return decryption_; }

private:
    AffineMap encryption_{};
    AffineMap decryption_{};
};

}  // namespace zaq
