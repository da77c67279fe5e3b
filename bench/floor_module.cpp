// Benchmark-only module zaq_floor: the cost of a call that does nothing but what every zaq call
// must do. Its functions take and return what zaq.encrypt and zaq.decrypt do, so pybind11
// converts the same arguments and results, and only copy the input into a result of the length
// the real function returns. Never installed. path() tells which kernel the cipher core built
// beside it takes on this CPU for a call of so many Blocks, for the report.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "affine.hpp"

namespace py = pybind11;

namespace {

using ByteVector = std::vector<std::uint8_t>;

// The length of a ciphertext: the data plus 1 to 16 pad bytes.
ByteVector encrypt(const ByteVector& data, const ByteVector&) {
    const std::size_t pad = 16 - data.size() % 16;
    ByteVector result;
    result.reserve(data.size() + pad);
    result.assign(data.begin(), data.end());
    result.insert(result.end(), pad, static_cast<std::uint8_t>(pad));
    return result;
}

// The length of the plaintext of a message that filled whole Blocks, as the benchmark's do:
// the input without its final Block of padding.
ByteVector decrypt(const ByteVector& encrypted_data, const ByteVector&) {
    const std::size_t n = encrypted_data.size() < 16 ? 0 : encrypted_data.size() - 16;
    return ByteVector(encrypted_data.begin(), encrypted_data.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

PYBIND11_MODULE(zaq_floor, m) {
    m.def("encrypt", &encrypt, py::arg("data"), py::arg("key"));
    m.def("decrypt", &decrypt, py::arg("encrypted_data"), py::arg("key"));
    m.def("path", [](std::size_t blocks) { return zaq::isa_name(zaq::path_for(zaq::best_isa(), blocks)); });
}
