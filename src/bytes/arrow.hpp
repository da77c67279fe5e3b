// Columns through Cipher: what cipher_type.cpp and module.cpp take from arrow.cpp.
#pragma once

#include "frame.hpp"
#include "key_maps.hpp"

namespace zaq {

// errors='strict' or 'null', as decrypt_array takes it: whether a record that fails decryption's
// checks raises or becomes null. TypeError for what is not a str, ValueError for another one.
struct Errors {
    using value = bool;  // true: null
    static bool convert(PyObject* argument, const Site& site, bool& dropping);
    static void release(bool& /*dropping*/) noexcept {}
};

// Column (the result of an array) and ColumnStream (the result of a stream).
extern PyType_Spec column_spec;
extern PyType_Spec column_stream_spec;

// Encrypt_array's and decrypt_array's work once their arguments are bound: `array` is taken
// through __arrow_c_array__ or __arrow_c_stream__, each record enciphered under maps on up to
// `threads` threads, and the result given as a new Column or ColumnStream of cipher's module;
// dropping makes a record that fails decryption's checks null. nullptr with the exception set.
PyObject* cipher_array(PyObject* cipher, const KeyMaps& maps, PyObject* array, bool encrypting, bool dropping,
                       std::size_t threads);

}  // namespace zaq
