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

// Two Blocks from 32 bytes that straddle two lines, loaded as two halves within a line each.
ZAQ_TARGET("avx2") inline __m256i load_halves(const std::uint8_t* in) noexcept {
    const auto* half = reinterpret_cast<const __m128i*>(in);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(half)), _mm_loadu_si128(half + 1),
                                   1);
}

// Two lines a step from Block k on, all loads first, so that out may be in; with halves, the second
// and fourth loads of each step are made of halves (in then lies 16 bytes past a line). Returns the
// first Block not done.
template <bool halves>
ZAQ_TARGET("avx2")
std::size_t apply_lines(const Avx2Map& m, const std::uint8_t* in, std::uint8_t* out, std::size_t k,
                        std::size_t blocks) noexcept {
    for (; k + 8 <= blocks; k += 8) {
        const auto* from = reinterpret_cast<const __m256i*>(in + 16 * k);
        auto* to = reinterpret_cast<__m256i*>(out + 16 * k);
        const __m256i a = _mm256_loadu_si256(from);
        const __m256i b = halves ? load_halves(in + 16 * k + 32) : _mm256_loadu_si256(from + 1);
        const __m256i c = _mm256_loadu_si256(from + 2);
        const __m256i d = halves ? load_halves(in + 16 * k + 96) : _mm256_loadu_si256(from + 3);
        _mm256_storeu_si256(to, apply_avx2(m, a));
        _mm256_storeu_si256(to + 1, apply_avx2(m, b));
        _mm256_storeu_si256(to + 2, apply_avx2(m, c));
        _mm256_storeu_si256(to + 3, apply_avx2(m, d));
    }
    return k;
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
    // straddle two halves of a line whatever is done. In a short call the loads are put on whole
    // lines and the stores straddle: at 64 KiB on the AMD CPU here that cost 9-13% over the best
    // placement, against 18-24% with the stores on lines and the loads straddling. From
    // halves_from_blocks on the stores go on the grid and the loads across two lines are made of
    // halves: 2-3% over the best placement at 64 KiB.
    const bool apart_by_half =
        (reinterpret_cast<std::uintptr_t>(in) - reinterpret_cast<std::uintptr_t>(out)) % 32 == 16;
    std::size_t k = 0;
    if (apart_by_half && blocks >= halves_from_blocks) {
        // in 16 bytes past a line (three Blocks before one), and out then on the 32-byte grid
        k = apply_lines<true>(m, in, out, align_lines(narrow, in, out, blocks, in + 48), blocks);
    } else {
        k = apply_lines<false>(m, in, out, align_lines(narrow, in, out, blocks, apart_by_half ? in : out),
                               blocks);
    }
    for (; k + 2 <= blocks; k += 2) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k),
                            apply_avx2(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * k))));
    }
    if (k < blocks) apply_one_ssse3(narrow, in + 16 * k, out + 16 * k);
}

}  // namespace zaq::kernels

#endif  // ZAQ_X86_64
