// PKCS#7 padding, Block framing, and the length and padding checks of decryption.
#include "message.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>

#include "affine.hpp"
#include "cipher.hpp"
#include "constants.hpp"

namespace zaq {
namespace {

// Bytes copied and transformed at a time: small enough to stay in the first-level cache between
// the copy and the transform, large enough to keep the per-stretch cost negligible.
constexpr std::size_t stretch = 8192;

// Ciphertexts up to this many bytes are deciphered without a heap allocation.
constexpr std::size_t small_message = 256;

constexpr std::ptrdiff_t diff(std::size_t offset) noexcept { return static_cast<std::ptrdiff_t>(offset); }

// The length of the message in the n deciphered bytes at plain, once the padding is checked.
// Runs after every Block is deciphered; throws std::runtime_error("Invalid padding").
std::size_t unpadded_length(const std::uint8_t* plain, std::size_t n) {
    if (n == 0) throw std::runtime_error("Invalid padding");
    const std::uint8_t pad = plain[n - 1];
    if (pad == 0 || pad > block_size) throw std::runtime_error("Invalid padding");
    for (std::size_t i = n - pad; i < n; ++i) {
        if (plain[i] != pad) throw std::runtime_error("Invalid padding");
    }
    return n - pad;
}

}  // namespace

ByteVector encrypt_message(const ByteVector& data, const ByteVector& key) {
    const Cipher cipher(key.data(), key.size());  // a refused key fails before data is copied
    const std::size_t pad = block_size - data.size() % block_size;  // 1..16, never 0

    // One pass from the front: each stretch of whole Blocks is copied in and enciphered while it
    // is still in the first-level cache, then the tail with its padding. The whole cipher is one
    // affine map per Block, applied with the widest instructions this CPU has.
    const Isa isa = best_isa();
    const AffineMap map = encryption_map(cipher, isa);
    ByteVector result;
    result.reserve(data.size() + pad);
    const std::size_t whole = data.size() - data.size() % block_size;
    for (std::size_t offset = 0; offset < whole; offset += stretch) {
        const std::size_t length = std::min(stretch, whole - offset);
        result.insert(result.end(), data.begin() + diff(offset), data.begin() + diff(offset + length));
        apply_map(map, result.data() + offset, length / block_size, isa);
    }
    result.insert(result.end(), data.begin() + diff(whole), data.end());
    result.insert(result.end(), pad, static_cast<std::uint8_t>(pad));
    apply_map(map, result.data() + whole, 1, isa);
    return result;
}

ByteVector decrypt_message(const ByteVector& encrypted_data, const ByteVector& key) {
    const std::size_t n = encrypted_data.size();
    if (n % block_size != 0) throw std::runtime_error("Encrypted data not a multiple of block size");

    const Cipher cipher(key.data(), key.size());
    const Isa isa = best_isa();
    const AffineMap map = decryption_map(cipher, isa);

    // A short ciphertext is deciphered in a buffer on the stack: on such calls the heap
    // allocation of a working vector would cost more than the whole transform.
    if (n <= small_message) {
        std::array<std::uint8_t, small_message> work;
        std::copy(encrypted_data.begin(), encrypted_data.end(), work.begin());
        apply_map(map, work.data(), n / block_size, isa);
        return ByteVector(work.begin(), work.begin() + diff(unpadded_length(work.data(), n)));
    }
    ByteVector work;
    work.reserve(n);
    for (std::size_t offset = 0; offset < n; offset += stretch) {
        const std::size_t length = std::min(stretch, n - offset);
        work.insert(work.end(), encrypted_data.begin() + diff(offset),
                    encrypted_data.begin() + diff(offset + length));
        apply_map(map, work.data() + offset, length / block_size, isa);
    }
    return ByteVector(work.begin(), work.begin() + diff(unpadded_length(work.data(), n)));
}

}  // namespace zaq
