// Cipher tests: key length and round count, the key schedule, block known answers, the inverse
// laws, and hand-built contexts that isolate the substitution and permutation steps.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cipher.hpp"
#include "constants.hpp"
#include "support.hpp"
#include "vec_file.hpp"

namespace zaq {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, block_size>;
using test::random_byte;
using test::random_bytes;
using test::seeded_generator;

Cipher cipher_for(const Bytes& key) { return Cipher(key.data(), key.size()); }

Block random_block(std::mt19937_64& gen) {
    Block block;
    for (auto& b : block) b = random_byte(gen);
    return block;
}

Block encrypted(const Cipher& cipher, Block block) {
    cipher.encrypt_block(block.data());
    return block;
}

Block decrypted(const Cipher& cipher, Block block) {
    cipher.decrypt_block(block.data());
    return block;
}

// A context holding the given round keys, as construction never makes for 0 or 1 rounds.
Cipher hand_built(const std::vector<std::uint64_t>& round_keys) {
    Cipher cipher = cipher_for(Bytes(16, 0));
    cipher.round_keys = round_keys;
    cipher.rounds = round_keys.size();
    return cipher;
}

TEST(KeySchedule, RoundsGrowByOneForEachWholeEightKeyBytes) {
    struct Row {
        std::size_t key_length;
        std::uint64_t rounds;
    };
    const Row rows[] = {{2, 8}, {7, 8}, {8, 9}, {15, 9}, {16, 10}, {127, 23}, {128, 24}};
    for (const auto& row : rows) {
        SCOPED_TRACE("key length " + std::to_string(row.key_length));
        const Cipher cipher = cipher_for(Bytes(row.key_length, 0x5a));
        EXPECT_EQ(cipher.rounds, row.rounds);
    }
}

TEST(KeySchedule, EveryAcceptedKeyGetsOneRoundKeyPerRound) {
    for (std::size_t n = min_key_length; n <= max_key_length; ++n) {
        SCOPED_TRACE("key length " + std::to_string(n));
        const Cipher cipher = cipher_for(Bytes(n, 0x5a));
        EXPECT_EQ(cipher.round_keys.size(), cipher.rounds);
    }
}

TEST(KeySchedule, RoundCountIsClampedTo8Through32) {
    // Only reachable through this helper: construction refuses the lengths that would clamp.
    EXPECT_EQ(rounds_for_key_length(0), 8u);
    EXPECT_EQ(rounds_for_key_length(191), 31u);
    EXPECT_EQ(rounds_for_key_length(192), 32u);
    EXPECT_EQ(rounds_for_key_length(1000), 32u);
}

// Zero key bytes still rotate and mix in the word constant, so all-zero keys of different
// lengths get different round keys; a schedule that skipped zero bytes would give them all 0.
TEST(KeySchedule, AllZeroKeysAreAcceptedAndTheirLengthCounts) {
    std::vector<std::vector<std::uint64_t>> seen;
    for (std::size_t n = 2; n <= 7; ++n) {  // all of these get 8 rounds
        SCOPED_TRACE("key length " + std::to_string(n));
        const Cipher cipher = cipher_for(Bytes(n, 0));
        ASSERT_EQ(cipher.rounds, 8u);
        for (const auto& other : seen) EXPECT_NE(cipher.round_keys, other);
        seen.push_back(cipher.round_keys);
    }
}

TEST(KeySchedule, ChangingAnyKeyByteChangesEveryRoundKey) {
    auto gen = seeded_generator();
    for (std::size_t n = min_key_length; n <= max_key_length; ++n) {
        const Bytes key = random_bytes(gen, n);
        const Cipher original = cipher_for(key);
        for (std::size_t j = 0; j < n; ++j) {
            Bytes changed = key;
            changed[j] = static_cast<std::uint8_t>(changed[j] ^ (1 + random_byte(gen) % 255));
            const Cipher other = cipher_for(changed);
            for (std::size_t i = 0; i < original.rounds; ++i) {
                EXPECT_NE(other.round_keys[i], original.round_keys[i])
                    << "key length " << n << ", key byte " << j << ", round key " << i;
            }
        }
    }
}

TEST(KeySchedule, SameKeyGivesSameRoundKeysAndSameEncryption) {
    auto gen = seeded_generator();
    for (const std::size_t n : {2u, 16u, 128u}) {
        SCOPED_TRACE("key length " + std::to_string(n));
        const Bytes key = random_bytes(gen, n);
        const Bytes copy = key;  // another buffer with the same bytes
        const Cipher first = cipher_for(key);
        const Cipher second = cipher_for(copy);
        EXPECT_EQ(first.rounds, second.rounds);
        EXPECT_EQ(first.round_keys, second.round_keys);
        const Block block = random_block(gen);
        EXPECT_EQ(encrypted(first, block), encrypted(second, block));
    }
}

TEST(BlockVectors, EncryptInToOutAndDecryptOutToIn) {
    const auto records = test::read_vectors("block.vec");
    ASSERT_FALSE(records.empty());
    for (std::size_t r = 0; r < records.size(); ++r) {
        SCOPED_TRACE("block.vec record " + std::to_string(r));
        const auto& record = records[r];
        const Bytes& in = record.at("In");
        const Bytes& out = record.at("Out");
        ASSERT_EQ(in.size(), block_size);
        ASSERT_EQ(out.size(), block_size);
        const Cipher cipher = cipher_for(record.at("Key"));

        Bytes block = in;
        cipher.encrypt_block(block.data());
        EXPECT_EQ(block, out);
        block = out;
        cipher.decrypt_block(block.data());
        EXPECT_EQ(block, in);
    }
}

TEST(BlockInverse, DecryptUndoesEncryptAndEncryptUndoesDecryptForEveryKeyLength) {
    auto gen = seeded_generator();
    for (std::size_t n = min_key_length; n <= max_key_length; ++n) {
        const Cipher cipher = cipher_for(random_bytes(gen, n));
        for (int trial = 0; trial < 16; ++trial) {
            const Block block = random_block(gen);
            ASSERT_EQ(decrypted(cipher, encrypted(cipher, block)), block) << "key length " << n;
            ASSERT_EQ(encrypted(cipher, decrypted(cipher, block)), block) << "key length " << n;
        }
    }
}

TEST(HandBuiltContext, ZeroRoundsLeaveEveryBlockUnchanged) {
    auto gen = seeded_generator();
    const Cipher cipher = hand_built({});
    for (int trial = 0; trial < 16; ++trial) {
        const Block block = random_block(gen);
        EXPECT_EQ(encrypted(cipher, block), block);
        EXPECT_EQ(decrypted(cipher, block), block);
    }
}

// Position that input byte q reaches after `steps` moves, where one move sends the byte at
// position from to position to_of[from].
std::size_t follow(std::size_t q, const std::array<std::uint8_t, block_size>& to_of, std::uint64_t steps) {
    for (std::uint64_t s = 0; s < steps; ++s) q = to_of[q];
    return q;
}

// Substitution works byte by byte, so a change to input byte q shows in exactly one output byte:
// where the rounds - 1 permutation steps carry it. One round means no step at all; a permutation
// after the last round would move it (the permutation has no fixed point).
TEST(HandBuiltContext, EachInputByteReachesOnePositionAfterRoundsMinusOneSteps) {
    auto gen = seeded_generator();
    for (const std::uint64_t rounds : {1u, 2u, 3u, 8u, 24u}) {
        std::vector<std::uint64_t> keys(rounds);
        for (auto& k : keys) k = gen();
        const Cipher cipher = hand_built(keys);
        const Block block = random_block(gen);
        for (std::size_t q = 0; q < block_size; ++q) {
            Block changed = block;
            changed[q] = static_cast<std::uint8_t>(changed[q] ^ (1 + random_byte(gen) % 255));
            // Encryption: position p takes the byte from permutation[p], so q moves to
            // inverse_permutation[q]; decryption moves it the other way.
            const std::size_t enc_to = follow(q, inverse_permutation, rounds - 1);
            const std::size_t dec_to = follow(q, permutation, rounds - 1);
            const Block enc_a = encrypted(cipher, block), enc_b = encrypted(cipher, changed);
            const Block dec_a = decrypted(cipher, block), dec_b = decrypted(cipher, changed);
            for (std::size_t p = 0; p < block_size; ++p) {
                EXPECT_EQ(enc_a[p] != enc_b[p], p == enc_to)
                    << "encrypt, " << rounds << " rounds, input byte " << q << ", output byte " << p;
                EXPECT_EQ(dec_a[p] != dec_b[p], p == dec_to)
                    << "decrypt, " << rounds << " rounds, input byte " << q << ", output byte " << p;
            }
        }
    }
}

// Round-key byte j is bits 8j..8j+7 and meets Block bytes j and j + 8, and no others.
TEST(HandBuiltContext, RoundKeyByteJMeetsBlockBytesJAndJPlus8) {
    auto gen = seeded_generator();
    const std::uint64_t key = gen();
    const Block block = random_block(gen);
    for (std::size_t j = 0; j < 8; ++j) {
        const std::uint64_t other = key ^ (std::uint64_t{0xff} << (8 * j));
        const Block a = encrypted(hand_built({key}), block);
        const Block b = encrypted(hand_built({other}), block);
        const Block c = decrypted(hand_built({key}), block);
        const Block d = decrypted(hand_built({other}), block);
        for (std::size_t p = 0; p < block_size; ++p) {
            const bool meets = p % 8 == j;
            EXPECT_EQ(a[p] != b[p], meets) << "encrypt, key byte " << j << ", block byte " << p;
            EXPECT_EQ(c[p] != d[p], meets) << "decrypt, key byte " << j << ", block byte " << p;
        }
    }
}

}  // namespace
}  // namespace zaq
