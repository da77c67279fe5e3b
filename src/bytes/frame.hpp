// The one call frame of zaq_bytes: the module state, the mapping of the core's exceptions to
// Python's, the steps that may throw kept in a frame of their own, the interpreter lock released
// around the work, and the arguments bound, exported and released. Each function and method is a
// short body inside it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "arguments.hpp"
#include "buffer.hpp"

// The exit rule. CPython 3.13 ends a daemon thread that asks for the interpreter lock back while
// the interpreter shuts down with pthread_exit, which unwinds the thread's stack with the C
// library's unwinder; a wheel links a C++ runtime of its own, whose personality routine must then
// never be asked. So no frame that may be on the stack then has one: a function that calls
// run_unlocked or waits for a stream's lock (PyMutex_Lock lets go of the interpreter while it
// waits), and everything that they inline, holds no object with a destructor and no try block,
// and is not noexcept (a noexcept function that calls one that may throw needs a handler too).
// Steps that may throw run inside guarded, whose frame has returned before. Buffers left exported
// by a thread ended so stay exported: the process is exiting.

#if defined(_MSC_VER) && !defined(__clang__)
#define ZAQ_NOINLINE __declspec(noinline)
#else
#define ZAQ_NOINLINE __attribute__((noinline))
#endif

namespace zaq {

// Inputs from this many bytes up are enciphered with the interpreter lock released. Measured with
// this binding (one thread, 16-byte key, a shared two-core x86-64 machine at load 3): encrypt takes
// 0.32 us at 16 KiB and 1.0 us at 32 KiB, and releasing and retaking the lock adds about 50 ns
// (32768 bytes, released, against 32752, held): 5% of a call here, and 15% at 16 KiB.
inline constexpr std::size_t unlocked_from = 32768;

// The module's state: its types and its exception class, kept for the garbage collector to see.
struct State {
    PyObject* encryptor;
    PyObject* decryptor;
    PyObject* cipher;
    PyObject* decryption_error;
    PyObject* column;
    PyObject* column_stream;
};

// Neither is noexcept (see the exit rule): each calls into Python.
inline State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

// The state of the module that made an object's type; the types are final, so it is always theirs.
inline State* state_of(PyTypeObject* type) { return static_cast<State*>(PyType_GetModuleState(type)); }

// Sets the Python exception for the C++ exception being handled: ValueError for a refused key, a
// finalized stream and an out too small (std::logic_error), DecryptionError for a failed length or
// padding check (std::runtime_error).
inline void raise_current(const State* state) noexcept {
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
}

// Runs step, which may throw: true, or false with the Python exception set, from the state of
// owner (the module, or the type of the object called). Kept out of line, so that its try block
// never becomes part of a caller's frame; the state is looked up only for a failure.
template <class Owner, class Step>
ZAQ_NOINLINE bool guarded(Owner* owner, const Step& step) {
    try {
        step();
        return true;
    } catch (...) {
        raise_current(state_of(owner));
        return false;
    }
}

// Runs work, which throws nothing, with the interpreter lock released when `bytes` is large enough.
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

// Room for a T that a guarded step builds in place. std::optional zeroes its storage first, which
// for a MessageDecryption of 300-odd bytes was a tenth of a 100-byte decryption; this costs
// nothing until then. T is trivially destructible, so what is built is never destroyed.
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

// A bytes object of n bytes, to be written before it is returned; nullptr with MemoryError.
inline PyObject* new_bytes(std::size_t n) {
    return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
}

inline std::uint8_t* bytes_data(PyObject* bytes) noexcept {
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes));
}

// Whether out may be the memory of data under a second address: unless one of them is a bytes or
// bytearray object's own memory, which no other address maps.
inline bool mapped_twice(const Buffer& data, const Buffer& out) {
    return !data.private_memory() && !out.private_memory();
}

// Builds a T from args in room, in a step guarded as for owner: true, or false with the exception set.
template <class Owner, class T, class... Args>
bool build(Owner* owner, Room<T>& room, const Args&... args) {
    return guarded(owner, [&] { room.emplace(args...); });
}

template <std::size_t N>
using Buffers = std::array<Buffer, N>;

// The frame of a call that writes into out, the second of its buffers data and out:
// check(data, out) makes every check of the call, in a guarded step, and returns the bytes it
// writes; write(data, out, twice) then writes them, with the interpreter lock released when data
// is large (twice as mapped_twice gives it). Returns that count as an int, or nullptr with the
// exception set; out is as it was after a failed check.
template <class Owner, class Check, class Write>
PyObject* write_into(Owner* owner, const Buffers<2>& buffers, const Check& check, const Write& write) {
    const Buffer& data = buffers[0];
    const Buffer& out = buffers[1];
    std::size_t n = 0;
    if (!guarded(owner, [&] { n = check(data, out); })) return nullptr;
    const bool twice = mapped_twice(data, out);
    run_unlocked(data.size(), [&] { write(data, out, twice); });
    return PyLong_FromSize_t(n);  // with the interpreter lock back
}

// Exports the buffers of the bound arguments, in order, calls body(buffers) if every export
// succeeds and releases them all either way. A parameter named "out" is written, so its buffer
// is exported writable. Returns body's result, or nullptr with the exception set.
template <std::size_t N, class Body>
PyObject* exported(const Parameters<N>& p, const std::array<PyObject*, N>& arguments, const Body& body) {
    Buffers<N> buffers;
    bool acquired = true;
    for (std::size_t i = 0; i < N && acquired; ++i) {
        const bool out = p.names[i] == "out";
        acquired = buffers[i].acquire(arguments[i], p.function, p.names[i], out);
    }
    PyObject* result = acquired ? body(buffers) : nullptr;
    for (Buffer& buffer : buffers) buffer.release();
    return result;
}

// A vectorcall bound to p, then as exported.
template <std::size_t N, class Body>
PyObject* with_buffers(const Parameters<N>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const Body& body) {
    std::array<PyObject*, N> arguments{};
    return bind(p, args, nargs, kwnames, arguments) ? exported(p, arguments, body) : nullptr;
}

// A call as a tuple and a dict (__new__), bound to p, then as exported.
template <std::size_t N, class Body>
PyObject* with_buffers(const Parameters<N>& p, PyObject* args, PyObject* kwargs, const Body& body) {
    std::array<PyObject*, N> arguments{};
    return bind(p, args, kwargs, arguments) ? exported(p, arguments, body) : nullptr;
}

// A C function of any method kind, as a method table holds it.
template <class F>
PyCFunction as_method(F* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace zaq
