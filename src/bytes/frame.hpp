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
#include "pages.hpp"
#include "texts.hpp"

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

// Sets the Python exception for the C++ exception being handled: ValueError for out too small, in
// the binding's words, and for a refused key and a finalized stream (std::logic_error), DecryptionError for a
// failed length or padding check (std::runtime_error).
inline void raise_current(const State* state) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const OutTooSmall& e) {
        raise_out_too_small(e);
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

// A bytes object of n bytes, to be written before it is returned; nullptr with MemoryError. A
// large one is not written yet: huge pages, where offered, spare most of its page faults.
inline PyObject* new_bytes(std::size_t n) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (bytes != nullptr) zaq::advise_huge_pages(PyBytes_AS_STRING(bytes), n);
    return bytes;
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

// The frame of a call that writes into out from data: check() makes every check of the call, in
// a guarded step, and returns the bytes it writes; write(n, twice) then writes those n, with the
// interpreter lock released when data is large (twice as mapped_twice gives it). Returns that
// count as an int, or nullptr with the exception set; out is as it was after a failed check.
template <class Owner, class Check, class Write>
PyObject* write_into(Owner* owner, const Buffer& data, const Buffer& out, const Check& check,
                     const Write& write) {
    std::size_t n = 0;
    if (!guarded(owner, [&] { n = check(); })) return nullptr;
    const bool twice = mapped_twice(data, out);
    run_unlocked(data.size(), [&] { write(n, twice); });
    return PyLong_FromSize_t(n);  // with the interpreter lock back
}

// ---- What each parameter takes ------------------------------------------------------------------
// A kind is declared for each parameter, beside the signature (signature<In, Out>(doc)). It names
// the value the body receives (value, trivially destructible: see the exit rule), how an argument
// becomes one (convert, given nullptr for a keyword-only argument left out; false with the
// exception set) and what is given back after the call (release, also for a value never
// converted, which is as its default constructor left it).

// A buffer that is read.
struct In {
    using value = Buffer;
    static bool convert(PyObject* argument, const Site& site, Buffer& buffer) {
        return buffer.acquire(argument, site.function, site.name, false);
    }
    static void release(Buffer& buffer) { buffer.release(); }
};

// A buffer that is written: exported writable, which an exporter may refuse.
struct Out {
    using value = Buffer;
    static bool convert(PyObject* argument, const Site& site, Buffer& buffer) {
        return buffer.acquire(argument, site.function, site.name, true);
    }
    static void release(Buffer& buffer) { buffer.release(); }
};

// Any object, borrowed for the call.
struct Object {
    using value = PyObject*;
    static bool convert(PyObject* argument, const Site& /*site*/, PyObject*& object) noexcept {
        object = argument != nullptr ? argument : Py_None;
        return true;
    }
    static void release(PyObject*& /*object*/) noexcept {}
};

// A count: an int of 0 or more (anything with __index__), its default the number in the
// signature. TypeError for what is not an int, ValueError for a negative one, OverflowError
// past the size of a Py_ssize_t.
struct Count {
    using value = std::size_t;
    static bool convert(PyObject* argument, const Site& site, std::size_t& count) {
        if (argument == nullptr) {
            count = 0;
            for (const char digit : site.default_text) {
                count = (count * 10) + static_cast<std::size_t>(digit - '0');
            }
            return true;
        }
        const Py_ssize_t n = PyNumber_AsSsize_t(argument, PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred() != nullptr) return false;
        if (n < 0) {
            PyErr_Format(PyExc_ValueError, "%.*s() argument '%.*s' must be non-negative",
                         length_of(site.function), site.function.data(), length_of(site.name),
                         site.name.data());
            return false;
        }
        count = static_cast<std::size_t>(n);
        return true;
    }
    static void release(std::size_t& /*count*/) noexcept {}
};

// The values of a call's arguments, one slot for each parameter. Default-initialized: a Buffer's
// view is filled only by an export, and zeroing it cost a call 5%.
template <std::size_t I, class Kind>
struct Slot {
    typename Kind::value value;
};

template <class Indices, class... Kinds>
struct Slots;

template <std::size_t... I, class... Kinds>
struct Slots<std::index_sequence<I...>, Kinds...> : Slot<I, Kinds>... {};

template <std::size_t I, class Kind>
typename Kind::value& slot(Slot<I, Kind>& s) noexcept {
    return s.value;
}

template <class... Kinds, std::size_t... I, class Body>
PyObject* converted(const Parameters<Kinds...>& p, const Arguments<Kinds...>& arguments,
                    std::index_sequence<I...> /*indices*/, const Body& body) {
    Slots<std::index_sequence<I...>, Kinds...> slots;
    bool ok = true;
    // in order, up to the first refusal
    ((ok = ok &&
           Kinds::convert(arguments[I], Site{p.function, p.names[I], p.defaults[I]}, slot<I, Kinds>(slots))),
     ...);
    PyObject* result = ok ? body(slot<I, Kinds>(slots)...) : nullptr;
    (Kinds::release(slot<I, Kinds>(slots)), ...);
    return result;
}

// Converts bound arguments as their kinds declare, in order (exporting buffers), calls
// body(values...) if every conversion succeeds and releases them all either way. Returns body's
// result, or nullptr with the exception set.
template <class... Kinds, class Body>
PyObject* converted(const Parameters<Kinds...>& p, const Arguments<Kinds...>& arguments, const Body& body) {
    return converted(p, arguments, std::index_sequence_for<Kinds...>{}, body);
}

// A vectorcall bound to p, then as converted.
template <class... Kinds, class Body>
PyObject* call(const Parameters<Kinds...>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               const Body& body) {
    Arguments<Kinds...> arguments{};
    return bind(p, args, nargs, kwnames, arguments) ? converted(p, arguments, body) : nullptr;
}

// A call as a tuple and a dict (__new__), bound to p, then as converted.
template <class... Kinds, class Body>
PyObject* call(const Parameters<Kinds...>& p, PyObject* args, PyObject* kwargs, const Body& body) {
    Arguments<Kinds...> arguments{};
    return bind(p, args, kwargs, arguments) ? converted(p, arguments, body) : nullptr;
}

// A C function of any method kind, as a method table holds it.
template <class F>
PyCFunction as_method(F* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace zaq
