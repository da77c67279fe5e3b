// Whole messages: PKCS#7 padding to the 16-byte Block, each Block enciphered on its own, into a
// new vector or into the caller's memory. This layer picks the map and the path of every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "constants.hpp"
#include "errors.hpp"
#include "key_maps.hpp"
#include "padding.hpp"

namespace zaq {

using ByteVector = std::vector<std::uint8_t>;

// Pads data to whole Blocks and enciphers each Block under key. The ciphertext is
// 16 * (data.size() / 16 + 1) bytes and nothing else: no header, no IV, no tag.
// Throws std::invalid_argument("Key length out of bounds") before data is looked at.
ByteVector encrypt_message(const ByteVector& data, const ByteVector& key);

// Deciphers every Block of encrypted_data under key, then checks and strips the padding.
// Throws, in this order: std::runtime_error("Encrypted data not a multiple of block size"),
// std::invalid_argument("Key length out of bounds"), std::runtime_error("Invalid padding").
ByteVector decrypt_message(const ByteVector& encrypted_data, const ByteVector& key);

// The check of encrypt_message_into: returns ciphertext_length(length), or throws OutTooSmall
// when out_size is less.
std::size_t check_encrypt_into(std::size_t length, std::size_t out_size);

// Enciphers the length bytes at data with their padding under maps into out, which holds
// out_size bytes and may share memory with data in every way that transform allows (mapped_twice
// as there); returns ciphertext_length(length). On up to `threads` threads (0: one per processor)
// as message_threads counts them (parallel_message.hpp), where out is data itself or apart from
// it; the bytes are the same on any number. Throws as check_encrypt_into, before anything is
// written.
std::size_t encrypt_message_into(const KeyMaps& maps, const std::uint8_t* data, std::size_t length,
                                 std::uint8_t* out, std::size_t out_size, bool mapped_twice,
                                 std::size_t threads = 1);

// encrypt_message_into for a result just allocated: out holds exactly ciphertext_length(length)
// bytes and shares no memory with data, so it is neither checked nor compared with data.
void encrypt_message_apart(const KeyMaps& maps, const std::uint8_t* data, std::size_t length,
                           std::uint8_t* out) noexcept;

// decrypt_message in two steps, for a caller that allocates the result itself: construction
// makes every check and deciphers the last Block, which gives the message length; decrypt_into
// then deciphers the rest straight into the caller's memory. It refers to the ciphertext, which
// must stay in place meanwhile.
class MessageDecryption {
public:
    // Throws, in decrypt_message's order: std::runtime_error("Encrypted data not a multiple of
    // block size"), std::invalid_argument("Key length out of bounds"),
    // std::runtime_error("Invalid padding").
    MessageDecryption(const std::uint8_t* ciphertext, std::size_t length, const std::uint8_t* key,
                      std::size_t key_length);

    // The same under a key already made ready. Throws std::runtime_error("Encrypted data not a
    // multiple of block size") or std::runtime_error("Invalid padding").
    MessageDecryption(const std::uint8_t* ciphertext, std::size_t length, const KeyMaps& maps);

    // Bytes of the message.
    [[nodiscard]] std::size_t message_length() const noexcept { return whole_ + tail_; }

    // The check of decrypt_into: throws OutTooSmall unless out_size >= message_length().
    void check_into(std::size_t out_size) const;

    // Writes the message_length() bytes of the message to out, which holds out_size bytes and
    // may share memory with the ciphertext in every way that transform allows (mapped_twice as
    // there); returns message_length(). On up to `threads` threads, as encrypt_message_into.
    // Throws as check_into, before anything is written.
    std::size_t decrypt_into(std::uint8_t* out, std::size_t out_size, bool mapped_twice,
                             std::size_t threads = 1) const;

    // decrypt_into for a result just allocated: out holds exactly message_length() bytes and
    // shares no memory with the ciphertext, so it is neither checked nor compared with it.
    void decrypt_apart(std::uint8_t* out) const noexcept;

private:
    // Ciphertexts of at most this many bytes are deciphered whole at construction.
    static constexpr std::size_t short_ciphertext = 256;

    // The checks after the length's and the key's: see open_whole_blocks.
    void open();

    const std::uint8_t* ciphertext_;
    std::size_t length_;
    std::size_t whole_ = 0;                                  // bytes before the last Block
    std::size_t tail_ = 0;                                   // message bytes in the last Block
    KeyMaps maps_;                                           // only its decryption map is used
    std::array<std::uint8_t, short_ciphertext> deciphered_;  // written before it is read
};

}  // namespace zaq
