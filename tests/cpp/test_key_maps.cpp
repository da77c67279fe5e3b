// KeyMaps and the pieces it is made of: the same maps as a Cipher's for every key length, the
// same refusals, and no allocation on the way.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "affine.hpp"
#include "cipher.hpp"
#include "constants.hpp"
#include "key_maps.hpp"
#include "support.hpp"

// Every plain allocation of this test program is counted, so that a test can tell whether a
// call allocated. Array and nothrow forms land here too; all of them go through malloc and free,
// so that a sanitizer sees matching pairs.
namespace {
thread_local std::size_t allocations = 0;

void* counted(std::size_t size) noexcept {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace zaq {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::random_bytes;

// Two maps are the same map when all three parts agree.
testing::AssertionResult same_map(const AffineMap& got, const AffineMap& expected) {
    if (got.shuffle == expected.shuffle && got.rotation == expected.rotation &&
        got.constant == expected.constant) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "the maps differ (rotation " << got.rotation << " against " << expected.rotation << ")";
}

TEST(KeyMaps, AreTheMapsOfACipherForEveryKeyLength) {
    auto gen = test::seeded_generator();
    for (std::size_t n = min_key_length; n <= max_key_length; ++n) {
        for (const Bytes& key : {random_bytes(gen, n), Bytes(n, 0x00), Bytes(n, 0xff)}) {
            SCOPED_TRACE("key length " + std::to_string(n));
            const KeyMaps maps(key.data(), key.size());
            const Cipher cipher(key.data(), key.size());
            ASSERT_TRUE(same_map(maps.encryption(), encryption_map(cipher)));
            for (const Isa isa : compiled_isas) {
                if (!isa_available(isa)) continue;
                SCOPED_TRACE(isa_name(isa));
                ASSERT_TRUE(
                    same_map(key_encryption_map(key.data(), key.size(), isa), encryption_map(cipher)));
                ASSERT_TRUE(same_map(maps.decryption(), decryption_map(cipher, isa)));
            }
        }
    }
}

// K as the schedule defines it: n dependent steps h = rotl(h ^ (key[j] << 8 (j % 8)), 5) from 0.
std::uint64_t stepwise_key_part(const Bytes& key) {
    std::uint64_t h = 0;
    for (std::size_t j = 0; j < key.size(); ++j) {
        h = std::rotl(h ^ (std::uint64_t{key[j]} << (8 * (j % 8))), 5);
    }
    return h;
}

TEST(KeyMaps, KeyPartIsTheScheduleStepsForEveryKeyLength) {
    auto gen = test::seeded_generator();
    for (std::size_t n = min_key_length; n <= max_key_length; ++n) {
        for (const Bytes& key : {random_bytes(gen, n), random_bytes(gen, n), Bytes(n, 0xff)}) {
            ASSERT_EQ(key_part(key.data(), n), stepwise_key_part(key)) << "key length " << n;
        }
    }
}

// The free functions that KeyMaps is made of, against the Cipher's own round keys and Block
// steps; derive_round_keys writes one round key per round and nothing past them.
TEST(KeyMaps, RoundKeyPiecesMatchTheCipher) {
    static_assert(max_rounds == rounds_for_key_length(max_key_length) && max_rounds == 24);
    auto gen = test::seeded_generator();
    for (std::size_t n = min_key_length; n <= max_key_length; ++n) {
        SCOPED_TRACE("key length " + std::to_string(n));
        const Bytes key = random_bytes(gen, n);
        const Cipher cipher(key.data(), key.size());
        std::array<std::uint64_t, max_rounds + 1> round_keys;
        round_keys.fill(0xeeeeeeeeeeeeeeee);
        derive_round_keys(key.data(), key.size(), round_keys.data());
        ASSERT_EQ(std::vector<std::uint64_t>(round_keys.begin(), round_keys.begin() + cipher.rounds),
                  cipher.round_keys);
        for (std::size_t i = cipher.rounds; i < round_keys.size(); ++i) {
            ASSERT_EQ(round_keys[i], 0xeeeeeeeeeeeeeeee) << "round key " << i << " written";
        }

        Bytes block = random_bytes(gen, block_size), expected = block;
        encrypt_block(round_keys.data(), cipher.rounds, block.data());
        cipher.encrypt_block(expected.data());
        ASSERT_EQ(block, expected);

        const Isa isa = best_isa();
        const AffineMap forward = encryption_map(round_keys.data(), cipher.rounds);
        ASSERT_TRUE(same_map(forward, encryption_map(cipher)));
        ASSERT_TRUE(same_map(inverse_map(forward, isa), decryption_map(cipher, isa)));
    }
}

TEST(KeyMaps, AllocateNothing) {
    const Bytes key(max_key_length, 0x5a);
    allocations = 0;
    const Cipher cipher(key.data(), key.size());  // keeps its round keys in a vector
    ASSERT_GT(allocations, 0U) << "allocations are not counted";
    for (const std::size_t n : {min_key_length, std::size_t{16}, max_key_length}) {
        allocations = 0;
        const KeyMaps maps(key.data(), n);
        EXPECT_EQ(allocations, 0U) << "key length " << n;
    }
}

}  // namespace
}  // namespace zaq
