// Whole messages: PKCS#7 padding to the 16-byte Block, each Block enciphered on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "affine.hpp"
#include "constants.hpp"
#include "key_maps.hpp"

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

// Checks the padding of a deciphered last Block and returns how many of its 16 bytes belong to
// the message (0 to 15). Throws std::runtime_error("Invalid padding").
std::size_t message_bytes_in_last_block(const std::uint8_t* last_block);

// Length of the ciphertext of a message of message_length bytes: its whole Blocks and one more
// Block that holds the rest of the message and the padding.
constexpr std::size_t ciphertext_length(std::size_t message_length) noexcept {
    return message_length - message_length % block_size + block_size;
}

// The most message bytes that a ciphertext of ciphertext_length bytes can hold: all its whole
// Blocks but the last padding byte, none when it holds no whole Block.
constexpr std::size_t max_message_length(std::size_t ciphertext_length) noexcept {
    return ciphertext_length < block_size ? 0 : ciphertext_length - ciphertext_length % block_size - 1;
}

// Enciphers the length bytes at data with their padding under map, an encryption map, into out,
// which holds ciphertext_length(length) bytes, on the path that path_for(isa, its Blocks) names.
// out may equal data but must not overlap it otherwise.
void encrypt_into(const AffineMap& map, const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                  Isa isa) noexcept;

// Enciphers the length bytes at data with their padding under maps into out, which holds
// ciphertext_length(length) bytes and may share memory with data in every way that
// Stream::update allows (mapped_twice as there); returns ciphertext_length(length).
std::size_t encrypt_message_into(const KeyMaps& maps, const std::uint8_t* data, std::size_t length,
                                 std::uint8_t* out, bool mapped_twice);

// Deciphers the last Block of a ciphertext under map, a decryption map, into last, checks its
// padding and returns how many of its bytes belong to the message (0 to 15).
// Throws std::runtime_error("Invalid padding").
std::size_t decrypt_last_block(const AffineMap& map, const std::uint8_t* block, std::uint8_t* last, Isa isa);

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
                      std::size_t key_length, Isa isa);

    // The same under a key already made ready. Throws std::runtime_error("Encrypted data not a
    // multiple of block size") or std::runtime_error("Invalid padding").
    MessageDecryption(const std::uint8_t* ciphertext, std::size_t length, const KeyMaps& maps);

    // Bytes of the message.
    [[nodiscard]] std::size_t message_length() const noexcept { return whole_ + tail_; }

    // Writes the message_length() bytes of the message to out, apart from the ciphertext or at
    // its very address.
    void decrypt_into(std::uint8_t* out) const noexcept;

    // The same, for an out that may share memory with the ciphertext in every way that
    // Stream::update allows (mapped_twice as there). Writes nothing past message_length().
    void decrypt_into(std::uint8_t* out, bool mapped_twice) const;

private:
    // Ciphertexts of at most this many bytes are deciphered whole at construction.
    static constexpr std::size_t short_ciphertext = 256;

    // Checks the padding and deciphers the last Block, or every Block of a short ciphertext;
    // length passed its check.
    void begin(std::size_t length, const AffineMap& map);

    const std::uint8_t* ciphertext_;
    std::size_t whole_ = 0;  // bytes before the last Block
    std::size_t tail_ = 0;   // message bytes in the last Block
    AffineMap map_{};
    Isa isa_;
    bool short_ = false;  // deciphered_ holds the whole message, not only the last Block
    std::array<std::uint8_t, short_ciphertext> deciphered_;  // written before it is read
};

}  // namespace zaq
