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

}  // namespace zaq
