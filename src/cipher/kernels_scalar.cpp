// The plain C++ kernel: every architecture has it, and every CPU runs it.
#include <array>
#include <bit>
#include <cstring>

#include "kernels.hpp"

namespace zaq::kernels {

void apply_scalar(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t blocks) noexcept {
    const int rotation = static_cast<int>(map.rotation);
    for (std::size_t k = 0; k < blocks; ++k, in += block_size, out += block_size) {
        std::array<std::uint8_t, block_size> block;  // a copy, so that out may be in
        std::memcpy(block.data(), in, block_size);
        for (std::size_t p = 0; p < block_size; ++p) {
            out[p] = static_cast<std::uint8_t>(std::rotl(block[map.shuffle[p]], rotation) ^ map.constant[p]);
        }
    }
}

}  // namespace zaq::kernels
