// Deriving both maps of a key: the round keys on the stack, then one map and its inverse.
#include "key_maps.hpp"

#include <array>

#include "cipher.hpp"

namespace zaq {

KeyMaps::KeyMaps(const std::uint8_t* key, std::size_t key_length) {
    check_key_length(key_length);
    // The round keys live only until the maps are made, so they need no allocation.
    std::array<std::uint64_t, max_rounds> round_keys;
    derive_round_keys(key, key_length, round_keys.data());
    const Isa isa = best_isa();
    encryption_ = encryption_map(round_keys.data(), rounds_for_key_length(key_length), isa);
    decryption_ = inverse_map(encryption_, isa);
}

}  // namespace zaq
