// The Python module zaq_bytes: the zaq cipher on buffers, with bytes results and streams.
// Every argument is read through the buffer protocol as raw bytes, held exported for the whole
// call, and the interpreter lock is released while the cipher runs on a large input.

// pybind11 keeps one set of internals, exception translators included, per interpreter for all
// modules built alike, and the module that imports first registers the translator that turns
// C++ exceptions into Python ones. When each module links its own C++ runtime (as the
// manylinux wheel does, with libc++ linked in), that translator knows only its own module's
// exception types, and the other module's errors would come out as "Caught an unknown
// exception!" instead of ValueError or RuntimeError. This module's own tag keeps its internals
// apart, so each module translates its own exceptions; zaq keeps pybind11's defaults.
#define PYBIND11_STDLIB "_zaq_bytes"
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "affine.hpp"
#include "cipher.hpp"
#include "constants.hpp"
#include "message.hpp"

namespace py = pybind11;

namespace zaq {
namespace {

// Inputs from this many bytes up are enciphered with the interpreter lock released. Measured
// here: releasing and retaking it costs 50 to 80 ns, 4 to 8% of a call up to 16 KiB and 1 to 5%
// from 32 KiB up; a call below 32 KiB holds the lock for 3 us at most, and two threads calling
// back to back below 16 KiB lost 5 to 15% of their throughput to lock hand-overs when released.
constexpr std::size_t unlocked_from = 32768;

// Any Python object as an argument; the function reads it as a buffer itself, so that a refusal
// names the parameter. The name is what the signature in the doc string shows.
struct BufferArgument {
    py::object object;
};

// self of a stream method, once __init__ has built the C++ object behind it.
template <class Context>
struct Initialised {
    Context* context;
};

}  // namespace
}  // namespace zaq

namespace pybind11::detail {
template <>
struct type_caster<zaq::BufferArgument> {
    PYBIND11_TYPE_CASTER(zaq::BufferArgument, const_name("collections.abc.Buffer"));
    bool load(handle source, bool /*convert*/) {
        value.object = reinterpret_borrow<object>(source);
        return true;
    }
};

// An instance made by __new__ alone has no C++ object, and pybind11 would hand out uninitialised
// memory for it: refuse it as not matching the signature, a TypeError.
template <class Context>
struct type_caster<zaq::Initialised<Context>> {
    PYBIND11_TYPE_CASTER(zaq::Initialised<Context>, const_name(Context::qualified_name));
    bool load(handle source, bool /*convert*/) {
        const type_info* type = get_type_info(typeid(Context));
        if (type == nullptr || PyObject_TypeCheck(source.ptr(), type->type) == 0) return false;
        auto holder = reinterpret_cast<instance*>(source.ptr())->get_value_and_holder(type);
        if (!holder.holder_constructed()) return false;
        value.context = static_cast<Context*>(holder.value_ptr());
        return true;
    }
};
}  // namespace pybind11::detail

namespace zaq {
namespace {

std::string type_name(const py::handle& object) { return Py_TYPE(object.ptr())->tp_name; }

// Raises type("f() argument 'name' must be a <what>").
[[noreturn]] void refuse(PyObject* type, const char* function, const char* name, const std::string& what) {
    const std::string message = std::string(function) + "() argument '" + name + "' must be a " + what;
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// One argument's buffer, exported from construction to destruction. It is read as raw bytes
// whatever its format and item size; only a C-contiguous buffer is accepted.
class Buffer {
public:
    // Throws TypeError("f() argument 'name' must be a bytes-like object, not 'str'") for an
    // object without a buffer, BufferError for a non-contiguous one, and TypeError for a
    // read-only one when writable; an exporter's own error passes through.
    Buffer(const BufferArgument& argument, const char* function, const char* name, bool writable = false) {
        PyObject* object = argument.object.ptr();
        const char* kind = writable ? "writable bytes-like object" : "bytes-like object";
        if (PyObject_CheckBuffer(object) == 0) {
            refuse(PyExc_TypeError, function, name, kind + std::string(", not '") + type_name(object) + "'");
        }
        if (PyObject_GetBuffer(object, &view_, PyBUF_FULL_RO) != 0) throw py::error_already_set();
        if (PyBuffer_IsContiguous(&view_, 'C') == 0) {
            PyBuffer_Release(&view_);
            refuse(PyExc_BufferError, function, name,
                   "C-contiguous buffer, not a non-contiguous '" + type_name(object) + "'");
        }
        if (writable && view_.readonly != 0) {
            PyBuffer_Release(&view_);
            refuse(PyExc_TypeError, function, name,
                   kind + std::string(", not a read-only '") + type_name(object) + "'");
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { PyBuffer_Release(&view_); }

    [[nodiscard]] std::uint8_t* data() const noexcept { return static_cast<std::uint8_t*>(view_.buf); }
    [[nodiscard]] std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// Whether two byte ranges share memory. Pointers into different objects are compared as
// addresses, which std::less orders even where < does not.
bool overlap(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) noexcept {
    const std::less<> before;
    return a_size > 0 && b_size > 0 && before(a, b + b_size) && before(b, a + a_size);
}

// A bytes object of length n whose contents the caller writes before returning it.
py::bytes new_bytes(std::size_t n) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (bytes == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(bytes);
}

std::uint8_t* bytes_data(const py::bytes& bytes) noexcept {
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
}

// Releases the interpreter lock for its lifetime when the work is large enough.
class UnlockedFor {
public:
    explicit UnlockedFor(std::size_t bytes)
        : state_(bytes >= unlocked_from ? PyEval_SaveThread() : nullptr) {}
    UnlockedFor(const UnlockedFor&) = delete;
    UnlockedFor& operator=(const UnlockedFor&) = delete;
    ~UnlockedFor() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }

private:
    PyThreadState* state_;
};

Cipher cipher_for(const Buffer& key) { return {key.data(), key.size()}; }

py::bytes encrypt(const BufferArgument& data_argument, const BufferArgument& key_argument) {
    const Buffer data(data_argument, "encrypt", "data");
    const Buffer key(key_argument, "encrypt", "key");
    const Isa isa = best_isa();
    const AffineMap map = encryption_map(cipher_for(key), isa);
    py::bytes result = new_bytes(ciphertext_length(data.size()));
    const UnlockedFor unlocked(data.size());
    encrypt_into(map, data.data(), data.size(), bytes_data(result), isa);
    return result;
}

py::bytes decrypt(const BufferArgument& data_argument, const BufferArgument& key_argument) {
    const Buffer data(data_argument, "decrypt", "encrypted_data");
    const Buffer key(key_argument, "decrypt", "key");
    const std::size_t n = data.size();
    if (n % block_size != 0) throw std::runtime_error("Encrypted data not a multiple of block size");
    const Cipher cipher = cipher_for(key);
    if (n == 0) throw std::runtime_error("Invalid padding");
    const Isa isa = best_isa();
    const AffineMap map = decryption_map(cipher, isa);

    // The last Block first: its padding gives the exact length of the result, into which the
    // other Blocks are then deciphered straight.
    std::array<std::uint8_t, block_size> last;
    const std::size_t whole = n - block_size;
    const std::size_t tail = decrypt_last_block(map, data.data() + whole, last.data(), isa);
    py::bytes result = new_bytes(whole + tail);
    std::uint8_t* out = bytes_data(result);
    const UnlockedFor unlocked(n);
    apply_map(map, data.data(), out, whole / block_size, isa);
    std::memcpy(out + whole, last.data(), tail);
    return result;
}

// PyMutex detaches the thread from the interpreter while it waits, so a thread that holds the
// interpreter lock never waits for a context that a thread without it holds.
class Locked {
public:
    explicit Locked(PyMutex& mutex) : mutex_(mutex) { PyMutex_Lock(&mutex_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { PyMutex_Unlock(&mutex_); }

private:
    PyMutex& mutex_;
};

// The state shared by both directions: the map of the key, and up to one Block of input not yet
// transformed. update, update_into and finalize hold the context's mutex throughout.
class Stream {
public:
    Stream(const BufferArgument& key_argument, const char* kind, bool decrypting) : kind_(kind) {
        const Buffer key(key_argument, kind, "key");
        const Cipher cipher = cipher_for(key);
        isa_ = best_isa();
        map_ = decrypting ? decryption_map(cipher, isa_) : encryption_map(cipher, isa_);
        // A Decryptor holds back a whole last Block for finalize; an Encryptor never does.
        keep_ = decrypting ? 1 : 0;
    }

    py::bytes update(const BufferArgument& data_argument) {
        const Buffer data(data_argument, "update", "data");
        const Locked locked(mutex_);
        check_open();
        py::bytes result = new_bytes(output_for(data.size()));
        const UnlockedFor unlocked(data.size());
        transform(data.data(), data.size(), bytes_data(result));
        return result;
    }

    std::size_t update_into(const BufferArgument& data_argument, const BufferArgument& out_argument) {
        const Buffer data(data_argument, "update_into", "data");
        const Buffer out(out_argument, "update_into", "out", true);
        const Locked locked(mutex_);
        check_open();
        const std::size_t n = output_for(data.size());
        if (out.size() < n) {
            throw py::value_error("update_into() needs " + std::to_string(n) + " bytes in 'out', it holds " +
                                  std::to_string(out.size()));
        }
        const UnlockedFor unlocked(data.size());
        const std::uint8_t* in = data.data();
        // The input is copied first when it shares memory with out, since output Blocks run ahead
        // of the input by the bytes held back from earlier calls.
        std::vector<std::uint8_t> copy;
        if (overlap(in, data.size(), out.data(), out.size())) {
            copy.assign(in, in + data.size());
            in = copy.data();
        }
        transform(in, data.size(), out.data());
        return n;
    }

protected:
    void check_open() const {
        if (finished_) throw py::value_error(std::string(kind_) + " already finalized");
    }

    // Bytes that update writes for n more input bytes: whole Blocks, less the ones held back.
    [[nodiscard]] std::size_t output_for(std::size_t n) const noexcept {
        const std::size_t total = held_ + n;
        if (total < keep_) return 0;
        return (total - keep_) / block_size * block_size;
    }

    // Transforms the held bytes and data[0..n) up to output_for(n) bytes into out, and holds the rest.
    void transform(const std::uint8_t* data, std::size_t n, std::uint8_t* out) noexcept {
        std::size_t blocks = output_for(n) / block_size;
        if (held_ > 0 && blocks > 0) {
            const std::size_t fill = block_size - held_;
            std::memcpy(held_block_.data() + held_, data, fill);
            apply_map(map_, held_block_.data(), out, 1, isa_);
            data += fill;
            n -= fill;
            out += block_size;
            held_ = 0;
            --blocks;
        }
        apply_map(map_, data, out, blocks, isa_);
        const std::size_t rest = n - blocks * block_size;  // at most a Block
        std::memcpy(held_block_.data() + held_, data + blocks * block_size, rest);
        held_ += rest;
    }

    PyMutex mutex_{};
    const char* kind_;
    AffineMap map_{};
    Isa isa_ = Isa::scalar;
    std::size_t keep_ = 0;
    std::array<std::uint8_t, block_size> held_block_{};
    std::size_t held_ = 0;
    bool finished_ = false;
};

class Encryptor : public Stream {
public:
    static constexpr const char* name = "Encryptor";
    static constexpr char qualified_name[] = "zaq_bytes.Encryptor";
    explicit Encryptor(const BufferArgument& key) : Stream(key, name, false) {}

    py::bytes finalize() {
        const Locked locked(mutex_);
        check_open();
        finished_ = true;
        py::bytes result = new_bytes(block_size);
        encrypt_into(map_, held_block_.data(), held_, bytes_data(result), isa_);
        return result;
    }
};

class Decryptor : public Stream {
public:
    static constexpr const char* name = "Decryptor";
    static constexpr char qualified_name[] = "zaq_bytes.Decryptor";
    explicit Decryptor(const BufferArgument& key) : Stream(key, name, true) {}

    py::bytes finalize() {
        const Locked locked(mutex_);
        check_open();
        finished_ = true;  // a failed finalize ends the context as well
        if (held_ % block_size != 0) throw std::runtime_error("Encrypted data not a multiple of block size");
        if (held_ == 0) throw std::runtime_error("Invalid padding");
        std::array<std::uint8_t, block_size> last;
        const std::size_t tail = decrypt_last_block(map_, held_block_.data(), last.data(), isa_);
        return {reinterpret_cast<const char*>(last.data()), tail};
    }
};

// Doc strings of update, update_into and finalize.
using MethodDocs = std::array<const char*, 3>;

// Binds a stream class: plain type as its metaclass, so that it is what the stub says, and
// final, since a subclass would need pybind11's metaclass to check that __init__ ran. The
// methods take self as Initialised, which refuses an instance that __init__ has not built.
template <class Context>
void bind_stream(py::module_& m, const char* name, const char* doc, const MethodDocs& docs) {
    py::class_<Context>(m, name, doc, py::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)),
                        py::is_final())
        .def(py::init<const BufferArgument&>(), py::arg("key"))
        .def(
            "update",
            [](Initialised<Context> self, const BufferArgument& data) { return self.context->update(data); },
            py::arg("data"), docs[0])
        .def(
            "update_into",
            [](Initialised<Context> self, const BufferArgument& data, const BufferArgument& out) {
                return self.context->update_into(data, out);
            },
            py::arg("data"), py::arg("out"), docs[1])
        .def(
            "finalize", [](Initialised<Context> self) { return self.context->finalize(); }, docs[2]);
}

}  // namespace
}  // namespace zaq

PYBIND11_MODULE(zaq_bytes, m) {
    using namespace zaq;
    m.doc() = "ZAQ on bytes: any buffer in, bytes out, in one call or as a stream";
    m.def("encrypt", &zaq::encrypt, py::arg("data"), py::arg("key"), "Encrypt data with ZAQ; returns bytes");
    m.def("decrypt", &zaq::decrypt, py::arg("encrypted_data"), py::arg("key"),
          "Decrypt data with ZAQ; returns bytes");

    bind_stream<Encryptor>(m, "Encryptor", "Encrypts a message given in pieces; the key schedule runs once",
                           {"Encrypt more data; returns the bytes of the whole Blocks",
                            "Encrypt more data into out; returns the number of bytes written",
                            "Pad and encrypt the rest; returns the last 16 bytes"});
    bind_stream<Decryptor>(m, "Decryptor", "Decrypts a message given in pieces; the key schedule runs once",
                           {"Decrypt more data; returns bytes, holding back the last Block for finalize",
                            "Decrypt more data into out; returns the number of bytes written",
                            "Check the padding of the last Block; returns its message bytes"});
}
