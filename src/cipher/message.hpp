// Whole messages: PKCS#7 padding to the 16-byte Block, each Block enciphered on its own.
#pragma once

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

}  // namespace zaq
