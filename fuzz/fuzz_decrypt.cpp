// libFuzzer: decrypt_message on arbitrary ciphertext and key. It must either throw one of its
// three failures with the exact text, in the order of its checks, or return a message that
// encrypts back to exactly the input; and its padding verdict must match a plain PKCS#7 check.
#include <cstring>
#include <optional>
#include <stdexcept>

#include "cipher.hpp"
#include "harness.hpp"

namespace {

using zaq::ByteVector;

// PKCS#7 for 16-byte Blocks, written out apart from message.cpp: the message part of the
// deciphered bytes when their padding is valid, nothing otherwise.
std::optional<ByteVector> strip_pkcs7(const ByteVector& plain) {
    if (plain.empty() || plain.size() % 16 != 0) return std::nullopt;
    const std::size_t pad = plain.back();
    if (pad == 0 || pad > 16) return std::nullopt;
    for (std::size_t i = 1; i <= pad; ++i) {
        if (plain[plain.size() - i] != pad) return std::nullopt;
    }
    return ByteVector(plain.begin(), plain.end() - static_cast<std::ptrdiff_t>(pad));
}

bool says(const std::exception& e, const char* text) { return std::strcmp(e.what(), text) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zaq::fuzz::require;
    const auto [key, ciphertext] = zaq::fuzz::split(data, size);
    const bool whole_blocks = ciphertext.size() % 16 == 0;
    const bool key_ok = zaq::fuzz::key_accepted(key);

    // The verdict the padding check ought to reach, from a Block-by-Block decipherment here.
    std::optional<ByteVector> expected;
    if (whole_blocks && key_ok) {
        const zaq::Cipher cipher(key.data(), key.size());
        ByteVector plain(ciphertext);
        for (std::size_t offset = 0; offset < plain.size(); offset += 16) {
            cipher.decrypt_block(plain.data() + offset);
        }
        expected = strip_pkcs7(plain);
    }

    try {
        const ByteVector message = zaq::decrypt_message(ciphertext, key);
        require(expected.has_value(), "decrypt_message accepted input it must refuse");
        require(message == *expected, "decrypt_message stripped other bytes than PKCS#7 does");
        require(zaq::encrypt_message(message, key) == ciphertext,
                "the decrypted message does not encrypt back to the ciphertext");
    } catch (const std::invalid_argument& e) {
        require(whole_blocks && !key_ok, "refused the key out of turn");
        require(says(e, "Key length out of bounds"), "wrong text for a refused key");
    } catch (const std::runtime_error& e) {
        if (!whole_blocks) {
            require(says(e, "Encrypted data not a multiple of block size"), "wrong text for a bad length");
        } else {
            require(key_ok && !expected.has_value(), "refused padding that PKCS#7 accepts");
            require(says(e, "Invalid padding"), "wrong text for bad padding");
        }
    }
    return 0;
}
