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
    // pybind11 creates this module's translator list on the first C++ exception it translates,
    // looking it up in the interpreter's state dict from inside the dispatcher's catch (...). A
    // failed allocation there throws error_already_set out of the dispatcher, which ends the
    // process; made here, a failure is an ImportError, and no call allocates it any more.
    py::detail::get_local_internals();
}
