// The NEON kernel on aarch64: one table lookup per Block. Empty on other architectures.
#include "kernels.hpp"

#if defined(ZAQ_AARCH64)
#include <arm_neon.h>

namespace zaq::kernels {

void apply_neon(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks) noexcept {
    const uint8x16_t shuffle = vld1q_u8(map.shuffle.data());
    const uint8x16_t constant = vld1q_u8(map.constant.data());
    // A shift by a negative count shifts right; by -8 it leaves zero, so rotation 0 works too.
    const int8x16_t left = vdupq_n_s8(static_cast<std::int8_t>(map.rotation));
    const int8x16_t right = vdupq_n_s8(static_cast<std::int8_t>(static_cast<int>(map.rotation) - 8));
    for (std::size_t k = 0; k < blocks; ++k, in += block_size, out += block_size) {
        const uint8x16_t x = vqtbl1q_u8(vld1q_u8(in), shuffle);
        vst1q_u8(out, veorq_u8(vorrq_u8(vshlq_u8(x, left), vshlq_u8(x, right)), constant));
    }
}

}  // namespace zaq::kernels

#endif  // ZAQ_AARCH64
