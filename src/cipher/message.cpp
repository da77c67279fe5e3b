// PKCS#7 padding, Block framing, and the length and padding checks of decryption.
#include "message.hpp"

#include <cstddef>
#include <stdexcept>

#include "affine.hpp"
#include "cipher.hpp"
#include "constants.hpp"

namespace zaq {

ByteVector encrypt_message(const ByteVector& data, const ByteVector& key) {
    const Cipher cipher(key.data(), key.size());  // a refused key fails before data is copied
    const std::size_t pad = block_size - data.size() % block_size;  // 1..16, never 0

    ByteVector result;
    result.reserve(data.size() + pad);
    result.assign(data.begin(), data.end());
    result.insert(result.end(), pad, static_cast<std::uint8_t>(pad));

    // One pass over every Block with the whole cipher folded into one affine map: the same
    // bytes as encrypt_block on each Block, for a few instructions per Block.
    const Isa isa = best_isa();
    apply_map(encryption_map(cipher, isa), result.data(), result.size() / block_size, isa);
    return result;
}

ByteVector decrypt_message(const ByteVector& encrypted_data, const ByteVector& key) {
    const std::size_t n = encrypted_data.size();
    if (n % block_size != 0) throw std::runtime_error("Encrypted data not a multiple of block size");

    const Cipher cipher(key.data(), key.size());
    ByteVector work(encrypted_data);
    const Isa isa = best_isa();
    apply_map(decryption_map(cipher, isa), work.data(), n / block_size, isa);

    // Every Block is deciphered before the padding is looked at.
    if (n == 0) throw std::runtime_error("Invalid padding");
    const std::uint8_t pad = work[n - 1];
    if (pad == 0 || pad > block_size) throw std::runtime_error("Invalid padding");
    for (std::size_t i = n - pad; i < n; ++i) {
        if (work[i] != pad) throw std::runtime_error("Invalid padding");
    }
    return ByteVector(work.begin(), work.end() - pad);
}

}  // namespace zaq
