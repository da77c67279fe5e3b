// Cipher: a key made ready once, immutable from the end of __new__, so threads share one without
// a lock. The key itself is kept only to pickle the object.
#include "module.hpp"

namespace zaq {
namespace {

struct CipherObject {
    PyObject ob_base;
    PyObject* key;  // bytes: the copy the maps were derived from
    alignas(KeyMaps) unsigned char storage[sizeof(KeyMaps)];

    [[nodiscard]] const KeyMaps& maps() const noexcept {
        return *std::launder(reinterpret_cast<const KeyMaps*>(storage));
    }
};

static_assert(std::is_trivially_destructible_v<KeyMaps>);

const KeyMaps& maps_of(PyObject* self) noexcept { return reinterpret_cast<CipherObject*>(self)->maps(); }

// TEMPORARY, until the frame binds keyword-only counts: takes `threads` out of a vectorcall.
struct Unthreaded {
    std::array<PyObject*, 4> args{};
    Py_ssize_t nargs = 0;
    PyObject* kwnames = nullptr;
    std::size_t threads = 1;
};

bool take_threads(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Unthreaded& u) {
    const Py_ssize_t named = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs + named > 4) {
        PyErr_Format(PyExc_TypeError, "%s() takes too many arguments", function);
        return false;
    }
    u.nargs = nargs;
    for (Py_ssize_t i = 0; i < nargs; ++i) u.args[static_cast<std::size_t>(i)] = args[i];
    u.kwnames = PyTuple_New(0);
    if (u.kwnames == nullptr) return false;
    std::size_t k = static_cast<std::size_t>(nargs);
    for (Py_ssize_t i = 0; i < named; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        PyObject* value = args[nargs + i];
        if (PyUnicode_Check(name) != 0 && PyUnicode_EqualToUTF8(name, "threads") != 0) {
            if (PyLong_Check(value) == 0) {
                PyErr_Format(PyExc_TypeError, "%s() argument 'threads' must be int, not %.200s", function,
                             Py_TYPE(value)->tp_name);
                return false;
            }
            const Py_ssize_t t = PyLong_AsSsize_t(value);
            if (t == -1 && PyErr_Occurred() != nullptr) return false;
            if (t < 0) {
                PyErr_Format(PyExc_ValueError, "%s() argument 'threads' must be non-negative", function);
                return false;
            }
            u.threads = static_cast<std::size_t>(t);
            continue;
        }
        u.args[k++] = value;
        if (_PyTuple_Resize(&u.kwnames, PyTuple_GET_SIZE(u.kwnames) + 1) != 0) return false;
        PyTuple_SET_ITEM(u.kwnames, PyTuple_GET_SIZE(u.kwnames) - 1, Py_NewRef(name));
    }
    if (PyTuple_GET_SIZE(u.kwnames) == 0) Py_CLEAR(u.kwnames);
    return true;
}

template <std::size_t N, class Body>
PyObject* threaded(const char* function, const Parameters<N>& p, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, const Body& body) {
    Unthreaded u;
    PyObject* result = nullptr;
    if (take_threads(function, args, nargs, kwnames, u)) {
        result = with_buffers(p, u.args.data(), u.nargs, u.kwnames,
                              [&](Buffers<N>& b) -> PyObject* { return body(b, u.threads); });
    }
    Py_XDECREF(u.kwnames);
    return result;
}

template <class Body>
PyObject* threaded_object(const char* function, const Parameters<1>& p, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames, const Body& body) {
    Unthreaded u;
    PyObject* result = nullptr;
    std::array<PyObject*, 1> arguments{};
    if (take_threads(function, args, nargs, kwnames, u) &&
        bind(p, u.args.data(), u.nargs, u.kwnames, arguments)) {
        result = body(arguments[0], u.threads);
    }
    Py_XDECREF(u.kwnames);
    return result;
}
// END TEMPORARY

// Each doc string opens with the signature in CPython's form, which gives __text_signature__ and
// lets inspect.signature read the parameters; the binding reads them from it too.

constexpr const char* cipher_doc =
    "Cipher(key)\n--\n\nA key made ready once for any number of messages; immutable, and safe to share "
    "between "
    "threads";

PyObject* new_cipher(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return with_buffers(signature<1>(cipher_doc), args, kwargs, [&](Buffers<1>& b) -> PyObject* {
        // The key is read once, into the copy that pickles hold, and the maps come from that
        // copy: another thread may write to the buffer meanwhile.
        PyObject* key = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b[0].data()),
                                                  static_cast<Py_ssize_t>(b[0].size()));
        if (key == nullptr) return nullptr;
        Room<KeyMaps> maps;
        PyObject* self = nullptr;
        const auto derive = [&] { maps.emplace(bytes_data(key), b[0].size()); };
        if (guarded(type, derive)) self = type->tp_alloc(type, 0);
        if (self == nullptr) {
            Py_DECREF(key);
            return nullptr;
        }
        auto* cipher = reinterpret_cast<CipherObject*>(self);
        cipher->key = key;
        new (cipher->storage) KeyMaps(*maps);
        return self;
    });
}

void dealloc_cipher(PyObject* self) {
    Py_CLEAR(reinterpret_cast<CipherObject*>(self)->key);
    dealloc(self);
}

constexpr const char* encrypt_doc =
    "encrypt($self, /, data, *, threads=1)\n--\n\nEncrypt data with this key; returns bytes";

PyObject* cipher_encrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return threaded(
        "encrypt", signature<1>("encrypt($self, /, data)"), args, nargs, kwnames,
        [&](Buffers<1>& b, std::size_t threads) { return encrypted(maps_of(self), b[0], threads); });
}

constexpr const char* decrypt_doc =
    "decrypt($self, /, data, *, threads=1)\n--\n\nDecrypt data with this key; returns bytes";

PyObject* cipher_decrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return threaded("decrypt", signature<1>("decrypt($self, /, data)"), args, nargs, kwnames,
                    [&](Buffers<1>& b, std::size_t threads) -> PyObject* {
                        Room<MessageDecryption> d;
                        return build(Py_TYPE(self), d, b[0].data(), b[0].size(), maps_of(self))
                                   ? decrypted(*d, b[0], threads)
                                   : nullptr;
                    });
}

constexpr const char* encrypt_into_doc =
    "encrypt_into($self, /, data, out, *, threads=1)\n--\n\nEncrypt data into out; returns the number of "
    "bytes "
    "written";

PyObject* encrypt_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return threaded("encrypt_into", signature<2>("encrypt_into($self, /, data, out)"), args, nargs, kwnames,
                    [&](Buffers<2>& b, std::size_t threads) {
                        const auto check = [](const Buffer& data, const Buffer& out) {
                            return check_encrypt_into(data.size(), out.size());
                        };
                        return write_into(Py_TYPE(self), b, check,
                                          [&](const Buffer& data, const Buffer& out, bool twice) {
                                              encrypt_message_into(maps_of(self), data.data(), data.size(),
                                                                   out.data(), out.size(), twice, threads);
                                          });
                    });
}

constexpr const char* decrypt_into_doc =
    "decrypt_into($self, /, data, out, *, threads=1)\n--\n\nDecrypt data into out; returns the number of "
    "bytes "
    "written";

PyObject* decrypt_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return threaded("decrypt_into", signature<2>("decrypt_into($self, /, data, out)"), args, nargs, kwnames,
                    [&](Buffers<2>& b, std::size_t threads) {
                        Room<MessageDecryption> d;
                        const auto check = [&](const Buffer& data, const Buffer& out) {
                            d.emplace(data.data(), data.size(), maps_of(self));
                            d->check_into(out.size());
                            return d->message_length();
                        };
                        return write_into(Py_TYPE(self), b, check,
                                          [&](const Buffer&, const Buffer& out, bool twice) {
                                              d->decrypt_into(out.data(), out.size(), twice, threads);
                                          });
                    });
}

constexpr const char* encrypt_many_doc =
    "encrypt_many($self, /, records, *, threads=1)\n--\n\nEncrypt each of records with this key; returns a "
    "list "
    "of bytes";

PyObject* cipher_encrypt_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return threaded_object("encrypt_many", signature<1>("encrypt_many($self, /, records)"), args, nargs,
                           kwnames, [&](PyObject* records, std::size_t threads) {
                               return encrypt_many(maps_of(self), records, threads);
                           });
}

constexpr const char* decrypt_many_doc =
    "decrypt_many($self, /, records, *, threads=1)\n--\n\nDecrypt each of records with this key; returns a "
    "list "
    "of bytes";

PyObject* cipher_decrypt_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return threaded_object("decrypt_many", signature<1>("decrypt_many($self, /, records)"), args, nargs,
                           kwnames, [&](PyObject* records, std::size_t threads) {
                               return decrypt_many(reinterpret_cast<PyObject*>(Py_TYPE(self)), maps_of(self),
                                                   records, threads);
                           });
}

PyObject* encryptor(PyObject* self, PyObject* /*unused*/) {
    return new_encryptor(state_of(Py_TYPE(self))->encryptor, maps_of(self));
}

PyObject* decryptor(PyObject* self, PyObject* /*unused*/) {
    return new_decryptor(state_of(Py_TYPE(self))->decryptor, maps_of(self));
}

// Pickled as a call of the type with the key: a pickle holds the key in the clear.
PyObject* reduce(PyObject* self, PyObject* /*unused*/) {
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)),
                         reinterpret_cast<CipherObject*>(self)->key);
}

PyMethodDef methods[] = {
    {"encrypt", as_method(cipher_encrypt), METH_FASTCALL | METH_KEYWORDS, encrypt_doc},
    {"decrypt", as_method(cipher_decrypt), METH_FASTCALL | METH_KEYWORDS, decrypt_doc},
    {"encrypt_into", as_method(encrypt_into), METH_FASTCALL | METH_KEYWORDS, encrypt_into_doc},
    {"decrypt_into", as_method(decrypt_into), METH_FASTCALL | METH_KEYWORDS, decrypt_into_doc},
    {"encrypt_many", as_method(cipher_encrypt_many), METH_FASTCALL | METH_KEYWORDS, encrypt_many_doc},
    {"decrypt_many", as_method(cipher_decrypt_many), METH_FASTCALL | METH_KEYWORDS, decrypt_many_doc},
    {"encryptor", encryptor, METH_NOARGS, "encryptor($self, /)\n--\n\nA new Encryptor under this key"},
    {"decryptor", decryptor, METH_NOARGS, "decryptor($self, /)\n--\n\nA new Decryptor under this key"},
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(cipher_doc)},
    {Py_tp_new, reinterpret_cast<void*>(new_cipher)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_cipher)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec cipher_spec = {
    "zaq_bytes.Cipher", sizeof(CipherObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots,
};

}  // namespace zaq
