// Derivation of the affine map of a key, and the bulk transform with it: a plain version, and
// SSSE3, AVX2, AVX-512BW and AVX-512 (with GFNI) versions on x86-64 that are chosen at run time,
// or a NEON version on aarch64.
#include "affine.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "cpu.hpp"

#if defined(ZAQ_X86_64)
#include <immintrin.h>
#elif defined(ZAQ_AARCH64)
#include <arm_neon.h>
#endif

// Compiles one function for the instruction-set extensions named, whatever the build's baseline.
// MSVC has no such attribute: it compiles every intrinsic without being asked.
#if defined(_MSC_VER) && !defined(__clang__)
#define ZAQ_TARGET(extensions)
#else
#define ZAQ_TARGET(extensions) __attribute__((target(extensions)))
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

constexpr auto make_pi_inverse_powers() {
    std::array<Bytes16, 33> inverses{};
    for (unsigned m = 0; m < inverses.size(); ++m) inverses[m] = invert(pi_powers[m]);
    return inverses;
}
constexpr std::array<Bytes16, 33> pi_inverse_powers = make_pi_inverse_powers();

constexpr std::uint64_t every_byte(std::uint8_t b) noexcept { return 0x0101010101010101ULL * b; }

// ---- plain C++ ---------------------------------------------------------------------------

void apply_scalar(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t blocks) noexcept {
    const int rotation = static_cast<int>(map.rotation);
    for (std::size_t k = 0; k < blocks; ++k, in += block_size, out += block_size) {
        Bytes16 block;  // a copy, so that out may be in
        std::memcpy(block.data(), in, block_size);
        for (std::size_t p = 0; p < block_size; ++p) {
            out[p] = static_cast<std::uint8_t>(std::rotl(block[map.shuffle[p]], rotation) ^ map.constant[p]);
        }
    }
}

#if defined(ZAQ_X86_64)

// ---- SSSE3: one pshufb per Block ---------------------------------------------------------

// Rotates every byte of x left by the count in left; right holds 8 minus it, keep_left the
// byte mask 0xff << count and keep_right its complement. 16-bit shifts spill bits into the
// neighbouring byte; the masks drop them.
ZAQ_TARGET("ssse3")
inline __m128i rotate_bytes(__m128i x, __m128i left, __m128i right, __m128i keep_left, __m128i keep_right) {
    return _mm_or_si128(_mm_and_si128(_mm_sll_epi16(x, left), keep_left),
                        _mm_and_si128(_mm_srl_epi16(x, right), keep_right));
}

// The encryption of the all-zero Block. Round r's key byte XOR goes through rounds - r byte
// rotations and rounds - 1 - r permutation steps; as rotations and rearrangements commute, each
// round's part is one 64-bit rotation of every byte and one shuffle, independent of the other
// rounds, so the parts overlap instead of forming a chain of rounds.
ZAQ_TARGET("ssse3") Bytes16 encrypt_zero_ssse3(const Cipher& cipher) noexcept {
    const std::uint64_t x = every_byte(substitution_xor);
    __m128i sum = _mm_setzero_si128();
    for (std::uint64_t r = 0; r < cipher.rounds; ++r) {
        const auto n = static_cast<unsigned>((substitution_rotation * (cipher.rounds - r)) % 8);
        const std::uint64_t k = cipher.round_keys[r] ^ x;
        const std::uint64_t rotated =
            ((k << n) & every_byte(static_cast<std::uint8_t>(0xff << n))) |
            ((k >> (8 - n)) & every_byte(static_cast<std::uint8_t>(0xff >> (8 - n))));
        const Bytes16& shuffle = pi_powers[cipher.rounds - 1 - r];
        sum = _mm_xor_si128(
            sum, _mm_shuffle_epi8(_mm_set1_epi64x(static_cast<long long>(rotated)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.data()))));
    }
    Bytes16 out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), sum);
    return out;
}

struct Ssse3Map {
    __m128i shuffle, constant, left, right, keep_left, keep_right;
};

ZAQ_TARGET("ssse3") inline Ssse3Map load_ssse3(const AffineMap& map) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(map.shuffle.data())),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(map.constant.data())),
            _mm_cvtsi32_si128(static_cast<int>(map.rotation)),
            _mm_cvtsi32_si128(static_cast<int>(8 - map.rotation)),
            _mm_set1_epi8(static_cast<char>(0xff << map.rotation & 0xff)),
            _mm_set1_epi8(static_cast<char>(0xff >> (8 - map.rotation)))};
}

ZAQ_TARGET("ssse3")
inline void apply_one_ssse3(const Ssse3Map& m, const std::uint8_t* in, std::uint8_t* out) {
    __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), m.shuffle);
    x = rotate_bytes(x, m.left, m.right, m.keep_left, m.keep_right);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(x, m.constant));
}

// The shuffle and rotation of map on one Block, without the constant.
ZAQ_TARGET("ssse3") void apply_ssse3_without_constant(const AffineMap& map, std::uint8_t* block) {
    Ssse3Map m = load_ssse3(map);
    m.constant = _mm_setzero_si128();
    apply_one_ssse3(m, block, block);
}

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

// Blocks one at a time until out starts a 64-byte line, so that the wide stores after them
// write whole lines rather than straddle two; returns how many Blocks that took. An out that is
// not a whole number of Blocks past a line cannot be aligned so and is left as it is.
ZAQ_TARGET("ssse3")
inline std::size_t align_output(const Ssse3Map& m, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t blocks) {
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(out) % 64;
    if (offset % block_size != 0) return 0;
    const std::size_t head = std::min(blocks, (64 - offset) % 64 / block_size);
    for (std::size_t k = 0; k < head; ++k) apply_one_ssse3(m, in + 16 * k, out + 16 * k);
    return head;
}

// ---- AVX2: two Blocks per register (vpshufb works within each 128-bit lane) ------------------

struct Avx2Map {
    __m256i shuffle, constant, keep_left, keep_right, left, right;
};

ZAQ_TARGET("avx2") inline __m256i apply_avx2(const Avx2Map& m, __m256i x) {
    x = _mm256_shuffle_epi8(x, m.shuffle);
    // Shifts by a count per element take one micro-op; by a count in a register they take two,
    // the second on the shuffle's port, which made the loop a third slower on 64 KiB.
    x = _mm256_or_si256(_mm256_and_si256(_mm256_sllv_epi32(x, m.left), m.keep_left),
                        _mm256_and_si256(_mm256_srlv_epi32(x, m.right), m.keep_right));
    return _mm256_xor_si256(x, m.constant);
}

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
    // Stores on whole lines cost a sixth less than straddling ones (1 MiB, input and output 32
    // bytes apart from a line). Plain stores throughout: streaming ones were no faster on 64 MiB
    // and twice as slow on 1 MiB.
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

// ---- AVX-512: four Blocks per register, GFNI rotates every byte in one instruction ------------

// The 8x8 bit matrix that gf2p8affineqb multiplies each byte by to rotate it left by n:
// result bit i is input bit (i - n) mod 8, and matrix byte 7 - i selects the input bits of
// result bit i.
constexpr std::uint64_t rotation_matrix(unsigned n) noexcept {
    std::uint64_t matrix = 0;
    for (unsigned i = 0; i < 8; ++i) matrix |= std::uint64_t{1} << ((i - n) & 7) << (8 * (7 - i));
    return matrix;
}

struct Avx512Map {
    __m512i shuffle, constant, rotation;
};

ZAQ_TARGET("avx512f,avx512bw,gfni") inline __m512i apply_avx512(const Avx512Map& m, __m512i x) {
    x = _mm512_shuffle_epi8(x, m.shuffle);
    x = _mm512_gf2p8affine_epi64_epi8(x, m.rotation, 0);
    return _mm512_xor_si512(x, m.constant);
}

ZAQ_TARGET("avx512f,avx512bw,gfni")
void apply_avx512(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t blocks) noexcept {
    std::uint8_t shuffle[64], constant[64];
    for (std::size_t lane = 0; lane < 64; lane += block_size) {
        std::memcpy(shuffle + lane, map.shuffle.data(), block_size);
        std::memcpy(constant + lane, map.constant.data(), block_size);
    }
    const Avx512Map m{_mm512_loadu_si512(shuffle), _mm512_loadu_si512(constant),
                      _mm512_set1_epi64(static_cast<long long>(rotation_matrix(map.rotation)))};
    // Lines written whole, as on the AVX2 path.
    std::size_t k = align_output(load_ssse3(map), in, out, blocks);
    in += 16 * k;
    out += 16 * k;
    for (; k + 16 <= blocks; k += 16, in += 256, out += 256) {  // all loads first: out may be in
        const __m512i a = _mm512_loadu_si512(in), b = _mm512_loadu_si512(in + 64);
        const __m512i c = _mm512_loadu_si512(in + 128), d = _mm512_loadu_si512(in + 192);
        _mm512_storeu_si512(out, apply_avx512(m, a));
        _mm512_storeu_si512(out + 64, apply_avx512(m, b));
        _mm512_storeu_si512(out + 128, apply_avx512(m, c));
        _mm512_storeu_si512(out + 192, apply_avx512(m, d));
    }
    for (; k + 4 <= blocks; k += 4, in += 64, out += 64) {
        _mm512_storeu_si512(out, apply_avx512(m, _mm512_loadu_si512(in)));
    }
    if (k < blocks) {  // one to three Blocks left: masked bytes are neither read nor written
        const __mmask64 mask = (__mmask64{1} << (16 * (blocks - k))) - 1;
        _mm512_mask_storeu_epi8(out, mask, apply_avx512(m, _mm512_maskz_loadu_epi8(mask, in)));
    }
}

// ---- AVX-512BW without GFNI: four Blocks per register, the rotation by two shifts ----------

// The most bytes that one call takes through 512-bit registers.
constexpr std::size_t large_call = std::size_t{1} << 20;

struct Avx512bwMap {
    __m512i shuffle, constant, keep_left, left, right;
};

ZAQ_TARGET("avx512f,avx512bw") inline __m512i apply_avx512bw(const Avx512bwMap& m, __m512i x) {
    x = _mm512_shuffle_epi8(x, m.shuffle);
    // Bits that the 32-bit shifts carry into a neighbouring byte are dropped by one bit-select:
    // immediate 0xE4 takes the left shift where keep_left has a one, the right shift elsewhere.
    // The shifts are written masked with every lane kept, the same instructions: GCC 12 warns of an
    // uninitialized value in its headers' unmasked forms.
    constexpr __mmask16 all = 0xffff;
    x = _mm512_ternarylogic_epi32(_mm512_maskz_sllv_epi32(all, x, m.left),
                                  _mm512_maskz_srlv_epi32(all, x, m.right), m.keep_left, 0xE4);
    return _mm512_xor_si512(x, m.constant);
}

ZAQ_TARGET("avx512f,avx512bw")
void apply_avx512bw(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks) noexcept {
    // Against AVX2: a quarter less time from 64 to 256 KiB, a sixth less at 512 KiB; at 1 MiB 5-12%
    // more with input and output both reused, but a fifth less for 1 MiB chunks streamed into one
    // output; 9-22% more from 4 to 64 MiB, where the AVX2 loop does the work.
    if (blocks > large_call / block_size) return apply_avx2(map, in, out, blocks);
    std::uint8_t shuffle[64], constant[64];
    for (std::size_t lane = 0; lane < 64; lane += block_size) {
        std::memcpy(shuffle + lane, map.shuffle.data(), block_size);
        std::memcpy(constant + lane, map.constant.data(), block_size);
    }
    const Avx512bwMap m{_mm512_loadu_si512(shuffle), _mm512_loadu_si512(constant),
                        _mm512_set1_epi8(static_cast<char>(0xff << map.rotation & 0xff)),
                        _mm512_set1_epi32(static_cast<int>(map.rotation)),
                        _mm512_set1_epi32(static_cast<int>(8 - map.rotation))};
    // Lines written whole, as on the AVX2 path.
    std::size_t k = align_output(load_ssse3(map), in, out, blocks);
    in += 16 * k;
    out += 16 * k;
    for (; k + 16 <= blocks; k += 16, in += 256, out += 256) {  // all loads first: out may be in
        const __m512i a = _mm512_loadu_si512(in), b = _mm512_loadu_si512(in + 64);
        const __m512i c = _mm512_loadu_si512(in + 128), d = _mm512_loadu_si512(in + 192);
        _mm512_storeu_si512(out, apply_avx512bw(m, a));
        _mm512_storeu_si512(out + 64, apply_avx512bw(m, b));
        _mm512_storeu_si512(out + 128, apply_avx512bw(m, c));
        _mm512_storeu_si512(out + 192, apply_avx512bw(m, d));
    }
    for (; k + 4 <= blocks; k += 4, in += 64, out += 64) {
        _mm512_storeu_si512(out, apply_avx512bw(m, _mm512_loadu_si512(in)));
    }
    if (k < blocks) {  // one to three Blocks left: masked bytes are neither read nor written
        const __mmask64 mask = (__mmask64{1} << (16 * (blocks - k))) - 1;
        _mm512_mask_storeu_epi8(out, mask, apply_avx512bw(m, _mm512_maskz_loadu_epi8(mask, in)));
    }
}

// Every x86 path can run SSSE3, so their maps take their constants from the SSSE3 derivation.
bool x86_constants(Isa isa) noexcept {
    return isa == Isa::ssse3 || isa == Isa::avx2 || isa == Isa::avx512bw || isa == Isa::avx512;
}

#endif  // ZAQ_X86_64

#if defined(ZAQ_AARCH64)

// ---- NEON: one table lookup per Block -------------------------------------------------------

void apply_neon(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out,
                std::size_t blocks) noexcept {
    const uint8x16_t shuffle = vld1q_u8(map.shuffle.data());
    const uint8x16_t constant = vld1q_u8(map.constant.data());
    // A shift by a negative count shifts right; by -8 it leaves zero, so rotation 0 works too.
    const int8x16_t left = vdupq_n_s8(static_cast<std::int8_t>(map.rotation));
    const int8x16_t right = vdupq_n_s8(static_cast<std::int8_t>(static_cast<int>(map.rotation) - 8));
    for (std::size_t k = 0; k < blocks; ++k, in += block_size, out += block_size) {
        const uint8x16_t x = vqtbl1q_u8(vld1q_u8(in), shuffle);
        vst1q_u8(out, veorq_u8(vorrq_u8(vshlq_u8(x, left), vshlq_u8(x, right)), constant));
    }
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
    Isa best = Isa::scalar;
    for (Isa isa : compiled_isas) {
        if (isa_available(isa)) best = isa;
    }
    return best;
}

AffineMap encryption_map(const Cipher& cipher, [[maybe_unused]] Isa isa) noexcept {
    AffineMap map{};
    // rounds rotations by R each, and a permutation step in every round but the last
    map.shuffle = pi_powers[cipher.rounds == 0 ? 0 : cipher.rounds - 1];
    map.rotation = static_cast<unsigned>((substitution_rotation * cipher.rounds) % 8);
#if defined(ZAQ_X86_64)
    if (x86_constants(isa)) {
        map.constant = encrypt_zero_ssse3(cipher);
        return map;
    }
#endif
    cipher.encrypt_block(map.constant.data());  // the map is affine: E(x) = L(x) ^ E(0)
    return map;
}

AffineMap decryption_map(const Cipher& cipher, Isa isa) noexcept {
    // Solving y[p] = rotl(x[s[p]], n) ^ c[p] for x: x[q] = rotl(y[t[q]], 8 - n) ^ rotr(c[t[q]], n),
    // t being the inverse of s; the constant is the encryption constant put through the same map
    // without its constant.
    const AffineMap forward = encryption_map(cipher, isa);
    AffineMap map{};
    map.shuffle = pi_inverse_powers[cipher.rounds == 0 ? 0 : cipher.rounds - 1];
    map.rotation = (8 - forward.rotation) % 8;
    map.constant = forward.constant;
#if defined(ZAQ_X86_64)
    if (x86_constants(isa)) {
        apply_ssse3_without_constant(map, map.constant.data());
        return map;
    }
#endif
    AffineMap linear = map;
    linear.constant = {};
    apply_scalar(linear, map.constant.data(), map.constant.data(), 1);
    return map;
}

void apply_map(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
               Isa isa) noexcept {
    switch (isa) {
#if defined(ZAQ_X86_64)
        case Isa::ssse3:
            return apply_ssse3(map, in, out, blocks);
        case Isa::avx2:
            return apply_avx2(map, in, out, blocks);
        case Isa::avx512bw:
            return apply_avx512bw(map, in, out, blocks);
        case Isa::avx512:
            return apply_avx512(map, in, out, blocks);
#endif
#if defined(ZAQ_AARCH64)
        case Isa::neon:
            return apply_neon(map, in, out, blocks);
#endif
        default:
            return apply_scalar(map, in, out, blocks);
    }
}

}  // namespace zaq
