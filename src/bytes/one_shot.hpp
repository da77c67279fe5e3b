// The bodies of the one-shot calls, encrypt and decrypt with a result of their own: the
// module's functions (functions.cpp) and Cipher's methods (cipher_type.cpp) share them.
#pragma once

#include "frame.hpp"
#include "key_maps.hpp"
#include "message.hpp"
#include "parallel_message.hpp"

namespace zaq {

// The ciphertext of data under maps as a new bytes object, or nullptr with MemoryError. The
// result is new, so it is exactly the right size and apart from data: it goes straight to the
// kernel, unchecked; or, when more threads are asked for (0: one per processor), is cut among
// them where the message is long enough.
inline PyObject* encrypted(const KeyMaps& maps, const Buffer& data, std::size_t threads = 1) {
    const std::size_t n = ciphertext_length(data.size());
    PyObject* result = new_bytes(n);
    if (result != nullptr) {
        run_unlocked(data.size(), [&] {
            if (threads == 1) {
                encrypt_message_apart(maps, data.data(), data.size(), bytes_data(result));
            } else {
                encrypt_message_into(maps, data.data(), data.size(), bytes_data(result), n, false, threads);
            }
        });
    }
    return result;
}

// The message of a decryption that passed its checks as a new bytes object, or nullptr; new, so
// as above.
inline PyObject* decrypted(const MessageDecryption& decryption, const Buffer& data, std::size_t threads = 1) {
    const std::size_t n = decryption.message_length();
    PyObject* result = new_bytes(n);
    if (result != nullptr) {
        run_unlocked(data.size(), [&] {
            if (threads == 1) {
                decryption.decrypt_apart(bytes_data(result));
            } else {
                decryption.decrypt_into(bytes_data(result), n, false, threads);
            }
        });
    }
    return result;
}

}  // namespace zaq
