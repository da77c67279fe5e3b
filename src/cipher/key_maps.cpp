// Deriving both maps of a key: one map straight from the key, then its inverse.
#include "key_maps.hpp"

#include "cipher.hpp"

namespace zaq {

KeyMaps::KeyMaps(const std::uint8_t* key, std::size_t key_length) {
    check_key_length(key_length);
    const Isa isa = best_isa();
    encryption_ = key_encryption_map(key, key_length, isa);
    decryption_ = inverse_map(encryption_, isa);
}

}  // namespace zaq
