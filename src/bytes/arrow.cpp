// Columns through Cipher: Arrow arrays and streams of binary or string records taken through the
// Arrow PyCapsule Interface, enciphered by the core's walk, and given back as a Column or a
// ColumnStream that owns its buffers and exports them to any number of consumers.
#include "arrow.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "arrow_abi.h"
#include "module.hpp"
#include "pages.hpp"
#include "parallel.hpp"
#include "records.hpp"

namespace zaq {
namespace {

// ---- the results: buffers that outlive their Python object while a consumer holds an export

// One output column. Its buffers come from malloc and are shared by the Python object and each
// export of it; whichever lets go last frees them. Nothing here needs the interpreter, since a
// consumer may release an export on any thread.
struct Result {
    std::atomic<std::size_t> users;
    std::int64_t length;
    std::int64_t nulls;
    const void* buffers[3];  // validity, offsets, data
};

static_assert(std::is_trivially_destructible_v<std::atomic<std::size_t>>);

Result* new_result(std::size_t length) noexcept {
    auto* r = static_cast<Result*>(std::malloc(sizeof(Result)));
    if (r == nullptr) return nullptr;
    new (&r->users) std::atomic<std::size_t>(1);
    r->length = static_cast<std::int64_t>(length);
    r->nulls = 0;
    r->buffers[0] = r->buffers[1] = r->buffers[2] = nullptr;
    return r;
}

void let_go(Result* r) noexcept {
    if (r == nullptr || r->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (const void* buffer : r->buffers) std::free(const_cast<void*>(buffer));
    std::free(r);
}

void release_schema(ArrowSchema* schema) noexcept { schema->release = nullptr; }

// The type of every result: binary, or large binary where an offset may pass 2**31 - 1.
void export_schema(bool large, ArrowSchema* out) noexcept {
    *out = ArrowSchema{large ? "Z" : "z", "",     nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr,
                       release_schema,    nullptr};
}

void release_array(ArrowArray* array) noexcept {
    let_go(static_cast<Result*>(array->private_data));
    array->release = nullptr;
}

void export_array(Result* r, ArrowArray* out) noexcept {
    r->users.fetch_add(1, std::memory_order_relaxed);
    *out = ArrowArray{r->length, r->nulls, 0, 3, 0, r->buffers, nullptr, nullptr, release_array, r};
}

// A stream's own reference to each chunk, and the next one to give.
struct Chunks {
    bool large;
    std::size_t count;
    std::size_t next;
    Result* results[1];  // count of them

    static Chunks* make(bool large, std::size_t count) noexcept {
        const std::size_t slots = count == 0 ? 1 : count;
        const std::size_t size = offsetof(Chunks, results) + slots * sizeof(void*);  // a pointer a slot
        auto* c = static_cast<Chunks*>(std::malloc(size));
        if (c != nullptr) *c = Chunks{large, count, 0, {nullptr}};
        return c;
    }
};

int stream_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
    export_schema(static_cast<Chunks*>(stream->private_data)->large, out);
    return 0;
}

int stream_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
    auto* c = static_cast<Chunks*>(stream->private_data);
    if (c->next == c->count) {
        out->release = nullptr;  // the end
    } else {
        export_array(c->results[c->next++], out);
    }
    return 0;
}

const char* stream_error(ArrowArrayStream* /*stream*/) noexcept { return nullptr; }

void release_stream(ArrowArrayStream* stream) noexcept {
    auto* c = static_cast<Chunks*>(stream->private_data);
    for (std::size_t i = 0; i < c->count; ++i) let_go(c->results[i]);
    std::free(c);
    stream->release = nullptr;
}

// ---- capsules, named as the PyCapsule Interface names them, each freeing what it holds

template <class T>
struct CapsuleName;
template <>
struct CapsuleName<ArrowSchema> {
    static constexpr const char* value = "arrow_schema";
};
template <>
struct CapsuleName<ArrowArray> {
    static constexpr const char* value = "arrow_array";
};
template <>
struct CapsuleName<ArrowArrayStream> {
    static constexpr const char* value = "arrow_array_stream";
};

// A capsule's destructor: releases the struct unless a consumer took it (release NULL), frees it.
template <class T>
void free_capsule(PyObject* capsule) {
    auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, CapsuleName<T>::value));
    if (p == nullptr) return;
    if (p->release != nullptr) p->release(p);
    std::free(p);
}

// A new struct in a new capsule, filled by fill; nullptr with MemoryError.
template <class T, class Fill>
PyObject* capsule_of(const Fill& fill) {
    auto* p = static_cast<T*>(std::malloc(sizeof(T)));
    if (p == nullptr) return PyErr_NoMemory();
    p->release = nullptr;
    PyObject* capsule = PyCapsule_New(p, CapsuleName<T>::value, free_capsule<T>);
    if (capsule == nullptr) {
        std::free(p);
        return nullptr;
    }
    fill(p);
    return capsule;
}

// ---- Column and ColumnStream: the Python objects that hold the results

struct ColumnObject {
    PyObject ob_base;
    Chunks* chunks;
};

Chunks* chunks_of(PyObject* self) noexcept { return reinterpret_cast<ColumnObject*>(self)->chunks; }

void dealloc_column(PyObject* self) {
    Chunks* c = chunks_of(self);
    if (c != nullptr) {
        for (std::size_t i = 0; i < c->count; ++i) let_go(c->results[i]);
        std::free(c);
    }
    dealloc(self);
}

// The requested schema is taken and not honoured: the PyCapsule Interface lets a producer give
// its own type, which a consumer then casts if it wants another.
bool no_more_than_a_schema(PyObject* args, PyObject* kwargs, const char* method) {
    static const char* names[] = {"requested_schema", nullptr};
    char format[64];
    std::snprintf(format, sizeof format, "|O:%s", method);
    PyObject* requested = nullptr;
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), &requested) != 0;
}

PyObject* column_schema(PyObject* self, PyObject* /*unused*/) {
    const bool large = chunks_of(self)->large;
    return capsule_of<ArrowSchema>([&](ArrowSchema* s) { export_schema(large, s); });
}

PyObject* column_array(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!no_more_than_a_schema(args, kwargs, "__arrow_c_array__")) return nullptr;
    PyObject* schema = column_schema(self, nullptr);
    if (schema == nullptr) return nullptr;
    Result* r = chunks_of(self)->results[0];
    PyObject* array = capsule_of<ArrowArray>([&](ArrowArray* a) { export_array(r, a); });
    if (array == nullptr) {
        Py_DECREF(schema);
        return nullptr;
    }
    PyObject* pair = PyTuple_Pack(2, schema, array);
    Py_DECREF(schema);
    Py_DECREF(array);
    return pair;
}

PyObject* column_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!no_more_than_a_schema(args, kwargs, "__arrow_c_stream__")) return nullptr;
    const Chunks* held = chunks_of(self);
    Chunks* c = Chunks::make(held->large, held->count);
    if (c == nullptr) return PyErr_NoMemory();
    for (std::size_t i = 0; i < held->count; ++i) {
        c->results[i] = held->results[i];
        c->results[i]->users.fetch_add(1, std::memory_order_relaxed);
    }
    PyObject* capsule = capsule_of<ArrowArrayStream>([&](ArrowArrayStream* s) {
        *s = ArrowArrayStream{stream_schema, stream_next, stream_error, release_stream, c};
    });
    if (capsule == nullptr) {
        ArrowArrayStream s{stream_schema, stream_next, stream_error, release_stream, c};
        release_stream(&s);
    }
    return capsule;
}

Py_ssize_t column_len(PyObject* self) {
    const Chunks* c = chunks_of(self);
    std::int64_t length = 0;
    for (std::size_t i = 0; i < c->count; ++i) length += c->results[i]->length;
    return static_cast<Py_ssize_t>(length);
}

constexpr const char* schema_doc = "__arrow_c_schema__($self, /)\n--\n\nThe type as an Arrow schema capsule";
constexpr const char* array_doc =
    "__arrow_c_array__($self, /, requested_schema=None)\n--\n\nThe records as Arrow schema and array "
    "capsules";
constexpr const char* stream_doc =
    "__arrow_c_stream__($self, /, requested_schema=None)\n--\n\nThe records as an Arrow stream capsule";

PyMethodDef column_methods[] = {
    {"__arrow_c_schema__", column_schema, METH_NOARGS, schema_doc},
    {"__arrow_c_array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(column_array)),
     METH_VARARGS | METH_KEYWORDS, array_doc},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(column_stream)),
     METH_VARARGS | METH_KEYWORDS, stream_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef column_stream_methods[] = {
    {"__arrow_c_schema__", column_schema, METH_NOARGS, schema_doc},
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(column_stream)),
     METH_VARARGS | METH_KEYWORDS, stream_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot column_slots[] = {
    {Py_tp_doc, const_cast<char*>("Enciphered records as a binary Arrow array that owns its buffers")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_column)},
    {Py_tp_methods, column_methods},
    {Py_sq_length, reinterpret_cast<void*>(column_len)},
    {0, nullptr},
};

PyType_Slot column_stream_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Enciphered records as a stream of binary Arrow arrays that owns its buffers")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_column)},
    {Py_tp_methods, column_stream_methods},
    {Py_sq_length, reinterpret_cast<void*>(column_len)},
    {0, nullptr},
};

// ---- taking the input

// One array of the input: borrowed from its capsule, or taken from a stream (owned.release set).
struct Chunk {
    ArrowArray owned;
    const ArrowArray* borrowed;  // or nullptr for the owned one
    Records records;
    void* views;        // views: the data buffers' addresses and sizes, copied once
    std::size_t first;  // index of its first record in the input
    std::size_t total;  // bytes of its result's data
    Result* result;
};

// What the input lent or gave, all of it let go by drop.
struct Input {
    PyObject* capsules;  // the pair or the stream capsule that the input gave
    Layout layout;
    std::size_t count;
    std::size_t room;
    Chunk* chunks;
};

// A producer's release may run Python code, so an exception being raised waits meanwhile.
void drop(Input& in) {
    PyObject* raised = PyErr_GetRaisedException();
    for (std::size_t i = 0; i < in.count; ++i) {
        Chunk& c = in.chunks[i];
        if (c.owned.release != nullptr) c.owned.release(&c.owned);
        std::free(c.views);
        let_go(c.result);
    }
    PyMem_Free(in.chunks);
    Py_XDECREF(in.capsules);
    if (raised != nullptr) PyErr_SetRaisedException(raised);
}

bool malformed(const char* what) {
    PyErr_Format(PyExc_ValueError, "Arrow array malformed: %s", what);
    return false;
}

// The layout of a schema's records; false with TypeError for another type, or text to decrypt.
bool layout_of(const ArrowSchema* schema, bool encrypting, const char* function, Layout& layout) {
    const std::string_view f = schema->format == nullptr ? "" : schema->format;
    const bool text = f == "u" || f == "U" || f == "vu";
    layout = f == "Z" || f == "U"     ? Layout::offsets64
             : f == "vz" || f == "vu" ? Layout::views
                                      : Layout::offsets32;
    if ((f == "z" || f == "Z" || f == "vz") || (text && encrypting)) return true;
    PyErr_Format(PyExc_TypeError,
                 "%s() takes an Arrow array of binary, large binary or binary view%s, not of format '%.40s'",
                 function, encrypting ? ", utf8, large utf8 or string view" : "",
                 schema->format == nullptr ? "" : schema->format);
    return false;
}

// Checks an array's header against its layout and copies the views' buffer table once.
bool read_chunk(Chunk& c, Layout layout) {
    const ArrowArray& a = c.borrowed != nullptr ? *c.borrowed : c.owned;
    if (a.length < 0 || a.offset < 0 || a.n_buffers < 0) return malformed("a negative length or offset");
    if (a.n_children != 0 || a.dictionary != nullptr) return malformed("children where none are expected");
    const auto buffers = static_cast<std::size_t>(a.n_buffers);
    if (layout == Layout::views ? buffers < 3 : buffers != 3) return malformed("another number of buffers");
    if (a.buffers == nullptr) return malformed("no buffers");
    Records& r = c.records;
    r.layout = layout;
    r.length = static_cast<std::size_t>(a.length);
    r.offset = static_cast<std::size_t>(a.offset);
    r.validity = static_cast<const std::uint8_t*>(a.buffers[0]);
    r.index = static_cast<const std::uint8_t*>(a.buffers[1]);
    if (r.length > 0 && r.index == nullptr) return malformed("no offsets or views");
    if (layout != Layout::views) {
        r.data = static_cast<const std::uint8_t*>(a.buffers[2]);
        return true;
    }
    const std::size_t count = buffers - 3;
    const auto* sizes = static_cast<const std::int64_t*>(a.buffers[buffers - 1]);
    if (count > 0 && sizes == nullptr) return malformed("no sizes of the data buffers");
    c.views = std::malloc(count * (sizeof(std::size_t) + sizeof(void*)) + 1);
    if (c.views == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    auto* held = static_cast<std::size_t*>(c.views);
    auto* at = reinterpret_cast<const std::uint8_t**>(held + count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t size = sizes[i];
        at[i] = static_cast<const std::uint8_t*>(a.buffers[2 + i]);
        if (size < 0 || (size > 0 && at[i] == nullptr)) return malformed("a data buffer without its bytes");
        held[i] = static_cast<std::size_t>(size);
    }
    r.buffers = at;
    r.sizes = held;
    r.buffer_count = count;
    return true;
}

// A new chunk at the end of in's; nullptr with MemoryError.
Chunk* add_chunk(Input& in) {
    if (in.count == in.room) {
        const std::size_t room = in.room == 0 ? 4 : in.room * 2;
        auto* chunks = static_cast<Chunk*>(PyMem_Realloc(in.chunks, room * sizeof(Chunk)));
        if (chunks == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        in.chunks = chunks;
        in.room = room;
    }
    Chunk* c = &in.chunks[in.count++];
    std::memset(static_cast<void*>(c), 0, sizeof(Chunk));
    return c;
}

bool refuse_export(const char* function, const char* what) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'array': %s", function, what);
    return false;
}

// The pair of capsules of __arrow_c_array__: its one chunk borrowed from the array capsule.
bool take_array(Input& in, PyObject* method, const char* function, bool encrypting) {
    in.capsules = PyObject_CallNoArgs(method);
    if (in.capsules == nullptr) return false;
    if (!PyTuple_Check(in.capsules) || PyTuple_GET_SIZE(in.capsules) != 2 ||
        PyCapsule_IsValid(PyTuple_GET_ITEM(in.capsules, 0), "arrow_schema") == 0 ||
        PyCapsule_IsValid(PyTuple_GET_ITEM(in.capsules, 1), "arrow_array") == 0) {
        return refuse_export(
            function, "__arrow_c_array__() must return a pair of 'arrow_schema' and 'arrow_array' capsules");
    }
    auto* schema =
        static_cast<ArrowSchema*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(in.capsules, 0), "arrow_schema"));
    auto* array =
        static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(in.capsules, 1), "arrow_array"));
    if (schema->release == nullptr || array->release == nullptr) {
        return refuse_export(function, "__arrow_c_array__() returned released capsules");
    }
    if (!layout_of(schema, encrypting, function, in.layout)) return false;
    Chunk* c = add_chunk(in);
    if (c == nullptr) return false;
    c->borrowed = array;
    return read_chunk(*c, in.layout);
}

bool stream_failed(ArrowArrayStream* stream, int code) {
    const char* text = stream->get_last_error == nullptr ? nullptr : stream->get_last_error(stream);
    PyErr_Format(PyExc_ValueError, "Arrow stream failed: %s", text != nullptr ? text : std::strerror(code));
    return false;
}

// The capsule of __arrow_c_stream__: its schema read and released, every chunk taken.
bool take_stream(Input& in, PyObject* method, const char* function, bool encrypting) {
    in.capsules = PyObject_CallNoArgs(method);
    if (in.capsules == nullptr) return false;
    if (PyCapsule_IsValid(in.capsules, "arrow_array_stream") == 0) {
        return refuse_export(function, "__arrow_c_stream__() must return an 'arrow_array_stream' capsule");
    }
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(in.capsules, "arrow_array_stream"));
    if (stream->release == nullptr) {
        return refuse_export(function, "__arrow_c_stream__() returned a released capsule");
    }
    ArrowSchema schema{};
    int code = stream->get_schema(stream, &schema);
    if (code != 0) return stream_failed(stream, code);
    const bool known = layout_of(&schema, encrypting, function, in.layout);
    if (schema.release != nullptr) schema.release(&schema);
    if (!known) return false;
    for (std::size_t first = 0;;) {
        Chunk* c = add_chunk(in);
        if (c == nullptr) return false;
        code = stream->get_next(stream, &c->owned);
        if (code != 0) {
            c->owned.release = nullptr;  // a failed call leaves nothing to release
            return stream_failed(stream, code);
        }
        if (c->owned.release == nullptr) {
            --in.count;  // the end
            return true;
        }
        c->first = first;
        if (!read_chunk(*c, in.layout)) return false;
        first += c->records.length;
    }
}

// Takes the input through the first of __arrow_c_array__ and __arrow_c_stream__ it has; streaming
// tells which.
bool take(Input& in, PyObject* array, const char* function, bool encrypting, bool& streaming) {
    PyObject* method = nullptr;
    for (const char* name : {"__arrow_c_array__", "__arrow_c_stream__"}) {
        if (PyObject_GetOptionalAttrString(array, name, &method) < 0) return false;
        if (method == nullptr) continue;
        streaming = name[10] == 's';
        const bool taken = streaming ? take_stream(in, method, function, encrypting)
                                     : take_array(in, method, function, encrypting);
        Py_DECREF(method);
        return taken;
    }
    PyErr_Format(PyExc_TypeError,
                 "%s() argument 'array' must export __arrow_c_array__ or __arrow_c_stream__, not '%.100s'",
                 function, Py_TYPE(array)->tp_name);
    return false;
}

// ---- the walk

// DecryptionError for a failed check, ValueError for a record out of its buffers or changed.
bool raise_failure(PyObject* cipher, Failure f, std::size_t first) {
    const bool data = f.kind == Failure::length || f.kind == Failure::padding;
    PyObject* type = data ? state_of(Py_TYPE(cipher))->decryption_error : PyExc_ValueError;
    PyErr_Format(type, "%s at record %zu", failure_text(f.kind), first + f.index);
    return false;
}

bool no_memory() {
    PyErr_NoMemory();
    return false;
}

// Columns of fewer bytes than this are walked in one thread whatever is asked, and each thread
// takes at least parallel_grain records: starting and joining a thread costs tens of
// microseconds, the time to encipher some 100 KiB.
constexpr std::size_t parallel_from = 1 << 20;
constexpr std::size_t parallel_grain = 4096;

// A buffer of n bytes from malloc, never empty, so that an empty one has an address too; a large
// one on huge pages where offered, as a large bytes result is.
void* allocate(std::size_t n) noexcept {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p != nullptr) advise_huge_pages(p, n);
    return p;
}

// Allocates c's result, lays it out and walks it, with the interpreter lock released for a
// large chunk. false with the exception set.
bool walk_chunk(PyObject* cipher, const KeyMaps& maps, Chunk& c, bool large, bool encrypting, bool dropping,
                std::size_t threads) {
    const std::size_t n = c.records.length;
    c.result = new_result(n);
    if (c.result == nullptr) return no_memory();
    void* validity = allocate((n + 7) / 8);
    void* offsets = allocate((n + 1) * (large ? 8 : 4));
    void* data = allocate(c.total);
    void* kept = encrypting ? nullptr : allocate(n);
    c.result->buffers[0] = validity;
    c.result->buffers[1] = offsets;
    c.result->buffers[2] = data;
    if (validity == nullptr || offsets == nullptr || data == nullptr || (!encrypting && kept == nullptr)) {
        std::free(kept);
        return no_memory();
    }
    Column out{large, offsets, static_cast<std::uint8_t*>(validity), static_cast<std::uint8_t*>(data), 0};
    auto* marks = static_cast<std::uint8_t*>(kept);
    Failure failure;
    std::size_t written = c.total;
    // the first failure of every range's, its index above its kind, so that the least is the first
    std::atomic<std::uint64_t> first_failure{std::numeric_limits<std::uint64_t>::max()};
    const auto walk = [&](std::size_t begin, std::size_t end) {
        const Failure f = encrypting ? encrypt_records(maps, c.records, begin, end, out)
                                     : decrypt_records(maps, c.records, begin, end, out, marks, dropping);
        const std::uint64_t packed = static_cast<std::uint64_t>(f.index) << 8 | f.kind;
        std::uint64_t seen = first_failure.load(std::memory_order_relaxed);
        while (f && packed < seen && !first_failure.compare_exchange_weak(seen, packed)) {
        }
    };
    run_unlocked(c.total, [&] {
        failure = lay_out(c.records, encrypting, c.total, out);
        if (failure) return;
        split(n, c.total < parallel_from ? 1 : threads, parallel_grain, walk);
        const std::uint64_t packed = first_failure.load();
        if (packed != std::numeric_limits<std::uint64_t>::max()) {
            failure = {static_cast<Failure::Kind>(packed & 0xff), static_cast<std::size_t>(packed >> 8)};
        } else if (!encrypting) {
            written = compact(n, out, marks);
        }
    });
    std::free(kept);
    c.result->nulls = static_cast<std::int64_t>(out.nulls);
    if (failure) return raise_failure(cipher, failure, c.first);
    if (written < c.total) {
        // a decryption gives back the room its padding took
        void* smaller = std::realloc(data, written == 0 ? 1 : written);
        if (smaller != nullptr) c.result->buffers[2] = smaller;
    }
    return true;
}

// The result object of in's chunks, which it takes.
PyObject* column_of(PyObject* cipher, Input& in, bool large, bool streaming) {
    const State* state = state_of(Py_TYPE(cipher));
    auto* type = reinterpret_cast<PyTypeObject*>(streaming ? state->column_stream : state->column);
    Chunks* chunks = Chunks::make(large, in.count);
    if (chunks == nullptr) return PyErr_NoMemory();
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        std::free(chunks);
        return nullptr;
    }
    for (std::size_t i = 0; i < in.count; ++i) {
        chunks->results[i] = in.chunks[i].result;
        in.chunks[i].result = nullptr;
    }
    reinterpret_cast<ColumnObject*>(self)->chunks = chunks;
    return self;
}

PyObject* walk_input(PyObject* cipher, const KeyMaps& maps, Input& in, bool encrypting, bool dropping,
                     std::size_t threads, bool streaming) {
    bool large = false;
    for (std::size_t i = 0; i < in.count; ++i) {
        Chunk& c = in.chunks[i];
        Failure failure;
        run_unlocked(c.records.length * view_size,
                     [&] { failure = measure(c.records, encrypting, c.total); });
        if (failure) {
            raise_failure(cipher, failure, c.first);
            return nullptr;
        }
        if (c.records.layout != Layout::views && c.records.data == nullptr && c.records.data_end > 0) {
            malformed("no data buffer");
            return nullptr;
        }
        large = large || c.total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    }
    for (std::size_t i = 0; i < in.count; ++i) {
        if (!walk_chunk(cipher, maps, in.chunks[i], large, encrypting, dropping, threads)) return nullptr;
    }
    return column_of(cipher, in, large, streaming);
}

}  // namespace

bool Errors::convert(PyObject* argument, const Site& site, bool& dropping) {
    dropping = false;
    if (argument == nullptr) return true;
    if (PyUnicode_Check(argument) == 0) {
        PyErr_Format(PyExc_TypeError, "%.*s() argument '%.*s' must be str, not %.100s",
                     length_of(site.function), site.function.data(), length_of(site.name), site.name.data(),
                     Py_TYPE(argument)->tp_name);
        return false;
    }
    dropping = PyUnicode_EqualToUTF8(argument, "null") != 0;
    if (dropping || PyUnicode_EqualToUTF8(argument, "strict") != 0) return true;
    PyErr_Format(PyExc_ValueError, "%.*s() argument '%.*s' must be 'strict' or 'null', not %.100R",
                 length_of(site.function), site.function.data(), length_of(site.name), site.name.data(),
                 argument);
    return false;
}

PyObject* cipher_array(PyObject* cipher, const KeyMaps& maps, PyObject* array, bool encrypting, bool dropping,
                       std::size_t threads) {
    const char* function = encrypting ? "encrypt_array" : "decrypt_array";
    Input in{};
    bool streaming = false;
    PyObject* result = nullptr;
    if (take(in, array, function, encrypting, streaming)) {
        result = walk_input(cipher, maps, in, encrypting, dropping, threads, streaming);
    }
    drop(in);
    return result;
}

PyType_Spec column_spec = {
    "zaq_bytes.Column",
    sizeof(ColumnObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    column_slots,
};

PyType_Spec column_stream_spec = {
    "zaq_bytes.ColumnStream",
    sizeof(ColumnObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    column_stream_slots,
};

}  // namespace zaq
