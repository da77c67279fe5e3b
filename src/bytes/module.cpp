// The Python module zaq_bytes on CPython's C API: the zaq cipher on buffers, with bytes results,
// streams and keyed Cipher objects. This file holds the module state, its slots and init; the
// functions, the stream types and Cipher each have a file of their own. Nothing is global: each
// interpreter that imports the module gets its own types.
#include "module.hpp"
#include "arrow.hpp"

namespace zaq {
namespace {

// Makes a type from spec and adds it to the module; false with the exception set.
bool add_type(PyObject* module, PyType_Spec* type_spec, PyObject*& type) {
    type = PyType_FromModuleAndSpec(module, type_spec, nullptr);
    return type != nullptr && PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type)) == 0;
}

int exec_module(PyObject* module) {
    State* state = state_of(module);
    if (!add_type(module, &encryptor_spec, state->encryptor) ||
        !add_type(module, &decryptor_spec, state->decryptor) ||
        !add_type(module, &cipher_spec, state->cipher) || !add_type(module, &column_spec, state->column) ||
        !add_type(module, &column_stream_spec, state->column_stream)) {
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

// The state's references, which the garbage collector visits and clearing drops.
std::array<PyObject**, 6> references(PyObject* module) {
    State* state = state_of(module);
    return {&state->encryptor,        &state->decryptor, &state->cipher,
            &state->decryption_error, &state->column,    &state->column_stream};
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    for (PyObject** reference : references(module)) Py_VISIT(*reference);
    return 0;
}

int clear_module(PyObject* module) {
    for (PyObject** reference : references(module)) Py_CLEAR(*reference);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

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
