// The bodies of the one-shot calls, encrypt and decrypt with a result of their own: the
// module's functions (functions.cpp) and Cipher's methods (cipher_type.cpp) share them.
#pragma once

#include "frame.hpp"
#include "key_maps.hpp"
#include "message.hpp"

namespace zaq {

// The ciphertext of data under maps as a new bytes object, or nullptr with MemoryError. The
// result is new, so it is exactly the right size and apart from data: it goes straight to the
// kernel, unchecked.
inline PyObject* encrypted(const KeyMaps& maps, const Buffer& data) {
    PyObject* result = new_bytes(ciphertext_length(data.size()));
    if (result != nullptr) {
        run_unlocked(data.size(),
                     [&] { encrypt_message_apart(maps, data.data(), data.size(), bytes_data(result)); });
    }
    return result;
}

// The message of a decryption that passed its checks as a new bytes object, or nullptr; new, so
// as above.
inline PyObject* decrypted(const MessageDecryption& decryption, const Buffer& data) {
    PyObject* result = new_bytes(decryption.message_length());
    if (result != nullptr) run_unlocked(data.size(), [&] { decryption.decrypt_apart(bytes_data(result)); });
    return result;
}

}  // namespace zaq
