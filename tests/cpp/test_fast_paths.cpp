// The fast paths against the plain ones: the key schedule against its literal loop, and the
// affine bulk transform on every instruction set against encrypt_block and decrypt_block.
// Random inputs come from one seed, printed and settable with ZAQ_TEST_SEED.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "affine.hpp"
#include "cipher.hpp"
#include "constants.hpp"
#include "cpu.hpp"
#include "kernels.hpp"
#include "message.hpp"
#include "support.hpp"

namespace zaq {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::random_bytes;

// The key schedule step by step: n key-byte steps per round key.
std::vector<std::uint64_t> literal_round_keys(const Bytes& key) {
    std::vector<std::uint64_t> keys(rounds_for_key_length(key.size()));
    for (std::uint64_t i = 0; i < keys.size(); ++i) {
        const std::uint64_t word = (i + 1) * schedule_multiplier;
        std::uint64_t h = 0;
        for (std::size_t j = 0; j < key.size(); ++j) {
            h ^= static_cast<std::uint64_t>(key[j]) << (8 * ((i + j) % 8));
            h = std::rotl(h, 5);
            h ^= word;
        }
        keys[i] = h;
    }
    return keys;
}

TEST(FastKeySchedule, MatchesLiteralLoopForEveryKeyLength) {
    std::mt19937_64 rng = test::seeded_generator();
    for (std::size_t n = min_key_length; n <= max_key_length; ++n) {
        for (const Bytes& key : {random_bytes(rng, n), Bytes(n, 0x00), Bytes(n, 0xff)}) {
            const std::vector<std::uint64_t> expected = literal_round_keys(key);
            ASSERT_EQ(Cipher(key.data(), key.size()).round_keys, expected) << "key length " << n;
        }
    }
}

class AffinePath : public testing::TestWithParam<Isa> {
protected:
    void SetUp() override {
        if (!isa_available(GetParam())) GTEST_SKIP() << isa_name(GetParam()) << " is not offered by this CPU";
    }
};

// Message lengths from one Block to 40, so that every vector width meets every tail length.
TEST_P(AffinePath, MatchesBlockOperationsForEveryKeyLength) {
    const Isa isa = GetParam();
    std::mt19937_64 rng = test::seeded_generator();
    for (std::size_t n = min_key_length; n <= max_key_length; ++n) {
        const Bytes key = random_bytes(rng, n);
        const Cipher cipher(key.data(), key.size());
        // The maps of this path's own derivation, from the key alone.
        const AffineMap encryption = key_encryption_map(key.data(), key.size(), isa);
        const AffineMap decryption = inverse_map(encryption, isa);
        for (std::size_t blocks = 1; blocks <= 40; ++blocks) {
            const Bytes data = random_bytes(rng, blocks * block_size);
            Bytes fast = data, plain = data;
            apply_path(isa, encryption, fast.data(), fast.data(), blocks);
            for (std::size_t k = 0; k < blocks; ++k) cipher.encrypt_block(plain.data() + k * block_size);
            ASSERT_EQ(fast, plain) << "encryption, key length " << n << ", " << blocks << " blocks";

            fast = data, plain = data;
            apply_path(isa, decryption, fast.data(), fast.data(), blocks);
            for (std::size_t k = 0; k < blocks; ++k) cipher.decrypt_block(plain.data() + k * block_size);
            ASSERT_EQ(fast, plain) << "decryption, key length " << n << ", " << blocks << " blocks";
        }
    }
}

// The bulk transform touches exactly its Blocks: nothing before or after them.
TEST_P(AffinePath, LeavesBytesAroundTheBlocksAlone) {
    const Isa isa = GetParam();
    const Bytes key(16, 0x42);
    const Cipher cipher(key.data(), key.size());
    for (std::size_t blocks = 0; blocks <= 20; ++blocks) {
        Bytes buffer(blocks * block_size + 2 * 64, 0xee);
        apply_path(isa, encryption_map(cipher), buffer.data() + 64, buffer.data() + 64, blocks);
        for (std::size_t i = 0; i < 64; ++i) {
            ASSERT_EQ(buffer[i], 0xee) << blocks << " blocks";
            ASSERT_EQ(buffer[buffer.size() - 1 - i], 0xee) << blocks << " blocks";
        }
    }
}

// Out of place from and to every kind of placement within a 64-byte line, and in place: the
// paths align their stores to the output, so each placement takes another route through the
// head, main and tail loops, and a call long enough loads across two lines in halves. Key lengths
// 2 and 8 to 64 give every byte rotation 0 to 7.
TEST_P(AffinePath, MatchesBlockOperationsAtAnyPlacementAndWritesNothingElse) {
    const Isa isa = GetParam();
    std::mt19937_64 rng = test::seeded_generator();
    constexpr std::uint8_t fill = 0xee;
    const std::size_t block_counts[] = {
        0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 100, kernels::halves_from_blocks + 3};
    for (std::size_t n = 2; n <= 64; n += n == 2 ? 6 : 8) {
        const Bytes key = random_bytes(rng, n);
        const Cipher cipher(key.data(), key.size());
        const AffineMap maps[] = {encryption_map(cipher), decryption_map(cipher, isa)};
        for (std::size_t blocks : block_counts) {
            const std::size_t length = blocks * block_size;
            const Bytes data = random_bytes(rng, length);
            for (bool decrypt : {false, true}) {
                Bytes expected = data;
                for (std::size_t k = 0; k < length; k += block_size) {
                    if (decrypt) {
                        cipher.decrypt_block(expected.data() + k);
                    } else {
                        cipher.encrypt_block(expected.data() + k);
                    }
                }
                // Room for any offset within a line, with at least a line of fill before and after.
                Bytes input(length + 4 * 64), output(length + 4 * 64);
                const auto line_start = [](Bytes& b) {
                    return b.data() + 64 + (64 - reinterpret_cast<std::uintptr_t>(b.data()) % 64) % 64;
                };
                constexpr std::size_t in_place = 64;  // an input offset that stands for in == out
                for (std::size_t out_offset : {0, 1, 16, 32, 48, 63}) {
                    for (std::size_t in_offset :
                         {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{48}, in_place}) {
                        std::fill(output.begin(), output.end(), fill);
                        std::uint8_t* out = line_start(output) + out_offset;
                        std::uint8_t* in = in_offset == in_place ? out : line_start(input) + in_offset;
                        std::copy(data.begin(), data.end(), in);
                        apply_path(isa, maps[decrypt ? 1 : 0], in, out, blocks);
                        const auto where = [&] {
                            return testing::Message()
                                   << (decrypt ? "decryption" : "encryption") << ", key length " << n << ", "
                                   << blocks << " blocks, output at +" << out_offset << ", input "
                                   << (in_offset == in_place ? "the output"
                                                             : "at +" + std::to_string(in_offset));
                        };
                        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out)) << where();
                        const auto changed = [](std::uint8_t b) { return b != fill; };
                        ASSERT_EQ(std::find_if(output.data(), out, changed), out) << where();
                        ASSERT_EQ(std::find_if(out + length, output.data() + output.size(), changed),
                                  output.data() + output.size())
                            << where();
                    }
                }
            }
        }
    }
}

// Every path this build has, named after its instruction set (Scalar, Ssse3, Avx2, ...).
INSTANTIATE_TEST_SUITE_P(Isas, AffinePath, testing::ValuesIn(compiled_isas),
                         [](const testing::TestParamInfo<Isa>& param) {
                             std::string name = isa_name(param.param);
                             name[0] = static_cast<char>(name[0] - 'a' + 'A');
                             return name;
                         });

// Which path each range of call sizes takes under widest: "ssse3 for 1-2 Blocks, avx2 for ...".
std::string path_ranges(Isa widest) {
    constexpr std::size_t beyond = std::size_t{1} << 21;  // more Blocks than any threshold
    std::string ranges;
    std::size_t start = 1;
    for (std::size_t blocks = 2; blocks <= beyond; ++blocks) {
        const Isa path = path_for(widest, start);
        const bool last = blocks == beyond;
        if (!last && path_for(widest, blocks) == path) continue;
        ranges += std::string(ranges.empty() ? "" : ", ") + isa_name(path);
        if (!last) {
            ranges += " for " + std::to_string(start) + "-" + std::to_string(blocks - 1) + " Blocks";
        } else {
            ranges += start == 1 ? " for every size" : " from " + std::to_string(start) + " Blocks";
        }
        start = blocks;
    }
    return ranges;
}

// The choice by size: SSSE3 for one or two Blocks, 512-bit loops only within their thresholds,
// never a path wider than allowed.
TEST(PathChoice, TakesWideLoopsOnlyWhereTheyPay) {
    constexpr std::size_t narrow = narrow_until_blocks, wide = wide_from_blocks;
    constexpr std::size_t shift_from = shift_wide_from_blocks, shift = shift_wide_until_blocks;
    static_assert(narrow < wide && narrow < shift_from && shift_from <= shift);
    const struct {
        Isa widest;
        std::size_t blocks;
        Isa path;
    } cases[] = {
        {Isa::avx512, 1, Isa::ssse3},
        {Isa::avx512, narrow, Isa::ssse3},
        {Isa::avx512, narrow + 1, Isa::avx2},
        {Isa::avx512, wide - 1, Isa::avx2},
        {Isa::avx512, wide, Isa::avx512},
        {Isa::avx512, shift + 1, Isa::avx512},
        {Isa::avx512bw, narrow, Isa::ssse3},
        {Isa::avx512bw, shift_from - 1, Isa::avx2},
        {Isa::avx512bw, shift_from, Isa::avx512bw},
        {Isa::avx512bw, shift, Isa::avx512bw},
        {Isa::avx512bw, shift + 1, Isa::avx2},
        {Isa::avx2, narrow, Isa::ssse3},
        {Isa::avx2, narrow + 1, Isa::avx2},
        {Isa::avx2, shift + 1, Isa::avx2},
        {Isa::ssse3, shift + 1, Isa::ssse3},
        {Isa::scalar, wide, Isa::scalar},
        {Isa::neon, 1, Isa::neon},
        {Isa::neon, shift + 1, Isa::neon},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_for(c.widest, c.blocks), c.path)
            << "widest " << isa_name(c.widest) << ", " << c.blocks << " Blocks";
    }
}

// Prints which paths the tests above ran here and which this CPU does not offer, and which path
// each size of call takes. The fastest path that the message layer takes must be among those run.
TEST(InstructionSets, FastestOfThisCpuIsTested) {
    std::string ran, skipped;
    for (Isa isa : compiled_isas) (isa_available(isa) ? ran : skipped) += std::string(" ") + isa_name(isa);
    std::cout << "instruction-set paths run:" << ran
              << "; not offered by this CPU:" << (skipped.empty() ? " none" : skipped) << "; calls take "
              << path_ranges(best_isa()) << '\n';
    const Isa best = best_isa();
    EXPECT_TRUE(isa_available(best));
    EXPECT_NE(std::find(std::begin(compiled_isas), std::end(compiled_isas), best), std::end(compiled_isas));
    for (Isa isa : compiled_isas) {
        if (isa_available(isa)) {
            EXPECT_GE(static_cast<int>(best), static_cast<int>(isa)) << isa_name(isa);
        }
    }
#if defined(ZAQ_AARCH64)
    EXPECT_EQ(best, Isa::neon);  // part of the architecture
#endif
}

#if defined(ZAQ_X86_64) && (defined(__GNUC__) || defined(__clang__))
// Our own cpuid and xgetbv reading against the compiler's, which also checks the OS state.
TEST(InstructionSets, DetectionAgreesWithCompiler) {
    const CpuFeatures& cpu = cpu_features();
    EXPECT_EQ(cpu.ssse3, __builtin_cpu_supports("ssse3") != 0);
    EXPECT_EQ(cpu.avx2, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(cpu.avx512bw, __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"));
    EXPECT_EQ(cpu.gfni, __builtin_cpu_supports("gfni") != 0);
}
#endif

// The message layer, on whichever paths this CPU takes, against padding and encrypt_block by hand.
TEST(FastMessage, MatchesBlockByBlockEncryption) {
    std::mt19937_64 rng = test::seeded_generator();
    for (std::size_t n = min_key_length; n <= max_key_length; n += 7) {
        const Bytes key = random_bytes(rng, n);
        const Cipher cipher(key.data(), key.size());
        // and on each side of the thresholds of the 512-bit loops
        for (std::size_t length :
             {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
              std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{255}, std::size_t{1000},
              (wide_from_blocks - 1) * block_size - 1, (wide_from_blocks - 1) * block_size,
              (shift_wide_from_blocks - 1) * block_size - 1, (shift_wide_from_blocks - 1) * block_size}) {
            const Bytes data = random_bytes(rng, length);
            Bytes expected = data;
            const std::size_t pad = block_size - length % block_size;
            expected.insert(expected.end(), pad, static_cast<std::uint8_t>(pad));
            for (std::size_t k = 0; k < expected.size(); k += block_size)
                cipher.encrypt_block(expected.data() + k);
            ASSERT_EQ(encrypt_message(data, key), expected) << "key length " << n << ", length " << length;
            ASSERT_EQ(decrypt_message(expected, key), data) << "key length " << n << ", length " << length;
        }
    }
}

}  // namespace
}  // namespace zaq
