// The AVX2 kernel on x86-64: two Blocks per register, vpshufb working within each 128-bit lane.
// Empty on other architectures.
#include "kernels.hpp"

#if defined(ZAQ_X86_64)

namespace zaq::kernels {
namespace {

struct Avx2Map {
    __m256i shuffle, constant, keep_left, keep_right, left, right;
};

ZAQ_TARGET("avx2") inline __m256i apply_avx2(const Avx2Map& m, __m256i x) noexcept {
    x = _mm256_shuffle_epi8(x, m.shuffle);
    // Shifts by a count per element take one micro-op; by a count in a register they take two,
    // the second on the shuffle's port, which made the loop a third slower on 64 KiB.
    x = _mm256_or_si256(_mm256_and_si256(_mm256_sllv_epi32(x, m.left), m.keep_left),
                        _mm256_and_si256(_mm256_srlv_epi32(x, m.right), m.keep_right));
    return _mm256_xor_si256(x, m.constant);
}

}  // namespace

ZAQ_TARGET("avx2")
void apply_avx2(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks) noexcept {
    const Ssse3Map narrow = load_ssse3(map);
    const Avx2Map m{_mm256_broadcastsi128_si256(narrow.shuffle),
                    _mm256_broadcastsi128_si256(narrow.constant),
                    _mm256_broadcastsi128_si256(narrow.keep_left),
                    _mm256_broadcastsi128_si256(narrow.keep_right),
                    _mm256_set1_epi32(static_cast<int>(map.rotation)),
                    _mm256_set1_epi32(static_cast<int>(8 - map.rotation))};
    // Plain stores throughout: streaming ones were no faster on 64 MiB and twice as slow on 1 MiB.
    std::size_t k = align_output(narrow, in, out, blocks);
    for (; k + 8 <= blocks; k += 8) {  // two lines a step, all loads first, so that out may be in
        const auto* from = reinterpret_cast<const __m256i*>(in + 16 * k);
        auto* to = reinterpret_cast<__m256i*>(out + 16 * k);
        const __m256i a = _mm256_loadu_si256(from), b = _mm256_loadu_si256(from + 1);
        const __m256i c = _mm256_loadu_si256(from + 2), d = _mm256_loadu_si256(from + 3);
        _mm256_storeu_si256(to, apply_avx2(m, a));
        _mm256_storeu_si256(to + 1, apply_avx2(m, b));
        _mm256_storeu_si256(to + 2, apply_avx2(m, c));
        _mm256_storeu_si256(to + 3, apply_avx2(m, d));
    }
    for (; k + 2 <= blocks; k += 2) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k),
                            apply_avx2(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * k))));
    }
    if (k < blocks) apply_one_ssse3(narrow, in + 16 * k, out + 16 * k);
}

}  // namespace zaq::kernels

#endif  // ZAQ_X86_64
