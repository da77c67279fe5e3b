// The whole cipher under one key as a single affine map per Block, and the bulk transform of
// many Blocks with it on the best instruction set this CPU offers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "cipher.hpp"
#include "constants.hpp"

namespace zaq {

// Instruction sets of the fast paths: the x86-64 ones plainest (and slowest) first, then the
// aarch64 one. avx512bw needs AVX-512F and AVX-512BW; avx512 needs GFNI as well.
enum class Isa { scalar, ssse3, avx2, avx512bw, avx512, neon };

// The instruction sets this build has paths for, plainest first: it depends on the target
// architecture alone, and every CPU of that architecture can run the first.
#if defined(__x86_64__) || (defined(_M_X64) && !defined(_M_ARM64EC))
#define ZAQ_X86_64 1
inline constexpr Isa compiled_isas[] = {Isa::scalar, Isa::ssse3, Isa::avx2, Isa::avx512bw, Isa::avx512};
#elif defined(__aarch64__) || defined(_M_ARM64)
#define ZAQ_AARCH64 1
inline constexpr Isa compiled_isas[] = {Isa::scalar, Isa::neon};
#else
inline constexpr Isa compiled_isas[] = {Isa::scalar};
#endif

// Its name, in lower case: "scalar", "ssse3", "avx2", "avx512bw", "avx512" or
// "neon".
const char* isa_name(Isa isa) noexcept;

// Whether this build has a path for isa and this CPU (and its operating system) can run it.
bool isa_available(Isa isa) noexcept;

// The fastest instruction set that isa_available accepts.
Isa best_isa() noexcept;

// Every step of a round is affine over GF(2): XOR with a constant, a rotation of each byte and a
// rearrangement of the bytes. A byte rotation commutes with a rearrangement, so all rounds
// together come to y[p] = rotl(x[shuffle[p]], rotation) ^ constant[p]; decryption has the same
// form with the inverse rearrangement, the opposite rotation and its own constant.
struct AffineMap {
    std::array<std::uint8_t, block_size> shuffle;   // output byte p takes input byte shuffle[p]
    unsigned rotation;                              // left rotation of every byte, 0..7
    std::array<std::uint8_t, block_size> constant;  // the image of the all-zero Block
};

// The maps of encrypt_block and decrypt_block under cipher. isa only chooses how the constant is
// computed; every choice gives the same map.
AffineMap encryption_map(const Cipher& cipher, Isa isa) noexcept;
AffineMap decryption_map(const Cipher& cipher, Isa isa) noexcept;

// Applies map to the blocks consecutive Blocks at in and writes them to out. out may equal in
// (the transform is then in place) but must not overlap it otherwise. isa must be available;
// one without a path in this build falls back to plain C++.
void apply_map(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
               Isa isa) noexcept;

// Applies map in place to the blocks consecutive Blocks at data.
inline void apply_map(const AffineMap& map, std::uint8_t* data, std::size_t blocks, Isa isa) noexcept {
    apply_map(map, data, data, blocks, isa);
}

}  // namespace zaq
