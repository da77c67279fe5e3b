// Cipher.encrypt_many and decrypt_many: a list of records through one call. The records are read
// once into a tuple, which holds them while the lock is released; their buffers are exported with
// the lock held, the records enciphered without it (cut among threads when asked and large
// enough), and the results built with it again. Nothing is returned on a failure, and the text
// names the record that failed.
#include <atomic>
#include <cstring>
#include <limits>

#include "message.hpp"
#include "module.hpp"
#include "parallel.hpp"
#include "parallel_message.hpp"

namespace zaq {
namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// One record: its bytes, and for a decryption where its message lands in the scratch memory and
// how long it is.
struct Record {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
    std::size_t length;
};

// What a call holds between its steps; every step that fails leaves it to close(). Raw memory
// and no destructor (see the exit rule in frame.hpp).
struct Batch {
    const char* function;
    PyObject* items = nullptr;  // a tuple: the records, held
    Py_ssize_t count = 0;
    Record* records = nullptr;
    Buffer* buffers = nullptr;  // one for each record that is not a bytes object
    Py_ssize_t exported = 0;    // buffers constructed, in order
    std::size_t total = 0;      // bytes of the records
};

void close(Batch& b) {
    for (Py_ssize_t i = 0; i < b.exported; ++i) b.buffers[i].release();
    PyMem_Free(b.buffers);
    PyMem_Free(b.records);
    Py_XDECREF(b.items);
}

// Names the record in the error that exporting item i raised: the binding's own texts say
// "f() argument 'records' item i ..." instead of "f() argument 'records' ...", and an exporter's
// own error gets a note that names the item. Runs only on a failure: a name formatted for every
// record made a call nearly twice as slow.
void name_item(const Batch& b, Py_ssize_t i) {
    PyObject* error = PyErr_GetRaisedException();
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
    PyObject* prefix = PyUnicode_FromFormat("%s() argument 'records' ", b.function);
    PyObject* text = prefix == nullptr ? nullptr : PyObject_Str(error);
    const bool ours = text != nullptr && (type == PyExc_TypeError || type == PyExc_BufferError) &&
                      PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1) == 1;
    PyObject* rest = ours ? PyUnicode_Substring(text, PyUnicode_GetLength(prefix), PY_SSIZE_T_MAX) : nullptr;
    Py_XDECREF(prefix);
    Py_XDECREF(text);
    if (rest != nullptr) {
        Py_DECREF(error);
        PyErr_Format(type, "%s() argument 'records' item %zd %U", b.function, i, rest);
        Py_DECREF(rest);
        return;
    }
    PyErr_Clear();
    PyObject* note = PyUnicode_FromFormat("raised by %s() argument 'records' item %zd", b.function, i);
    if (note != nullptr && PyExceptionInstance_Check(error) != 0) {
        PyObject* added = PyObject_CallMethod(error, "add_note", "O", note);
        Py_XDECREF(added);
        PyErr_Clear();
    }
    Py_XDECREF(note);
    PyErr_SetRaisedException(error);
}

// Reads the records once and exports their buffers: false with the exception set.
bool gather(Batch& b, PyObject* records) {
    if (Py_TYPE(records)->tp_iter == nullptr && PySequence_Check(records) == 0) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument 'records' must be an iterable of bytes-like objects, not '%.200s'",
                     b.function, Py_TYPE(records)->tp_name);
        return false;
    }
    b.items = PySequence_Tuple(records);
    if (b.items == nullptr) return false;
    b.count = PyTuple_GET_SIZE(b.items);
    Py_ssize_t others = 0;
    for (Py_ssize_t i = 0; i < b.count; ++i) {
        others += PyBytes_CheckExact(PyTuple_GET_ITEM(b.items, i)) == 0 ? 1 : 0;
    }
    b.records = PyMem_New(Record, static_cast<std::size_t>(b.count));
    b.buffers = others > 0 ? PyMem_New(Buffer, static_cast<std::size_t>(others)) : nullptr;
    if ((b.records == nullptr && b.count > 0) || (b.buffers == nullptr && others > 0)) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < b.count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(b.items, i);
        Record& r = b.records[i];
        if (PyBytes_CheckExact(item) != 0) {
            r.data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item));
            r.size = static_cast<std::size_t>(PyBytes_GET_SIZE(item));
        } else {
            auto* buffer = new (&b.buffers[b.exported++]) Buffer();
            if (!buffer->acquire(item, b.function, "records", false)) {
                name_item(b, i);
                return false;
            }
            r.data = buffer->data();
            r.size = buffer->size();
        }
        b.total += r.size;
    }
    return true;
}

// The number of threads for the records of b when `asked` are asked for: as for one message of
// all their bytes.
std::size_t threads_of(const Batch& b, std::size_t asked) { return message_threads(b.total, asked); }

// Enciphers every record into the bytes object of the same index in results, cut by records among
// `threads` threads.
void encrypt_records(const KeyMaps& maps, const Batch& b, PyObject* results, std::size_t threads) {
    split(static_cast<std::size_t>(b.count), threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const Record& r = b.records[i];
            PyObject* out = PyList_GET_ITEM(results, static_cast<Py_ssize_t>(i));
            encrypt_message_into(maps, r.data, r.size, bytes_data(out), ciphertext_length(r.size), false);
        }
    });
}

// A record's length after a failed check: which one.
constexpr std::size_t failed_length = none;
constexpr std::size_t failed_padding = none - 1;

// Builds the message decryption of record r in room: 0, or which check failed (failed_length,
// failed_padding). Out of line, for its try block (see the exit rule in frame.hpp).
ZAQ_NOINLINE std::size_t open_record(Room<MessageDecryption>& room, const Record& r, const KeyMaps& maps) {
    try {
        room.emplace(r.data, r.size, maps);
        return 0;
    } catch (const std::runtime_error& e) {
        return std::strcmp(e.what(), padding_text) == 0 ? failed_padding : failed_length;
    }
}

// Deciphers every record into scratch at its `at` and sets its length, or the check that it
// failed; returns the index of the first record that failed, or none. Each range stops at its
// first failure, and at any failure before it.
std::size_t decrypt_records(const KeyMaps& maps, Batch& b, std::uint8_t* scratch, std::size_t threads) {
    std::atomic<std::size_t> first{none};
    split(static_cast<std::size_t>(b.count), threads, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end && first.load(std::memory_order_relaxed) > i; ++i) {
            Record& r = b.records[i];
            Room<MessageDecryption> d;
            const std::size_t failed = open_record(d, r, maps);
            if (failed == 0) {
                d->decrypt_apart(scratch + r.at);  // room for the record's size, apart from it
                r.length = d->message_length();
                continue;
            }
            r.length = failed;
            std::size_t seen = first.load();
            while (i < seen && !first.compare_exchange_weak(seen, i)) {
            }
            return;
        }
    });
    return first.load();
}

// Sets DecryptionError for record i, which failed the check `failed`.
void raise_failed(PyObject* type, std::size_t i, std::size_t failed) {
    PyErr_Format(state_of(reinterpret_cast<PyTypeObject*>(type))->decryption_error, "%s in record %zu",
                 failed == failed_padding ? padding_text : ciphertext_length_text, i);
}

}  // namespace

// On one thread each record is enciphered into its bytes object as soon as that is allocated,
// while it is still in the cache: allocating them all first and writing them all after made a
// list of 100,000 small records slower than a call for each. A record large enough is enciphered
// with the interpreter lock released, as one message is.
PyObject* encrypt_many(const KeyMaps& maps, PyObject* records, std::size_t threads) {
    Batch b{"encrypt_many"};
    PyObject* results = nullptr;
    if (gather(b, records)) results = PyList_New(b.count);
    const std::size_t count = results != nullptr ? threads_of(b, threads) : 1;
    for (Py_ssize_t i = 0; results != nullptr && i < b.count; ++i) {
        const Record& r = b.records[i];
        PyObject* out = new_bytes(ciphertext_length(r.size));
        if (out == nullptr) {
            Py_CLEAR(results);
            break;
        }
        if (count == 1) {
            std::uint8_t* written = bytes_data(out);
            run_unlocked(r.size, [&] { encrypt_message_apart(maps, r.data, r.size, written); });
        }
        PyList_SET_ITEM(results, i, out);
    }
    if (results != nullptr && count > 1) {
        run_unlocked(b.total, [&] { encrypt_records(maps, b, results, count); });
    }
    close(b);
    return results;
}

namespace {

// decrypt_many on one thread: each record checked, then deciphered straight into a bytes object
// of its message's length; nullptr with the exception set.
PyObject* decrypt_each(PyObject* type, const KeyMaps& maps, const Batch& b) {
    PyObject* results = PyList_New(b.count);
    for (Py_ssize_t i = 0; results != nullptr && i < b.count; ++i) {
        const Record& r = b.records[i];
        Room<MessageDecryption> d;
        const std::size_t failed = open_record(d, r, maps);
        PyObject* out = failed == 0 ? new_bytes(d->message_length()) : nullptr;
        if (out == nullptr) {
            if (failed != 0) raise_failed(type, static_cast<std::size_t>(i), failed);
            Py_CLEAR(results);
            break;
        }
        std::uint8_t* written = bytes_data(out);
        run_unlocked(r.size, [&] { d->decrypt_apart(written); });
        PyList_SET_ITEM(results, i, out);
    }
    return results;
}

}  // namespace

PyObject* decrypt_many(PyObject* type, const KeyMaps& maps, PyObject* records, std::size_t threads) {
    Batch b{"decrypt_many"};
    PyObject* results = nullptr;
    std::uint8_t* scratch = nullptr;
    const bool gathered = gather(b, records);
    if (gathered && threads_of(b, threads) == 1) {
        results = decrypt_each(type, maps, b);
    } else if (gathered) {
        // On several threads the records are deciphered into scratch memory, since the lengths of
        // their messages are known only as each is checked, then copied out.
        scratch = static_cast<std::uint8_t*>(PyMem_Malloc(b.total + 1));
        if (scratch == nullptr) PyErr_NoMemory();
    }
    if (scratch != nullptr) {
        std::size_t at = 0;
        for (Py_ssize_t i = 0; i < b.count; ++i) {
            b.records[i].at = at;
            at += b.records[i].size;
        }
        std::size_t failure = none;
        const std::size_t count = threads_of(b, threads);
        run_unlocked(b.total, [&] { failure = decrypt_records(maps, b, scratch, count); });
        if (failure != none) {
            raise_failed(type, failure, b.records[failure].length);
        } else {
            results = PyList_New(b.count);
        }
        for (Py_ssize_t i = 0; results != nullptr && i < b.count; ++i) {
            const Record& r = b.records[i];
            PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(scratch + r.at),
                                                      static_cast<Py_ssize_t>(r.length));
            if (out == nullptr) {
                Py_CLEAR(results);
            } else {
                PyList_SET_ITEM(results, i, out);
            }
        }
    }
    PyMem_Free(scratch);
    close(b);
    return results;
}

}  // namespace zaq
