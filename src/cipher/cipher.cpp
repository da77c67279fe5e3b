// Key schedule, byte substitution and permutation steps, and their inverses.
#include "cipher.hpp"

#include <algorithm>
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

// The count bytes at bytes as a little-endian number: a key's 8-byte word.
std::uint64_t little_endian_word(const std::uint8_t* bytes, std::size_t count) noexcept {
    std::uint64_t word = 0;
    if (count == 8 && std::endian::native == std::endian::little) {
        std::memcpy(&word, bytes, 8);
        return word;
    }
    for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
    return word;
}

}  // namespace

// Unrolled, the n steps give K = XOR_j rotl(key[j], 8 (j % 8) + 5 (n - j)), a 64-bit rotation of
// each key byte. For byte j = 8q + l that is 5n + 3l - 40q (mod 64), which repeats every 64 bytes,
// so the key is first folded to 64 bytes by XOR. Within word q, rotl(key[j], 3l) is key[j] << 3l:
// a network of three masked shifts moves byte l down by 5l (by 5, 10 and 20 as l's bits say), and
// the bytes it brings together take the same later shifts. Each word then turns by -40q, and
// their sum by 5n.
std::uint64_t key_part(const std::uint8_t* key, std::size_t key_length) noexcept {
    std::array<std::uint64_t, 8> words{};
    std::size_t j = 0;
    for (; j + 8 <= key_length; j += 8) words[j / 8 % 8] ^= little_endian_word(key + j, 8);
    if (j < key_length) words[j / 8 % 8] ^= little_endian_word(key + j, key_length - j);
    const std::size_t used = std::min<std::size_t>((key_length + 7) / 8, words.size());
    std::uint64_t sum = 0;
    for (std::size_t q = 0; q < used; ++q) {
        std::uint64_t g = words[q];
        g = (g & 0x00ff00ff00ff00ffULL) ^ ((g & 0xff00ff00ff00ff00ULL) >> 5);
        g = (g & 0x0000ffff0000ffffULL) ^ ((g & 0xffff0000ffff0000ULL) >> 10);
        g = (g & 0x00000000ffffffffULL) ^ (g >> 20);
        sum ^= std::rotl(g, static_cast<int>((64 - 40 * q % 64) % 64));
    }
    return std::rotl(sum, static_cast<int>(5 * key_length % 64));
}

void derive_round_keys(const std::uint8_t* key, std::size_t key_length, std::uint64_t* round_keys) noexcept {
    // The split described above: K once, instead of n steps per round key.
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
