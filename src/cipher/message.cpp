// PKCS#7 padding, Block framing, and the length and padding checks of decryption.
#include "message.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "affine.hpp"
#include "constants.hpp"
#include "stream.hpp"

namespace zaq {
namespace {

// Bytes copied and transformed at a time: small enough to stay in the first-level cache between
// the copy and the transform, large enough to keep the per-stretch cost negligible.
constexpr std::size_t stretch = 8192;

// Messages shorter than this are padded in the output and transformed in one call.
constexpr std::size_t short_message = 256;

constexpr std::ptrdiff_t diff(std::size_t offset) noexcept { return static_cast<std::ptrdiff_t>(offset); }

}  // namespace

ByteVector encrypt_message(const ByteVector& data, const ByteVector& key) {
    const KeyMaps maps(key.data(), key.size());  // a refused key fails before data is copied
    const std::size_t pad = block_size - data.size() % block_size;  // 1..16, never 0

    // One pass from the front: each stretch of whole Blocks is copied in and enciphered while it
    // is still in the first-level cache, then the tail with its padding. The whole cipher is one
    // affine map per Block, applied on the path that this CPU and the length of the whole
    // message call for (not the length of each stretch).
    const Isa isa = best_isa();
    const AffineMap& map = maps.encryption();
    const Isa path = path_for(isa, data.size() / block_size + 1);
    ByteVector result;
    result.reserve(data.size() + pad);
    const std::size_t whole = data.size() - data.size() % block_size;
    for (std::size_t offset = 0; offset < whole; offset += stretch) {
        const std::size_t length = std::min(stretch, whole - offset);
        result.insert(result.end(), data.begin() + diff(offset), data.begin() + diff(offset + length));
        apply_path(path, map, result.data() + offset, result.data() + offset, length / block_size);
    }
    result.insert(result.end(), data.begin() + diff(whole), data.end());
    result.insert(result.end(), pad, static_cast<std::uint8_t>(pad));
    apply_path(path, map, result.data() + whole, result.data() + whole, 1);
    return result;
}

ByteVector decrypt_message(const ByteVector& encrypted_data, const ByteVector& key) {
    const std::size_t n = encrypted_data.size();
    if (n % block_size != 0) throw std::runtime_error("Encrypted data not a multiple of block size");

    const KeyMaps maps(key.data(), key.size());
    if (n == 0) throw std::runtime_error("Invalid padding");
    const Isa isa = best_isa();
    const AffineMap& map = maps.decryption();
    const Isa path = path_for(isa, n / block_size);

    // The last Block first: its padding gives the exact length of the result, so the message is
    // then deciphered straight into the result in one pass, with no working copy. Blocks are
    // independent, so the order in which they are deciphered changes nothing else.
    std::array<std::uint8_t, block_size> last;
    apply_path(path, map, encrypted_data.data() + n - block_size, last.data(), 1);
    const std::size_t tail = message_bytes_in_last_block(last.data());
    const std::size_t whole = n - block_size;

    ByteVector result;
    result.reserve(whole + tail);
    for (std::size_t offset = 0; offset < whole; offset += stretch) {
        const std::size_t length = std::min(stretch, whole - offset);
        result.insert(result.end(), encrypted_data.begin() + diff(offset),
                      encrypted_data.begin() + diff(offset + length));
        apply_path(path, map, result.data() + offset, result.data() + offset, length / block_size);
    }
    result.insert(result.end(), last.begin(), last.begin() + diff(tail));
    return result;
}

std::size_t message_bytes_in_last_block(const std::uint8_t* last_block) {
    const std::uint8_t pad = last_block[block_size - 1];
    if (pad == 0 || pad > block_size) throw std::runtime_error("Invalid padding");
    for (std::size_t i = block_size - pad; i < block_size; ++i) {
        if (last_block[i] != pad) throw std::runtime_error("Invalid padding");
    }
    return block_size - pad;
}

void encrypt_into(const AffineMap& map, const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                  Isa isa) noexcept {
    const std::size_t whole = length - length % block_size;
    if (length < short_message) {
        // One transform of every Block in place: for a few Blocks the setup of a call of the
        // transform is most of its cost, and this makes one call instead of two.
        if (length > 0) std::memmove(out, data, length);  // an empty message may have no address
        std::fill(out + length, out + whole + block_size,
                  static_cast<std::uint8_t>(block_size - (length - whole)));
        apply_map(map, out, whole / block_size + 1, isa);
        return;
    }
    // The rest is read before any Block is written, so that out may equal data.
    std::array<std::uint8_t, block_size> last;
    const std::size_t rest = length - whole;
    const auto pad = static_cast<std::uint8_t>(block_size - rest);
    std::copy(data + whole, data + length, last.begin());
    std::fill(last.begin() + diff(rest), last.end(), pad);
    const Isa path = path_for(isa, whole / block_size + 1);
    apply_path(path, map, data, out, whole / block_size);
    apply_path(path, map, last.data(), out + whole, 1);
}

std::size_t decrypt_last_block(const AffineMap& map, const std::uint8_t* block, std::uint8_t* last, Isa isa) {
    apply_map(map, block, last, 1, isa);
    return message_bytes_in_last_block(last);
}

namespace {

void check_ciphertext_length(std::size_t length) {
    if (length % block_size != 0) throw std::runtime_error("Encrypted data not a multiple of block size");
}

}  // namespace

MessageDecryption::MessageDecryption(const std::uint8_t* ciphertext, std::size_t length,
                                     const std::uint8_t* key, std::size_t key_length, Isa isa)
    : ciphertext_(ciphertext), isa_(isa) {
    check_ciphertext_length(length);
    begin(length, KeyMaps(key, key_length).decryption());
}

MessageDecryption::MessageDecryption(const std::uint8_t* ciphertext, std::size_t length, const KeyMaps& maps)
    : ciphertext_(ciphertext), isa_(best_isa()) {
    check_ciphertext_length(length);
    begin(length, maps.decryption());
}

void MessageDecryption::begin(std::size_t length, const AffineMap& map) {
    if (length == 0) throw std::runtime_error("Invalid padding");
    map_ = map;
    whole_ = length - block_size;
    if (length <= short_ciphertext) {
        // One transform of every Block: for a few Blocks the set-up of a call of the transform is
        // most of its cost, and this makes one call instead of two; decrypt_into then copies.
        short_ = true;
        apply_map(map_, ciphertext_, deciphered_.data(), length / block_size, isa_);
        tail_ = message_bytes_in_last_block(deciphered_.data() + whole_);
        return;
    }
    // The last Block first: its padding gives the exact length of the message.
    tail_ = decrypt_last_block(map_, ciphertext_ + whole_, deciphered_.data(), isa_);
}

void MessageDecryption::decrypt_into(std::uint8_t* out) const noexcept {
    if (short_) {
        if (message_length() > 0) std::memcpy(out, deciphered_.data(), message_length());
        return;
    }
    apply_map(map_, ciphertext_, out, whole_ / block_size, isa_);
    std::memcpy(out + whole_, deciphered_.data(), tail_);
}

void MessageDecryption::decrypt_into(std::uint8_t* out, bool mapped_twice) const {
    if (short_) {
        if (message_length() > 0) std::memcpy(out, deciphered_.data(), message_length());
        return;
    }
    // The last Block was read at construction, so only the Blocks before it are read here.
    transform_blocks(map_, ciphertext_, out, whole_ / block_size, mapped_twice);
    std::memcpy(out + whole_, deciphered_.data(), tail_);
}

std::size_t encrypt_message_into(const KeyMaps& maps, const std::uint8_t* data, std::size_t length,
                                 std::uint8_t* out, bool mapped_twice) {
    const std::size_t total = ciphertext_length(length);
    const Isa isa = best_isa();
    const bool apart = !std::less<>()(data, out + total) || !std::less<>()(out, data + length);
    if (data == out || length == 0 || (apart && !mapped_twice)) {
        encrypt_into(maps.encryption(), data, length, out, isa);
        return total;
    }
    // The rest and its padding are read before any Block is written; the whole Blocks then go
    // through the transform that stays right however the two ranges overlap.
    const std::size_t whole = total - block_size;
    std::array<std::uint8_t, block_size> last;
    std::copy(data + whole, data + length, last.begin());
    std::fill(last.begin() + diff(length - whole), last.end(), static_cast<std::uint8_t>(total - length));
    transform_blocks(maps.encryption(), data, out, whole / block_size, mapped_twice);
    apply_map(maps.encryption(), last.data(), out + whole, 1, isa);
    return total;
}

}  // namespace zaq
