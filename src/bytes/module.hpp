// What the files of zaq_bytes give each other: module.cpp makes the module from the functions'
// table and the types' specs; Cipher makes streams and shares the one-shot calls' results.
#pragma once

#include "frame.hpp"
#include "key_maps.hpp"
#include "message.hpp"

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

// The ciphertext of data under maps as a new bytes object, or nullptr with MemoryError.
inline PyObject* encrypted(const KeyMaps& maps, const Buffer& data) {
    const std::size_t n = ciphertext_length(data.size());
    PyObject* result = new_bytes(n);
    if (result != nullptr) {
        // apart from data, at its full size: this throws nothing
        run_unlocked(data.size(), [&] {
            encrypt_message_into(maps, data.data(), data.size(), bytes_data(result), n, false);
        });
    }
    return result;
}

// The message of a decryption that passed its checks as a new bytes object, or nullptr.
inline PyObject* decrypted(MessageDecryption& decryption, const Buffer& data) {
    const std::size_t n = decryption.message_length();
    PyObject* result = new_bytes(n);
    if (result != nullptr) {
        run_unlocked(data.size(), [&] { decryption.decrypt_into(bytes_data(result), n, false); });
    }
    return result;
}

}  // namespace zaq
