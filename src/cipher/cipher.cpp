// Key schedule, byte substitution and permutation steps, and their inverses.
#include "cipher.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "constants.hpp"

namespace zaq {
namespace {

using State = std::array<std::uint8_t, block_size>;

constexpr std::uint8_t key_byte(std::uint64_t round_key, std::size_t b) noexcept {
    return static_cast<std::uint8_t>(round_key >> (8 * (b % 8)));
}

void substitute(State& s, std::uint64_t round_key) noexcept {
    for (std::size_t b = 0; b < block_size; ++b) {
        const auto mixed = static_cast<std::uint8_t>(s[b] ^ key_byte(round_key, b) ^ substitution_xor);
        s[b] = std::rotl(mixed, substitution_rotation);
    }
}

void unsubstitute(State& s, std::uint64_t round_key) noexcept {
    for (std::size_t b = 0; b < block_size; ++b) {
        const auto unrotated = std::rotr(s[b], substitution_rotation);
        s[b] = static_cast<std::uint8_t>(unrotated ^ key_byte(round_key, b) ^ substitution_xor);
    }
}

void permute(State& s) noexcept {
    State next;
    for (std::size_t p = 0; p < block_size; ++p) next[p] = s[permutation[p]];
    s = next;
}

void unpermute(State& s) noexcept {
    State next;
    for (std::size_t p = 0; p < block_size; ++p) next[permutation[p]] = s[p];
    s = next;
}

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
constexpr auto word_parts = make_word_parts();

// K, built 8 bytes at a time: 8 steps from h give rotl(h, 40) plus what those steps give from
// zero, and that part of each group depends on no other group, so the groups overlap instead
// of forming one chain of n dependent steps.
std::uint64_t key_part(const std::uint8_t* key, std::size_t key_length) noexcept {
    std::uint64_t h = 0;
    std::size_t j = 0;
    for (; j + 8 <= key_length; j += 8) {
        std::uint64_t group = 0;
        for (std::size_t lane = 0; lane < 8; ++lane) {
            group = std::rotl(group ^ (static_cast<std::uint64_t>(key[j + lane]) << (8 * lane)), 5);
        }
        h = std::rotl(h, 40) ^ group;
    }
    for (; j < key_length; ++j) {
        h = std::rotl(h ^ (static_cast<std::uint64_t>(key[j]) << (8 * (j % 8))), 5);
    }
    return h;
}

}  // namespace

void derive_round_keys(const std::uint8_t* key, std::size_t key_length, std::uint64_t* round_keys) noexcept {
    // The split described above: n steps for K in all, instead of n steps per round key.
    const std::uint64_t k = key_part(key, key_length);
    const auto& words = word_parts[key_length];
    const std::uint64_t rounds = rounds_for_key_length(key_length);
    for (std::size_t i = 0; i < rounds; ++i) {
        round_keys[i] = std::rotl(k, static_cast<int>(8 * (i % 8))) ^ words[i];
    }
}

void encrypt_block(const std::uint64_t* round_keys, std::uint64_t rounds, std::uint8_t* block) noexcept {
    State s;
    std::memcpy(s.data(), block, block_size);
    for (std::uint64_t r = 0; r < rounds; ++r) {
        substitute(s, round_keys[r]);
        if (r + 1 != rounds) permute(s);  // the last round ends with its substitution
    }
    std::memcpy(block, s.data(), block_size);
}

Cipher::Cipher(const std::uint8_t* key, std::size_t key_length) {
    check_key_length(key_length);
    rounds = rounds_for_key_length(key_length);
    round_keys.resize(rounds);
    derive_round_keys(key, key_length, round_keys.data());
}

void Cipher::encrypt_block(std::uint8_t* block) const noexcept {
    zaq::encrypt_block(round_keys.data(), rounds, block);
}

void Cipher::decrypt_block(std::uint8_t* block) const noexcept {
    State s;
    std::memcpy(s.data(), block, block_size);
    for (std::uint64_t i = rounds; i-- > 0;) {
        if (i + 1 != rounds) unpermute(s);
        unsubstitute(s, round_keys[i]);
    }
    std::memcpy(block, s.data(), block_size);
}

}  // namespace zaq
