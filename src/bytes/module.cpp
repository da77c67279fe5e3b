// The Python module zaq_bytes on CPython's C API: the zaq cipher on buffers, with bytes results
// and streams. Every argument is read through the buffer protocol as raw bytes and held exported
// for the whole call; the interpreter lock is released while the cipher runs on a large input.
// Nothing is global: each interpreter that imports the module gets its own types.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "affine.hpp"
#include "cipher.hpp"
#include "message.hpp"
#include "stream.hpp"

namespace zaq {
namespace {

// Inputs from this many bytes up are enciphered with the interpreter lock released. Measured with
// this binding (one thread, 16-byte key, a shared two-core x86-64 machine at load 3): encrypt takes
// 0.32 us at 16 KiB and 1.0 us at 32 KiB, and releasing and retaking the lock adds about 50 ns
// (32768 bytes, released, against 32752, held): 5% of a call here, and 15% at 16 KiB.
constexpr std::size_t unlocked_from = 32768;

// Sets the Python exception for the C++ exception being handled and returns nullptr: ValueError
// for a refused key and a finalized stream, RuntimeError for a failed length or padding check.
PyObject* raise_current() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::logic_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::runtime_error& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "zaq_bytes: unexpected C++ exception");
    }
    return nullptr;
}

// ---- arguments ---------------------------------------------------------------------------------

// The parameters of a function, all required and accepted by position or by name. What does not
// bind raises TypeError with the texts of CPython's own functions, which name the function and
// the parameter but hold nothing of the arguments.
template <std::size_t N>
struct Parameters {
    const char* function;
    std::array<const char*, N> names;
};

template <std::size_t N>
bool bind_positional(const Parameters<N>& p, PyObject* const* args, Py_ssize_t nargs,
                     std::array<PyObject*, N>& values) {
    constexpr auto count = static_cast<Py_ssize_t>(N);
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional argument%s (%zd given)", p.function,
                     count, count == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[static_cast<std::size_t>(i)] = args[i];
    return true;
}

template <std::size_t N>
bool bind_keyword(const Parameters<N>& p, PyObject* name, PyObject* value, Py_ssize_t nargs,
                  std::array<PyObject*, N>& values) {
    if (PyUnicode_Check(name) == 0) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (PyUnicode_EqualToUTF8(name, p.names[i]) == 0) continue;
        if (static_cast<Py_ssize_t>(i) < nargs) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)",
                         p.function, p.names[i], i + 1);
            return false;
        }
        values[i] = value;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%.200U'", p.function, name);
    return false;
}

template <std::size_t N>
bool bind_complete(const Parameters<N>& p, const std::array<PyObject*, N>& values) {
    for (std::size_t i = 0; i < N; ++i) {
        if (values[i] != nullptr) continue;
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", p.function, p.names[i],
                     i + 1);
        return false;
    }
    return true;
}

// Binds a vectorcall: nargs positional arguments, then one for each name in kwnames.
template <std::size_t N>
bool bind(const Parameters<N>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::array<PyObject*, N>& values) {
    if (!bind_positional(p, args, nargs, values)) return false;
    const Py_ssize_t named = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < named; ++i) {
        if (!bind_keyword(p, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], nargs, values)) return false;
    }
    return bind_complete(p, values);
}

// Binds a call as a tuple and a dict, as __init__ receives it.
template <std::size_t N>
bool bind(const Parameters<N>& p, PyObject* args, PyObject* kwargs, std::array<PyObject*, N>& values) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!bind_positional(p, nargs > 0 ? &PyTuple_GET_ITEM(args, 0) : nullptr, nargs, values)) return false;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t position = 0; kwargs != nullptr && PyDict_Next(kwargs, &position, &name, &value) != 0;) {
        if (!bind_keyword(p, name, value, nargs, values)) return false;
    }
    return bind_complete(p, values);
}

// ---- buffers -----------------------------------------------------------------------------------

// Whether object exports a buffer that is read-only; any error on the way is dropped.
bool exports_read_only(PyObject* object) {
    Py_buffer view;
    if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        return false;
    }
    const bool read_only = view.readonly != 0;
    PyBuffer_Release(&view);
    return read_only;
}

// One argument's buffer, exported from acquire to release(), which every path calls, also after
// a failed acquire. It is read as raw bytes whatever its item type; it must be C-contiguous, and
// must not hold Python objects, whose pointers would be read or overwritten as bytes. It has no
// destructor: see run_unlocked.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() = default;

    void release() {
        if (exported_) PyBuffer_Release(&view_);
        exported_ = false;
    }

    // Exports the buffer of object, argument `name` of `function`, writable if asked: an
    // exporter may hand a private copy to a reader. Returns false with an exception set:
    // TypeError("f() argument 'name' must be a bytes-like object, not 'str'") for an object
    // without a buffer, for a read-only one when writable, and for a buffer of Python objects;
    // BufferError for a non-contiguous one; an exporter's own error passes through.
    bool acquire(PyObject* object, const char* function, const char* name, bool writable) {
        if (!writable && PyBytes_CheckExact(object) != 0) {
            // Immutable, and kept alive by the call's reference: no export needed.
            data_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object));
            size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(object));
            return true;
        }
        const char* kind = writable ? "writable bytes-like object" : "bytes-like object";
        const char* type = Py_TYPE(object)->tp_name;
        if (PyObject_CheckBuffer(object) == 0) {
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a %s, not '%.200s'", function, name,
                         kind, type);
            return false;
        }
        if (PyObject_GetBuffer(object, &view_, writable ? PyBUF_FULL : PyBUF_FULL_RO) != 0) {
            // A read-only exporter refuses a writable request with BufferError: say so in the
            // module's own terms; any other error stands.
            if (!writable || PyErr_ExceptionMatches(PyExc_BufferError) == 0) return false;
            PyObject* error = PyErr_GetRaisedException();
            if (!exports_read_only(object)) {
                PyErr_SetRaisedException(error);
                return false;
            }
            Py_DECREF(error);
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a %s, not a read-only '%.200s'",
                         function, name, kind, type);
            return false;
        }
        exported_ = true;
        data_ = static_cast<std::uint8_t*>(view_.buf);
        size_ = static_cast<std::size_t>(view_.len);
        if (holds_objects(view_.format)) {
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a %s, not a '%.200s' of Python objects",
                         function, name, kind, type);
            return false;
        }
        if (PyBuffer_IsContiguous(&view_, 'C') == 0) {
            PyErr_Format(PyExc_BufferError,
                         "%s() argument '%s' must be a C-contiguous buffer, not a non-contiguous '%.200s'",
                         function, name, type);
            return false;
        }
        return true;
    }

    [[nodiscard]] std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    // Whether the bytes are a bytes or bytearray object's own, which no other address maps.
    [[nodiscard]] bool private_memory() const {
        if (!exported_) return true;  // bytes
        PyObject* owner = view_.obj;
        if (owner != nullptr && PyMemoryView_Check(owner) != 0) owner = PyMemoryView_GET_BUFFER(owner)->obj;
        return owner != nullptr && (PyBytes_CheckExact(owner) != 0 || PyByteArray_CheckExact(owner) != 0);
    }

private:
    // Whether a struct format may hold Python objects: an 'O' outside the field names between
    // colons. Names are not escaped (ctypes takes any string), so a name with a colon in it can
    // put a real 'O' between colons: an 'O' counts as part of a name only when every name is a
    // plain identifier and the colons pair up, as in ctypes' "T{<I:Offset:}".
    static bool holds_objects(const char* format) noexcept {
        if (format == nullptr || std::strchr(format, 'O') == nullptr) return false;
        bool in_name = false;
        for (const char* c = format; *c != '\0'; ++c) {
            if (*c == ':') {
                in_name = !in_name;
            } else if (in_name ? !identifier_char(*c) : *c == 'O') {
                return true;
            }
        }
        return in_name;  // a name left open: the colons do not pair up
    }

    static bool identifier_char(char c) noexcept {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }

    Py_buffer view_{};
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool exported_ = false;
};

// A bytes object of n bytes, to be written before it is returned; nullptr with MemoryError.
PyObject* new_bytes(std::size_t n) { return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)); }

std::uint8_t* bytes_data(PyObject* bytes) noexcept {
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes));
}

static_assert(std::is_trivially_destructible_v<Buffer>);

// For the helpers that catch C++ exceptions: kept out of line, so that no try block of theirs
// becomes part of a caller that run_unlocked needs free of them.
#if defined(_MSC_VER) && !defined(__clang__)
#define ZAQ_NOINLINE __declspec(noinline)
#else
#define ZAQ_NOINLINE __attribute__((noinline))
#endif

// Runs work, which throws nothing, with the interpreter lock released when `bytes` is large
// enough. CPython 3.13 ends a daemon thread that asks for the lock back while the interpreter
// shuts down with pthread_exit, which unwinds the thread's stack with the C library's unwinder;
// a wheel links a C++ runtime of its own, whose personality routine must then never be asked.
// So no frame on the stack here has one: this function, work and the functions that call it hold
// no object with a destructor and no try block, are not noexcept (nor is work: a noexcept call
// that may throw needs one too), and leave C++ exceptions to helpers that have returned before. The same
// holds wherever a context's lock is waited for, since PyMutex_Lock lets go of the interpreter while it
// waits. Buffers left exported by a thread ended so stay exported: the process is exiting. Functions that the
// ones below inline are not noexcept either where they call into Python.
template <class Work>
void run_unlocked(std::size_t bytes, const Work& work) {
    if (bytes < unlocked_from) {
        work();
        return;
    }
    PyThreadState* state = PyEval_SaveThread();
    work();
    PyEval_RestoreThread(state);
}

// ---- one-shot calls ----------------------------------------------------------------------------

// The functions are named apart from encrypt and decrypt, which some C libraries declare at
// global scope (Apple's <unistd.h>, which Python.h includes).
constexpr Parameters<2> encrypt_parameters{"encrypt", {"data", "key"}};
constexpr Parameters<2> decrypt_parameters{"decrypt", {"encrypted_data", "key"}};

// Binds the message and the key of a one-shot call and exports their buffers, in that order.
// Returns false with an exception set; the caller releases both buffers either way.
bool message_and_key(const Parameters<2>& parameters, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Buffer& data, Buffer& key) {
    std::array<PyObject*, 2> arguments{};
    return bind(parameters, args, nargs, kwnames, arguments) &&
           data.acquire(arguments[0], parameters.function, parameters.names[0], false) &&
           key.acquire(arguments[1], parameters.function, parameters.names[1], false);
}

// The map of key, or false with the exception set.
ZAQ_NOINLINE bool encryption_map_of(const Buffer& key, Isa isa, AffineMap& map) {
    try {
        map = encryption_map(Cipher(key.data(), key.size()), isa);
        return true;
    } catch (...) {
        raise_current();
        return false;
    }
}

// The checks of a decryption and the length of its message, or false with the exception set.
ZAQ_NOINLINE bool begin_decryption(const Buffer& data, const Buffer& key,
                                   std::optional<MessageDecryption>& decryption) {
    try {
        decryption.emplace(data.data(), data.size(), key.data(), key.size(), best_isa());
        return true;
    } catch (...) {
        raise_current();
        return false;
    }
}

static_assert(std::is_trivially_destructible_v<std::optional<MessageDecryption>>);

PyObject* encrypt_bytes(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Buffer data;
    Buffer key;
    const Isa isa = best_isa();
    AffineMap map{};
    PyObject* result = nullptr;
    if (message_and_key(encrypt_parameters, args, nargs, kwnames, data, key) &&
        encryption_map_of(key, isa, map)) {
        result = new_bytes(ciphertext_length(data.size()));
        if (result != nullptr) {
            run_unlocked(data.size(),
                         [&] { zaq::encrypt_into(map, data.data(), data.size(), bytes_data(result), isa); });
        }
    }
    data.release();
    key.release();
    return result;
}

PyObject* decrypt_bytes(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Buffer data;
    Buffer key;
    std::optional<MessageDecryption> decryption;
    PyObject* result = nullptr;
    if (message_and_key(decrypt_parameters, args, nargs, kwnames, data, key) &&
        begin_decryption(data, key, decryption)) {
        result = new_bytes(decryption->message_length());
        if (result != nullptr) {
            run_unlocked(data.size(), [&] { decryption->decrypt_into(bytes_data(result)); });
        }
    }
    data.release();
    key.release();
    return result;
}

// ---- streams -----------------------------------------------------------------------------------

// Where __init__ is with a context. Every change happens with the interpreter lock held and no
// call in between that could release it, so a second __init__, concurrent or later, sees it.
enum class Built : unsigned char { no, building, yes };

// A Python stream object: the core stream, built in place by __init__, and the lock that its
// update, update_into and finalize hold throughout. PyMutex detaches the thread from the
// interpreter while it waits, so a thread that holds the interpreter lock never waits for a
// context that a thread without it holds.
template <class Core>
struct Context {
    PyObject ob_base;  // what PyObject_HEAD declares
    PyMutex mutex;
    Built built;
    alignas(Core) unsigned char storage[sizeof(Core)];

    Core& core() noexcept { return *std::launder(reinterpret_cast<Core*>(storage)); }
};

// The core holds no resource, so an instance is freed without destroying it.
static_assert(std::is_trivially_destructible_v<Encryptor> && std::is_trivially_destructible_v<Decryptor>);

template <class Core>
struct Naming;
template <>
struct Naming<Encryptor> {
    static constexpr const char* name = "Encryptor";
    static constexpr const char* qualified_name = "zaq_bytes.Encryptor";
};
template <>
struct Naming<Decryptor> {
    static constexpr const char* name = "Decryptor";
    static constexpr const char* qualified_name = "zaq_bytes.Decryptor";
};

// self as a built context; nullptr with TypeError for one that __new__ alone made.
template <class Core>
Context<Core>* built(PyObject* self, const char* method) {
    auto* context = reinterpret_cast<Context<Core>*>(self);
    if (context->built == Built::yes) return context;
    PyErr_Format(PyExc_TypeError, "%s.%s() called on an object that __init__ did not build",
                 Naming<Core>::name, method);
    return nullptr;
}

// Builds a Core from key in storage, or returns false with the exception set.
template <class Core>
ZAQ_NOINLINE bool make_core(unsigned char* storage, const Buffer& key) {
    try {
        new (storage) Core(key.data(), key.size());
        return true;
    } catch (...) {
        raise_current();
        return false;
    }
}

// Whether core is still open; false with ValueError once it is finalized.
template <class Core>
ZAQ_NOINLINE bool is_open(const Core& core) {
    try {
        core.check_open();
        return true;
    } catch (...) {
        raise_current();
        return false;
    }
}

template <class Core>
int init(PyObject* self, PyObject* args, PyObject* kwargs) {
    constexpr Parameters<1> parameters{Naming<Core>::name, {"key"}};
    std::array<PyObject*, 1> arguments{};
    if (!bind(parameters, args, kwargs, arguments)) return -1;
    auto* context = reinterpret_cast<Context<Core>*>(self);
    if (context->built != Built::no) {
        PyErr_Format(PyExc_TypeError, "%s.__init__() called on an object already built", Naming<Core>::name);
        return -1;
    }
    context->built = Built::building;  // exporting the key may run Python code, and other threads
    Buffer key;
    const bool acquired = key.acquire(arguments[0], Naming<Core>::name, "key", false);
    const bool made = acquired && make_core<Core>(context->storage, key);
    key.release();
    context->built = made ? Built::yes : Built::no;
    return made ? 0 : -1;
}

constexpr Parameters<1> update_parameters{"update", {"data"}};
constexpr Parameters<2> update_into_parameters{"update_into", {"data", "out"}};

template <class Core>
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Context<Core>* context = built<Core>(self, "update");
    std::array<PyObject*, 1> arguments{};
    if (context == nullptr || !bind(update_parameters, args, nargs, kwnames, arguments)) return nullptr;
    Buffer data;
    PyObject* result = nullptr;
    if (data.acquire(arguments[0], "update", "data", false)) {
        PyMutex_Lock(&context->mutex);
        Core& core = context->core();
        if (is_open(core)) {
            result = new_bytes(core.output_size(data.size()));
            // Open, so update throws nothing; the result is a new bytes object, apart from data.
            if (result != nullptr) {
                run_unlocked(data.size(),
                             [&] { core.update(data.data(), data.size(), bytes_data(result), false); });
            }
        }
        PyMutex_Unlock(&context->mutex);
    }
    data.release();
    return result;
}

template <class Core>
PyObject* update_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Context<Core>* context = built<Core>(self, "update_into");
    std::array<PyObject*, 2> arguments{};
    if (context == nullptr || !bind(update_into_parameters, args, nargs, kwnames, arguments)) return nullptr;
    Buffer data;
    Buffer out;
    PyObject* result = nullptr;
    if (data.acquire(arguments[0], "update_into", "data", false) &&
        out.acquire(arguments[1], "update_into", "out", true)) {
        PyMutex_Lock(&context->mutex);
        Core& core = context->core();
        const std::size_t n = core.output_size(data.size());
        if (!is_open(core)) {
            // ValueError set
        } else if (out.size() < n) {
            PyErr_Format(PyExc_ValueError, "update_into() needs %zu bytes in 'out', it holds %zu", n,
                         out.size());
        } else {
            const bool mapped_twice = !data.private_memory() && !out.private_memory();
            // Open, so update throws nothing.
            run_unlocked(data.size(),
                         [&] { core.update(data.data(), data.size(), out.data(), mapped_twice); });
            result = PyLong_FromSize_t(n);  // with the interpreter lock back
        }
        PyMutex_Unlock(&context->mutex);
    }
    data.release();
    out.release();
    return result;
}

// The last bytes of a stream, or nullptr with the exception set.
ZAQ_NOINLINE PyObject* finish(Encryptor& core) {
    try {
        core.check_open();
        PyObject* result = new_bytes(Encryptor::final_size);
        if (result != nullptr) core.finalize(bytes_data(result));
        return result;
    } catch (...) {
        return raise_current();
    }
}

ZAQ_NOINLINE PyObject* finish(Decryptor& core) {
    try {
        std::array<std::uint8_t, Decryptor::final_size> last;
        const std::size_t tail = core.finalize(last.data());
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(last.data()),
                                         static_cast<Py_ssize_t>(tail));
    } catch (...) {
        return raise_current();
    }
}

template <class Core>
PyObject* finalize_stream(PyObject* self, PyObject* /*unused*/) {
    Context<Core>* context = built<Core>(self, "finalize");
    if (context == nullptr) return nullptr;
    PyMutex_Lock(&context->mutex);
    PyObject* result = finish(context->core());
    PyMutex_Unlock(&context->mutex);
    return result;
}

// A context holds a key schedule and a position in a message; neither is meant to be copied.
PyObject* refuse_pickling(PyObject* self, PyObject* const* /*args*/, Py_ssize_t /*nargs*/) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // an instance of a heap type holds a reference to it
}

// ---- types and module --------------------------------------------------------------------------

// Doc strings open with the signature in CPython's form, which gives __text_signature__ and lets
// inspect.signature read the parameters.
template <class Core>
struct Docs;
template <>
struct Docs<Encryptor> {
    static constexpr const char* type =
        "Encryptor(key)\n--\n\nEncrypts a message given in pieces; the key schedule runs once";
    static constexpr const char* update =
        "update($self, /, data)\n--\n\nEncrypt more data; returns the bytes of the whole Blocks";
    static constexpr const char* update_into =
        "update_into($self, /, data, out)\n--\n\nEncrypt more data into out; returns the number of bytes "
        "written";
    static constexpr const char* finalize =
        "finalize($self, /)\n--\n\nPad and encrypt the rest; returns the last 16 bytes";
    static constexpr PyCFunction finalize_function = finalize_stream<Encryptor>;
};
template <>
struct Docs<Decryptor> {
    static constexpr const char* type =
        "Decryptor(key)\n--\n\nDecrypts a message given in pieces; the key schedule runs once";
    static constexpr const char* update =
        "update($self, /, data)\n--\n\nDecrypt more data; returns bytes, holding back the last Block for "
        "finalize";
    static constexpr const char* update_into =
        "update_into($self, /, data, out)\n--\n\nDecrypt more data into out; returns the number of bytes "
        "written";
    static constexpr const char* finalize =
        "finalize($self, /)\n--\n\nCheck the padding of the last Block; returns its message bytes";
    static constexpr PyCFunction finalize_function = finalize_stream<Decryptor>;
};

template <class Core>
PyMethodDef methods[] = {
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(update<Core>)),
     METH_FASTCALL | METH_KEYWORDS, Docs<Core>::update},
    {"update_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(update_into<Core>)),
     METH_FASTCALL | METH_KEYWORDS, Docs<Core>::update_into},
    {"finalize", Docs<Core>::finalize_function, METH_NOARGS, Docs<Core>::finalize},
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_pickling)),
     METH_FASTCALL, nullptr},
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_pickling)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

template <class Core>
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(Docs<Core>::type)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(init<Core>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods<Core>},
    {0, nullptr},
};

// Final (no Py_TPFLAGS_BASETYPE) and immutable, which also refuses __class__ assignment.
template <class Core>
PyType_Spec spec = {
    Naming<Core>::qualified_name,
    sizeof(Context<Core>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots<Core>,
};

// The module's state: its two types, kept for the garbage collector to see.
struct State {
    PyObject* encryptor;
    PyObject* decryptor;
};

State* state_of(PyObject* module) noexcept { return static_cast<State*>(PyModule_GetState(module)); }

int exec_module(PyObject* module) {
    State* state = state_of(module);
    state->encryptor = PyType_FromModuleAndSpec(module, &spec<Encryptor>, nullptr);
    if (state->encryptor == nullptr ||
        PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(state->encryptor)) != 0) {
        return -1;
    }
    state->decryptor = PyType_FromModuleAndSpec(module, &spec<Decryptor>, nullptr);
    if (state->decryptor == nullptr ||
        PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(state->decryptor)) != 0) {
        return -1;
    }
    return 0;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    State* state = state_of(module);
    Py_VISIT(state->encryptor);
    Py_VISIT(state->decryptor);
    return 0;
}

int clear_module(PyObject* module) {
    State* state = state_of(module);
    Py_CLEAR(state->encryptor);
    Py_CLEAR(state->decryptor);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyMethodDef module_functions[] = {
    {"encrypt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encrypt_bytes)),
     METH_FASTCALL | METH_KEYWORDS,
     "encrypt($module, /, data, key)\n--\n\nEncrypt data with ZAQ; returns bytes"},
    {"decrypt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decrypt_bytes)),
     METH_FASTCALL | METH_KEYWORDS,
     "decrypt($module, /, encrypted_data, key)\n--\n\nDecrypt data with ZAQ; returns bytes"},
    {nullptr, nullptr, 0, nullptr},
};

// Each interpreter runs exec_module on a module object of its own, so the module supports
// interpreters with their own lock. It relies on the interpreter lock to order __init__ against
// other calls (see Built), so it does not declare itself safe without one.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "zaq_bytes",
    "ZAQ on bytes: C-contiguous buffers in, bytes out, in one call or as a stream",
    sizeof(State),
    module_functions,
    module_slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace
}  // namespace zaq

PyMODINIT_FUNC PyInit_zaq_bytes() { return PyModuleDef_Init(&zaq::module_definition); }
