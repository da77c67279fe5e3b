// Messages cut by Blocks among threads give the bytes of one thread, in place and apart, at lengths
// around where the cut starts, and make its checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "key_maps.hpp"
#include "message.hpp"
#include "parallel_message.hpp"
#include "support.hpp"

namespace zaq {
namespace {

using test::random_bytes;
using test::seeded_generator;

// The length is divided by bytes_per_thread and rounded down, so one byte short of two shares
// stays on one thread. The result is then held to the threads asked for and is at least 1, even
// for an empty message. Asking for 0 depends on the machine, so only the lower bound can be
// checked.
TEST(ParallelMessage, TakesAThreadForEachShareOfTheMessageUpToTheThreadsAsked) {
    EXPECT_EQ(message_threads(2 * bytes_per_thread - 1, 8), 1U);
    EXPECT_EQ(message_threads(2 * bytes_per_thread, 8), 2U);
    EXPECT_EQ(message_threads(2 * bytes_per_thread, 1), 1U);
    EXPECT_EQ(message_threads(100 * bytes_per_thread, 3), 3U);
    EXPECT_GE(message_threads(100 * bytes_per_thread, 0), 1U);
    EXPECT_EQ(message_threads(0, 0), 1U);
}

// Lengths on either side of where a message is cut in two, and one cut in three, each with a
// partial last Block.
std::vector<std::size_t> cut_lengths() {
    // With b bytes to a share, 2b - 1 stays whole, 2b + 17 allows two threads and 3b + 5 allows
    // three.
    const std::size_t b = bytes_per_thread;
    return {2 * b - 1, 2 * b + 17, 3 * b + 5};
}

TEST(ParallelMessage, EveryThreadCountGivesTheBytesOfOneThreadApartAndInPlace) {
    auto gen = seeded_generator();
    // The key bytes are a temporary that is gone after this statement, so KeyMaps has to take what
    // it needs from them while it is constructed.
    const KeyMaps maps(random_bytes(gen, 16).data(), 16);
    for (const std::size_t length : cut_lengths()) {
        const ByteVector message = random_bytes(gen, length);
        const std::size_t total = ciphertext_length(length);
        ByteVector expected(total);
        // The reference leaves the thread count at its default and writes to separate memory; all
        // the results below are compared with it.
        encrypt_message_into(maps, message.data(), length, expected.data(), total, false);
        // mapped twice, out is never cut: one case of it is enough
        for (const auto& [threads, mapped_twice] :
             {std::pair<std::size_t, bool>{0, false}, {2, false}, {3, false}, {2, true}}) {
            SCOPED_TRACE(testing::Message()
                         << length << " bytes, " << threads << " threads, mapped twice " << mapped_twice);
            ByteVector out(total);
            EXPECT_EQ(
                encrypt_message_into(maps, message.data(), length, out.data(), total, mapped_twice, threads),
                total);
            EXPECT_EQ(out, expected);
            ByteVector in_place = message;
            // The buffer grows to the ciphertext's size first, because the padding is written past
            // the message's end. The call is still told the message's own length.
            in_place.resize(total);
            encrypt_message_into(maps, in_place.data(), length, in_place.data(), total, mapped_twice,
                                 threads);
            EXPECT_EQ(in_place, expected);

            const MessageDecryption decryption(expected.data(), total, maps);
            ByteVector back(length);
            EXPECT_EQ(decryption.decrypt_into(back.data(), length, mapped_twice, threads), length);
            EXPECT_EQ(back, message);
            const MessageDecryption again(in_place.data(), total, maps);
            // The plaintext replaces the ciphertext that this object reads, so it can be decrypted
            // only once. The room given is total, more than the message needs, which must be
            // accepted.
            again.decrypt_into(in_place.data(), total, mapped_twice, threads);
            // Only the message's bytes are compared, since in_place is longer by the padding.
            EXPECT_TRUE(std::equal(message.begin(), message.end(), in_place.begin()));
        }
    }
}

TEST(ParallelMessage, AnOverlappingOutGoesOnOneThreadAndStaysRight) {
    auto gen = seeded_generator();
    const KeyMaps maps(random_bytes(gen, 16).data(), 16);
    const std::size_t length = 2 * bytes_per_thread + 3;
    const std::size_t total = ciphertext_length(length);
    const ByteVector message = random_bytes(gen, length);
    ByteVector expected(total);
    encrypt_message_into(maps, message.data(), length, expected.data(), total, false);
    // Shifts of 1 and 16 make each write land on input that is about to be read. At
    // bytes_per_thread + 3 the start of the output falls in the second half of the message, so a
    // second thread would find its input overwritten by the first.
    for (const std::size_t shift : {std::size_t{1}, std::size_t{16}, bytes_per_thread + 3}) {
        SCOPED_TRACE(testing::Message() << "out " << shift << " bytes past data");
        ByteVector memory(total + shift);
        // The message is copied afresh for each shift, because the call before has written over
        // it.
        std::copy(message.begin(), message.end(), memory.begin());
        encrypt_message_into(maps, memory.data(), length, memory.data() + shift, total, false, 2);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                               memory.begin() + static_cast<std::ptrdiff_t>(shift)));
    }
}

TEST(ParallelMessage, MakesTheChecksOfOneThreadBeforeWriting) {
    const KeyMaps maps(ByteVector(16, 1).data(), 16);
    const std::size_t length = 2 * bytes_per_thread;
    const ByteVector data(length, 7);
    ByteVector out(length, 9);
    // A message of whole Blocks gains a further Block of padding, so room for length bytes is one
    // Block short.
    EXPECT_THROW(encrypt_message_into(maps, data.data(), length, out.data(), length, false, 2), OutTooSmall);
    ByteVector ciphertext(length + block_size);
    encrypt_message_into(maps, data.data(), length, ciphertext.data(), ciphertext.size(), false, 2);
    const MessageDecryption decryption(ciphertext.data(), ciphertext.size(), maps);
    EXPECT_THROW(decryption.decrypt_into(out.data(), length - 1, false, 2), OutTooSmall);
    // Both refused calls were given out, while the encryption between them wrote elsewhere. A
    // single byte other than 9 would mean that a thread had started before the room was checked.
    EXPECT_EQ(out, ByteVector(length, 9));
}

}  // namespace
}  // namespace zaq
