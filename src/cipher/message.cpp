// Whole messages on the transforms below: PKCS#7 framing, the path each call takes, and the
// order of the checks of decryption (see open_ciphertext).
#include "message.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "affine.hpp"
#include "parallel_message.hpp"
#include "transform.hpp"

namespace zaq {
namespace {

// Bytes copied into a new vector and transformed there at a time: small enough to stay in the
// first-level cache between the copy and the transform, large enough to keep the per-stretch
// cost negligible.
constexpr std::size_t copy_stretch = 8192;

// Messages shorter than this are padded in the output and transformed in one call.
constexpr std::size_t short_message = 256;

constexpr std::ptrdiff_t diff(std::size_t offset) noexcept { return static_cast<std::ptrdiff_t>(offset); }

// Enciphers the length bytes at data with their padding under map into out, which holds
// ciphertext_length(length) bytes, equals data or does not overlap it.
void encrypt_apart(const AffineMap& map, const std::uint8_t* data, std::size_t length,
                   std::uint8_t* out) noexcept {
    const std::size_t whole = length - length % block_size;
    const Isa isa = best_isa();
    if (length < short_message) {
        // One transform of every Block in place: for a few Blocks the setup of a call of the
        // transform is most of its cost, and this makes one call instead of two.
        if (length > 0) std::memmove(out, data, length);  // an empty message may have no address
        pad_last_block(out + whole, length - whole, out + whole);
        apply_map(map, out, whole / block_size + 1, isa);
        return;
    }
    // The rest is read before any Block is written, so that out may equal data.
    std::array<std::uint8_t, block_size> last;
    pad_last_block(data + whole, length - whole, last.data());
    const Isa path = path_for(isa, whole / block_size + 1);
    apply_path(path, map, data, out, whole / block_size);
    apply_path(path, map, last.data(), out + whole, 1);
}

}  // namespace

ByteVector encrypt_message(const ByteVector& data, const ByteVector& key) {
    const KeyMaps maps(key.data(), key.size());  // a refused key fails before data is copied
    const std::size_t whole = data.size() - data.size() % block_size;

    // One pass from the front: each stretch of whole Blocks is copied in and enciphered while it
    // is still in the first-level cache, then the tail with its padding. The whole cipher is one
    // affine map per Block, applied on the path that this CPU and the length of the whole
    // message call for (not the length of each stretch).
    const AffineMap& map = maps.encryption();
    const Isa path = path_for(best_isa(), data.size() / block_size + 1);
    ByteVector result;
    result.reserve(ciphertext_length(data.size()));
    for (std::size_t offset = 0; offset < whole; offset += copy_stretch) {
        const std::size_t length = std::min(copy_stretch, whole - offset);
        result.insert(result.end(), data.begin() + diff(offset), data.begin() + diff(offset + length));
        apply_path(path, map, result.data() + offset, result.data() + offset, length / block_size);
    }
    result.resize(whole + block_size);
    pad_last_block(data.data() + whole, data.size() - whole, result.data() + whole);
    apply_path(path, map, result.data() + whole, result.data() + whole, 1);
    return result;
}

ByteVector decrypt_message(const ByteVector& encrypted_data, const ByteVector& key) {
    const std::size_t n = encrypted_data.size();
    check_ciphertext_length(n);
    const KeyMaps maps(key.data(), key.size());
    const AffineMap& map = maps.decryption();

    // The last Block first: its padding gives the exact length of the result, so the message is
    // then deciphered straight into the result in one pass, with no working copy. Blocks are
    // independent, so the order in which they are deciphered changes nothing else.
    std::array<std::uint8_t, block_size> last;
    const std::size_t tail = open_whole_blocks(map, encrypted_data.data(), n, 1, last.data());
    const std::size_t whole = n - block_size;
    const Isa path = path_for(best_isa(), n / block_size);

    ByteVector result;
    result.reserve(whole + tail);
    for (std::size_t offset = 0; offset < whole; offset += copy_stretch) {
        const std::size_t length = std::min(copy_stretch, whole - offset);
        result.insert(result.end(), encrypted_data.begin() + diff(offset),
                      encrypted_data.begin() + diff(offset + length));
        apply_path(path, map, result.data() + offset, result.data() + offset, length / block_size);
    }
    result.insert(result.end(), last.begin(), last.begin() + diff(tail));
    return result;
}

std::size_t check_encrypt_into(std::size_t length, std::size_t out_size) {
    const std::size_t total = ciphertext_length(length);
    check_out(OutCheck::ciphertext, total, out_size, length);
    return total;
}

std::size_t encrypt_message_into(const KeyMaps& maps, const std::uint8_t* data, std::size_t length,
                                 std::uint8_t* out, std::size_t out_size, bool mapped_twice,
                                 std::size_t threads) {
    const std::size_t total = check_encrypt_into(length, out_size);
    if (message_threads(length, threads) == 1 && goes_straight(data, length, out, total, mapped_twice)) {
        encrypt_apart(maps.encryption(), data, length, out);
        return total;
    }
    // The rest and its padding are read before any Block is written; the whole Blocks then go
    // through the transform that stays right however the two ranges overlap, cut among threads
    // where they may be.
    const std::size_t whole = total - block_size;
    std::array<std::uint8_t, block_size> last;
    pad_last_block(data + whole, length - whole, last.data());
    split_blocks(maps.encryption(), data, out, whole / block_size, mapped_twice, threads);
    apply_map(maps.encryption(), last.data(), out + whole, 1, best_isa());
    return total;
}

void encrypt_message_apart(const KeyMaps& maps, const std::uint8_t* data, std::size_t length,
                           std::uint8_t* out) noexcept {
    encrypt_apart(maps.encryption(), data, length, out);
}

MessageDecryption::MessageDecryption(const std::uint8_t* ciphertext, std::size_t length,
                                     const std::uint8_t* key, std::size_t key_length)
    // the length is checked before the key
    : ciphertext_(ciphertext), length_((check_ciphertext_length(length), length)), maps_(key, key_length) {
    open();
}

MessageDecryption::MessageDecryption(const std::uint8_t* ciphertext, std::size_t length, const KeyMaps& maps)
    : ciphertext_(ciphertext), length_((check_ciphertext_length(length), length)), maps_(maps) {
    open();
}

void MessageDecryption::open() {
    // A short ciphertext is deciphered whole in one transform: for a few Blocks the set-up of a
    // call of the transform is most of its cost, and this makes one call instead of two;
    // decrypt_into then copies. A long one gives its last Block first, which holds the padding.
    const std::size_t blocks = length_ <= short_ciphertext ? short_ciphertext / block_size : 1;
    tail_ = open_whole_blocks(maps_.decryption(), ciphertext_, length_, blocks, deciphered_.data());
    whole_ = length_ - block_size;
}

void MessageDecryption::check_into(std::size_t out_size) const {
    check_out(OutCheck::message, message_length(), out_size, length_);
}

std::size_t MessageDecryption::decrypt_into(std::uint8_t* out, std::size_t out_size, bool mapped_twice,
                                            std::size_t threads) const {
    check_into(out_size);
    const std::size_t n = message_length();
    if (length_ <= short_ciphertext) {
        if (n > 0) std::memcpy(out, deciphered_.data(), n);
        return n;
    }
    // The last Block was read at construction, so only the Blocks before it are read here.
    split_blocks(maps_.decryption(), ciphertext_, out, whole_ / block_size, mapped_twice, threads);
    std::memcpy(out + whole_, deciphered_.data(), tail_);
    return n;
}

void MessageDecryption::decrypt_apart(std::uint8_t* out) const noexcept {
    if (length_ <= short_ciphertext) {
        const std::size_t n = message_length();
        if (n > 0) std::memcpy(out, deciphered_.data(), n);
        return;
    }
    apply_map(maps_.decryption(), ciphertext_, out, whole_ / block_size, best_isa());
    std::memcpy(out + whole_, deciphered_.data(), tail_);
}

}  // namespace zaq
