// The block cipher: a key schedule and the transform of one 16-byte Block in both directions.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "constants.hpp"
#include "errors.hpp"

namespace zaq {

// Rounds for a key of key_length bytes: 8 plus one per whole 64 bits, kept within 8..32.
constexpr std::uint64_t rounds_for_key_length(std::size_t key_length) noexcept {
    // key bits / 64 is key bytes / 8; dividing the byte count cannot overflow
    const std::uint64_t rounds = 8 + static_cast<std::uint64_t>(key_length / 8);
    return rounds < 8 ? 8 : rounds > 32 ? 32 : rounds;
}

// Rounds of the longest key, and so of any key.
inline constexpr std::size_t max_rounds = rounds_for_key_length(max_key_length);

// Each key-byte step of the schedule (XOR a key byte into a lane, rotate left by 5, XOR the word
// constant w) is linear over GF(2), so round key i splits into a part that depends on the key
// bytes and a part that depends only on the key length n and on i:
//   round_keys[i] = rotl(K, 8 * i) ^ W[n][i]
// K is the key part of round 0: the lane of a key byte moves up by one per round, which is a
// rotation by 8. W[n][i] is the schedule of an all-zero key, n steps of h = rotl(h, 5) ^ w_i.

// W for every accepted key length, worked out by the compiler from the fixed values alone. The
// word part for n + 1 bytes is one more step on the one for n bytes.
constexpr auto make_word_parts() noexcept {
    std::array<std::array<std::uint64_t, max_rounds>, max_key_length + 1> parts{};
    for (std::uint64_t i = 0; i < max_rounds; ++i) {
        const std::uint64_t word = (i + 1) * schedule_multiplier;  // wraps modulo 2^64
        std::uint64_t h = 0;
        for (std::size_t n = 1; n <= max_key_length; ++n) {
            h = std::rotl(h, 5) ^ word;  // the step of a zero key byte
            if (n >= min_key_length && i < rounds_for_key_length(n)) parts[n][i] = h;
        }
    }
    return parts;
}
inline constexpr auto word_parts = make_word_parts();

// K of key[0..key_length), without its n dependent steps. key_length must lie within the
// accepted bounds.
std::uint64_t key_part(const std::uint8_t* key, std::size_t key_length) noexcept;

// Writes the rounds_for_key_length(key_length) round keys of key[0..key_length) to round_keys,
// allocating nothing. key_length must lie within the accepted bounds.
void derive_round_keys(const std::uint8_t* key, std::size_t key_length, std::uint64_t* round_keys) noexcept;

// Replaces the 16 bytes at block with their encryption under the rounds round keys at round_keys.
void encrypt_block(const std::uint64_t* round_keys, std::uint64_t rounds, std::uint8_t* block) noexcept;

// A cipher context: the round keys derived from one key. It never changes after construction,
// so one context may serve several threads working on different Blocks.
class Cipher {
public:
    // Derives one round key per round from key[0..key_length).
    // Throws as check_key_length, before anything is allocated.
    Cipher(const std::uint8_t* key, std::size_t key_length);

    // Replaces the 16 bytes at block with their encryption.
    void encrypt_block(std::uint8_t* block) const noexcept;

    // Replaces the 16 bytes at block with their decryption; undoes encrypt_block.
    void decrypt_block(std::uint8_t* block) const noexcept;

    // Entry i is the round key of round i; its byte j (bits 8j..8j+7) meets Block bytes j and j + 8.
    std::vector<std::uint64_t> round_keys;
    std::uint64_t rounds = 0;
};

}  // namespace zaq
