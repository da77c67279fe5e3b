// Derivation of the affine map of a key, and the choice of the kernel that applies it: by the
// CPU (what it offers) and by the size of the call (what pays). The kernels themselves live in
// kernels_<instruction set>.cpp.
#include "affine.hpp"

#include <bit>
#include <cstdint>
#include <utility>

#include "cpu.hpp"
#include "kernels.hpp"

#if defined(ZAQ_AARCH64)
#include <arm_neon.h>
#endif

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

// The encryption map of `rounds` rounds with the constant given: rounds rotations by R each, and
// a permutation step in every round but the last.
AffineMap rounds_map(std::uint64_t rounds, const Bytes16& constant) noexcept {
    return {pi_powers[rounds == 0 ? 0 : rounds - 1],
            static_cast<unsigned>((substitution_rotation * rounds) % 8), constant};
}

// A map's constant from the key part K alone. Round r's key goes into the constant through
// rounds - r byte rotations by R and m = rounds - 1 - r permutation steps, and every step is
// linear, so the constant splits as round keys do: the all-zero key's constant (word_constants,
// from W and X) XOR one part per round of K. Round r's key part is K rotated by 8 * (r % 8), which
// rearranges K's bytes, so its part is a single shuffle of K's eight bytes (round_shuffles),
// rotated by R * (rounds - r) within each byte. Rounds 8 apart rotate alike: the parts of each
// residue r % 8 are summed first and rotated once.

constexpr std::uint64_t every_byte(std::uint8_t b) noexcept { return 0x0101010101010101ULL * b; }

// Byte p of round r's part, in a cipher of `rounds` rounds, is byte round_shuffles[rounds][r][p] of
// K: pi^m (m = rounds - 1 - r) takes byte pi^m[p] of the round key broadcast to 16 bytes, which
// is byte pi^m[p] % 8 of K rotated by 8 (r % 8). By round count, so that the shuffles of one key
// lie together in a few lines: a call of 64 KiB has pushed them out of the first-level cache.
constexpr auto make_round_shuffles() {
    std::array<std::array<Bytes16, max_rounds>, max_rounds + 1> shuffles{};
    for (std::size_t rounds = 1; rounds <= max_rounds; ++rounds) {
        for (std::size_t r = 0; r < rounds; ++r) {
            for (std::size_t p = 0; p < block_size; ++p) {
                shuffles[rounds][r][p] =
                    static_cast<std::uint8_t>((pi_powers[rounds - 1 - r][p] % 8 + 8 - r % 8) % 8);
            }
        }
    }
    return shuffles;
}
alignas(64) constexpr auto round_shuffles = make_round_shuffles();

// Every byte of x rotated left by n, 0 <= n < 8.
constexpr std::uint64_t rotate_every_byte(std::uint64_t x, unsigned n) noexcept {
    if (n == 0) return x;
    return ((x << n) & every_byte(static_cast<std::uint8_t>(0xff << n))) |
           ((x >> (8 - n)) & every_byte(static_cast<std::uint8_t>(0xff >> (8 - n))));
}

// The constant of the all-zero key of n bytes, whose round keys are W[n] (K is 0). A variable for
// each key length, so that each is a constant evaluation of its own: compilers bound the steps
// of one, and all lengths at once pass some bounds.
template <std::size_t n>
constexpr Bytes16 word_constant = [] {
    Bytes16 constant{};
    const std::uint64_t rounds = rounds_for_key_length(n);
    for (std::uint64_t r = 0; r < rounds; ++r) {
        const auto rotation = static_cast<unsigned>(substitution_rotation * (rounds - r) % 8);
        const std::uint64_t k = rotate_every_byte(word_parts[n][r] ^ every_byte(substitution_xor), rotation);
        const Bytes16& shuffle = pi_powers[rounds - 1 - r];
        for (std::size_t p = 0; p < block_size; ++p) {
            constant[p] ^= static_cast<std::uint8_t>(k >> (8 * (shuffle[p] % 8)));
        }
    }
    return constant;
}();

template <std::size_t... n>
constexpr std::array<Bytes16, sizeof...(n)> make_word_constants(std::index_sequence<n...>) {
    return {word_constant<n>...};
}
constexpr auto word_constants = make_word_constants(std::make_index_sequence<max_key_length + 1>());

#if defined(ZAQ_X86_64)

// Every byte of x rotated left by n, 0 < n < 8: 16-bit shifts spill bits into the neighbouring
// byte, and the masks drop them.
ZAQ_TARGET("ssse3") inline __m128i rotate_bytes(__m128i x, unsigned n) noexcept {
    const __m128i left = _mm_and_si128(_mm_sll_epi16(x, _mm_cvtsi32_si128(static_cast<int>(n))),
                                       _mm_set1_epi8(static_cast<char>(0xff << n & 0xff)));
    const __m128i right = _mm_and_si128(_mm_srl_epi16(x, _mm_cvtsi32_si128(static_cast<int>(8 - n))),
                                        _mm_set1_epi8(static_cast<char>(0xff >> (8 - n))));
    return _mm_or_si128(left, right);
}

ZAQ_TARGET("ssse3")
Bytes16 key_constant_ssse3(std::uint64_t key_part, std::size_t key_length) noexcept {
    const std::uint64_t rounds = rounds_for_key_length(key_length);
    const __m128i k = _mm_set1_epi64x(static_cast<long long>(key_part));
    // Residue s's parts are rotated by R * (rounds - s): by -R * s here, from s = 7 down, one
    // rotation by -R a step; then all of them by R * rounds.
    __m128i sum = _mm_setzero_si128();
    for (std::uint64_t s = 8; s-- > 0;) {
        __m128i parts = _mm_setzero_si128();
        for (std::uint64_t r = s; r < rounds; r += 8) {
            const Bytes16& shuffle = round_shuffles[rounds][r];
            parts = _mm_xor_si128(
                parts,
                _mm_shuffle_epi8(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.data()))));
        }
        sum = _mm_xor_si128(rotate_bytes(sum, 8 - substitution_rotation), parts);
    }
    const auto rotation = static_cast<unsigned>(substitution_rotation * rounds % 8);
    if (rotation != 0) sum = rotate_bytes(sum, rotation);
    sum = _mm_xor_si128(sum,
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(word_constants[key_length].data())));
    Bytes16 out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), sum);
    return out;
}

// x through map without its constant: one Block, without a kernel's set-up.
ZAQ_TARGET("ssse3") Bytes16 linear_part_ssse3(const AffineMap& map, const Bytes16& x) noexcept {
    __m128i y = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x.data())),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(map.shuffle.data())));
    if (map.rotation != 0) y = rotate_bytes(y, map.rotation);
    Bytes16 out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), y);
    return out;
}

// Every x86 path can run SSSE3, so their maps take their constants from the SSSE3 derivation.
bool x86_constants(Isa isa) noexcept {
    return isa == Isa::ssse3 || isa == Isa::avx2 || isa == Isa::avx512bw || isa == Isa::avx512;
}

#endif  // ZAQ_X86_64

#if defined(ZAQ_AARCH64)

// As key_constant_ssse3, with NEON's table lookup for the shuffle and its byte shifts.
Bytes16 key_constant_neon(std::uint64_t key_part, std::size_t key_length) noexcept {
    const std::uint64_t rounds = rounds_for_key_length(key_length);
    const uint8x16_t k = vreinterpretq_u8_u64(vdupq_n_u64(key_part));
    uint8x16_t sum = vdupq_n_u8(0);
    for (std::uint64_t s = 8; s-- > 0;) {
        uint8x16_t parts = vdupq_n_u8(0);
        for (std::uint64_t r = s; r < rounds; r += 8) {
            parts = veorq_u8(parts, vqtbl1q_u8(k, vld1q_u8(round_shuffles[rounds][r].data())));
        }
        constexpr int n = 8 - substitution_rotation;
        sum = veorq_u8(vsriq_n_u8(vshlq_n_u8(sum, n), sum, 8 - n), parts);
    }
    // A negative count shifts right: left by n and right by 8 - n make the rotation.
    const auto rotation = static_cast<std::int8_t>(substitution_rotation * rounds % 8);
    sum = vorrq_u8(vshlq_u8(sum, vdupq_n_s8(rotation)),
                   vshlq_u8(sum, vdupq_n_s8(static_cast<std::int8_t>(rotation - 8))));
    sum = veorq_u8(sum, vld1q_u8(word_constants[key_length].data()));
    Bytes16 out;
    vst1q_u8(out.data(), sum);
    return out;
}

#endif  // ZAQ_AARCH64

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

AffineMap encryption_map(const std::uint64_t* round_keys, std::uint64_t rounds) noexcept {
    Bytes16 constant{};
    encrypt_block(round_keys, rounds, constant.data());  // the map is affine: E(x) = L(x) ^ E(0)
    return rounds_map(rounds, constant);
}

AffineMap key_encryption_map(const std::uint8_t* key, std::size_t key_length,
                             [[maybe_unused]] Isa isa) noexcept {
    const std::uint64_t rounds = rounds_for_key_length(key_length);
#if defined(ZAQ_X86_64)
    if (x86_constants(isa)) {
        return rounds_map(rounds, key_constant_ssse3(key_part(key, key_length), key_length));
    }
#endif
#if defined(ZAQ_AARCH64)
    if (isa == Isa::neon) {
        return rounds_map(rounds, key_constant_neon(key_part(key, key_length), key_length));
    }
#endif
    std::array<std::uint64_t, max_rounds> round_keys;
    derive_round_keys(key, key_length, round_keys.data());
    return encryption_map(round_keys.data(), rounds);
}

AffineMap inverse_map(const AffineMap& forward, Isa isa) noexcept {
    // Solving y[p] = rotl(x[s[p]], n) ^ c[p] for x: x[q] = rotl(y[t[q]], 8 - n) ^ rotr(c[t[q]], n),
    // t being the inverse of s; the constant is the encryption constant put through the same map
    // without its constant.
    AffineMap map{};
    map.shuffle = invert(forward.shuffle);
    map.rotation = (8 - forward.rotation) % 8;
#if defined(ZAQ_X86_64)
    if (x86_constants(isa)) {
        map.constant = linear_part_ssse3(map, forward.constant);
        return map;
    }
#endif
    AffineMap linear = map;
    map.constant = forward.constant;
    apply_path(path_for(isa, 1), linear, map.constant.data(), map.constant.data(), 1);
    return map;
}

AffineMap encryption_map(const Cipher& cipher) noexcept {
    return encryption_map(cipher.round_keys.data(), cipher.rounds);
}

AffineMap decryption_map(const Cipher& cipher, Isa isa) noexcept {
    return inverse_map(encryption_map(cipher), isa);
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
