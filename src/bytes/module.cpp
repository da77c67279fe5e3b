// The Python module zaq_bytes on CPython's C API: the zaq cipher on buffers, with bytes results,
// streams and keyed Cipher objects. Every argument is read through the buffer protocol as raw
// bytes and held exported for the whole call; the interpreter lock is released while the cipher
// runs on a large input. Nothing is global: each interpreter that imports the module gets its own
// types.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "arguments.hpp"
#include "buffer.hpp"
#include "key_maps.hpp"
#include "message.hpp"
#include "stream.hpp"

namespace zaq {
namespace {

// Inputs from this many bytes up are enciphered with the interpreter lock released. Measured with
// this binding (one thread, 16-byte key, a shared two-core x86-64 machine at load 3): encrypt takes
// 0.32 us at 16 KiB and 1.0 us at 32 KiB, and releasing and retaking the lock adds about 50 ns
// (32768 bytes, released, against 32752, held): 5% of a call here, and 15% at 16 KiB.
constexpr std::size_t unlocked_from = 32768;

// The module's state: its types and its exception class, kept for the garbage collector to see.
struct State {
    PyObject* encryptor;
    PyObject* decryptor;
    PyObject* cipher;
    PyObject* decryption_error;
};

// Neither is noexcept: each calls into Python, and a noexcept function that does needs a handler,
// which would put unwinding code in the frames that run_unlocked needs free of it.
State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// The state of the module that made an object's type; the types are final, so it is always theirs.
State* state_of(PyTypeObject* type) { return static_cast<State*>(PyType_GetModuleState(type)); }

// Sets the Python exception for the C++ exception being handled and returns nullptr: ValueError
// for a refused key and a finalized stream, DecryptionError for a failed length or padding check.
PyObject* raise_current(const State* state) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::logic_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::runtime_error& e) {
        PyErr_SetString(state->decryption_error, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "zaq_bytes: unexpected C++ exception");
    }
    return nullptr;
}

// A bytes object of n bytes, to be written before it is returned; nullptr with MemoryError.
PyObject* new_bytes(std::size_t n) { return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)); }

std::uint8_t* bytes_data(PyObject* bytes) noexcept {
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes));
}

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

// ---- the core, behind helpers that turn its exceptions into Python's -------------------------

// Room for a T that a helper builds in place. std::optional zeroes its storage first, which for
// a MessageDecryption of 300-odd bytes was a tenth of a 100-byte decryption; this costs nothing
// until then. T is trivially destructible, so what is built is never destroyed.
template <class T>
class Room {
    static_assert(std::is_trivially_destructible_v<T>);

public:
    template <class... Args>
    void emplace(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() noexcept { return &**this; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// The maps of key, or false with the exception set.
ZAQ_NOINLINE bool make_maps(const State* state, const Buffer& key, Room<KeyMaps>& maps) {
    try {
        maps.emplace(key.data(), key.size());
        return true;
    } catch (...) {
        raise_current(state);
        return false;
    }
}

// The checks of a decryption under key, in the order of the one-shot call, and the length of its
// message; false with the exception set.
ZAQ_NOINLINE bool begin_decryption(const State* state, const Buffer& data, const Buffer& key,
                                   Room<MessageDecryption>& decryption) {
    try {
        decryption.emplace(data.data(), data.size(), key.data(), key.size(), best_isa());
        return true;
    } catch (...) {
        raise_current(state);
        return false;
    }
}

// The same under maps already made.
ZAQ_NOINLINE bool begin_decryption(const State* state, const Buffer& data, const KeyMaps& maps,
                                   Room<MessageDecryption>& decryption) {
    try {
        decryption.emplace(data.data(), data.size(), maps);
        return true;
    } catch (...) {
        raise_current(state);
        return false;
    }
}

static_assert(std::is_trivially_destructible_v<Room<KeyMaps>> &&
              std::is_trivially_destructible_v<Room<MessageDecryption>>);

// The ciphertext of data under maps as a new bytes object, or nullptr with MemoryError.
PyObject* encrypted(const KeyMaps& maps, const Buffer& data) {
    PyObject* result = new_bytes(ciphertext_length(data.size()));
    if (result != nullptr) {
        const Isa isa = best_isa();
        run_unlocked(data.size(), [&] {
            zaq::encrypt_into(maps.encryption(), data.data(), data.size(), bytes_data(result), isa);
        });
    }
    return result;
}

// The message of a decryption that passed its checks as a new bytes object, or nullptr.
PyObject* decrypted(const MessageDecryption& decryption, const Buffer& data) {
    PyObject* result = new_bytes(decryption.message_length());
    if (result != nullptr) run_unlocked(data.size(), [&] { decryption.decrypt_into(bytes_data(result)); });
    return result;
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

PyObject* encrypt_bytes(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Buffer data;
    Buffer key;
    Room<KeyMaps> maps;
    PyObject* result = nullptr;
    if (message_and_key(encrypt_parameters, args, nargs, kwnames, data, key) &&
        make_maps(state_of(module), key, maps)) {
        result = encrypted(*maps, data);
    }
    data.release();
    key.release();
    return result;
}

PyObject* decrypt_bytes(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Buffer data;
    Buffer key;
    Room<MessageDecryption> decryption;
    PyObject* result = nullptr;
    if (message_and_key(decrypt_parameters, args, nargs, kwnames, data, key) &&
        begin_decryption(state_of(module), data, key, decryption)) {
        result = decrypted(*decryption, data);
    }
    data.release();
    key.release();
    return result;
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

// ---- streams -----------------------------------------------------------------------------------

// Where __init__ is with a context. It moves by atomic steps, so that two __init__ calls, or an
// __init__ and a method, see each other in a build without the interpreter lock too.
enum class Built : unsigned char { no, building, yes };

// A Python stream object: the core stream, built in place by __init__ or by a Cipher, and the
// lock that its update, update_into and finalize hold throughout. PyMutex detaches the thread
// from the interpreter while it waits, so a thread that holds the interpreter lock never waits
// for a context that a thread without it holds. `users` counts the threads that hold the lock or
// wait for it: see lock().
template <class Core>
struct Context {
    PyObject ob_base;  // what PyObject_HEAD declares
    PyMutex mutex;
    std::atomic<Built> built;
    std::atomic<int> users;
    alignas(Core) unsigned char storage[sizeof(Core)];

    Core& core() noexcept { return *std::launder(reinterpret_cast<Core*>(storage)); }
};

// The core holds no resource, so an instance is freed without destroying it.
static_assert(std::is_trivially_destructible_v<Encryptor> && std::is_trivially_destructible_v<Decryptor>);
static_assert(std::is_trivially_destructible_v<std::atomic<Built>> &&
              std::is_trivially_destructible_v<std::atomic<int>>);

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

// A new context, not yet built.
template <class Core>
PyObject* new_context(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyType_GenericNew(type, args, kwargs);
    if (self != nullptr) {
        auto* context = reinterpret_cast<Context<Core>*>(self);
        new (&context->built) std::atomic<Built>(Built::no);
        new (&context->users) std::atomic<int>(0);
    }
    return self;
}

// self as a built context; nullptr with TypeError for one that __new__ alone made.
template <class Core>
Context<Core>* built(PyObject* self, const char* method) {
    auto* context = reinterpret_cast<Context<Core>*>(self);
    if (context->built.load(std::memory_order_acquire) == Built::yes) return context;
    PyErr_Format(PyExc_TypeError, "%s.%s() called on an object that __init__ did not build",
                 Naming<Core>::name, method);
    return nullptr;
}

// Takes the context's lock, or returns false with RuntimeError where waiting could never end.
// Once the interpreter is shutting down, no other thread comes back to Python: one ended inside
// a call, or while it waited for this lock, keeps its place for ever. So a call made then (from
// a __del__ or a finalizer) on a stream that another thread holds or waits for fails at once.
template <class Core>
bool lock(Context<Core>* context, const char* method) {
    if (Py_IsFinalizing() != 0 && context->users.load() != 0) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s.%s() called at interpreter shutdown on a stream left in use by a thread that the "
                     "shutdown ended",
                     Naming<Core>::name, method);
        return false;
    }
    context->users.fetch_add(1);
    PyMutex_Lock(&context->mutex);
    return true;
}

template <class Core>
void unlock(Context<Core>* context) {
    PyMutex_Unlock(&context->mutex);
    context->users.fetch_sub(1);
}

// Builds a Core from key in storage, or returns false with the exception set.
template <class Core>
ZAQ_NOINLINE bool make_core(const State* state, unsigned char* storage, const Buffer& key) {
    try {
        new (storage) Core(key.data(), key.size());
        return true;
    } catch (...) {
        raise_current(state);
        return false;
    }
}

// Whether core is still open; false with ValueError once it is finalized.
template <class Core>
ZAQ_NOINLINE bool is_open(const State* state, const Core& core) {
    try {
        core.check_open();
        return true;
    } catch (...) {
        raise_current(state);
        return false;
    }
}

template <class Core>
int init(PyObject* self, PyObject* args, PyObject* kwargs) {
    constexpr Parameters<1> parameters{Naming<Core>::name, {"key"}};
    std::array<PyObject*, 1> arguments{};
    if (!bind(parameters, args, kwargs, arguments)) return -1;
    auto* context = reinterpret_cast<Context<Core>*>(self);
    // Exporting the key may run Python code, and other threads: a second __init__ meanwhile is
    // told that this one is under way, and the object ends as this one leaves it.
    Built was = Built::no;
    if (!context->built.compare_exchange_strong(was, Built::building)) {
        PyErr_Format(PyExc_TypeError,
                     was == Built::building
                         ? "%s.__init__() called on an object that another __init__ is building"
                         : "%s.__init__() called on an object already built",
                     Naming<Core>::name);
        return -1;
    }
    Buffer key;
    const bool acquired = key.acquire(arguments[0], Naming<Core>::name, "key", false);
    const bool made = acquired && make_core<Core>(state_of(Py_TYPE(self)), context->storage, key);
    key.release();
    context->built.store(made ? Built::yes : Built::no, std::memory_order_release);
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
    if (data.acquire(arguments[0], "update", "data", false) && lock(context, "update")) {
        Core& core = context->core();
        if (is_open(state_of(Py_TYPE(self)), core)) {
            result = new_bytes(core.output_size(data.size()));
            // Open, so update throws nothing; the result is a new bytes object, apart from data.
            if (result != nullptr) {
                run_unlocked(data.size(),
                             [&] { core.update(data.data(), data.size(), bytes_data(result), false); });
            }
        }
        unlock(context);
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
        out.acquire(arguments[1], "update_into", "out", true) && lock(context, "update_into")) {
        Core& core = context->core();
        const std::size_t n = core.output_size(data.size());
        if (!is_open(state_of(Py_TYPE(self)), core)) {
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
        unlock(context);
    }
    data.release();
    out.release();
    return result;
}

// The last bytes of a stream, or nullptr with the exception set.
ZAQ_NOINLINE PyObject* finish(const State* state, Encryptor& core) {
    try {
        core.check_open();
        PyObject* result = new_bytes(Encryptor::final_size);
        if (result != nullptr) core.finalize(bytes_data(result));
        return result;
    } catch (...) {
        return raise_current(state);
    }
}

ZAQ_NOINLINE PyObject* finish(const State* state, Decryptor& core) {
    try {
        std::array<std::uint8_t, Decryptor::final_size> last;
        const std::size_t tail = core.finalize(last.data());
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(last.data()),
                                         static_cast<Py_ssize_t>(tail));
    } catch (...) {
        return raise_current(state);
    }
}

template <class Core>
PyObject* finalize_stream(PyObject* self, PyObject* /*unused*/) {
    Context<Core>* context = built<Core>(self, "finalize");
    if (context == nullptr || !lock(context, "finalize")) return nullptr;
    PyObject* result = finish(state_of(Py_TYPE(self)), context->core());
    unlock(context);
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

// A built stream of type under maps, as Cipher.encryptor() and decryptor() give it.
template <class Core>
PyObject* stream_of(PyObject* type, const KeyMaps& maps) {
    auto* stream_type = reinterpret_cast<PyTypeObject*>(type);
    PyObject* self = new_context<Core>(stream_type, nullptr, nullptr);
    if (self != nullptr) {
        auto* context = reinterpret_cast<Context<Core>*>(self);
        new (context->storage) Core(maps);
        context->built.store(Built::yes, std::memory_order_release);
    }
    return self;
}

// ---- Cipher --------------------------------------------------------------------------------------

// A key made ready once: immutable from the end of __new__, so threads share one without a lock.
// The key itself is kept only to pickle the object.
struct CipherObject {
    PyObject ob_base;
    PyObject* key;  // bytes
    alignas(KeyMaps) unsigned char storage[sizeof(KeyMaps)];

    [[nodiscard]] const KeyMaps& maps() const noexcept {
        return *std::launder(reinterpret_cast<const KeyMaps*>(storage));
    }
};

static_assert(std::is_trivially_destructible_v<KeyMaps>);

CipherObject* cipher_of(PyObject* self) noexcept { return reinterpret_cast<CipherObject*>(self); }

PyObject* new_cipher(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    constexpr Parameters<1> parameters{"Cipher", {"key"}};
    std::array<PyObject*, 1> arguments{};
    if (!bind(parameters, args, kwargs, arguments)) return nullptr;
    Buffer key;
    Room<KeyMaps> maps;
    PyObject* self = nullptr;
    if (key.acquire(arguments[0], "Cipher", "key", false) && make_maps(state_of(type), key, maps)) {
        PyObject* copy = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(key.data()),
                                                   static_cast<Py_ssize_t>(key.size()));
        self = copy == nullptr ? nullptr : type->tp_alloc(type, 0);
        if (self != nullptr) {
            cipher_of(self)->key = copy;
            new (cipher_of(self)->storage) KeyMaps(*maps);
        } else {
            Py_XDECREF(copy);
        }
    }
    key.release();
    return self;
}

void dealloc_cipher(PyObject* self) {
    Py_CLEAR(cipher_of(self)->key);
    dealloc(self);
}

constexpr Parameters<1> cipher_encrypt_parameters{"encrypt", {"data"}};
constexpr Parameters<1> cipher_decrypt_parameters{"decrypt", {"data"}};
constexpr Parameters<2> encrypt_into_parameters{"encrypt_into", {"data", "out"}};
constexpr Parameters<2> decrypt_into_parameters{"decrypt_into", {"data", "out"}};

// Binds the message of a call to a Cipher method and exports its buffer.
bool message_of(const Parameters<1>& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                Buffer& data) {
    std::array<PyObject*, 1> arguments{};
    return bind(parameters, args, nargs, kwnames, arguments) &&
           data.acquire(arguments[0], parameters.function, parameters.names[0], false);
}

// Binds the message and the output of a call to a Cipher method and exports both buffers.
bool message_and_out(const Parameters<2>& parameters, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Buffer& data, Buffer& out) {
    std::array<PyObject*, 2> arguments{};
    return bind(parameters, args, nargs, kwnames, arguments) &&
           data.acquire(arguments[0], parameters.function, parameters.names[0], false) &&
           out.acquire(arguments[1], parameters.function, parameters.names[1], true);
}

PyObject* cipher_encrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Buffer data;
    PyObject* result = nullptr;
    if (message_of(cipher_encrypt_parameters, args, nargs, kwnames, data)) {
        result = encrypted(cipher_of(self)->maps(), data);
    }
    data.release();
    return result;
}

PyObject* cipher_decrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Buffer data;
    Room<MessageDecryption> decryption;
    PyObject* result = nullptr;
    if (message_of(cipher_decrypt_parameters, args, nargs, kwnames, data) &&
        begin_decryption(state_of(Py_TYPE(self)), data, cipher_of(self)->maps(), decryption)) {
        result = decrypted(*decryption, data);
    }
    data.release();
    return result;
}

PyObject* cipher_encrypt_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Buffer data;
    Buffer out;
    PyObject* result = nullptr;
    if (message_and_out(encrypt_into_parameters, args, nargs, kwnames, data, out)) {
        const std::size_t n = ciphertext_length(data.size());
        if (out.size() < n) {
            PyErr_Format(PyExc_ValueError,
                         "encrypt_into() needs ciphertext_length(%zu) = %zu bytes in 'out', it holds %zu",
                         data.size(), n, out.size());
        } else {
            const bool mapped_twice = !data.private_memory() && !out.private_memory();
            const KeyMaps& maps = cipher_of(self)->maps();
            run_unlocked(data.size(), [&] {
                encrypt_message_into(maps, data.data(), data.size(), out.data(), mapped_twice);
            });
            result = PyLong_FromSize_t(n);
        }
    }
    data.release();
    out.release();
    return result;
}

PyObject* cipher_decrypt_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Buffer data;
    Buffer out;
    Room<MessageDecryption> decryption;
    PyObject* result = nullptr;
    // Every check comes before anything is written: a failed one leaves out as it was.
    if (message_and_out(decrypt_into_parameters, args, nargs, kwnames, data, out) &&
        begin_decryption(state_of(Py_TYPE(self)), data, cipher_of(self)->maps(), decryption)) {
        const std::size_t n = decryption->message_length();
        if (out.size() < n) {
            PyErr_Format(PyExc_ValueError,
                         "decrypt_into() needs %zu bytes in 'out', it holds %zu "
                         "(max_plaintext_length(%zu) = %zu bytes always suffice)",
                         n, out.size(), data.size(), max_message_length(data.size()));
        } else {
            const bool mapped_twice = !data.private_memory() && !out.private_memory();
            run_unlocked(data.size(), [&] { decryption->decrypt_into(out.data(), mapped_twice); });
            result = PyLong_FromSize_t(n);
        }
    }
    data.release();
    out.release();
    return result;
}

PyObject* cipher_encryptor(PyObject* self, PyObject* /*unused*/) {
    return stream_of<Encryptor>(state_of(Py_TYPE(self))->encryptor, cipher_of(self)->maps());
}

PyObject* cipher_decryptor(PyObject* self, PyObject* /*unused*/) {
    return stream_of<Decryptor>(state_of(Py_TYPE(self))->decryptor, cipher_of(self)->maps());
}

// Pickled as a call of the type with the key: a pickle holds the key in the clear.
PyObject* cipher_reduce(PyObject* self, PyObject* /*unused*/) {
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)), cipher_of(self)->key);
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

template <class F>
PyCFunction as_method(F* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

template <class Core>
PyMethodDef methods[] = {
    {"update", as_method(update<Core>), METH_FASTCALL | METH_KEYWORDS, Docs<Core>::update},
    {"update_into", as_method(update_into<Core>), METH_FASTCALL | METH_KEYWORDS, Docs<Core>::update_into},
    {"finalize", Docs<Core>::finalize_function, METH_NOARGS, Docs<Core>::finalize},
    {"__reduce__", as_method(refuse_pickling), METH_FASTCALL, nullptr},
    {"__reduce_ex__", as_method(refuse_pickling), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

template <class Core>
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(Docs<Core>::type)},
    {Py_tp_new, reinterpret_cast<void*>(new_context<Core>)},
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

PyMethodDef cipher_methods[] = {
    {"encrypt", as_method(cipher_encrypt), METH_FASTCALL | METH_KEYWORDS,
     "encrypt($self, /, data)\n--\n\nEncrypt data with this key; returns bytes"},
    {"decrypt", as_method(cipher_decrypt), METH_FASTCALL | METH_KEYWORDS,
     "decrypt($self, /, data)\n--\n\nDecrypt data with this key; returns bytes"},
    {"encrypt_into", as_method(cipher_encrypt_into), METH_FASTCALL | METH_KEYWORDS,
     "encrypt_into($self, /, data, out)\n--\n\nEncrypt data into out; returns the number of bytes written"},
    {"decrypt_into", as_method(cipher_decrypt_into), METH_FASTCALL | METH_KEYWORDS,
     "decrypt_into($self, /, data, out)\n--\n\nDecrypt data into out; returns the number of bytes written"},
    {"encryptor", cipher_encryptor, METH_NOARGS, "encryptor($self, /)\n--\n\nA new Encryptor under this key"},
    {"decryptor", cipher_decryptor, METH_NOARGS, "decryptor($self, /)\n--\n\nA new Decryptor under this key"},
    {"__reduce__", cipher_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot cipher_slots[] = {
    {Py_tp_doc, const_cast<char*>("Cipher(key)\n--\n\nA key made ready once for any number of messages; "
                                  "immutable, and safe to share between threads")},
    {Py_tp_new, reinterpret_cast<void*>(new_cipher)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_cipher)},
    {Py_tp_methods, cipher_methods},
    {0, nullptr},
};

PyType_Spec cipher_spec = {
    "zaq_bytes.Cipher", sizeof(CipherObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, cipher_slots,
};

// Makes a type from spec and adds it to the module; false with the exception set.
bool add_type(PyObject* module, PyType_Spec* type_spec, PyObject*& type) {
    type = PyType_FromModuleAndSpec(module, type_spec, nullptr);
    return type != nullptr && PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type)) == 0;
}

int exec_module(PyObject* module) {
    State* state = state_of(module);
    if (!add_type(module, &spec<Encryptor>, state->encryptor) ||
        !add_type(module, &spec<Decryptor>, state->decryptor) ||
        !add_type(module, &cipher_spec, state->cipher)) {
        return -1;
    }
    PyObject* bases = PyTuple_Pack(2, PyExc_ValueError, PyExc_RuntimeError);
    if (bases == nullptr) return -1;
    state->decryption_error = PyErr_NewExceptionWithDoc(
        "zaq_bytes.DecryptionError",
        "Failed length or padding check: wrong key or damaged input; a ValueError and a RuntimeError", bases,
        nullptr);
    Py_DECREF(bases);
    if (state->decryption_error == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "DecryptionError", state->decryption_error) < 0) return -1;
    // The sizes the core accepts, in the names of other block-cipher modules: block_size in bytes,
    // key_size the range of key lengths, as for ciphers whose key length varies.
    if (PyModule_AddIntConstant(module, "block_size", zaq::block_size) < 0) return -1;
    PyObject* key_size = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "nn",
                                               static_cast<Py_ssize_t>(zaq::min_key_length),
                                               static_cast<Py_ssize_t>(zaq::max_key_length + 1));
    return PyModule_Add(module, "key_size", key_size);
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    State* state = state_of(module);
    Py_VISIT(state->encryptor);
    Py_VISIT(state->decryptor);
    Py_VISIT(state->cipher);
    Py_VISIT(state->decryption_error);
    return 0;
}

int clear_module(PyObject* module) {
    State* state = state_of(module);
    Py_CLEAR(state->encryptor);
    Py_CLEAR(state->decryptor);
    Py_CLEAR(state->cipher);
    Py_CLEAR(state->decryption_error);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyMethodDef module_functions[] = {
    {"encrypt", as_method(encrypt_bytes), METH_FASTCALL | METH_KEYWORDS,
     "encrypt($module, /, data, key)\n--\n\nEncrypt data with ZAQ; returns bytes"},
    {"decrypt", as_method(decrypt_bytes), METH_FASTCALL | METH_KEYWORDS,
     "decrypt($module, /, encrypted_data, key)\n--\n\nDecrypt data with ZAQ; returns bytes"},
    {"ciphertext_length", ciphertext_length_of, METH_O,
     "ciphertext_length($module, n, /)\n--\n\nBytes of the ciphertext of an n-byte message"},
    {"max_plaintext_length", max_plaintext_length_of, METH_O,
     "max_plaintext_length($module, n, /)\n--\n\nThe most message bytes that n bytes of ciphertext can hold"},
    {nullptr, nullptr, 0, nullptr},
};

// Each interpreter runs exec_module on a module object of its own, so the module supports
// interpreters with their own lock. Without the interpreter lock, every shared state is an atomic
// or sits under a lock: a context's build state and users, its core under its mutex, a Cipher
// immutable once made, and buffer exports inside the exporter's critical section.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "zaq_bytes",
    "ZAQ on bytes: C-contiguous buffers in, bytes out, in one call, as a stream or under a Cipher",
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
