// Cipher: a key made ready once, immutable from the end of __new__, so threads share one without
// a lock. The key itself is kept only to pickle the object.
#include "arrow.hpp"
#include "module.hpp"
#include "one_shot.hpp"

namespace zaq {
namespace {

// Binds one key's operations to a Python type whose instances carry the derived KeyMaps inside the
// object, in raw storage. Methods that take arguments go through call(), which converts them by
// the signature built from the doc string and hands them to a lambda; the lambda passes
// maps_of(self) on to the message, list or column code. new_cipher fills key and storage before it
// returns the object, and no method writes either afterwards, so maps() may be read at any time
// until dealloc_cipher.
struct CipherObject {
    PyObject ob_base;
    PyObject* key;  // bytes: the copy the maps were derived from
    // Raw bytes, because tp_alloc hands out memory without running C++ constructors; new_cipher
    // builds the KeyMaps here.
    alignas(KeyMaps) unsigned char storage[sizeof(KeyMaps)];

    [[nodiscard]] const KeyMaps& maps() const noexcept {
        // A pointer to the byte array is not a pointer to the object built in it; std::launder
        // yields one the compiler must honour. Valid only after new_cipher's placement new.
        return *std::launder(reinterpret_cast<const KeyMaps*>(storage));
    }
};

// dealloc_cipher never runs ~KeyMaps, so a member that owned memory would leak; this stops the
// build instead.
static_assert(std::is_trivially_destructible_v<KeyMaps>);

const KeyMaps& maps_of(PyObject* self) noexcept { return reinterpret_cast<CipherObject*>(self)->maps(); }

// Each doc string opens with the signature in CPython's form, which gives __text_signature__ and
// lets inspect.signature read the parameters; the binding reads them from it too.

constexpr const char* cipher_doc =
    "Cipher(key)\n--\n\n"
    "A key made ready once for any number of messages; immutable, and safe to share between threads";

// Everything that can fail comes before the object is filled: copy the key, derive the maps,
// allocate. A failure therefore never leaves a Cipher with a key but no maps.
PyObject* new_cipher(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call(signature<In>(cipher_doc), args, kwargs, [&](const Buffer& given) -> PyObject* {
        // The key is read once, into the copy that pickles hold, and the maps come from that
        // copy: another thread may write to the buffer meanwhile.
        PyObject* key = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(given.data()),
                                                  static_cast<Py_ssize_t>(given.size()));
        if (key == nullptr) return nullptr;
        // Derived in a local first, so that no Python object exists yet if the derivation fails.
        Room<KeyMaps> maps;
        PyObject* self = nullptr;
        const auto derive = [&] { maps.emplace(bytes_data(key), given.size()); };
        // tp_alloc runs only when the derivation succeeded; either failure leaves self null and
        // shares the exit below, which gives up the key copy.
        if (guarded(type, derive)) self = type->tp_alloc(type, 0);
        if (self == nullptr) {
            Py_DECREF(key);
            return nullptr;
        }
        auto* cipher = reinterpret_cast<CipherObject*>(self);
        // The reference from PyBytes_FromStringAndSize moves into the object, so it is not
        // released here; dealloc_cipher drops it.
        cipher->key = key;
        new (cipher->storage) KeyMaps(*maps);
        return self;
    });
}

// The key goes first, while the object's memory is still there to read it from.
void dealloc_cipher(PyObject* self) {
    Py_CLEAR(reinterpret_cast<CipherObject*>(self)->key);
    dealloc(self);
}

// The types given to signature follow the parameters in this order, without $self: In for data,
// Count for threads. A new parameter has to be added to the doc string, the type list and the
// lambda together.
constexpr const char* encrypt_doc =
    "encrypt($self, /, data, *, threads=1)\n--\n\nEncrypt data with this key; returns bytes";

PyObject* cipher_encrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(
        signature<In, Count>(encrypt_doc), args, nargs, kwnames,
        [&](const Buffer& data, std::size_t threads) { return encrypted(maps_of(self), data, threads); });
}

constexpr const char* decrypt_doc =
    "decrypt($self, /, data, *, threads=1)\n--\n\nDecrypt data with this key; returns bytes";

PyObject* cipher_decrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(signature<In, Count>(decrypt_doc), args, nargs, kwnames,
                [&](const Buffer& data, std::size_t threads) -> PyObject* {
                    Room<MessageDecryption> d;
                    // d is dereferenced only once build reports that it filled it.
                    return build(Py_TYPE(self), d, data.data(), data.size(), maps_of(self))
                               ? decrypted(*d, data, threads)
                               : nullptr;
                });
}

constexpr const char* encrypt_into_doc =
    "encrypt_into($self, /, data, out, *, threads=1)\n--\n\n"
    "Encrypt data into out; returns the number of bytes written";

PyObject* encrypt_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(signature<In, Out, Count>(encrypt_into_doc), args, nargs, kwnames,
                [&](const Buffer& data, const Buffer& out, std::size_t threads) {
                    const auto check = [&] { return check_encrypt_into(data.size(), out.size()); };
                    // The length is left unnamed because encrypt_message_into is given both sizes
                    // itself.
                    return write_into(Py_TYPE(self), data, out, check, [&](std::size_t /*n*/, bool twice) {
                        encrypt_message_into(maps_of(self), data.data(), data.size(), out.data(), out.size(),
                                             twice, threads);
                    });
                });
}

constexpr const char* decrypt_into_doc =
    "decrypt_into($self, /, data, out, *, threads=1)\n--\n\n"
    "Decrypt data into out; returns the number of bytes written";

// The two lambdas share d: check builds it and the write uses it, so check must have succeeded
// before the write runs.
PyObject* decrypt_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(signature<In, Out, Count>(decrypt_into_doc), args, nargs, kwnames,
                [&](const Buffer& data, const Buffer& out, std::size_t threads) {
                    Room<MessageDecryption> d;
                    const auto check = [&] {
                        d.emplace(data.data(), data.size(), maps_of(self));
                        // The length is returned only for an out that passed this test.
                        d->check_into(out.size());
                        return d->message_length();
                    };
                    return write_into(Py_TYPE(self), data, out, check, [&](std::size_t /*n*/, bool twice) {
                        d->decrypt_into(out.data(), out.size(), twice, threads);
                    });
                });
}

constexpr const char* encrypt_many_doc =
    "encrypt_many($self, /, records, *, threads=1)\n--\n\n"
    "Encrypt each of records with this key; returns a list of bytes";

PyObject* cipher_encrypt_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Object rather than In: records is a collection, so no buffer is exported for it here.
    return call(signature<Object, Count>(encrypt_many_doc), args, nargs, kwnames,
                [&](PyObject* records, std::size_t threads) {
                    return encrypt_many(maps_of(self), records, threads);
                });
}

constexpr const char* decrypt_many_doc =
    "decrypt_many($self, /, records, *, threads=1)\n--\n\n"
    "Decrypt each of records with this key; returns a list of bytes";

PyObject* cipher_decrypt_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(signature<Object, Count>(decrypt_many_doc), args, nargs, kwnames,
                [&](PyObject* records, std::size_t threads) {
                    return decrypt_many(reinterpret_cast<PyObject*>(Py_TYPE(self)), maps_of(self), records,
                                        threads);
                });
}

constexpr const char* encrypt_array_doc =
    "encrypt_array($self, /, array, *, threads=1)\n--\n\nEncrypt each record of an Arrow array or stream; "
    "returns a Column or ColumnStream";

PyObject* encrypt_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(signature<Object, Count>(encrypt_array_doc), args, nargs, kwnames,
                [&](PyObject* array, std::size_t threads) {
                    // The two flags are encrypting and dropping; encryption takes no errors
                    // argument, so dropping is fixed at false.
                    return cipher_array(self, maps_of(self), array, true, false, threads);
                });
}

constexpr const char* decrypt_array_doc =
    "decrypt_array($self, /, array, *, errors='strict', threads=1)\n--\n\nDecrypt each record of an Arrow "
    "array or stream; returns a Column or ColumnStream";

PyObject* decrypt_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Errors turns the string into the bool dropping: errors='null' reaches cipher_array as
    // encrypting false, dropping true, and the default 'strict' as false, false.
    return call(signature<Object, Errors, Count>(decrypt_array_doc), args, nargs, kwnames,
                [&](PyObject* array, bool dropping, std::size_t threads) {
                    return cipher_array(self, maps_of(self), array, false, dropping, threads);
                });
}

PyObject* encryptor(PyObject* self, PyObject* /*unused*/) {
    // cipher_spec allows no subclasses, so Py_TYPE(self) is Cipher itself and leads to the state
    // of the module that made it.
    return new_encryptor(state_of(Py_TYPE(self))->encryptor, maps_of(self));
}

PyObject* decryptor(PyObject* self, PyObject* /*unused*/) {
    return new_decryptor(state_of(Py_TYPE(self))->decryptor, maps_of(self));
}

// Pickled as a call of the type with the key: a pickle holds the key in the clear.
PyObject* reduce(PyObject* self, PyObject* /*unused*/) {
    // The format nests the arguments in their own tuple: Cipher(k) gives (Cipher, (k,)).
    // Unpickling calls the type again, so the maps are derived afresh and never stored.
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)),
                         reinterpret_cast<CipherObject*>(self)->key);
}

// With METH_FASTCALL | METH_KEYWORDS, keyword values follow the positional ones in args and nargs
// counts only the latter: encrypt(d, threads=4) arrives as args d, 4 with nargs 1 and kwnames
// ('threads',). The null entry ends the table.
PyMethodDef methods[] = {
    {"encrypt", as_method(cipher_encrypt), METH_FASTCALL | METH_KEYWORDS, encrypt_doc},
    {"decrypt", as_method(cipher_decrypt), METH_FASTCALL | METH_KEYWORDS, decrypt_doc},
    {"encrypt_into", as_method(encrypt_into), METH_FASTCALL | METH_KEYWORDS, encrypt_into_doc},
    {"decrypt_into", as_method(decrypt_into), METH_FASTCALL | METH_KEYWORDS, decrypt_into_doc},
    {"encrypt_many", as_method(cipher_encrypt_many), METH_FASTCALL | METH_KEYWORDS, encrypt_many_doc},
    {"decrypt_many", as_method(cipher_decrypt_many), METH_FASTCALL | METH_KEYWORDS, decrypt_many_doc},
    {"encrypt_array", as_method(encrypt_array), METH_FASTCALL | METH_KEYWORDS, encrypt_array_doc},
    {"decrypt_array", as_method(decrypt_array), METH_FASTCALL | METH_KEYWORDS, decrypt_array_doc},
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

// Without Py_TPFLAGS_BASETYPE Python refuses to subclass Cipher, and the immutable flag keeps its
// methods from being replaced. The basic size covers the maps, so one allocation holds the whole
// object.
PyType_Spec cipher_spec = {
    "zaq_bytes.Cipher", sizeof(CipherObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots,
};

}  // namespace zaq
