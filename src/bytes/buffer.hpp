// Exporting an argument's buffer as raw bytes: what is refused, write access, and which memory
// no other address reaches.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace zaq {

// One argument's buffer, exported from acquire to release(), which every path calls, also after
// a failed acquire. It is read as raw bytes whatever its item type; it must be C-contiguous, and
// must not hold Python objects, whose pointers would be read or overwritten as bytes. It has no
// destructor, so that no frame that holds one needs unwinding code (see the exit rule in
// frame.hpp).
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() = default;

    // Exports the buffer of object, argument `name` of `function`, writable if asked: an
    // exporter may hand a private copy to a reader. Returns false with an exception set:
    // TypeError("f() argument 'name' must be a bytes-like object, not 'str'") for an object
    // without a buffer, for a read-only one when writable, and for a buffer of Python objects;
    // BufferError for a non-contiguous one; an exporter's own error passes through.
    bool acquire(PyObject* object, std::string_view function, std::string_view name, bool writable);

    void release();

    [[nodiscard]] std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    // Whether the bytes are a bytes or bytearray object's own, which no other address maps.
    [[nodiscard]] bool private_memory() const;

private:
    bool refuse(std::string_view function, std::string_view name, bool writable, const char* what) const;

    PyObject* object_ = nullptr;
    Py_buffer view_;  // filled by an export; read only while exported_ (zeroing it cost a call 5%)
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool exported_ = false;
};

static_assert(std::is_trivially_destructible_v<Buffer>);

// Whether a buffer of this struct format may hold Python objects: whether some reading of it by
// the format's grammar finds an object code ('O'). Field names between colons are not escaped
// (ctypes takes any string), so a name may hold colons, and every way of reading one counts.
bool may_hold_objects(const char* format) noexcept;

}  // namespace zaq
