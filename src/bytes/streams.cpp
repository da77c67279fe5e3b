// Encryptor and Decryptor: a core stream in a Python object, built by __init__ or by a Cipher,
// with a lock that update, update_into and finalize hold throughout.
#include <atomic>

#include "module.hpp"
#include "stream.hpp"

namespace zaq {
namespace {

// Where __init__ is with a context. It moves by atomic steps, so that two __init__ calls, or an
// __init__ and a method, see each other in a build without the interpreter lock too.
enum class Built : unsigned char { no, building, yes };

// A Python stream object. PyMutex detaches the thread from the interpreter while it waits, so a
// thread that holds the interpreter lock never waits for a context that a thread without it
// holds. `users` counts the threads that hold the lock or wait for it: see lock().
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

// Each type's name and doc strings. Each doc string opens with the signature in CPython's form,
// which gives __text_signature__ and lets inspect.signature read the parameters; the binding
// reads them from it too. The texts that differ only in the verb are written once.
#define ZAQ_STREAM_TEXTS(Type, Verb, update_returns, finalize_text)                                        \
    static constexpr const char* name = #Type;                                                             \
    static constexpr const char* type = #Type "(key)\n--\n\n" Verb                                         \
                                              "s a message given in pieces; the key "                      \
                                              "schedule runs once";                                        \
    static constexpr const char* update =                                                                  \
        "update($self, /, data)\n--\n\n" Verb " more data; returns " update_returns;                       \
    static constexpr const char* update_into = "update_into($self, /, data, out)\n--\n\n" Verb             \
                                               " more data into out; returns the number of bytes written"; \
    static constexpr const char* finalize = "finalize($self, /)\n--\n\n" finalize_text;

template <class Core>
struct Docs;
template <>
struct Docs<Encryptor> {
    ZAQ_STREAM_TEXTS(Encryptor, "Encrypt", "the bytes of the whole Blocks",
                     "Pad and encrypt the rest; returns the last 16 bytes")
};
template <>
struct Docs<Decryptor> {
    ZAQ_STREAM_TEXTS(Decryptor, "Decrypt", "bytes, holding back the last Block for finalize",
                     "Check the padding of the last Block; returns its message bytes")
};
#undef ZAQ_STREAM_TEXTS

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
    PyErr_Format(PyExc_TypeError, "%s.%s() called on an object that __init__ did not build", Docs<Core>::name,
                 method);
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
                     Docs<Core>::name, method);
        return false;
    }
    context->users.fetch_add(1);
    PyMutex_Lock(&context->mutex);
    return true;
}

// body(core) with the context's lock held, for a built context; nullptr with the exception set.
template <class Core, class Body>
PyObject* locked(PyObject* self, const char* method, const Body& body) {
    Context<Core>* context = built<Core>(self, method);
    if (context == nullptr || !lock(context, method)) return nullptr;
    PyObject* result = body(context->core());
    PyMutex_Unlock(&context->mutex);
    context->users.fetch_sub(1);
    return result;
}

template <class Core>
int init(PyObject* self, PyObject* args, PyObject* kwargs) {
    constexpr Parameters<In> parameters = signature<In>(Docs<Core>::type);
    Arguments<In> arguments{};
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
                     Docs<Core>::name);
        return -1;
    }
    PyObject* made = converted(parameters, arguments, [&](const Buffer& key) -> PyObject* {
        const auto build = [&] { new (context->storage) Core(key.data(), key.size()); };
        return guarded(Py_TYPE(self), build) ? Py_None : nullptr;
    });
    context->built.store(made != nullptr ? Built::yes : Built::no, std::memory_order_release);
    return made != nullptr ? 0 : -1;
}

template <class Core>
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (built<Core>(self, "update") == nullptr) return nullptr;
    return call(signature<In>(Docs<Core>::update), args, nargs, kwnames, [&](const Buffer& data) {
        return locked<Core>(self, "update", [&](Core& core) -> PyObject* {
            std::size_t n = 0;
            if (!guarded(Py_TYPE(self), [&] { n = core.check_update(data.size()); })) {
                return nullptr;
            }
            PyObject* result = new_bytes(n);
            if (result == nullptr) return nullptr;
            // checked, so update throws nothing; the result is a new bytes object, apart from data
            std::uint8_t* out = bytes_data(result);
            run_unlocked(data.size(), [&] { core.update(data.data(), data.size(), out, n, false); });
            return result;
        });
    });
}

template <class Core>
PyObject* update_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (built<Core>(self, "update_into") == nullptr) return nullptr;
    return call(signature<In, Out>(Docs<Core>::update_into), args, nargs, kwnames,
                [&](const Buffer& data, const Buffer& out) {
                    return locked<Core>(self, "update_into", [&](Core& core) {
                        const auto check = [&] { return core.check_update(data.size(), out.size()); };
                        return write_into(Py_TYPE(self), data, out, check, [&](bool twice) {
                            core.update(data.data(), data.size(), out.data(), out.size(), twice);
                        });
                    });
                });
}

// The last bytes of a stream, or nullptr with MemoryError; throws what finalize throws.
PyObject* final_bytes(Encryptor& core) {
    core.check_open();
    PyObject* result = new_bytes(Encryptor::final_size);
    if (result != nullptr) core.finalize(bytes_data(result), Encryptor::final_size);
    return result;
}

PyObject* final_bytes(Decryptor& core) {
    std::array<std::uint8_t, Decryptor::final_size> last;
    const std::size_t tail = core.finalize(last.data(), last.size());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(last.data()),
                                     static_cast<Py_ssize_t>(tail));
}

template <class Core>
PyObject* finalize(PyObject* self, PyObject* /*unused*/) {
    return locked<Core>(self, "finalize", [&](Core& core) {
        PyObject* result = nullptr;
        guarded(Py_TYPE(self), [&] { result = final_bytes(core); });
        return result;
    });
}

// A context holds a key schedule and a position in a message; neither is meant to be copied.
PyObject* refuse_pickling(PyObject* self, PyObject* const* /*args*/, Py_ssize_t /*nargs*/) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

// A built stream of type under maps, as Cipher.encryptor() and decryptor() give it.
template <class Core>
PyObject* stream_of(PyObject* type, const KeyMaps& maps) {
    PyObject* self = new_context<Core>(reinterpret_cast<PyTypeObject*>(type), nullptr, nullptr);
    if (self != nullptr) {
        auto* context = reinterpret_cast<Context<Core>*>(self);
        new (context->storage) Core(maps);
        context->built.store(Built::yes, std::memory_order_release);
    }
    return self;
}

template <class Core>
PyMethodDef methods[] = {
    {"update", as_method(update<Core>), METH_FASTCALL | METH_KEYWORDS, Docs<Core>::update},
    {"update_into", as_method(update_into<Core>), METH_FASTCALL | METH_KEYWORDS, Docs<Core>::update_into},
    {"finalize", finalize<Core>, METH_NOARGS, Docs<Core>::finalize},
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

}  // namespace

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // an instance of a heap type holds a reference to it
}

// Final (no Py_TPFLAGS_BASETYPE) and immutable, which also refuses __class__ assignment.
PyType_Spec encryptor_spec = {
    "zaq_bytes.Encryptor", sizeof(Context<Encryptor>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots<Encryptor>,
};
PyType_Spec decryptor_spec = {
    "zaq_bytes.Decryptor", sizeof(Context<Decryptor>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots<Decryptor>,
};

PyObject* new_encryptor(PyObject* type, const KeyMaps& maps) { return stream_of<Encryptor>(type, maps); }
PyObject* new_decryptor(PyObject* type, const KeyMaps& maps) { return stream_of<Decryptor>(type, maps); }

}  // namespace zaq
