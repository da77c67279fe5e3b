// What the files of zaq_bytes give each other: module.cpp makes the module from the functions'
// table and the types' specs; Cipher makes streams and shares the one-shot calls' results.
#pragma once

#include "frame.hpp"
#include "key_maps.hpp"
#include "message.hpp"
#include "parallel_message.hpp"

namespace zaq {

// functions.cpp: encrypt, decrypt and the size functions.
extern PyMethodDef module_functions[];

// streams.cpp: Encryptor and Decryptor, and a built one under maps of a Cipher's.
extern PyType_Spec encryptor_spec;
extern PyType_Spec decryptor_spec;
PyObject* new_encryptor(PyObject* type, const KeyMaps& maps);
PyObject* new_decryptor(PyObject* type, const KeyMaps& maps);

// Frees an instance of one of the module's types and drops its reference to the type.
void dealloc(PyObject* self);

// cipher_type.cpp: Cipher.
extern PyType_Spec cipher_spec;

// many.cpp: Cipher.encrypt_many and decrypt_many under maps, on up to `threads` threads (0: one
// per processor); a list of bytes, or nullptr with the exception set (from the state of type).
PyObject* encrypt_many(const KeyMaps& maps, PyObject* records, std::size_t threads);
PyObject* decrypt_many(PyObject* type, const KeyMaps& maps, PyObject* records, std::size_t threads);

// The ciphertext of data under maps as a new bytes object, or nullptr with MemoryError; on up to
// `threads` threads (0: one per processor) where the message is long enough.
inline PyObject* encrypted(const KeyMaps& maps, const Buffer& data, std::size_t threads = 1) {
    const std::size_t n = ciphertext_length(data.size());
    PyObject* result = new_bytes(n);
    if (result != nullptr) {
        // apart from data, at its full size: this throws nothing
        run_unlocked(data.size(), [&] {
            if (threads == 1) {
                encrypt_message_into(maps, data.data(), data.size(), bytes_data(result), n, false);
            } else {
                encrypt_message_into(maps, data.data(), data.size(), bytes_data(result), n, false, threads);
            }
        });
    }
    return result;
}

// The message of a decryption that passed its checks as a new bytes object, or nullptr; threads
// as for encrypted.
inline PyObject* decrypted(MessageDecryption& decryption, const Buffer& data, std::size_t threads = 1) {
    const std::size_t n = decryption.message_length();
    PyObject* result = new_bytes(n);
    if (result != nullptr) {
        run_unlocked(data.size(), [&] {
            if (threads == 1) {
                decryption.decrypt_into(bytes_data(result), n, false);
            } else {
                decryption.decrypt_into(bytes_data(result), n, false, threads);
            }
        });
    }
    return result;
}

}  // namespace zaq
