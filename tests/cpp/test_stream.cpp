// Stream tests: every split gives the one-shot result, each update writes what output_size
// announced and nothing past it, the checks at finalize, and input and output in shared memory.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "message.hpp"
#include "stream.hpp"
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

// Streams and expected results share this key, so a ciphertext from encrypt_message can be fed to
// any Decryptor here.
const ByteVector key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Either direction behind one interface: the stream, what it is fed and what it must give.
struct Case {
    bool encrypting;
    ByteVector given;
    ByteVector expected;
};

Case encrypting_case(const ByteVector& message) { return {true, message, encrypt_message(message, key)}; }
// The expected plaintext is the message itself, so encrypt_message is the only reference these
// tests lean on.
Case decrypting_case(const ByteVector& message) { return {false, encrypt_message(message, key), message}; }

class AnyStream {
public:
    explicit AnyStream(bool encrypting) {
        if (encrypting) {
            // Both streams need a key to be constructed, so the variant starts as monostate and
            // the chosen one is built in place, without a copy or move.
            stream_.emplace<Encryptor>(key.data(), key.size());
        } else {
            stream_.emplace<Decryptor>(key.data(), key.size());
        }
    }
    Stream& stream() {
        // The cast gives the conditional a common type, since Encryptor and Decryptor are
        // unrelated except through their base.
        return std::holds_alternative<Encryptor>(stream_) ? static_cast<Stream&>(std::get<Encryptor>(stream_))
                                                          : std::get<Decryptor>(stream_);
    }
    // Appends what update gives for piece, checking it against output_size and that nothing past
    // it is written.
    void feed(const std::uint8_t* piece, std::size_t n, ByteVector& result, bool mapped_twice = true) {
        // This must be asked before update, which changes the number of bytes held and with it the
        // answer.
        const std::size_t announced = stream().output_size(n);
        // update is told of a Block more room than it announced, so it has to stop by itself; the
        // 0xee bytes show whether it did.
        ByteVector out(announced + block_size, 0xee);
        EXPECT_EQ(stream().update(piece, n, out.data(), out.size(), mapped_twice), announced);
        EXPECT_EQ(ByteVector(out.begin() + static_cast<std::ptrdiff_t>(announced), out.end()),
                  ByteVector(block_size, 0xee));
        result.insert(result.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(announced));
    }
    // May be called once, as the last step. An Encryptor always gives a whole Block, the padded
    // rest.
    void finish(ByteVector& result) {
        std::uint8_t last[block_size];
        if (auto* encryptor = std::get_if<Encryptor>(&stream_)) {
            encryptor->finalize(last, block_size);
            result.insert(result.end(), last, last + block_size);
        } else {
            // The tail is what remains of the last Block without its padding: 0 bytes for a
            // message of 16, whose second Block is all padding, and 15 for one of 15.
            const std::size_t tail = std::get<Decryptor>(stream_).finalize(last, block_size);
            result.insert(result.end(), last, last + tail);
        }
    }

private:
    std::variant<std::monostate, Encryptor, Decryptor> stream_;
};

// c.given cut at cuts; mapped_twice says whether update must allow for two mappings of one
// memory, which takes another path where bytes are held.
ByteVector through_pieces(const Case& c, const std::vector<std::size_t>& cuts, bool mapped_twice) {
    AnyStream any(c.encrypting);
    ByteVector result;
    std::size_t from = 0;
    // The cuts must ascend and stay within given. Two equal ones feed an empty piece, which has to
    // change nothing.
    for (const std::size_t to : cuts) {
        any.feed(c.given.data() + from, to - from, result, mapped_twice);
        from = to;
    }
    // The rest after the last cut is fed even when it is empty.
    any.feed(c.given.data() + from, c.given.size() - from, result, mapped_twice);
    any.finish(result);
    return result;
}

TEST(Stream, EverySplitGivesTheOneShotResult) {
    auto gen = seeded_generator();
    for (const std::size_t length : {0, 1, 15, 16, 17, 40, 64}) {
        const ByteVector message = random_bytes(gen, length);
        for (const Case& c : {encrypting_case(message), decrypting_case(message)}) {
            SCOPED_TRACE((c.encrypting ? "encrypt, length " : "decrypt, length ") + std::to_string(length));
            const std::size_t n = c.given.size();
            for (std::size_t i = 0; i <= n; ++i) {
                // Starting j at i covers every pair of cuts, with an empty first, middle or last
                // piece among them. The ciphertext of 64 bytes has 80, which makes 3321 pairs,
                // each run both ways; hence the short lengths.
                for (std::size_t j = i; j <= n; ++j) {
                    ASSERT_EQ(through_pieces(c, {i, j}, true), c.expected) << i << ' ' << j;
                    ASSERT_EQ(through_pieces(c, {i, j}, false), c.expected) << i << ' ' << j;
                }
            }
        }
    }
}

TEST(Stream, LongPiecesAcrossManyStretches) {
    auto gen = seeded_generator();
    const ByteVector message = random_bytes(gen, 40000);
    for (const Case& c : {encrypting_case(message), decrypting_case(message)}) {
        for (const std::size_t first : {0, 5, 16, 21, 4096, 4101}) {
            for (const bool mapped_twice : {true, false}) {
                // The third piece is a single byte. When encrypting with first = 5, the 9000 bytes
                // after it bring the total to 9005, which leaves 13 held; the single byte makes
                // 14, and the long rest starts from there.
                EXPECT_EQ(through_pieces(c, {first, first + 9000, first + 9001}, mapped_twice), c.expected)
                    << first;
            }
        }
    }
}

TEST(Stream, OutputSizeIsWholeBlocksLessTheHeldBackOne) {
    Encryptor encryptor(key.data(), key.size());
    Decryptor decryptor(key.data(), key.size());
    EXPECT_EQ(encryptor.output_size(15), 0U);
    EXPECT_EQ(encryptor.output_size(16), 16U);
    // 47 bytes are two whole Blocks and 15 bytes that wait for more input.
    EXPECT_EQ(encryptor.output_size(47), 32U);
    EXPECT_EQ(decryptor.output_size(16), 0U);  // held back for finalize
    // One byte past the Block proves that it is not the last, so it can be given out. At 48 bytes
    // the third Block may still be the one with the padding.
    EXPECT_EQ(decryptor.output_size(17), 16U);
    EXPECT_EQ(decryptor.output_size(48), 32U);
}

TEST(Stream, EveryCallAfterFinalizeIsRefused) {
    Encryptor encryptor(key.data(), key.size());
    // Two Blocks are ample room for each call below, so none can be refused for its size instead.
    std::uint8_t out[2 * block_size];
    encryptor.finalize(out, sizeof out);
    const std::string text = "Encryptor already finalized";
    EXPECT_EQ(thrown_message<std::logic_error>([&] { encryptor.finalize(out, sizeof out); }), text);
    EXPECT_EQ(thrown_message<std::logic_error>([&] { encryptor.update(out, 16, out, sizeof out); }), text);
    // check_open refuses with the same text, so a caller can ask before it prepares any output.
    EXPECT_EQ(thrown_message<std::logic_error>([&] { encryptor.check_open(); }), text);
}

// Feeds given[0..held) apart, then the rest from `data` into `out` with a single update, where
// the caller has placed both; returns the whole result.
template <class Place>
ByteVector with_shared_memory(const Case& c, std::size_t held, Place&& place) {
    AnyStream any(c.encrypting);
    ByteVector result;
    // The first part goes through separate memory and leaves bytes held in the stream, so the
    // single update below writes out of step with what it reads.
    any.feed(c.given.data(), held, result);
    const std::size_t n = c.given.size() - held;
    // place copies the rest to where it will be read and returns both addresses; its memory must
    // outlive this call.
    const auto [data, out] = place(c.given.data() + held, n);
    // Here the room is exactly what output_size gives, with no spare Block. It is evaluated before
    // update runs, so it still counts the bytes held.
    const std::size_t written = any.stream().update(data, n, out, any.stream().output_size(n));
    result.insert(result.end(), out, out + written);
    any.finish(result);
    return result;
}

TEST(Stream, SharedMemoryInOneRangeOfAddresses) {
    auto gen = seeded_generator();
    const ByteVector message = random_bytes(gen, 9000);
    for (const Case& c : {encrypting_case(message), decrypting_case(message)}) {
        // Holding 5 or 21 leaves 5 bytes waiting in either direction. After 16 the Encryptor holds
        // nothing, while the Decryptor keeps the whole Block back.
        for (const std::size_t held : {0, 5, 16, 21}) {
            // out at the same place, or starting a few bytes or a stretch before or after data
            for (const std::ptrdiff_t shift : {0, 3, -3, 16, -16, 5000, -5000}) {
                SCOPED_TRACE("held " + std::to_string(held) + ", out at data + " + std::to_string(shift));
                // There are 5016 bytes of room on each side of the data, enough for the largest
                // shift and for output that includes held bytes. The memory is new for each case
                // because update overwrites its own input.
                ByteVector memory(c.given.size() + 2 * 5000 + 2 * block_size);
                const ByteVector result =
                    with_shared_memory(c, held, [&](const std::uint8_t* rest, std::size_t n) {
                        std::uint8_t* data = memory.data() + 5000 + block_size;
                        std::memcpy(data, rest, n);
                        return std::pair<const std::uint8_t*, std::uint8_t*>(data, data + shift);
                    });
                EXPECT_EQ(result, c.expected);
            }
        }
    }
}

#if defined(__linux__)
// Two mappings of one file: the same memory at two addresses the stream cannot relate.
TEST(Stream, SharedMemoryThroughTwoMappings) {
    auto gen = seeded_generator();
    const ByteVector message = random_bytes(gen, 9000);
    // 16384 bytes hold the data's start at 64, the 9000-byte message and its padding.
    const std::size_t size = 4 * 4096;
    // The file exists in memory only and goes away once it is closed and unmapped.
    const int file = memfd_create("zaq-stream-test", 0);
    ASSERT_GE(file, 0);
    ASSERT_EQ(ftruncate(file, size), 0);
    auto* first =
        static_cast<std::uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
    auto* second =
        static_cast<std::uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
    ASSERT_NE(first, MAP_FAILED);
    ASSERT_NE(second, MAP_FAILED);
    for (const Case& c : {encrypting_case(message), decrypting_case(message)}) {
        for (const std::size_t held : {0, 5, 16, 21}) {
            // out where data is, or back by the held bytes (in place over the whole input)
            for (const std::size_t back : {std::size_t{0}, held % block_size}) {
                // Swapping changes which address is the lower, so a result that depended on
                // comparing the two pointers would come out wrong in one of the runs.
                for (const bool swapped : {false, true}) {
                    SCOPED_TRACE("held " + std::to_string(held) + ", back " + std::to_string(back));
                    const ByteVector result =
                        with_shared_memory(c, held, [&](const std::uint8_t* rest, std::size_t n) {
                            // The bytes are written through first whichever mapping is read, since
                            // MAP_SHARED makes them visible through both. Offset 64 leaves room
                            // for the step back.
                            std::memcpy(first + 64, rest, n);
                            std::uint8_t* reader = swapped ? second : first;
                            std::uint8_t* writer = swapped ? first : second;
                            return std::pair<const std::uint8_t*, std::uint8_t*>(reader + 64,
                                                                                 writer + 64 - back);
                        });
                    EXPECT_EQ(result, c.expected);
                }
            }
        }
    }
    // Each mapping is released separately, and both only after the last case has used them.
    munmap(first, size);
    munmap(second, size);
    close(file);
}
#endif

}  // namespace
}  // namespace zaq
