// Messages into the caller's memory under a KeyMaps: encrypt_message_into and MessageDecryption
// give encrypt_message's and decrypt_message's bytes wherever out lies against the input, in one
// range of addresses or through two mappings of one file, and write nothing outside out; the
// the size bounds. The checks of decryption and their order are test_errors.cpp's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "affine.hpp"
#include "key_maps.hpp"
#include "message.hpp"
#include "support.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zaq {
namespace {

using test::random_bytes;
using test::seeded_generator;
using test::thrown_message;

// Message lengths: each side of a Block, of the 256 bytes below which a message is padded in
// place (255, 256) and a ciphertext deciphered whole (240 and 255 give 256 bytes, 256 gives
// 272), and past the 4096-byte stretches of the overlapping transforms.
constexpr std::size_t lengths[] = {0, 1, 15, 16, 17, 239, 240, 255, 256, 257, 4096 + 5, 70000};

// Where out starts against the input, for an input of `in` bytes and an output of `out` bytes:
// apart on either side, touching it, overlapping by a few bytes, a Block or a stretch either way.
std::vector<std::ptrdiff_t> shifts(std::size_t in, std::size_t out) {
    const auto i = static_cast<std::ptrdiff_t>(in), o = static_cast<std::ptrdiff_t>(out);
    return {-o - 7, -o, -o + 1, -4101, -17, -16, -15, -1, 0, 1, 15, 16, 17, 4101, i - 1, i, i + 7};
}

// Which way a case goes: what the input is and what out must hold afterwards.
struct Case {
    bool encrypting;
    ByteVector given;
    ByteVector expected;
};

std::vector<Case> cases_for(const ByteVector& message, const ByteVector& key) {
    const ByteVector ciphertext = encrypt_message(message, key);
    return {{true, message, ciphertext}, {false, ciphertext, message}};
}

// The call under test: given at `in`, its result to `out`, through either direction.
void run(const Case& c, const KeyMaps& maps, const std::uint8_t* in, std::uint8_t* out, bool mapped_twice) {
    if (c.encrypting) {
        ASSERT_EQ(encrypt_message_into(maps, in, c.given.size(), out, c.expected.size(), mapped_twice),
                  c.expected.size());
        return;
    }
    const MessageDecryption decryption(in, c.given.size(), maps);
    ASSERT_EQ(decryption.message_length(), c.expected.size());
    ASSERT_EQ(decryption.decrypt_into(out, c.expected.size(), mapped_twice), c.expected.size());
}

// memory holds expected at out_at and, everywhere else, what it held before.
testing::AssertionResult holds(const ByteVector& memory, const ByteVector& before, std::size_t out_at,
                               const ByteVector& expected) {
    for (std::size_t i = 0; i < memory.size(); ++i) {
        const bool in_out = i >= out_at && i - out_at < expected.size();
        const std::uint8_t want = in_out ? expected[i - out_at] : before[i];
        if (memory[i] != want) {
            return testing::AssertionFailure()
                   << "byte " << i << " of memory (out at " << out_at << ", " << expected.size()
                   << " bytes) is " << int{memory[i]} << ", not " << int{want};
        }
    }
    return testing::AssertionSuccess();
}

TEST(MessageInto, EqualsTheOneShotCallsWhereverOutLiesInOneRange) {
    auto gen = seeded_generator();
    std::size_t key_length = 2;
    for (const std::size_t length : lengths) {
        const ByteVector key = random_bytes(gen, key_length);
        key_length += 8;  // a round more each time: every byte rotation in turn
        const KeyMaps maps(key.data(), key.size());
        for (const Case& c : cases_for(random_bytes(gen, length), key)) {
            const std::size_t in = c.given.size(), out = c.expected.size();
            const std::vector<std::ptrdiff_t> table = shifts(in, out);
            const auto lowest = std::min<std::ptrdiff_t>(0, *std::min_element(table.begin(), table.end()));
            const std::size_t base = static_cast<std::size_t>(-lowest) + 16;
            const auto highest = static_cast<std::size_t>(*std::max_element(table.begin(), table.end()));
            ByteVector before = random_bytes(gen, base + std::max(highest + out, in) + 16);
            std::copy(c.given.begin(), c.given.end(), before.begin() + static_cast<std::ptrdiff_t>(base));
            for (const std::ptrdiff_t shift : table) {
                const auto out_at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(base) + shift);
                const bool apart = shift == 0 || out_at >= base + in || out_at + out <= base;
                for (const bool mapped_twice : {true, false}) {
                    SCOPED_TRACE(std::string(c.encrypting ? "encrypt " : "decrypt ") + std::to_string(in) +
                                 " bytes, out at input + " + std::to_string(shift) +
                                 (mapped_twice ? ", mapped twice" : ""));
                    ByteVector memory = before;
                    ASSERT_NO_FATAL_FAILURE(
                        run(c, maps, memory.data() + base, memory.data() + out_at, mapped_twice));
                    ASSERT_TRUE(holds(memory, before, out_at, c.expected));
                }
                if (!c.encrypting && apart) {  // out apart or at the ciphertext, one mapping
                    SCOPED_TRACE("decrypt_into(out), out at input + " + std::to_string(shift));
                    ByteVector memory = before;
                    const MessageDecryption decryption(memory.data() + base, in, maps);
                    decryption.decrypt_into(memory.data() + out_at, c.expected.size(), false);
                    ASSERT_TRUE(holds(memory, before, out_at, c.expected));
                }
            }
        }
    }
}

#if defined(__linux__)
// Two mappings of one file: the same memory at two addresses that the calls cannot relate, with
// out starting where the input does or before it, as a file encrypted in place through two maps.
TEST(MessageInto, EqualsTheOneShotCallsThroughTwoMappings) {
    auto gen = seeded_generator();
    const ByteVector key = random_bytes(gen, 16);
    const KeyMaps maps(key.data(), key.size());
    constexpr std::size_t base = 4101 + 64;  // room for out before the input
    constexpr std::size_t size = 20 * 4096;
    static_assert(base + 70000 + 2 * block_size < size);
    const int file = memfd_create("zaq-message-test", 0);
    ASSERT_GE(file, 0);
    ASSERT_EQ(ftruncate(file, size), 0);
    auto* first =
        static_cast<std::uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
    auto* second =
        static_cast<std::uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
    ASSERT_NE(first, MAP_FAILED);
    ASSERT_NE(second, MAP_FAILED);
    for (const std::size_t length : lengths) {
        for (const Case& c : cases_for(random_bytes(gen, length), key)) {
            for (const std::size_t back : {0, 1, 15, 16, 17, 4101}) {
                for (const bool swapped : {false, true}) {
                    SCOPED_TRACE(std::string(c.encrypting ? "encrypt " : "decrypt ") +
                                 std::to_string(c.given.size()) + " bytes, out " + std::to_string(back) +
                                 " bytes before the input" + (swapped ? ", mappings swapped" : ""));
                    ByteVector before = random_bytes(gen, size);
                    std::copy(c.given.begin(), c.given.end(), before.begin() + base);
                    std::memcpy(first, before.data(), size);
                    const std::uint8_t* reader = swapped ? second : first;
                    std::uint8_t* writer = swapped ? first : second;
                    ASSERT_NO_FATAL_FAILURE(run(c, maps, reader + base, writer + base - back, true));
                    ASSERT_TRUE(holds(ByteVector(first, first + size), before, base - back, c.expected));
                }
            }
        }
    }
    munmap(first, size);
    munmap(second, size);
    close(file);
}
#endif

// A result just allocated goes straight to the kernel: encrypt_message_apart and decrypt_apart
// write the one-shot calls' bytes into memory of exactly their size, at every placement of the
// input against it within a line, and nothing past it.
TEST(MessageInto, FreshResultsEqualTheOneShotCalls) {
    auto gen = seeded_generator();
    const ByteVector key = random_bytes(gen, 16);
    const KeyMaps maps(key.data(), key.size());
    for (const std::size_t length : lengths) {
        const ByteVector message = random_bytes(gen, length);
        for (const Case& c : cases_for(message, key)) {
            for (const std::size_t in_at : {0, 16, 32, 48, 5}) {
                SCOPED_TRACE(std::string(c.encrypting ? "encrypt" : "decrypt") + ", " +
                             std::to_string(length) + " bytes, input at " + std::to_string(in_at));
                ByteVector input(in_at + c.given.size());
                std::copy(c.given.begin(), c.given.end(), input.begin() + static_cast<std::ptrdiff_t>(in_at));
                const ByteVector before(c.expected.size() + block_size, 0xee);
                ByteVector memory = before;
                if (c.encrypting) {
                    encrypt_message_apart(maps, input.data() + in_at, c.given.size(), memory.data());
                } else {
                    MessageDecryption(input.data() + in_at, c.given.size(), maps)
                        .decrypt_apart(memory.data());
                }
                EXPECT_TRUE(holds(memory, before, 0, c.expected));
            }
        }
    }
}

// The bound on the message of a ciphertext of n bytes: every whole Block but one padding byte.
TEST(MessageInto, MaxMessageLengthIsTheWholeBlocksLessOneByte) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const std::pair<std::size_t, std::size_t> rows[] = {
        {0, 0},   {1, 0},     {15, 0},    {16, 15},   {17, 15},          {31, 15},
        {32, 31}, {256, 255}, {257, 255}, {272, 271}, {most, most - 16},
    };
    for (const auto& [n, expected] : rows) EXPECT_EQ(max_message_length(n), expected) << n;
    // it is reached: a ciphertext holds at most that many bytes, and that many fit
    for (std::size_t length = 0; length <= 100; ++length) {
        EXPECT_EQ(max_message_length(ciphertext_length(length)), ciphertext_length(length) - 1) << length;
        EXPECT_EQ(ciphertext_length(max_message_length(ciphertext_length(length))),
                  ciphertext_length(length));
    }
}

}  // namespace
}  // namespace zaq
