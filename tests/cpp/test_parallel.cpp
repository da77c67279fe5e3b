// Work cut among threads: split covers every item once in contiguous ranges, and messages cut by
// Blocks give the bytes of one thread, in place and apart, at lengths around where the cut starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "key_maps.hpp"
#include "message.hpp"
#include "parallel.hpp"
#include "parallel_message.hpp"
#include "support.hpp"

namespace zaq {
namespace {

using test::random_bytes;
using test::seeded_generator;

TEST(Split, CoversEveryItemOnceInContiguousRangesOfAtLeastTheGrain) {
    struct Case {
        std::size_t count, threads, grain;
    };
    for (const Case c : {Case{0, 4, 1}, Case{1, 4, 1}, Case{10, 1, 1}, Case{10, 3, 1}, Case{10, 4, 3},
                         Case{10, 4, 6}, Case{1000, 7, 10}, Case{1000, 0, 1}, Case{5, 100, 0}}) {
        std::mutex lock;
        std::set<std::pair<std::size_t, std::size_t>> ranges;
        std::set<std::thread::id> threads;
        split(c.count, c.threads, c.grain, [&](std::size_t begin, std::size_t end) {
            const std::lock_guard<std::mutex> held(lock);
            ranges.emplace(begin, end);
            threads.insert(std::this_thread::get_id());
        });
        SCOPED_TRACE(testing::Message()
                     << c.count << " items, " << c.threads << " threads, grain " << c.grain);
        std::size_t next = 0;
        for (const auto& [begin, end] : ranges) {
            EXPECT_EQ(begin, next);
            if (ranges.size() > 1) {
                EXPECT_GE(end - begin, c.grain);
            }
            next = end;
        }
        EXPECT_EQ(next, c.count);
        EXPECT_LE(ranges.size(), std::max<std::size_t>(1, c.threads));
        EXPECT_EQ(threads.size(), ranges.size());  // one range a thread, the caller's among them
    }
}

TEST(Split, AnyCountOfThreadsMeansAtLeastOne) {
    EXPECT_EQ(threads_for(1), 1U);
    EXPECT_EQ(threads_for(5), 5U);
    EXPECT_GE(threads_for(0), 1U);
    EXPECT_EQ(message_threads(2 * bytes_per_thread - 1, 8), 1U);
    EXPECT_EQ(message_threads(2 * bytes_per_thread, 8), 2U);
    EXPECT_EQ(message_threads(2 * bytes_per_thread, 1), 1U);
    EXPECT_EQ(message_threads(0, 0), 1U);
}

// Lengths on either side of where a message is cut in two and in three, with a partial last Block.
std::vector<std::size_t> cut_lengths() {
    const std::size_t b = bytes_per_thread;
    return {2 * b - 1, 2 * b, 2 * b + 17, 3 * b + 5, 5 * b + 15};
}

TEST(ParallelMessage, EveryThreadCountGivesTheBytesOfOneThreadApartAndInPlace) {
    auto gen = seeded_generator();
    const KeyMaps maps(random_bytes(gen, 16).data(), 16);
    for (const std::size_t length : cut_lengths()) {
        const ByteVector message = random_bytes(gen, length);
        const std::size_t total = ciphertext_length(length);
        ByteVector expected(total);
        encrypt_message_into(maps, message.data(), length, expected.data(), total, false);
        for (const std::size_t threads : {0, 1, 2, 3, 64}) {
            for (const bool mapped_twice : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << length << " bytes, " << threads << " threads, mapped twice " << mapped_twice);
                ByteVector out(total);
                EXPECT_EQ(encrypt_message_into(maps, message.data(), length, out.data(), total, mapped_twice,
                                               threads),
                          total);
                EXPECT_EQ(out, expected);
                ByteVector in_place = message;
                in_place.resize(total);
                encrypt_message_into(maps, in_place.data(), length, in_place.data(), total, mapped_twice,
                                     threads);
                EXPECT_EQ(in_place, expected);

                const MessageDecryption decryption(expected.data(), total, maps);
                ByteVector back(length);
                EXPECT_EQ(decryption.decrypt_into(back.data(), length, mapped_twice, threads), length);
                EXPECT_EQ(back, message);
                ByteVector shared = expected;
                const MessageDecryption again(shared.data(), total, maps);
                again.decrypt_into(shared.data(), total, mapped_twice, threads);
                EXPECT_TRUE(std::equal(message.begin(), message.end(), shared.begin()));
            }
        }
    }
}

TEST(ParallelMessage, AnOverlappingOutGoesOnOneThreadAndStaysRight) {
    auto gen = seeded_generator();
    const KeyMaps maps(random_bytes(gen, 16).data(), 16);
    const std::size_t length = 4 * bytes_per_thread + 3;
    const std::size_t total = ciphertext_length(length);
    const ByteVector message = random_bytes(gen, length);
    ByteVector expected(total);
    encrypt_message_into(maps, message.data(), length, expected.data(), total, false);
    for (const std::size_t shift : {std::size_t{1}, std::size_t{16}, bytes_per_thread + 3}) {
        SCOPED_TRACE(testing::Message() << "out " << shift << " bytes past data");
        ByteVector memory(total + shift);
        std::copy(message.begin(), message.end(), memory.begin());
        encrypt_message_into(maps, memory.data(), length, memory.data() + shift, total, false, 2);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                               memory.begin() + static_cast<std::ptrdiff_t>(shift)));
    }
}

TEST(ParallelMessage, MakesTheChecksOfOneThreadBeforeWriting) {
    const KeyMaps maps(ByteVector(16, 1).data(), 16);
    const std::size_t length = 4 * bytes_per_thread;
    const ByteVector data(length, 7);
    ByteVector out(length, 9);
    EXPECT_THROW(encrypt_message_into(maps, data.data(), length, out.data(), length, false, 2), OutTooSmall);
    ByteVector ciphertext(length + block_size);
    encrypt_message_into(maps, data.data(), length, ciphertext.data(), ciphertext.size(), false, 2);
    const MessageDecryption decryption(ciphertext.data(), ciphertext.size(), maps);
    EXPECT_THROW(decryption.decrypt_into(out.data(), length - 1, false, 2), OutTooSmall);
    EXPECT_EQ(out, ByteVector(length, 9));
}

}  // namespace
}  // namespace zaq
