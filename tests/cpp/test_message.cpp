// Message tests: known answers, padding and framing, the order and texts of the errors, the
// padding decisions of decryption, and arguments left as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "affine.hpp"
#include "cipher.hpp"
#include "constants.hpp"
#include "message.hpp"
#include "padding.hpp"
#include "support.hpp"
#include "vec_file.hpp"

namespace zaq {
namespace {

using test::random_bytes;
using test::seeded_generator;
using test::thrown_message;

// Tests compare these texts exactly with what the library throws, so a changed wording there fails
// here. error_of also uses key_refused to choose the exception type.
const std::string key_refused = "Key length out of bounds";
const std::string bad_length = "Encrypted data not a multiple of block size";
const std::string bad_padding = "Invalid padding";

Cipher cipher_for(const ByteVector& key) { return Cipher(key.data(), key.size()); }

// The text of what call throws, with the type its message implies: std::invalid_argument for a
// refused key, std::runtime_error for everything else.
template <class F>
std::string error_of(F&& call, const std::string& expected) {
    // The choice goes by content, so an expected text other than key_refused, bad_padding for
    // instance, demands std::runtime_error.
    if (expected == key_refused) return thrown_message<std::invalid_argument>(call);
    return thrown_message<std::runtime_error>(call);
}

// Two digits per byte, high half first, so 0x1f gives "1f". Comparing these strings instead of the
// vectors makes a failure print the bytes in readable form.
std::string hex(const ByteVector& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TEST(MessageVectors, EncryptPlainToCipherAndDecryptCipherToPlain) {
    const auto records = test::read_vectors("message.vec");
    // Without this check an empty vector file would let the loop run zero times and the test pass.
    ASSERT_FALSE(records.empty());
    for (std::size_t r = 0; r < records.size(); ++r) {
        SCOPED_TRACE("message.vec record " + std::to_string(r));
        const auto& record = records[r];
        const ByteVector& key = record.at("Key");
        // Both directions are held against the stored bytes, so a mistake that encryption and
        // decryption share, which a round trip would cancel out, still shows.
        EXPECT_EQ(encrypt_message(record.at("Plain"), key), record.at("Cipher"));
        EXPECT_EQ(decrypt_message(record.at("Cipher"), key), record.at("Plain"));
    }
}

// Each ciphertext Block, deciphered on its own, is the matching Block of the message with
// p = 16 - L % 16 bytes of value p appended: PKCS#7 padding and no chaining.
TEST(MessageFormat, PadsToWholeBlocksAndEnciphersEachBlockOnItsOwn) {
    struct Row {
        std::size_t length;
        std::size_t ciphertext_length;
    };
    // A message that already fills its Blocks gains a whole Block of padding, hence 16 gives 32
    // and 32 gives 48, while 15 needs just one more byte and stays at 16.
    const Row rows[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {32, 48}};
    auto gen = seeded_generator();
    const ByteVector key = random_bytes(gen, 16);
    const Cipher cipher = cipher_for(key);
    for (const auto& row : rows) {
        SCOPED_TRACE("message length " + std::to_string(row.length));
        const ByteVector message = random_bytes(gen, row.length);
        ByteVector blocks = encrypt_message(message, key);
        ASSERT_EQ(blocks.size(), row.ciphertext_length);
        for (std::size_t offset = 0; offset < blocks.size(); offset += block_size) {
            // Deciphering in place with the Cipher rather than with decrypt_message keeps the
            // padding in view, and using the same step at each offset shows that no Block depends
            // on its neighbours.
            cipher.decrypt_block(blocks.data() + offset);
        }
        // The pad comes from the table, not from the code under test: length 17 gives 32 - 17 = 15
        // bytes of 0x0f, length 16 gives 16 bytes of 0x10.
        const std::size_t pad = row.ciphertext_length - row.length;
        ByteVector padded = message;
        padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
        EXPECT_EQ(hex(blocks), hex(padded));
    }
}

TEST(MessageFormat, EqualPlaintextBlocksGiveEqualCiphertextBlocks) {
    auto gen = seeded_generator();
    const ByteVector key = random_bytes(gen, 16);
    const ByteVector block = random_bytes(gen, block_size);
    ByteVector message = block;
    message.insert(message.end(), block.begin(), block.end());
    const ByteVector first = encrypt_message(message, key);
    // Two equal message Blocks plus one Block of padding. The size must hold before the iterators
    // below step through the first two Blocks.
    ASSERT_EQ(first.size(), 3 * block_size);
    const auto second_block = first.begin() + block_size;
    EXPECT_EQ(ByteVector(first.begin(), second_block), ByteVector(second_block, second_block + block_size));
    // A second call with the same arguments must give the same bytes, so nothing random and no
    // state from the first call enters the ciphertext.
    EXPECT_EQ(encrypt_message(message, key), first);
}

TEST(MessageErrors, EncryptRefusesBadKeyWhateverTheMessage) {
    // Lengths off both ends of the accepted range, each paired with an empty, a partial and a
    // whole-Block message, so that the refusal cannot depend on the message.
    for (const std::size_t key_length : {0u, 1u, 129u}) {
        for (const std::size_t length : {0u, 1u, 16u}) {
            SCOPED_TRACE("key length " + std::to_string(key_length) + ", message length " +
                         std::to_string(length));
            const ByteVector message(length, 0x10);
            const ByteVector key(key_length, 0x5a);
            EXPECT_EQ(thrown_message<std::invalid_argument>([&] { encrypt_message(message, key); }),
                      key_refused);
        }
    }
}

// The check on a deciphered last Block itself: a pad of each length passes, any bit flipped in
// it fails (the last byte names the length, so the table above covers it), and the bytes before
// it are the message's, whatever they hold.
TEST(MessagePadding, ChecksEveryByteOfEveryPadLength) {
    for (std::size_t pad = 1; pad <= block_size; ++pad) {
        SCOPED_TRACE("pad " + std::to_string(pad));
        ByteVector block(block_size, 0xaa);
        std::fill(block.end() - static_cast<std::ptrdiff_t>(pad), block.end(),
                  static_cast<std::uint8_t>(pad));
        EXPECT_EQ(message_bytes_in_last_block(block.data()), block_size - pad);
        // The bound leaves out the last byte, because flipping a bit there can produce another
        // valid pad: 0x03 with bit 1 flipped is 0x01, a correct pad of one. For pad 3 the loop
        // visits bytes 13 and 14; for pad 1 it visits none.
        for (std::size_t i = block_size - pad; i + 1 < block_size; ++i) {
            for (unsigned bit = 0; bit < 8; ++bit) {
                ByteVector broken = block;
                broken[i] ^= static_cast<std::uint8_t>(1U << bit);
                EXPECT_EQ(
                    thrown_message<std::runtime_error>([&] { message_bytes_in_last_block(broken.data()); }),
                    bad_padding)
                    << "byte " << i << ", bit " << bit;
            }
        }
        // With a pad of 16 no byte precedes the run, and the unsigned index 16 - 16 - 1 would wrap
        // around. For pad 3 byte 12 becomes 0x03 as well, a run of four, yet 13 bytes are still
        // kept because the last byte alone sets the length.
        if (pad < block_size) {
            block[block_size - pad - 1] = static_cast<std::uint8_t>(pad);  // one more byte of its value
            EXPECT_EQ(message_bytes_in_last_block(block.data()), block_size - pad);
        }
    }
}

// Ciphertexts made by enciphering chosen plaintext Blocks, so decryption sees exactly them.
TEST(MessagePadding, AcceptsOnlyAWholeRunOfOneToSixteenBytesOfItsValue) {
    struct Row {
        const char* name;
        std::size_t blocks;
        ByteVector tail;                  // the end of the plaintext; 0xaa fills the rest
        std::optional<std::size_t> kept;  // bytes decryption returns; none: Invalid padding
    };
    const ByteVector sixteen(16, 0x10);
    // Only the byte farthest from the end is wrong, so a check that stops one byte short of the
    // full run would accept this Block.
    ByteVector sixteen_broken = sixteen;
    sixteen_broken[0] = 0x00;
    // The rejected rows cover a last byte outside 1 to 16 and runs with a wrong byte. The run of
    // 17 matches its own value throughout but is longer than a Block, so it must fail on the value
    // alone. In the accepted rows kept is the plaintext length less the last byte, such as 48 - 16
    // = 32 in the last one.
    const Row rows[] = {
        {"last byte 0", 1, {0x00}, std::nullopt},
        {"last byte 17", 1, {0x11}, std::nullopt},
        {"last byte 17 ending a run of 17", 2, ByteVector(17, 0x11), std::nullopt},
        {"last byte 255", 1, {0xff}, std::nullopt},
        {"run of 3 broken at its start", 1, {0x04, 0x03, 0x03}, std::nullopt},
        {"run of 3", 1, {0x04, 0x03, 0x03, 0x03}, 13},
        {"last byte 1 after a 1", 1, {0x01, 0x01}, 15},
        {"last byte 1 after a 0", 2, {0x00, 0x01}, 31},
        {"run of 16 broken at its start", 1, sixteen_broken, std::nullopt},
        {"a whole Block of 16", 1, sixteen, 0},
        {"a whole Block of 16 after two Blocks", 3, sixteen, 32},
    };
    auto gen = seeded_generator();
    const ByteVector key = random_bytes(gen, 16);
    const Cipher cipher = cipher_for(key);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The tail may not be longer than the Blocks, or this unsigned difference would wrap. The
        // 17-byte tail in two Blocks leaves 32 - 17 = 15 bytes of 0xaa, so its run starts in the
        // last byte of the first Block.
        ByteVector plain(row.blocks * block_size - row.tail.size(), 0xaa);
        plain.insert(plain.end(), row.tail.begin(), row.tail.end());
        ByteVector ciphertext = plain;
        for (std::size_t offset = 0; offset < ciphertext.size(); offset += block_size) {
            // encrypt_message would append a valid pad of its own and the chosen tail would no
            // longer be what decryption checks, so the Blocks are enciphered directly.
            cipher.encrypt_block(ciphertext.data() + offset);
        }
        if (row.kept) {
            const ByteVector expected(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(*row.kept));
            EXPECT_EQ(hex(decrypt_message(ciphertext, key)), hex(expected));
        } else {
            EXPECT_EQ(thrown_message<std::runtime_error>([&] { decrypt_message(ciphertext, key); }),
                      bad_padding);
        }
    }
}

TEST(MessageArguments, AreLeftUnchangedOnSuccessAndOnFailure) {
    using Function = ByteVector (*)(const ByteVector&, const ByteVector&);
    // One function pointer type fits both directions, so first is a plaintext or a ciphertext
    // depending on function.
    struct Row {
        const char* name;
        Function function;
        ByteVector first;
        ByteVector key;
    };
    auto gen = seeded_generator();
    const ByteVector key = random_bytes(gen, 16);
    const ByteVector message = random_bytes(gen, 21);
    const ByteVector ciphertext = encrypt_message(message, key);
    ByteVector zeros(block_size, 0);  // deciphers to a last byte of 0
    // Enciphered as a bare Block with no padding added, so decryption gets as far as the padding
    // check and fails there.
    cipher_for(key).encrypt_block(zeros.data());
    // ByteVector(1, 7) is one byte of value 7 and ByteVector(129, 7) is 129 of them, both refused
    // key lengths. Dropping the last ciphertext byte leaves 31, not a multiple of 16.
    const Row rows[] = {
        {"encrypt", encrypt_message, message, key},
        {"encrypt, refused key", encrypt_message, message, ByteVector(1, 7)},
        {"decrypt", decrypt_message, ciphertext, key},
        {"decrypt, bad length", decrypt_message, ByteVector(ciphertext.begin(), ciphertext.end() - 1), key},
        {"decrypt, refused key", decrypt_message, ciphertext, ByteVector(129, 7)},
        {"decrypt, bad padding", decrypt_message, zeros, key},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The call works on copies, so the row keeps the original values for the comparison after
        // it, whether the call returned or threw.
        ByteVector first = row.first;
        ByteVector key_arg = row.key;
        try {
            row.function(first, key_arg);
        } catch (const std::exception&) {
            // the outcome is checked elsewhere; here only the arguments matter
        }
        EXPECT_EQ(first, row.first);
        EXPECT_EQ(key_arg, row.key);
    }
}

TEST(MessageRoundTrip, DecryptRecoversEveryMessageUnderEveryKeyLength) {
    auto gen = seeded_generator();
    for (std::size_t n = min_key_length; n <= max_key_length; ++n) {
        const ByteVector key = random_bytes(gen, n);
        // every length up to two Blocks and then some, plus a few longer ones
        std::vector<std::size_t> lengths;
        for (std::size_t length = 0; length <= 40; ++length) lengths.push_back(length);
        // The remainder is 0 to 259, so these lengths run from 41 to 300.
        for (int extra = 0; extra < 4; ++extra) lengths.push_back(41 + gen() % 260);
        for (const std::size_t length : lengths) {
            const ByteVector message = random_bytes(gen, length);
            const ByteVector ciphertext = encrypt_message(message, key);
            // The division rounds down and the added one stands for the Block that holds the
            // padding: 15 gives 16, 16 gives 32.
            ASSERT_EQ(ciphertext.size(), block_size * (length / block_size + 1))
                << "key length " << n << ", message length " << length;
            ASSERT_EQ(decrypt_message(ciphertext, key), message)
                << "key length " << n << ", message length " << length;
        }
    }
}

// The pointer forms that the buffer module calls give encrypt_message's and decrypt_message's bytes,
// also in place.
TEST(MessageBuffers, EncryptIntoAndOpenCiphertextMatchTheVectorFunctions) {
    auto gen = seeded_generator();
    const ByteVector key = random_bytes(gen, 16);
    const Cipher cipher = cipher_for(key);
    const KeyMaps maps(key.data(), key.size());
    const Isa isa = best_isa();
    const AffineMap encryption = encryption_map(cipher);
    const AffineMap decryption = decryption_map(cipher, isa);
    for (std::size_t length = 0; length <= 80; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const ByteVector message = random_bytes(gen, length);
        const ByteVector expected = encrypt_message(message, key);
        // Checked first because out takes its size from expected, and a caller of the pointer form
        // has only ciphertext_length to size its buffer by.
        ASSERT_EQ(ciphertext_length(length), expected.size());
        ByteVector out(expected.size());
        encrypt_message_into(maps, message.data(), length, out.data(), out.size(), false);
        EXPECT_EQ(out, expected);
        ByteVector in_place = message;
        // The buffer must grow to the ciphertext size before its pointers are taken, since resize
        // may move the bytes. It keeps the message at the front and adds zeros, so the padding has
        // to come from the call itself.
        in_place.resize(expected.size());
        encrypt_message_into(maps, in_place.data(), length, in_place.data(), in_place.size(), false);
        EXPECT_EQ(in_place, expected);

        std::array<std::uint8_t, block_size> last{};
        const std::size_t tail =
            open_ciphertext(decryption, expected.data(), expected.size(), 1, last.data());
        // The result is the number of message bytes in the last Block: 1 for length 17, and 0 for
        // length 16, whose last Block is all padding.
        EXPECT_EQ(tail, length % block_size);
        // The last Block comes back deciphered in last, and its first tail bytes must be the end
        // of the message. With a tail of 0 both ranges are empty and the comparison holds.
        EXPECT_TRUE(std::equal(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(tail),
                               message.end() - static_cast<std::ptrdiff_t>(tail)));
    }
    // a Block that deciphers to a last byte of 0, which no padding has
    std::array<std::uint8_t, block_size> block{}, last{};
    // The map is applied to the all-zero Block in place and appends no padding, so deciphering
    // gives the zeros back and the padding check must refuse them.
    apply_map(encryption, block.data(), 1, isa);
    EXPECT_EQ(
        error_of([&] { open_ciphertext(decryption, block.data(), block_size, 1, last.data()); }, bad_padding),
        bad_padding);
}

TEST(MessageBuffers, TwoStepDecryptionMatchesDecryptMessage) {
    auto gen = seeded_generator();
    const ByteVector key = random_bytes(gen, 16);
    for (std::size_t length = 0; length <= 80; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const ByteVector message = random_bytes(gen, length);
        const ByteVector ciphertext = encrypt_message(message, key);
        const MessageDecryption decryption(ciphertext.data(), ciphertext.size(), key.data(), key.size());
        // The length is known once the object is built, before any output exists, so a caller can
        // allocate exactly that much. A mismatch ends the test here, before decrypt_into gets a
        // buffer of the wrong size.
        ASSERT_EQ(decryption.message_length(), length);
        ByteVector out(length);
        // At length 0 the vector is empty and its data() may be null, so the call has to cope with
        // a zero-size output.
        decryption.decrypt_into(out.data(), out.size(), false);
        EXPECT_EQ(out, message);
    }
}

}  // namespace
}  // namespace zaq
