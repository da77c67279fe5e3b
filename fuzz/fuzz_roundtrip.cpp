// libFuzzer: encrypt_message then decrypt_message gives back any message under any accepted
// key; the ciphertext is the padded message enciphered Block by Block with encrypt_block, and
// every instruction set's bulk path agrees with it; a refused key is refused alone.
#include <cstring>
#include <stdexcept>

#include "affine.hpp"
#include "cipher.hpp"
#include "harness.hpp"

namespace {

using zaq::ByteVector;

// The message layer works through 8 KiB stretches; a payload that starts with 0xff stands for
// its remainder repeated out to 8 KiB more than its length, so that runs cross those seams too.
ByteVector message_of(const ByteVector& payload) {
    if (payload.empty() || payload[0] != 0xff || payload.size() == 1) return payload;
    ByteVector message;
    const std::size_t length = 8192 + payload.size();
    while (message.size() < length) message.insert(message.end(), payload.begin() + 1, payload.end());
    message.resize(length);
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zaq::fuzz::require;
    const auto [key, payload] = zaq::fuzz::split(data, size);
    const ByteVector message = message_of(payload);
    if (!zaq::fuzz::key_accepted(key)) {
        try {
            zaq::encrypt_message(message, key);
            require(false, "encrypt_message accepted a key of refused length");
        } catch (const std::invalid_argument& e) {
            require(std::strcmp(e.what(), "Key length out of bounds") == 0, "wrong text for a refused key");
        }
        return 0;
    }

    const ByteVector ciphertext = zaq::encrypt_message(message, key);
    require(ciphertext.size() == 16 * (message.size() / 16 + 1), "ciphertext length law broken");

    // The same ciphertext the plain way: pad, then encrypt_block on each Block.
    const zaq::Cipher cipher(key.data(), key.size());
    ByteVector padded(message);
    const auto pad = static_cast<std::uint8_t>(16 - message.size() % 16);
    padded.insert(padded.end(), pad, pad);
    ByteVector expected(padded);
    for (std::size_t offset = 0; offset < expected.size(); offset += 16)
        cipher.encrypt_block(expected.data() + offset);
    require(ciphertext == expected, "encrypt_message differs from encrypt_block");

    for (const auto isa : zaq::compiled_isas) {
        if (!zaq::isa_available(isa)) continue;
        ByteVector bulk(padded);
        const zaq::AffineMap encryption = zaq::key_encryption_map(key.data(), key.size(), isa);
        zaq::apply_path(isa, encryption, bulk.data(), bulk.data(), bulk.size() / 16);
        require(bulk == expected, "an instruction set's encryption map differs from encrypt_block");
        zaq::apply_path(isa, zaq::inverse_map(encryption, isa), bulk.data(), bulk.data(), bulk.size() / 16);
        require(bulk == padded, "an instruction set's decryption map does not undo its encryption");
    }

    require(zaq::decrypt_message(ciphertext, key) == message, "round trip lost the message");
    return 0;
}
