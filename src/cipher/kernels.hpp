// The bulk kernels, one file each (kernels_<instruction set>.cpp), and the single-Block SSE steps
// that the wider x86-64 kernels share for their heads and tails. Internal to the core.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "affine.hpp"
#include "constants.hpp"

#if defined(ZAQ_X86_64)
#include <immintrin.h>
#endif

// Compiles one function for the instruction-set extensions named, whatever the build's baseline.
// Per function rather than per file: a file built with -mavx2 would also emit AVX2 copies of the
// inline library functions it uses, which the linker may then pick for every caller. MSVC has no
// such attribute: it compiles every intrinsic without being asked.
#if defined(_MSC_VER) && !defined(__clang__)
#define ZAQ_TARGET(extensions)
#else
#define ZAQ_TARGET(extensions) __attribute__((target(extensions)))
#endif

namespace zaq::kernels {

// Each applies map to blocks consecutive Blocks from in to out (out may equal in, and must not
// overlap it otherwise). Only the kernels of the build's architecture exist, and the CPU must
// offer each one's instruction set.
void apply_scalar(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t blocks) noexcept;
void apply_ssse3(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t blocks) noexcept;
void apply_avx2(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) noexcept;
void apply_avx512bw(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks) noexcept;
void apply_avx512(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t blocks) noexcept;
void apply_neon(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) noexcept;

// The AVX2 kernel from this many Blocks on, where input and output lie 16 bytes apart from the
// 32-byte grid: its stores stay on the grid, and the loads that straddle two lines are made of their
// two 16-byte halves. A call this long runs from the second-level cache, where a load across two
// lines costs more than the insert that joins the halves; in the first-level cache it is the other
// way round. On the AMD CPU here (Zen 3), the kernel against memcpy at the same placement, halves
// against loads on lines and straddling stores: 24 KiB 1.25-1.43 against 1.17-1.25, 32 KiB 1.05
// against 1.09, 48 KiB 1.02-1.03 against 1.07-1.08, 64 KiB 1.02-1.03 against 1.06-1.08; 1.01-1.02
// at the placements on the grid.
inline constexpr std::size_t halves_from_blocks = 2048;

#if defined(ZAQ_X86_64)

// map in 128-bit registers. Rotating every byte left by n: 16-bit shifts by n (left) and 8 - n
// (right) spill bits into the neighbouring byte, and the masks 0xff << n (keep_left) and its
// complement (keep_right) drop them.
struct Ssse3Map {
    __m128i shuffle, constant, left, right, keep_left, keep_right;
};

ZAQ_TARGET("ssse3") inline Ssse3Map load_ssse3(const AffineMap& map) noexcept {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(map.shuffle.data())),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(map.constant.data())),
            _mm_cvtsi32_si128(static_cast<int>(map.rotation)),
            _mm_cvtsi32_si128(static_cast<int>(8 - map.rotation)),
            _mm_set1_epi8(static_cast<char>(0xff << map.rotation & 0xff)),
            _mm_set1_epi8(static_cast<char>(0xff >> (8 - map.rotation)))};
}

// One Block: one pshufb, the rotation, the constant.
ZAQ_TARGET("ssse3")
inline void apply_one_ssse3(const Ssse3Map& m, const std::uint8_t* in, std::uint8_t* out) noexcept {
    __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), m.shuffle);
    x = _mm_or_si128(_mm_and_si128(_mm_sll_epi16(x, m.left), m.keep_left),
                     _mm_and_si128(_mm_srl_epi16(x, m.right), m.keep_right));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(x, m.constant));
}

// Blocks one at a time until `line` (in or out, or a Block of either further on) starts a
// 64-byte line, so that the wide accesses on that side after them cover whole lines rather than
// straddle two; returns how many Blocks that took. A pointer that is not a whole number of
// Blocks past a line cannot be aligned so and is left as it is.
ZAQ_TARGET("ssse3")
inline std::size_t align_lines(const Ssse3Map& m, const std::uint8_t* in, std::uint8_t* out,
                               std::size_t blocks, const std::uint8_t* line) noexcept {
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(line) % 64;
    if (offset % block_size != 0) return 0;
    const std::size_t head = std::min(blocks, (64 - offset) % 64 / block_size);
    for (std::size_t k = 0; k < head; ++k) apply_one_ssse3(m, in + 16 * k, out + 16 * k);
    return head;
}

// align_lines on the stores: these cost a sixth less on whole lines than straddling ones (1 MiB,
// input and output 32 bytes apart from a line).
ZAQ_TARGET("ssse3")
inline std::size_t align_output(const Ssse3Map& m, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t blocks) noexcept {
    return align_lines(m, in, out, blocks, out);
}

#endif  // ZAQ_X86_64

}  // namespace zaq::kernels
