// The AVX2 kernel on x86-64: two Blocks per register, vpshufb working within each 128-bit lane.
// Empty on other architectures.
#include "kernels.hpp"

#if defined(ZAQ_X86_64)

namespace zaq::kernels {
namespace {

// times_left is 2^n in every 16-bit lane, right is 8 - n in every 32-bit lane.
struct Avx2Map {
    __m256i shuffle, constant, keep_left, keep_right, times_left, right;
};

ZAQ_TARGET("avx2") inline __m256i apply_avx2(const Avx2Map& m, __m256i x) noexcept {
    x = _mm256_shuffle_epi8(x, m.shuffle);
    // The left shift is a multiplication by 2^n, which runs beside the shuffle and the right shift
    // rather than on their units: on the AMD CPU here the loop was bound by those, and this took
    // 64 KiB from 1.04x a copy to 1.02-1.03x. Shifts by a count per element take one micro-op; by a
    // count in a register they take two, the second on the shuffle's port, which made the loop a
    // third slower on 64 KiB.
    x = _mm256_or_si256(_mm256_and_si256(_mm256_mullo_epi16(x, m.times_left), m.keep_left),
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
                    _mm256_set1_epi16(static_cast<short>(1 << map.rotation)),
                    _mm256_set1_epi32(static_cast<int>(8 - map.rotation))};
    // Plain stores throughout: streaming ones were no faster on 64 MiB and twice as slow on 1 MiB.
    // Where input and output lie 16 bytes apart from the 32-byte grid, one side's 32-byte accesses
    // straddle two halves of a line whatever is done: the loads are put on whole lines then, and
    // the stores straddle. At 64 KiB on the AMD CPU here that costs 9-13% over the best placement
    // against 18-24% with the stores on lines (and loads split), and 1 MiB the same or less.
    const bool apart_by_half =
        (reinterpret_cast<std::uintptr_t>(in) - reinterpret_cast<std::uintptr_t>(out)) % 32 == 16;
    std::size_t k = align_lines(narrow, in, out, blocks, apart_by_half ? in : out);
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
