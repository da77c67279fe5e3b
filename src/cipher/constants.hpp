// The four fixed values of the cipher. Any change here changes every ciphertext ever stored:
// the frozen known-answer vectors under tests/vectors exist to catch exactly that, and they are
// never regenerated to make a change pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zaq {

inline constexpr std::size_t block_size = 16;

// G: key-schedule multiplier; round key i mixes in (i + 1) * G. Odd, with well-spread bits
// (the 64-bit golden-ratio constant), so the word constants of all rounds differ.
inline constexpr std::uint64_t schedule_multiplier = 0x9E3779B97F4A7C15ULL;

// X: XOR constant of the byte substitution, 10100101. Every byte takes the same X in every round,
// so X's share of a ciphertext byte is X rotated by 3, 6, ..., 3 * rounds bits, XORed together;
// eight in a row are all eight rotations and cancel, as four bits are set, so at 8, 16 and 24
// rounds X changes no ciphertext.
inline constexpr std::uint8_t substitution_xor = 0xA5;

// R: left rotation of the byte substitution; odd, hence coprime to 8, so eight rounds move every
// bit through all eight positions. The net rotation, 3 * rounds mod 8, is 0 at 8, 16 and 24
// rounds: there each bit ends at the place in its byte where it started.
inline constexpr unsigned substitution_rotation = 3;

// pi: byte rearrangement between rounds; position p takes the byte found at permutation[p].
// One 16-cycle with no fixed point, picked so that bytes j and j + 8, which share a round-key
// byte, sit in different key lanes after nearly every later step (all but 9 of 8 x 23 cases,
// 8 of them forced by the cycle closing at step 16). An affine p -> ap + b would keep them 8
// apart, and so in one lane, for ever. As pi^16 is the identity, pi^7 == pi^23: ciphers of 8 and
// of 24 rounds rearrange the bytes alike.
inline constexpr std::array<std::uint8_t, block_size> permutation = {8, 3,  7, 14, 0, 9, 11, 6,
                                                                     5, 13, 4, 15, 1, 2, 10, 12};

// The inverse of pi: inverse_permutation[permutation[p]] == p.
constexpr std::array<std::uint8_t, block_size> invert(const std::array<std::uint8_t, block_size>& pi) {
    std::array<std::uint8_t, block_size> inverse{};
    for (std::size_t p = 0; p < block_size; ++p) inverse[pi[p]] = static_cast<std::uint8_t>(p);
    return inverse;
}

inline constexpr std::array<std::uint8_t, block_size> inverse_permutation = invert(permutation);

constexpr bool is_permutation_of_block(const std::array<std::uint8_t, block_size>& pi) {
    std::array<bool, block_size> seen{};
    for (auto v : pi) {
        if (v >= block_size || seen[v]) return false;
        seen[v] = true;
    }
    return true;
}

constexpr bool is_single_cycle(const std::array<std::uint8_t, block_size>& pi) {
    std::size_t p = 0, length = 0;
    do {
        p = pi[p];
        ++length;
    } while (p != 0 && length <= block_size);
    return length == block_size;
}

static_assert(is_permutation_of_block(permutation), "permutation must rearrange positions 0..15");
static_assert(is_single_cycle(permutation), "permutation must be one cycle through all 16 positions");
static_assert(substitution_rotation >= 1 && substitution_rotation <= 7, "rotation must lie in 1..7");
static_assert(schedule_multiplier % 2 == 1, "the schedule multiplier must be odd");

}  // namespace zaq
