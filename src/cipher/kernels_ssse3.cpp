// The SSSE3 kernel on x86-64: one pshufb per Block. Empty on other architectures.
#include "kernels.hpp"

#if defined(ZAQ_X86_64)

namespace zaq::kernels {

ZAQ_TARGET("ssse3")
void apply_ssse3(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t blocks) noexcept {
    const Ssse3Map m = load_ssse3(map);
    std::size_t k = 0;
    for (; k + 4 <= blocks; k += 4) {  // four independent Blocks keep the shuffle unit busy
        apply_one_ssse3(m, in + 16 * k, out + 16 * k);
        apply_one_ssse3(m, in + 16 * k + 16, out + 16 * k + 16);
        apply_one_ssse3(m, in + 16 * k + 32, out + 16 * k + 32);
        apply_one_ssse3(m, in + 16 * k + 48, out + 16 * k + 48);
    }
    for (; k < blocks; ++k) apply_one_ssse3(m, in + 16 * k, out + 16 * k);
}

}  // namespace zaq::kernels

#endif  // ZAQ_X86_64
