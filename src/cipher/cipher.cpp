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

// The key schedule with less work than its literal n steps per round key; both builds below
// compile this same body.
[[gnu::always_inline]] inline void schedule(const std::uint8_t* key, std::size_t key_length,
                                            std::uint64_t* out, std::size_t count) noexcept {
    // Each key byte step (XOR into a lane, rotate left by 5, XOR the word constant w) is linear
    // over GF(2), so round key i splits into a key part and a word-constant part:
    //   round_keys[i] = rotl(K, 8 * i) ^ L(w_i),  w_i = (i + 1) * G,
    // where K is the key part of round 0 (the lane of a key byte moves up by one per round,
    // which is a rotation by 8), and L(w) = w ^ rotl(w, 5) ^ ... ^ rotl(w, 5 * (n - 1)) collects
    // the n word constants, each rotated by the steps that follow it.
    // K is built 8 bytes at a time: 8 steps from h move h by rotl(h, 40) and add what those
    // steps give from zero, and that part of each group depends on no other group, so the groups
    // overlap instead of forming one chain of n dependent steps.
    std::uint64_t key_part = 0;
    std::size_t j = 0;
    for (; j + 8 <= key_length; j += 8) {
        std::uint64_t group = 0;
        for (std::size_t lane = 0; lane < 8; ++lane) {
            group = std::rotl(group ^ (static_cast<std::uint64_t>(key[j + lane]) << (8 * lane)), 5);
        }
        key_part = std::rotl(key_part, 40) ^ group;
    }
    for (; j < key_length; ++j) {
        key_part = std::rotl(key_part ^ (static_cast<std::uint64_t>(key[j]) << (8 * (j % 8))), 5);
    }

    // L is built up by the bits of n from the top, for all rounds side by side, using
    // L_{2a}(w) = L_a(w) ^ rotl(L_a(w), 5a) and L_{a+1}(w) = w ^ rotl(L_a(w), 5):
    // about 2 log2(n) rotate-XORs per round instead of n steps.
    std::array<std::uint64_t, 32> word{};
    std::array<std::uint64_t, 32> sum{};
    for (std::size_t i = 0; i < count; ++i) {
        word[i] = (i + 1) * schedule_multiplier;  // wraps modulo 2^64
        sum[i] = word[i];
    }
    std::size_t terms = 1;
    for (int bit = static_cast<int>(std::bit_width(key_length)) - 2; bit >= 0; --bit) {
        const int doubling = static_cast<int>((5 * terms) % 64);
        for (std::size_t i = 0; i < count; ++i) sum[i] ^= std::rotl(sum[i], doubling);
        terms *= 2;
        if (((key_length >> bit) & 1U) != 0) {
            for (std::size_t i = 0; i < count; ++i) sum[i] = word[i] ^ std::rotl(sum[i], 5);
            ++terms;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = std::rotl(key_part, static_cast<int>(8 * (i % 8))) ^ sum[i];
    }
}

void schedule_plain(const std::uint8_t* key, std::size_t key_length, std::uint64_t* out,
                    std::size_t count) noexcept {
    schedule(key, key_length, out, count);
}

// AVX-512 has a 64-bit rotation by a variable count in every lane, and 8 lanes: half the time.
__attribute__((target("avx512f"))) void schedule_avx512(const std::uint8_t* key, std::size_t key_length,
                                                        std::uint64_t* out, std::size_t count) noexcept {
    schedule(key, key_length, out, count);
}

}  // namespace

bool isa_available(Isa isa) noexcept {
    switch (isa) {
        case Isa::scalar:
            return true;
        case Isa::ssse3:
            return __builtin_cpu_supports("ssse3");
        case Isa::avx2:
            return __builtin_cpu_supports("avx2");
        case Isa::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("gfni");
    }
    return false;
}

Isa best_isa() noexcept {
    for (Isa isa : {Isa::avx512, Isa::avx2, Isa::ssse3}) {
        if (isa_available(isa)) return isa;
    }
    return Isa::scalar;
}

void derive_round_keys(const std::uint8_t* key, std::size_t key_length, std::uint64_t* out,
                       std::size_t rounds, Isa isa) noexcept {
    if (isa == Isa::avx512) return schedule_avx512(key, key_length, out, rounds);
    schedule_plain(key, key_length, out, rounds);
}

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

    derive_round_keys(key, key_length, round_keys.data(), round_keys.size(), best_isa());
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
