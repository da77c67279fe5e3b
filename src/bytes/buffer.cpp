// Buffer exports: the refusals in the module's own terms, each export and release inside the
// exporter's critical section, and the reading of struct formats for object codes.
#include "buffer.hpp"

#include "arguments.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace zaq {
namespace {

// Whether object exports a buffer that is read-only; any error on the way is dropped.
bool exports_read_only(PyObject* object) {
    Py_buffer view;
    int status = 0;
    Py_BEGIN_CRITICAL_SECTION(object);
    status = PyObject_GetBuffer(object, &view, PyBUF_SIMPLE);
    Py_END_CRITICAL_SECTION();
    if (status != 0) {
        PyErr_Clear();
        return false;
    }
    const bool read_only = view.readonly != 0;
    PyBuffer_Release(&view);
    return read_only;
}

}  // namespace

bool Buffer::acquire(PyObject* object, std::string_view function, std::string_view name, bool writable) {
    object_ = object;
    if (!writable && PyBytes_CheckExact(object) != 0) {
        // Immutable, and kept alive by the call's reference: no export needed.
        data_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object));
        size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(object));
        return true;
    }
    if (PyObject_CheckBuffer(object) == 0) return refuse(function, name, writable, "");
    // An exporter that counts its exports (bytearray) does so without a lock of its own in a
    // build without the interpreter lock: export inside its critical section, as CPython does.
    int status = 0;
    Py_BEGIN_CRITICAL_SECTION(object);
    status = PyObject_GetBuffer(object, &view_, writable ? PyBUF_FULL : PyBUF_FULL_RO);
    Py_END_CRITICAL_SECTION();
    if (status != 0) {
        // A read-only exporter refuses a writable request, with an error of its own choosing
        // (BufferError from bytes, ValueError from a NumPy array): when a read-only export then
        // succeeds, say so in the module's own terms; any other error stands.
        if (!writable) return false;
        PyObject* error = PyErr_GetRaisedException();
        if (!exports_read_only(object)) {
            PyErr_SetRaisedException(error);
            return false;
        }
        Py_DECREF(error);
        return refuse(function, name, writable, "a read-only ");
    }
    exported_ = true;
    data_ = static_cast<std::uint8_t*>(view_.buf);
    size_ = static_cast<std::size_t>(view_.len);
    // Some exporters hand out read-only memory whatever was asked (a view of a bytes object
    // shared between interpreters): never write there.
    if (writable && view_.readonly != 0) return refuse(function, name, writable, "a read-only ");
    if (may_hold_objects(view_.format)) return refuse(function, name, writable, "objects");
    if (PyBuffer_IsContiguous(&view_, 'C') == 0) {
        PyErr_Format(PyExc_BufferError,
                     "%.*s() argument '%.*s' must be a C-contiguous buffer, not a non-contiguous '%.200s'",
                     length_of(function), function.data(), length_of(name), name.data(),
                     Py_TYPE(object)->tp_name);
        return false;
    }
    return true;
}

// Sets TypeError: "f() argument 'name' must be a [writable ]bytes-like object, not <what>'type'",
// or "... not a 'type' of Python objects" when what is "objects". Returns false.
bool Buffer::refuse(std::string_view function, std::string_view name, bool writable, const char* what) const {
    const char* kind = writable ? "writable bytes-like object" : "bytes-like object";
    const char* type = Py_TYPE(object_)->tp_name;
    if (std::strcmp(what, "objects") == 0) {
        PyErr_Format(PyExc_TypeError, "%.*s() argument '%.*s' must be a %s, not a '%.200s' of Python objects",
                     length_of(function), function.data(), length_of(name), name.data(), kind, type);
    } else {
        PyErr_Format(PyExc_TypeError, "%.*s() argument '%.*s' must be a %s, not %s'%.200s'",
                     length_of(function), function.data(), length_of(name), name.data(), kind, what, type);
    }
    return false;
}

void Buffer::release() {
    if (!exported_) return;
    exported_ = false;
    // The release may drop the last reference to the exporter: keep it alive past the end of
    // its critical section.
    PyObject* owner = Py_XNewRef(view_.obj);
    if (owner == nullptr) {
        PyBuffer_Release(&view_);
        return;
    }
    Py_BEGIN_CRITICAL_SECTION(owner);
    PyBuffer_Release(&view_);
    Py_END_CRITICAL_SECTION();
    Py_DECREF(owner);
}

bool Buffer::private_memory() const {
    if (!exported_) return true;  // bytes
    PyObject* owner = view_.obj;
    if (owner != nullptr && PyMemoryView_Check(owner) != 0) owner = PyMemoryView_GET_BUFFER(owner)->obj;
    return owner != nullptr && (PyBytes_CheckExact(owner) != 0 || PyByteArray_CheckExact(owner) != 0);
}

namespace {

// Every reading of a format at once: a set of states, each a mode (among the items, or inside a
// field name), a depth of nested T{...} and whether an object code was read on the way there.
// 64 levels of nesting are read; a format nested deeper counts as unreadable.
constexpr std::size_t max_depth = 64;
constexpr std::size_t state_count = std::size_t{4} * (max_depth + 1);  // 2 modes, 2 flags, each depth

class Readings {
public:
    static constexpr std::size_t index(bool in_name, std::size_t depth, bool object) noexcept {
        return ((depth * 2) + (in_name ? 1 : 0)) * 2 + (object ? 1 : 0);
    }

    void add(bool in_name, std::size_t depth, bool object) noexcept {
        if (depth > max_depth) return;
        const std::size_t i = index(in_name, depth, object);
        words_[i / 64] |= std::uint64_t{1} << (i % 64);
    }

    [[nodiscard]] bool empty() const noexcept {
        for (std::uint64_t w : words_) {
            if (w != 0) return false;
        }
        return true;
    }

    // Calls f(in_name, depth, object) for every state in the set.
    template <class F>
    void each(F f) const {
        for (std::size_t w = 0; w < words_.size(); ++w) {
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
                const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                f(((i / 2) % 2) != 0, i / 4, (i % 2) != 0);
            }
        }
    }

private:
    std::array<std::uint64_t, (state_count + 63) / 64> words_{};
};

// Characters that may stand among the items of a format outside T{...} and names: type codes
// (the struct module's, PEP 3118's and ctypes's own, such as 'z' for a char pointer and 'Z' for a
// wide one), byte order and alignment, counts and shapes, the pointer prefix and spaces. 'O' is
// apart.
bool item_char(char c) noexcept {
    if (c >= '0' && c <= '9') return true;
    return c != '\0' && std::strchr("xcbB?hHiIlLqQnNefdFDsSpPgGzZtwuT&XU@=<>!^(), \t\n", c) != nullptr;
}

}  // namespace

bool may_hold_objects(const char* format) noexcept {
    if (format == nullptr || std::strchr(format, 'O') == nullptr) return false;
    Readings now;
    now.add(false, 0, false);
    for (const char* c = format; *c != '\0'; ++c) {
        Readings next;
        const char ch = *c;
        now.each([&](bool in_name, std::size_t depth, bool object) {
            if (in_name) {
                next.add(true, depth, object);  // any character, a colon included, may be in a name
                if (ch == ':') next.add(false, depth, object);  // or the colon ends it
            } else if (ch == ':') {
                next.add(true, depth, object);
            } else if (ch == 'O') {
                next.add(false, depth, true);
            } else if (ch == '{') {
                next.add(false, depth + 1, object);
            } else if (ch == '}') {
                if (depth > 0) next.add(false, depth - 1, object);
            } else if (item_char(ch)) {
                next.add(false, depth, object);
            }  // anything else ends this reading
        });
        if (next.empty()) return true;  // no reading makes sense of it: it may hold anything
        now = next;
    }
    // Only the readings that end whole count: among the items, every T{...} closed.
    bool complete = false;
    bool objects = false;
    now.each([&](bool in_name, std::size_t depth, bool object) {
        if (in_name || depth != 0) return;
        complete = true;
        objects = objects || object;
    });
    return objects || !complete;
}

}  // namespace zaq
