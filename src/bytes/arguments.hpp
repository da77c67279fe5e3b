// Binding the arguments of a call to named parameters, with the short texts of CPython's own
// functions: they name the function and the parameter but hold nothing of the arguments. The
// parameters are read from the signature that opens the doc string, so they are written once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace zaq {

// The parameters of a function, all required and accepted by position or by name.
template <std::size_t N>
struct Parameters {
    std::string_view function;
    std::array<std::string_view, N> names;
};

// The parameters of a doc string that opens with a signature in CPython's form, such as
// "encrypt($module, /, data, key)\n--\n\n...": the function's name and the names after "$self"
// or "$module" and "/". A signature with another number of them does not compile.
template <std::size_t N>
consteval Parameters<N> signature(std::string_view doc) {
    Parameters<N> p{};
    const std::size_t open = doc.find('(');
    p.function = doc.substr(0, open);
    std::string_view rest = doc.substr(open + 1, doc.find(')') - open - 1);
    std::size_t count = 0;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(", ");
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
        if (item.starts_with('$') || item == "/") continue;
        if (count == N) throw "the signature names more parameters than the function binds";
        p.names[count++] = item;
    }
    if (count != N) throw "the signature names fewer parameters than the function binds";
    return p;
}

// A string_view's length, as the "%.*s" of PyErr_Format takes it.
constexpr int length_of(std::string_view text) noexcept { return static_cast<int>(text.size()); }

template <std::size_t N>
bool bind_positional(const Parameters<N>& p, PyObject* const* args, Py_ssize_t nargs,
                     std::array<PyObject*, N>& values) {
    constexpr auto count = static_cast<Py_ssize_t>(N);
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%.*s() takes exactly %zd positional argument%s (%zd given)",
                     length_of(p.function), p.function.data(), count, count == 1 ? "" : "s", nargs);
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
        const std::string_view parameter = p.names[i];
        if (PyUnicode_EqualToUTF8AndSize(name, parameter.data(), static_cast<Py_ssize_t>(parameter.size())) ==
            0) {
            continue;
        }
        if (static_cast<Py_ssize_t>(i) < nargs) {
            PyErr_Format(PyExc_TypeError, "argument for %.*s() given by name ('%.*s') and position (%zu)",
                         length_of(p.function), p.function.data(), length_of(parameter), parameter.data(),
                         i + 1);
            return false;
        }
        values[i] = value;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%.*s() got an unexpected keyword argument '%.200U'", length_of(p.function),
                 p.function.data(), name);
    return false;
}

template <std::size_t N>
bool bind_complete(const Parameters<N>& p, const std::array<PyObject*, N>& values) {
    for (std::size_t i = 0; i < N; ++i) {
        if (values[i] != nullptr) continue;
        PyErr_Format(PyExc_TypeError, "%.*s() missing required argument '%.*s' (pos %zu)",
                     length_of(p.function), p.function.data(), length_of(p.names[i]), p.names[i].data(),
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
