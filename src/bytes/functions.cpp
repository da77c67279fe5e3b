// The module's functions: encrypt and decrypt in one call, and the size functions. They are
// named apart from encrypt and decrypt, which some C libraries declare at global scope (Apple's
// <unistd.h>, which Python.h includes).
#include "module.hpp"

namespace zaq {
namespace {

// Each doc string opens with the signature in CPython's form, which gives __text_signature__ and
// lets inspect.signature read the parameters; the binding reads them from it too, and what
// each takes is declared beside it.

constexpr const char* encrypt_doc =
    "encrypt($module, /, data, key)\n--\n\nEncrypt data with ZAQ; returns bytes";

PyObject* encrypt_bytes(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(signature<In, In>(encrypt_doc), args, nargs, kwnames,
                [&](const Buffer& data, const Buffer& key) -> PyObject* {
                    Room<KeyMaps> maps;
                    return build(module, maps, key.data(), key.size()) ? encrypted(*maps, data) : nullptr;
                });
}

constexpr const char* decrypt_doc =
    "decrypt($module, /, encrypted_data, key)\n--\n\nDecrypt data with ZAQ; returns bytes";

PyObject* decrypt_bytes(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(signature<In, In>(decrypt_doc), args, nargs, kwnames,
                [&](const Buffer& data, const Buffer& key) -> PyObject* {
                    Room<MessageDecryption> d;
                    return build(module, d, data.data(), data.size(), key.data(), key.size())
                               ? decrypted(*d, data)
                               : nullptr;
                });
}

// n as a size: a non-negative int, or false with TypeError, ValueError or OverflowError.
bool size_argument(PyObject* n, const char* function, std::size_t& size) {
    const Py_ssize_t value = PyNumber_AsSsize_t(n, PyExc_OverflowError);
    if (value == -1 && PyErr_Occurred() != nullptr) return false;
    if (value < 0) {
        PyErr_Format(PyExc_ValueError, "%s() argument must be non-negative", function);
        return false;
    }
    size = static_cast<std::size_t>(value);
    return true;
}

PyObject* ciphertext_length_of(PyObject* /*module*/, PyObject* n) {
    std::size_t size = 0;
    return size_argument(n, "ciphertext_length", size) ? PyLong_FromSize_t(ciphertext_length(size)) : nullptr;
}

PyObject* max_plaintext_length_of(PyObject* /*module*/, PyObject* n) {
    std::size_t size = 0;
    return size_argument(n, "max_plaintext_length", size) ? PyLong_FromSize_t(max_message_length(size))
                                                          : nullptr;
}

}  // namespace

PyMethodDef module_functions[] = {
    {"encrypt", as_method(encrypt_bytes), METH_FASTCALL | METH_KEYWORDS, encrypt_doc},
    {"decrypt", as_method(decrypt_bytes), METH_FASTCALL | METH_KEYWORDS, decrypt_doc},
    {"ciphertext_length", ciphertext_length_of, METH_O,
     "ciphertext_length($module, n, /)\n--\n\nBytes of the ciphertext of an n-byte message"},
    {"max_plaintext_length", max_plaintext_length_of, METH_O,
     "max_plaintext_length($module, n, /)\n--\n\nThe most message bytes that n bytes of ciphertext can hold"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zaq
