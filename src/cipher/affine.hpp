// The whole cipher under one key as a single affine map per Block, and the bulk transform of
// many Blocks with it on the instruction set that pays for the size of the call on this CPU.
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

// The map of encrypt_block under cipher, worked out from its round keys by encrypting the
// all-zero Block; and the map of decrypt_block, as its inverse. isa chooses how the inverse's
// constant is computed; every choice gives the same map.
AffineMap encryption_map(const Cipher& cipher) noexcept;
AffineMap decryption_map(const Cipher& cipher, Isa isa) noexcept;

// The map of encrypt_block under the rounds round keys at round_keys, and the map that undoes
// forward: the pieces of the two above, for callers that keep the round keys elsewhere.
AffineMap encryption_map(const std::uint64_t* round_keys, std::uint64_t rounds) noexcept;
AffineMap inverse_map(const AffineMap& forward, Isa isa) noexcept;

// The map of encrypt_block under the round keys of key[0..key_length), worked out from the
// key's part K (cipher.hpp) without the round keys: on x86-64 and aarch64 a few shuffles a round
// (isa names the instruction set that does them; every choice gives the same map), elsewhere
// through the round keys. key_length must lie within the accepted bounds.
AffineMap key_encryption_map(const std::uint8_t* key, std::size_t key_length, Isa isa) noexcept;

// Which path a call of blocks Blocks takes when widest is the widest instruction set it may use
// (normally best_isa()): the 512-bit loops only for calls long enough to pay for them, since a
// core that has run 512-bit instructions runs everything at a lower clock for a while
// afterwards; the others as far as widest allows. Always widest itself or a narrower path of
// the same architecture, so available wherever widest is.
Isa path_for(Isa widest, std::size_t blocks) noexcept;

// The thresholds come from apply_between_work in bench/bench_core.cpp: each call alternates
// with half a microsecond of scalar work, as a program's calls alternate with interpreter code,
// so that a lower clock after a call shows in the work as well as in the call. Two runs of nine
// repetitions each, on a 2-core AVX-512 VM whose CPU has GFNI, load average 2.7 to 3.8 (two other
// builds running); medians per call and its work, AVX2 / AVX-512BW / AVX-512 with GFNI.

// Calls of at most this many Blocks take SSSE3 rather than AVX2: 1 and 2 Blocks cost 451-453 ns
// with SSSE3, 452-462 ns with AVX2, which first fills 256-bit registers it hardly uses.
inline constexpr std::size_t narrow_until_blocks = 2;

// Calls of at least this many Blocks take AVX-512 with GFNI. Up to 64 Blocks every path cost
// the same, 452-467 ns, within the noise; this CPU showed no slower work after 512-bit
// instructions. From here the 512-bit loop pays: 128 Blocks 452-455 ns against 488-489 ns with
// AVX2, 256 Blocks 469-470 against 534-535, 1024 Blocks 570-575 against 792-794. Python calls
// alternating with sum(range(30)) agree: no difference beyond the noise at 16 B or 1 KiB.
inline constexpr std::size_t wide_from_blocks = 128;

// The calls that AVX-512BW without GFNI takes: from 64 KiB to 1 MiB, AVX2 outside. Only CPUs
// without GFNI take this path, the ones that lower their clock furthest after 512-bit instructions;
// on one, Python code run between short calls was measured a quarter slower once 512-bit
// instructions had run, and calls under 256 Blocks on AVX2 brought 16-byte calls back to their old
// speed. The loop saves 5-10% of the AVX2 time, so it pays only where that outweighs a quarter of
// the caller's work around the call: not below some tens of KiB. On the CPU here, this kernel
// against AVX2: 64 KiB 5-10% less time, 256 and 512 KiB 6-8% less, 1 and 4 MiB the same within 4%,
// 64 MiB 5-17% less (the runs above). On the CPU without GFNI that this kernel was written on,
// calls of 4 to 64 MiB took 9-22% more time than on AVX2, hence the upper bound.
inline constexpr std::size_t shift_wide_from_blocks = std::size_t{1} << 12;
inline constexpr std::size_t shift_wide_until_blocks = std::size_t{1} << 16;

// Applies map to the blocks consecutive Blocks at in and writes them to out, on the path that
// path_for(widest, blocks) names. out may equal in (the transform is then in place) but must not
// overlap it otherwise. widest must be available.
void apply_map(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
               Isa widest) noexcept;

// Applies map in place to the blocks consecutive Blocks at data.
inline void apply_map(const AffineMap& map, std::uint8_t* data, std::size_t blocks, Isa widest) noexcept {
    apply_map(map, data, data, blocks, widest);
}

// As apply_map, but on exactly the path of isa, whatever the size: for callers that chose the
// path for a larger whole, and for tests and benchmarks of each path. isa must be available;
// one without a path in this build falls back to plain C++.
void apply_path(Isa isa, const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks) noexcept;

}  // namespace zaq
