// The Python module zaq: its doc string and the two message functions, nothing else.
// Argument conversion and exception translation are pybind11's own.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "message.hpp"

namespace py = pybind11;

// Without the GIL on the free-threaded build alone: the functions keep no state of their own.
#ifdef Py_GIL_DISABLED
PYBIND11_MODULE(zaq, m, py::mod_gil_not_used()) {
#else
PYBIND11_MODULE(zaq, m) {
#endif
    m.doc() = "ZAQ v1.0-beta: Quorlith (novel symmetric cipher)";
    m.def("encrypt", &zaq::encrypt_message, py::arg("data"), py::arg("key"),
          "Encrypt data with ZAQ (returns bytes)");
    m.def("decrypt", &zaq::decrypt_message, py::arg("encrypted_data"), py::arg("key"),
          "Decrypt data with ZAQ (returns bytes)");
}
