// The AVX-512 kernels on x86-64: four Blocks per register, in one loop over a rotation step.
// AVX-512BW alone rotates every byte with two shifts and a bit-select; with GFNI one affine
// instruction does it. Empty on other architectures.
#include "kernels.hpp"

#if defined(ZAQ_X86_64)

namespace zaq::kernels {
namespace {

// The rotation with AVX-512BW alone. Bits that the 32-bit shifts carry into a neighbouring byte
// are dropped by one bit-select: immediate 0xE4 takes the left shift where keep_left has a one,
// the right shift elsewhere.
struct ShiftRotation {
    __m512i keep_left, left, right;

    ZAQ_TARGET("avx512f,avx512bw")
    explicit ShiftRotation(unsigned n) noexcept
        : keep_left(_mm512_set1_epi8(static_cast<char>(0xff << n & 0xff))),
          left(_mm512_set1_epi32(static_cast<int>(n))),
          right(_mm512_set1_epi32(static_cast<int>(8 - n))) {}

    ZAQ_TARGET("avx512f,avx512bw") __m512i operator()(__m512i x) const noexcept {
        // The shifts are written masked with every lane kept, the same instructions: GCC 12 warns
        // of an uninitialized value in its headers' unmasked forms.
        constexpr __mmask16 all = 0xffff;
        return _mm512_ternarylogic_epi32(_mm512_maskz_sllv_epi32(all, x, left),
                                         _mm512_maskz_srlv_epi32(all, x, right), keep_left, 0xE4);
    }
};

// The rotation with GFNI: gf2p8affineqb multiplies each byte by an 8x8 bit matrix, here the one
// whose result bit i is input bit (i - n) mod 8 (matrix byte 7 - i selects the input bits of
// result bit i).
struct AffineRotation {
    __m512i matrix;

    static constexpr std::uint64_t rotation_matrix(unsigned n) noexcept {
        std::uint64_t matrix = 0;
        for (unsigned i = 0; i < 8; ++i) matrix |= std::uint64_t{1} << ((i - n) & 7) << (8 * (7 - i));
        return matrix;
    }

    ZAQ_TARGET("avx512f,avx512bw")
    explicit AffineRotation(unsigned n) noexcept
        : matrix(_mm512_set1_epi64(static_cast<long long>(rotation_matrix(n)))) {}

    // Written as the instruction itself where the compilers take target attributes, so that the
    // shared loop needs no GFNI target: a function may only inline code whose target its own
    // covers, and the AVX-512BW kernel must never hold a GFNI instruction.
    ZAQ_TARGET("avx512f,avx512bw") __m512i operator()(__m512i x) const noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
        return _mm512_gf2p8affine_epi64_epi8(x, matrix, 0);
#else
        __asm__("vgf2p8affineqb $0, %1, %0, %0" : "+v"(x) : "v"(matrix));
        return x;
#endif
    }
};

// The map on four Blocks per register: shuffle, rotation, constant.
template <class Rotation>
struct WideMap {
    __m512i shuffle, constant;
    Rotation rotate;

    ZAQ_TARGET("avx512f,avx512bw") __m512i operator()(__m512i x) const noexcept {
        return _mm512_xor_si512(rotate(_mm512_shuffle_epi8(x, shuffle)), constant);
    }
};

// The loop of both kernels.
template <class Rotation>
ZAQ_TARGET("avx512f,avx512bw")
void apply_wide(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks) noexcept {
    const Ssse3Map narrow = load_ssse3(map);
    // Broadcasts written masked with every lane kept, as the shifts are.
    constexpr __mmask16 all = 0xffff;
    const WideMap<Rotation> step{_mm512_maskz_broadcast_i32x4(all, narrow.shuffle),
                                 _mm512_maskz_broadcast_i32x4(all, narrow.constant), Rotation(map.rotation)};
    // Lines written whole, as on the AVX2 path.
    std::size_t k = align_output(narrow, in, out, blocks);
    in += 16 * k;
    out += 16 * k;
    for (; k + 16 <= blocks; k += 16, in += 256, out += 256) {  // all loads first: out may be in
        const __m512i a = _mm512_loadu_si512(in), b = _mm512_loadu_si512(in + 64);
        const __m512i c = _mm512_loadu_si512(in + 128), d = _mm512_loadu_si512(in + 192);
        _mm512_storeu_si512(out, step(a));
        _mm512_storeu_si512(out + 64, step(b));
        _mm512_storeu_si512(out + 128, step(c));
        _mm512_storeu_si512(out + 192, step(d));
    }
    for (; k + 4 <= blocks; k += 4, in += 64, out += 64) {
        _mm512_storeu_si512(out, step(_mm512_loadu_si512(in)));
    }
    if (k < blocks) {  // one to three Blocks left: masked bytes are neither read nor written
        const __mmask64 mask = (__mmask64{1} << (16 * (blocks - k))) - 1;
        _mm512_mask_storeu_epi8(out, mask, step(_mm512_maskz_loadu_epi8(mask, in)));
    }
}

}  // namespace

ZAQ_TARGET("avx512f,avx512bw")
void apply_avx512bw(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks) noexcept {
    apply_wide<ShiftRotation>(map, in, out, blocks);
}

ZAQ_TARGET("avx512f,avx512bw,gfni")
void apply_avx512(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t blocks) noexcept {
    apply_wide<AffineRotation>(map, in, out, blocks);
}

}  // namespace zaq::kernels

#endif  // ZAQ_X86_64
