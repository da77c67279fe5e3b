// What the files of zaq_bytes give each other: module.cpp makes the module from the functions'
// table and the types' specs; Cipher makes streams. The one-shot calls' bodies are one_shot.hpp's.
#pragma once

#include "frame.hpp"
#include "key_maps.hpp"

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

}  // namespace zaq
