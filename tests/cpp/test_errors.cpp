// The rules that every form of a call shares, one table each: which key lengths are refused,
// the order of the checks of decryption, and the room a call needs in out before it writes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cipher.hpp"
#include "errors.hpp"
#include "key_maps.hpp"
#include "message.hpp"
#include "stream.hpp"
#include "support.hpp"

namespace zaq {
namespace {

using test::random_bytes;
using test::seeded_generator;
using test::thrown_message;

const std::string bad_length = ciphertext_length_text;
const std::string bad_padding = padding_text;
const std::string key_refused = key_length_text;

// Everything that takes a key, built from key[0..length).
const std::pair<const char*, std::function<void(const std::uint8_t*, std::size_t)>> keyed[] = {
    {"Cipher", [](const std::uint8_t* key, std::size_t n) { Cipher(key, n); }},
    {"KeyMaps", [](const std::uint8_t* key, std::size_t n) { KeyMaps(key, n); }},
    {"Encryptor", [](const std::uint8_t* key, std::size_t n) { Encryptor(key, n); }},
    {"Decryptor", [](const std::uint8_t* key, std::size_t n) { Decryptor(key, n); }},
    {"encrypt_message",
     [](const std::uint8_t* key, std::size_t n) { encrypt_message({}, ByteVector(key, key + n)); }},
};

TEST(KeyLength, EveryKeyedCallAcceptsTwoTo128BytesAndRefusesTheRest) {
    const ByteVector key(1024, 0x5a);
    for (const auto& [name, make] : keyed) {
        for (const std::size_t n : {std::size_t{2}, std::size_t{16}, std::size_t{128}}) {
            SCOPED_TRACE(std::string(name) + ", key length " + std::to_string(n));
            EXPECT_NO_THROW(make(key.data(), n));
        }
        // a refused length is refused before the key is read, so an empty key may have no address
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { make(nullptr, 0); }), key_refused) << name;
        for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{129}, std::size_t{1024}}) {
            SCOPED_TRACE(std::string(name) + ", key length " + std::to_string(n));
            EXPECT_EQ(thrown_message<std::invalid_argument>([&] { make(key.data(), n); }), key_refused);
        }
    }
}

// Blocks of plaintext with the given ending (0xaa before it), enciphered Block by Block, so that
// decryption sees exactly them.
ByteVector enciphered(const KeyMaps& maps, std::size_t blocks, const ByteVector& ending) {
    ByteVector blocks_of(blocks * block_size - ending.size(), 0xaa);
    blocks_of.insert(blocks_of.end(), ending.begin(), ending.end());
    apply_map(maps.encryption(), blocks_of.data(), blocks, best_isa());
    return blocks_of;
}

// The length first, then the key, then the padding, in every form of decryption: the one-shot
// call, the two steps of a decryption into the caller's memory (by key and by maps), and the
// stream, whose finalize makes the checks and ends it even when one fails. Short ciphertexts
// (deciphered whole at once) and long ones (last Block first) alike.
TEST(DecryptionChecks, OneOrderInEveryForm) {
    auto gen = seeded_generator();
    const ByteVector key = random_bytes(gen, 16);
    const KeyMaps maps(key.data(), key.size());
    const ByteVector ciphertext = encrypt_message(ByteVector(300, 1), key);
    ByteVector one_more = ciphertext;
    one_more.push_back(0x10);
    ByteVector sixteen_broken(16, 0x10);
    sixteen_broken[0] = 0x0f;
    struct Row {
        std::string name;
        ByteVector ciphertext;
        ByteVector key;
        std::string text;
    };
    std::vector<Row> rows = {
        {"15 bytes", ByteVector(15, 0x10), key, bad_length},
        {"17 bytes", ByteVector(17, 0x10), key, bad_length},
        {"a whole ciphertext and one byte more", one_more, key, bad_length},
        {"a whole ciphertext less one byte", ByteVector(ciphertext.begin(), ciphertext.end() - 1), key,
         bad_length},
        {"empty", ByteVector(), key, bad_padding},
        {"last byte 0", enciphered(maps, 1, {0x00}), key, bad_padding},
        {"last byte 17, deciphered whole", enciphered(maps, 16, ByteVector(17, 0x11)), key, bad_padding},
        {"run of 16 broken, last Block first", enciphered(maps, 17, sixteen_broken), key, bad_padding},
        {"run of 3 broken at its start, last Block first", enciphered(maps, 40, {0x04, 0x03, 0x03}), key,
         bad_padding},
        {"under another key", encrypt_message(ByteVector(20, 65), ByteVector(16, 9)), key, bad_padding},
    };
    // keys refused and accepted, against lengths that fail or pass their check
    struct Sizes {
        std::size_t ciphertext;
        std::size_t key;
        std::string text;
    };
    for (const Sizes& sizes :
         {Sizes{15, 16, bad_length}, Sizes{15, 0, bad_length}, Sizes{17, 1, bad_length},
          Sizes{33, 129, bad_length}, Sizes{0, 0, key_refused}, Sizes{0, 129, key_refused},
          Sizes{32, 1, key_refused}, Sizes{0, 2, bad_padding}, Sizes{0, 128, bad_padding}}) {
        rows.push_back({std::to_string(sizes.ciphertext) + " bytes, key of " + std::to_string(sizes.key),
                        ByteVector(sizes.ciphertext, 0x10), ByteVector(sizes.key, 0x5a), sizes.text});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint8_t* at =
            row.ciphertext.empty() ? nullptr : row.ciphertext.data();  // may have no address
        const auto error = [&](auto call) {
            return row.text == key_refused ? thrown_message<std::invalid_argument>(call)
                                           : thrown_message<std::runtime_error>(call);
        };
        EXPECT_EQ(error([&] { decrypt_message(row.ciphertext, row.key); }), row.text) << "one-shot";
        EXPECT_EQ(
            error([&] { MessageDecryption(at, row.ciphertext.size(), row.key.data(), row.key.size()); }),
            row.text)
            << "two steps, by key";
        if (row.key.size() < min_key_length || row.key.size() > max_key_length)
            continue;  // no maps, no stream
        const KeyMaps row_maps(row.key.data(), row.key.size());
        EXPECT_EQ(error([&] { MessageDecryption(at, row.ciphertext.size(), row_maps); }), row.text)
            << "two steps, by maps";
        Decryptor decryptor(row_maps);
        ByteVector out(row.ciphertext.size() + block_size);
        decryptor.update(at, row.ciphertext.size(), out.data(), out.size());
        std::uint8_t last[block_size];
        EXPECT_EQ(error([&] { decryptor.finalize(last, block_size); }), row.text) << "stream";
        EXPECT_EQ(thrown_message<std::logic_error>([&] { decryptor.finalize(last, block_size); }),
                  "Decryptor already finalized");
    }
}

// A call given fewer bytes of out than it writes throws OutTooSmall before it writes, naming the
// check and the numbers a binding writes its text from, and the call can then be made again
// with room enough: a stream is left as it was.
struct IntoCase {
    std::string name;
    std::size_t needed;
    OutCheck check;
    std::size_t input;  // the length the call was given
    // makes the call with out[0..out_size), anew or on the same state each time
    std::function<std::size_t(std::uint8_t* out, std::size_t out_size)> call;
};

std::vector<IntoCase> into_cases(const ByteVector& key) {
    const KeyMaps maps(key.data(), key.size());
    std::vector<IntoCase> cases;
    for (const std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{300}}) {
        const ByteVector message(length, 0x41);
        const std::size_t n = ciphertext_length(length);
        cases.push_back({"encrypt_message_into " + std::to_string(length), n, OutCheck::ciphertext, length,
                         [maps, message](std::uint8_t* out, std::size_t size) {
                             return encrypt_message_into(maps, message.data(), message.size(), out, size,
                                                         false);
                         }});
    }
    for (const std::size_t length : {std::size_t{1}, std::size_t{20}, std::size_t{300}}) {
        const auto ciphertext = std::make_shared<ByteVector>(encrypt_message(ByteVector(length, 0x41), key));
        cases.push_back({"decrypt_into " + std::to_string(length), length, OutCheck::message,
                         ciphertext->size(), [maps, ciphertext](std::uint8_t* out, std::size_t size) {
                             const MessageDecryption decryption(ciphertext->data(), ciphertext->size(), maps);
                             return decryption.decrypt_into(out, size, false);
                         }});
    }
    // streams holding 5 bytes, given 40 more: two Blocks out, or one for a Decryptor
    const auto encryptor = std::make_shared<Encryptor>(maps);
    const auto decryptor = std::make_shared<Decryptor>(maps);
    const auto piece = std::make_shared<ByteVector>(48, 0x41);
    std::uint8_t none[block_size];
    encryptor->update(piece->data(), 5, none, 0);
    decryptor->update(piece->data(), 5, none, 0);
    cases.push_back({"Encryptor::update", 32, OutCheck::stream_update, 40,
                     [encryptor, piece](std::uint8_t* out, std::size_t size) {
                         return encryptor->update(piece->data() + 5, 40, out, size);
                     }});
    cases.push_back({"Decryptor::update", 32, OutCheck::stream_update, 43,
                     [decryptor, piece](std::uint8_t* out, std::size_t size) {
                         return decryptor->update(piece->data() + 5, 43, out, size);
                     }});
    const auto fresh = std::make_shared<Encryptor>(maps);
    cases.push_back({"Encryptor::finalize", 16, OutCheck::stream_final, 0,
                     [fresh](std::uint8_t* out, std::size_t size) { return fresh->finalize(out, size); }});
    return cases;
}

TEST(OutSize, EveryIntoCallChecksTheRoomInOutBeforeItWrites) {
    auto gen = seeded_generator();
    const ByteVector key = random_bytes(gen, 16);
    for (const std::size_t short_by : {std::size_t{1}, std::size_t{16}, std::size_t{1000}}) {
        for (IntoCase& c : into_cases(key)) {
            const std::size_t held = c.needed > short_by ? c.needed - short_by : 0;
            SCOPED_TRACE(c.name + ", out of " + std::to_string(held) + " bytes");
            ByteVector out(c.needed + block_size, 0xee);
            try {
                c.call(out.data(), held);
                ADD_FAILURE() << "no OutTooSmall";
            } catch (const OutTooSmall& e) {
                EXPECT_EQ(e.needed, c.needed);
                EXPECT_EQ(e.held, held);
                EXPECT_EQ(e.check, c.check);
                EXPECT_EQ(e.input, c.input);
                EXPECT_EQ(std::string(e.what()), "out holds " + std::to_string(held) +
                                                     " bytes, the call writes " + std::to_string(c.needed));
            }
            EXPECT_EQ(out, ByteVector(c.needed + block_size, 0xee)) << "written before the check";
            // room enough, exactly: the same call goes through and writes no further
            EXPECT_EQ(c.call(out.data(), c.needed), c.needed);
            EXPECT_EQ(ByteVector(out.begin() + static_cast<std::ptrdiff_t>(c.needed), out.end()),
                      ByteVector(block_size, 0xee));
        }
    }
}

TEST(OutSize, AStreamRefusedForOutLeavesItsResultAsALoneCallersWouldBe) {
    auto gen = seeded_generator();
    const ByteVector key = random_bytes(gen, 16);
    const ByteVector message = random_bytes(gen, 100);
    Encryptor encryptor(key.data(), key.size());
    ByteVector out(200);
    EXPECT_THROW(encryptor.update(message.data(), message.size(), out.data(), 95), OutTooSmall);
    std::size_t n = encryptor.update(message.data(), message.size(), out.data(), out.size());
    EXPECT_THROW(encryptor.finalize(out.data() + n, 15), OutTooSmall);
    n += encryptor.finalize(out.data() + n, 16);
    out.resize(n);
    EXPECT_EQ(out, encrypt_message(message, key));
}

}  // namespace
}  // namespace zaq
