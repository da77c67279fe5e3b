// Whole messages: PKCS#7 padding to the 16-byte Block, each Block enciphered on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

}  // namespace zaq
