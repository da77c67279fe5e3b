// Key schedule, byte substitution and permutation steps, and their inverses.
#include "cipher.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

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

}  // namespace

std::uint64_t rounds_for_key_length(std::size_t key_length) noexcept {
    // key bits / 64 is key bytes / 8; dividing the byte count cannot overflow
    const std::uint64_t rounds = 8 + static_cast<std::uint64_t>(key_length / 8);
    return rounds < 8 ? 8 : rounds > 32 ? 32 : rounds;
}

Cipher::Cipher(const std::uint8_t* key, std::size_t key_length) {
    if (key_length < min_key_length || key_length > max_key_length) {
        throw std::invalid_argument("Key length out of bounds");
    }
    rounds = rounds_for_key_length(key_length);
    round_keys.resize(rounds);
    for (std::uint64_t i = 0; i < rounds; ++i) {
        const std::uint64_t word = (i + 1) * schedule_multiplier;  // wraps modulo 2^64
        std::uint64_t h = 0;
        for (std::size_t j = 0; j < key_length; ++j) {
            h ^= static_cast<std::uint64_t>(key[j]) << (8 * ((i + j) % 8));
            h = std::rotl(h, 5);
            h ^= word;  // the word constant goes in after the rotation, once per key byte
        }
        round_keys[i] = h;
    }
}

void Cipher::encrypt_block(std::uint8_t* block) const noexcept {
    State s;
    std::memcpy(s.data(), block, block_size);
    for (std::uint64_t r = 0; r < rounds; ++r) {
        substitute(s, round_keys[r]);
        if (r + 1 != rounds) permute(s);  // the last round ends with its substitution
    }
    std::memcpy(block, s.data(), block_size);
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
