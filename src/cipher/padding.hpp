// The last Block of a message: its PKCS#7 padding, the lengths that padding gives, and the checks
// of a decryption in their one order. Message and stream both stand on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "constants.hpp"
#include "errors.hpp"

namespace zaq {

struct AffineMap;  // affine.hpp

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

// Writes the rest of a message, its last length bytes (0 to 15) at rest, and their padding to
// the 16 bytes at block. rest may be block itself.
void pad_last_block(const std::uint8_t* rest, std::size_t length, std::uint8_t* block) noexcept;

// Checks the padding of a deciphered last Block and returns how many of its 16 bytes belong to
// the message (0 to 15). Throws std::runtime_error(padding_text).
std::size_t message_bytes_in_last_block(const std::uint8_t* last_block);

// The checks of a decryption in their one order, once the key is ready: the length bytes at
// ciphertext are a whole number of Blocks, at least one, and the padding of the last holds.
// Deciphers the last `blocks` Blocks (every one, if there are fewer) into out under map, a
// decryption map, and returns how many bytes of the last belong to the message (0 to 15).
// Throws std::runtime_error(ciphertext_length_text), then std::runtime_error(padding_text).
std::size_t open_ciphertext(const AffineMap& map, const std::uint8_t* ciphertext, std::size_t length,
                            std::size_t blocks, std::uint8_t* out);

// open_ciphertext for a caller that has checked that length is a whole number of Blocks: throws
// std::runtime_error(padding_text) only.
std::size_t open_whole_blocks(const AffineMap& map, const std::uint8_t* ciphertext, std::size_t length,
                              std::size_t blocks, std::uint8_t* out);

}  // namespace zaq
