// Binding the arguments of a call to named parameters, with the short texts of CPython's own
// functions: they name the function and the parameter but hold nothing of the arguments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

namespace zaq {

// The parameters of a function, all required and accepted by position or by name.
template <std::size_t N>
struct Parameters {
    const char* function;
    std::array<const char*, N> names;
};

template <std::size_t N>
bool bind_positional(const Parameters<N>& p, PyObject* const* args, Py_ssize_t nargs,
                     std::array<PyObject*, N>& values) {
    constexpr auto count = static_cast<Py_ssize_t>(N);
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd positional argument%s (%zd given)", p.function,
                     count, count == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[static_cast<std::size_t>(i)] = args[i];
    return true;
}

template <std::size_t N>
bool bind_keyword(const Parameters<N>& p, PyObject* name, PyObject* value, Py_ssize_t nargs,
                  std::array<PyObject*, N>& values) {
    if (PyUnicode_Check(name) == 0) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (PyUnicode_EqualToUTF8(name, p.names[i]) == 0) continue;
        if (static_cast<Py_ssize_t>(i) < nargs) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)",
                         p.function, p.names[i], i + 1);
            return false;
        }
        values[i] = value;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%.200U'", p.function, name);
    return false;
}

template <std::size_t N>
bool bind_complete(const Parameters<N>& p, const std::array<PyObject*, N>& values) {
    for (std::size_t i = 0; i < N; ++i) {
        if (values[i] != nullptr) continue;
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", p.function, p.names[i],
                     i + 1);
        return false;
    }
    return true;
}

// Binds a vectorcall: nargs positional arguments, then one for each name in kwnames.
template <std::size_t N>
bool bind(const Parameters<N>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::array<PyObject*, N>& values) {
    if (!bind_positional(p, args, nargs, values)) return false;
    const Py_ssize_t named = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < named; ++i) {
        if (!bind_keyword(p, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], nargs, values)) return false;
    }
    return bind_complete(p, values);
}

// Binds a call as a tuple and a dict, as __new__ and __init__ receive it.
template <std::size_t N>
bool bind(const Parameters<N>& p, PyObject* args, PyObject* kwargs, std::array<PyObject*, N>& values) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!bind_positional(p, nargs > 0 ? &PyTuple_GET_ITEM(args, 0) : nullptr, nargs, values)) return false;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t position = 0; kwargs != nullptr && PyDict_Next(kwargs, &position, &name, &value) != 0;) {
        if (!bind_keyword(p, name, value, nargs, values)) return false;
    }
    return bind_complete(p, values);
}

}  // namespace zaq
