// libFuzzer: encrypt_message then decrypt_message gives back any message under any accepted
// key, the ciphertext has the length 16 * (n / 16 + 1), and a refused key is refused alone.
#include <cstring>
#include <stdexcept>

#include "harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zaq::fuzz::require;
    const auto [key, message] = zaq::fuzz::split(data, size);
    if (!zaq::fuzz::key_accepted(key)) {
        try {
            zaq::encrypt_message(message, key);
            require(false, "encrypt_message accepted a key of refused length");
        } catch (const std::invalid_argument& e) {
            require(std::strcmp(e.what(), "Key length out of bounds") == 0, "wrong text for a refused key");
        }
        return 0;
    }
    const zaq::ByteVector ciphertext = zaq::encrypt_message(message, key);
    require(ciphertext.size() == 16 * (message.size() / 16 + 1), "ciphertext length law broken");
    require(zaq::decrypt_message(ciphertext, key) == message, "round trip lost the message");
    return 0;
}
