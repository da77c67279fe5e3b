// Binding the arguments of a call to declared parameters, with the short texts of CPython's own
// functions: they name the function and the parameter but hold nothing of the arguments. The
// names, which are keyword-only and their defaults are read from the signature that opens the
// doc string, so they are written once; what each parameter takes is declared beside it, as a
// kind (frame.hpp), never read from its name.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace zaq {

// The parameters of a function whose kinds are Kinds, in order: the first `positional` are
// required and taken by position or by name; the rest, after "*", are keyword-only and take
// their default when absent.
template <class... Kinds>
struct Parameters {
    static constexpr std::size_t count = sizeof...(Kinds);
    std::string_view function;
    std::array<std::string_view, count> names;
    std::array<std::string_view, count> defaults;  // the text after "=", empty when required
    std::size_t positional = 0;
};

// Where an argument goes, for the texts of a refusal: the function, the parameter and its
// default (the text after "=" in the signature, empty for a required parameter).
struct Site {
    std::string_view function;
    std::string_view name;
    std::string_view default_text;
};

// The parameters of a doc string that opens with a signature in CPython's form, such as
// "encrypt_into($self, /, data, out, *, threads=1)\n--\n\n...": the function's name, the names
// after "$self" or "$module" and "/", and after "*" the keyword-only ones with their defaults. A
// signature that names another number of parameters than Kinds, a required parameter after "*" or
// a default before it does not compile.
template <class... Kinds>
consteval Parameters<Kinds...> signature(std::string_view doc) {
    Parameters<Kinds...> p{};
    const std::size_t open = doc.find('(');
    p.function = doc.substr(0, open);
    std::string_view rest = doc.substr(open + 1, doc.find(')') - open - 1);
    std::size_t count = 0;
    bool keyword_only = false;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(", ");
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
        if (item.starts_with('$') || item == "/") continue;
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        if (count == p.count) throw "the signature names more parameters than the function binds";
        const std::size_t equals = item.find('=');
        if (keyword_only != (equals != std::string_view::npos)) {
            throw "a keyword-only parameter needs a default, and only a keyword-only one has one";
        }
        p.names[count] = item.substr(0, equals);
        if (keyword_only) {
            p.defaults[count] = item.substr(equals + 1);
        } else {
            p.positional = count + 1;
        }
        ++count;
    }
    if (count != p.count) throw "the signature names fewer parameters than the function binds";
    return p;
}

// A string_view's length, as the "%.*s" of PyErr_Format takes it.
constexpr int length_of(std::string_view text) noexcept { return static_cast<int>(text.size()); }

template <class... Kinds>
using Arguments = std::array<PyObject*, sizeof...(Kinds)>;

template <class... Kinds>
bool bind_positional(const Parameters<Kinds...>& p, PyObject* const* args, Py_ssize_t nargs,
                     Arguments<Kinds...>& values) {
    const auto count = static_cast<Py_ssize_t>(p.positional);
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%.*s() takes exactly %zd positional argument%s (%zd given)",
                     length_of(p.function), p.function.data(), count, count == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[static_cast<std::size_t>(i)] = args[i];
    return true;
}

template <class... Kinds>
bool bind_keyword(const Parameters<Kinds...>& p, PyObject* name, PyObject* value, Py_ssize_t nargs,
                  Arguments<Kinds...>& values) {
    if (PyUnicode_Check(name) == 0) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
    }
    for (std::size_t i = 0; i < p.count; ++i) {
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

// Every required parameter has its argument; a keyword-only one left out stays null.
template <class... Kinds>
bool bind_complete(const Parameters<Kinds...>& p, const Arguments<Kinds...>& values) {
    for (std::size_t i = 0; i < p.positional; ++i) {
        if (values[i] != nullptr) continue;
        PyErr_Format(PyExc_TypeError, "%.*s() missing required argument '%.*s' (pos %zu)",
                     length_of(p.function), p.function.data(), length_of(p.names[i]), p.names[i].data(),
                     i + 1);
        return false;
    }
    return true;
}

// Binds a vectorcall: nargs positional arguments, then one for each name in kwnames.
template <class... Kinds>
bool bind(const Parameters<Kinds...>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          Arguments<Kinds...>& values) {
    if (!bind_positional(p, args, nargs, values)) return false;
    const Py_ssize_t named = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < named; ++i) {
        if (!bind_keyword(p, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], nargs, values)) return false;
    }
    return bind_complete(p, values);
}

// Binds a call as a tuple and a dict, as __new__ and __init__ receive it.
template <class... Kinds>
bool bind(const Parameters<Kinds...>& p, PyObject* args, PyObject* kwargs, Arguments<Kinds...>& values) {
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
