// Derivation of the affine map of a key, and the choice of the kernel that applies it: by the
// CPU (what it offers) and by the size of the call (what pays). The kernels themselves live in
// kernels_<instruction set>.cpp.
#include "affine.hpp"

#include <cstdint>

#include "cpu.hpp"
#include "kernels.hpp"

namespace zaq {
namespace {

using Bytes16 = std::array<std::uint8_t, block_size>;

// Output byte p of pi applied m times takes input byte pi_power(m)[p].
constexpr Bytes16 pi_power(unsigned m) {
    Bytes16 power{};
    for (std::size_t p = 0; p < block_size; ++p) power[p] = static_cast<std::uint8_t>(p);
    for (unsigned step = 0; step < m; ++step) {
        Bytes16 next{};
        for (std::size_t p = 0; p < block_size; ++p) next[p] = power[permutation[p]];
        power = next;
    }
    return power;
}

// pi applied 0 to 32 times: rounds - 1 permutation steps for every possible round count.
constexpr auto make_pi_powers() {
    std::array<Bytes16, 33> powers{};
    for (unsigned m = 0; m < powers.size(); ++m) powers[m] = pi_power(m);
    return powers;
}
constexpr std::array<Bytes16, 33> pi_powers = make_pi_powers();

#if defined(ZAQ_X86_64)

constexpr std::uint64_t every_byte(std::uint8_t b) noexcept { return 0x0101010101010101ULL * b; }

// The encryption of the all-zero Block. Round r's key byte XOR goes through rounds - r byte
// rotations and rounds - 1 - r permutation steps; as rotations and rearrangements commute, each
// round's part is one 64-bit rotation of every byte and one shuffle, independent of the other
// rounds, so the parts overlap instead of forming a chain of rounds.
ZAQ_TARGET("ssse3")
Bytes16 encrypt_zero_ssse3(const std::uint64_t* round_keys, std::uint64_t rounds) noexcept {
    const std::uint64_t x = every_byte(substitution_xor);
    __m128i sum = _mm_setzero_si128();
    for (std::uint64_t r = 0; r < rounds; ++r) {
        const auto n = static_cast<unsigned>((substitution_rotation * (rounds - r)) % 8);
        const std::uint64_t k = round_keys[r] ^ x;
        const std::uint64_t rotated =
            ((k << n) & every_byte(static_cast<std::uint8_t>(0xff << n))) |
            ((k >> (8 - n)) & every_byte(static_cast<std::uint8_t>(0xff >> (8 - n))));
        const Bytes16& shuffle = pi_powers[rounds - 1 - r];
        sum = _mm_xor_si128(
            sum, _mm_shuffle_epi8(_mm_set1_epi64x(static_cast<long long>(rotated)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.data()))));
    }
    Bytes16 out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), sum);
    return out;
}

// Every x86 path can run SSSE3, so their maps take their constants from the SSSE3 derivation.
bool x86_constants(Isa isa) noexcept {
    return isa == Isa::ssse3 || isa == Isa::avx2 || isa == Isa::avx512bw || isa == Isa::avx512;
}

#endif  // ZAQ_X86_64

}  // namespace

const char* isa_name(Isa isa) noexcept {
    switch (isa) {
        case Isa::scalar:
            return "scalar";
        case Isa::ssse3:
            return "ssse3";
        case Isa::avx2:
            return "avx2";
        case Isa::avx512bw:
            return "avx512bw";
        case Isa::avx512:
            return "avx512";
        case Isa::neon:
            return "neon";
    }
    return "unknown";
}

bool isa_available(Isa isa) noexcept {
    const CpuFeatures& cpu = cpu_features();
    switch (isa) {
        case Isa::scalar:
            return true;
#if defined(ZAQ_X86_64)
        case Isa::ssse3:
            return cpu.ssse3;
        case Isa::avx2:
            return cpu.avx2;
        case Isa::avx512bw:
            return cpu.avx512bw;
        case Isa::avx512:
            return cpu.avx512bw && cpu.gfni;
#endif
#if defined(ZAQ_AARCH64)
        case Isa::neon:
            return cpu.neon;
#endif
        default:  // no path in this build
            return false;
    }
}

Isa best_isa() noexcept {
    // Worked out once: the CPU does not change under a process.
    static const Isa best = [] {
        Isa fastest = Isa::scalar;
        for (Isa isa : compiled_isas) {
            if (isa_available(isa)) fastest = isa;
        }
        return fastest;
    }();
    return best;
}

AffineMap encryption_map(const std::uint64_t* round_keys, std::uint64_t rounds,
                         [[maybe_unused]] Isa isa) noexcept {
    AffineMap map{};
    // rounds rotations by R each, and a permutation step in every round but the last
    map.shuffle = pi_powers[rounds == 0 ? 0 : rounds - 1];
    map.rotation = static_cast<unsigned>((substitution_rotation * rounds) % 8);
#if defined(ZAQ_X86_64)
    if (x86_constants(isa)) {
        map.constant = encrypt_zero_ssse3(round_keys, rounds);
        return map;
    }
#endif
    encrypt_block(round_keys, rounds, map.constant.data());  // the map is affine: E(x) = L(x) ^ E(0)
    return map;
}

AffineMap inverse_map(const AffineMap& forward, Isa isa) noexcept {
    // Solving y[p] = rotl(x[s[p]], n) ^ c[p] for x: x[q] = rotl(y[t[q]], 8 - n) ^ rotr(c[t[q]], n),
    // t being the inverse of s; the constant is the encryption constant put through the same map
    // without its constant.
    AffineMap map{};
    map.shuffle = invert(forward.shuffle);
    map.rotation = (8 - forward.rotation) % 8;
    AffineMap linear = map;
    map.constant = forward.constant;
    apply_path(path_for(isa, 1), linear, map.constant.data(), map.constant.data(), 1);
    return map;
}

AffineMap encryption_map(const Cipher& cipher, Isa isa) noexcept {
    return encryption_map(cipher.round_keys.data(), cipher.rounds, isa);
}

AffineMap decryption_map(const Cipher& cipher, Isa isa) noexcept {
    return inverse_map(encryption_map(cipher, isa), isa);
}

Isa path_for(Isa widest, std::size_t blocks) noexcept {
    switch (widest) {
        case Isa::avx512:
            return blocks >= wide_from_blocks ? widest : path_for(Isa::avx2, blocks);
        case Isa::avx512bw:
            return blocks >= shift_wide_from_blocks && blocks <= shift_wide_until_blocks
                       ? widest
                       : path_for(Isa::avx2, blocks);
        case Isa::avx2:
            return blocks <= narrow_until_blocks ? Isa::ssse3 : widest;
        default:
            return widest;
    }
}

void apply_map(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
               Isa widest) noexcept {
    apply_path(path_for(widest, blocks), map, in, out, blocks);
}

void apply_path(Isa isa, const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks) noexcept {
    switch (isa) {
#if defined(ZAQ_X86_64)
        case Isa::ssse3:
            return kernels::apply_ssse3(map, in, out, blocks);
        case Isa::avx2:
            return kernels::apply_avx2(map, in, out, blocks);
        case Isa::avx512bw:
            return kernels::apply_avx512bw(map, in, out, blocks);
        case Isa::avx512:
            return kernels::apply_avx512(map, in, out, blocks);
#endif
#if defined(ZAQ_AARCH64)
        case Isa::neon:
            return kernels::apply_neon(map, in, out, blocks);
#endif
        default:
            return kernels::apply_scalar(map, in, out, blocks);
    }
}

}  // namespace zaq
