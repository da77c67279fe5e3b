// The walk over a column's records: every layout gives each record exactly encrypt_message's
// bytes, nulls stay null, a failing record is named by its index, records that point outside
// their buffers are refused, and a walk cut into ranges gives what one range gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "records.hpp"
#include "support.hpp"

namespace zaq {
namespace {

using test::random_bytes;
using test::seeded_generator;
using Values = std::vector<std::optional<ByteVector>>;

// Expected ciphertexts and the KeyMaps of these tests come from this one key, so what
// encrypt_message gives can be put into a column and walked back.
const ByteVector key = {1, 2, 3, 4, 5, 6, 7, 8};

// A column of values in one layout, with `skip` records before them (a slice); the buffers live
// here, Records points into them.
struct Built {
    // validity has one bit a record, lowest bit first. index holds the offsets or the views, and
    // data holds the values' bytes in the two offset layouts only.
    std::vector<std::uint8_t> validity, index, data;
    // Values too long to sit inside a view are stored here, one after another in buffers[0].
    std::vector<ByteVector> buffers;
    std::vector<const std::uint8_t*> pointers;
    std::vector<std::size_t> sizes;
    // These pointers refer to the heap storage of the vectors above. They survive a move of Built,
    // but a copy would still point into the original.
    Records records;
};

// Appends value in the machine's own byte order and at the width of Offset, which is how the walk
// reads it back.
template <class Offset>
void put(std::vector<std::uint8_t>& index, std::size_t value) {
    const auto o = static_cast<Offset>(value);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&o);
    index.insert(index.end(), p, p + sizeof o);
}

// Lays out skip filler records and then the values. The default of 3 makes the slice start in the
// middle of a validity byte and at an offset other than 0, so a walk that forgets the skip gives
// wrong records.
Built build(const Values& values, Layout layout, std::size_t skip = 3) {
    Built b;
    const std::size_t n = skip + values.size();
    b.validity.assign((n + 7) / 8, 0);
    const auto offset = [&](std::size_t at) {
        if (layout == Layout::offsets32) put<std::int32_t>(b.index, at);
        if (layout == Layout::offsets64) put<std::int64_t>(b.index, at);
    };
    // n records need n + 1 offsets, so the first is written before the loop and each record adds
    // its end. A null or empty value repeats the offset before it. For views the lambda writes
    // nothing.
    offset(0);
    b.buffers.emplace_back();
    for (std::size_t i = 0; i < n; ++i) {
        // The fillers are valid records of five 0xee bytes, easy to recognise if they leak into a
        // result. A null takes up no bytes.
        const ByteVector v = i < skip ? ByteVector(5, 0xee) : values[i - skip].value_or(ByteVector());
        // Value 6 behind 3 fillers is record 9, so it sets bit 1 of byte 1. Nulls keep the 0 from
        // assign, and this bit alone tells them from empty values.
        if (i < skip || values[i - skip]) b.validity[i / 8] |= static_cast<std::uint8_t>(1U << (i % 8));
        if (layout != Layout::views) {
            b.data.insert(b.data.end(), v.begin(), v.end());
            offset(b.data.size());
            continue;
        }
        // The size is in bytes 0 to 3. A short value follows from byte 4; a long one has its first
        // four bytes there, its buffer's number at 8 and its start in that buffer at 12. Bytes not
        // used stay zero.
        std::uint8_t view[view_size] = {};
        const auto size = static_cast<std::int32_t>(v.size());
        std::memcpy(view, &size, 4);
        if (v.size() <= inline_size) {
            // An empty vector's data() may be null, which memcpy must not be given even for zero
            // bytes.
            if (!v.empty()) std::memcpy(view + 4, v.data(), v.size());
        } else {
            // The start is taken before the value is appended; afterwards the buffer's size would
            // be its end.
            const std::int32_t buffer = 0, at = static_cast<std::int32_t>(b.buffers[0].size());
            std::memcpy(view + 4, v.data(), 4);
            std::memcpy(view + 8, &buffer, 4);
            std::memcpy(view + 12, &at, 4);
            b.buffers[0].insert(b.buffers[0].end(), v.begin(), v.end());
        }
        b.index.insert(b.index.end(), view, view + view_size);
    }
    // Addresses are taken only after the loop, because each append may move a vector's storage.
    b.pointers = {b.buffers[0].data()};
    b.sizes = {b.buffers[0].size()};
    // The count leaves out the fillers, which the skip after it accounts for; the last number is
    // how many buffers there are.
    b.records = {layout,
                 values.size(),
                 skip,
                 b.validity.data(),
                 b.index.data(),
                 b.data.data(),
                 b.pointers.data(),
                 b.sizes.data(),
                 1};
    return b;
}

// The walk's record i, or nullopt for a null one.
std::optional<ByteVector> record(const Walked& w, std::size_t i) {
    // The result's bits and offsets start at record 0 whatever the slice's skip was.
    if ((w.validity[i / 8] >> (i % 8) & 1) == 0) return std::nullopt;
    return ByteVector(w.data.begin() + w.offsets[i], w.data.begin() + w.offsets[i + 1]);
}

Values sample(std::mt19937_64& gen) {
    Values values;
    for (std::size_t n : {0, 1, 12, 13, 15, 16, 17, 40, 0}) values.emplace_back(random_bytes(gen, n));
    // The null lands between the values of 12 and 13 bytes, and another ends the column. The empty
    // values at both ends must not be taken for nulls.
    values.insert(values.begin() + 3, std::nullopt);
    values.emplace_back(std::nullopt);
    return values;
}

class RecordsIn : public testing::TestWithParam<Layout> {};

TEST_P(RecordsIn, EachRecordIsEncryptMessagesAndDecryptsBack) {
    auto gen = seeded_generator();
    const Values values = sample(gen);
    const KeyMaps maps(key.data(), key.size());
    const Built b = build(values, GetParam());
    // The first flag chooses encryption; the second, false here, makes a failing record stop the
    // walk instead of becoming null.
    const Walked e = walk(maps, b.records, true, false);
    ASSERT_FALSE(e.failure);
    EXPECT_EQ(e.nulls, 2U);
    Values ciphertexts;
    for (std::size_t i = 0; i < values.size(); ++i) {
        ciphertexts.push_back(record(e, i));
        if (values[i]) {
            EXPECT_EQ(ciphertexts[i], encrypt_message(*values[i], key)) << "record " << i;
        } else {
            EXPECT_EQ(ciphertexts[i], std::nullopt) << "record " << i;
        }
    }
    // The way back runs without fillers, so the start of a column is covered as well as a slice.
    const Built c = build(ciphertexts, GetParam(), 0);
    const Walked d = walk(maps, c.records, false, false);
    ASSERT_FALSE(d.failure);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(record(d, i), values[i]) << "record " << i;
}

TEST_P(RecordsIn, AFailingRecordIsNamedOrDropped) {
    const KeyMaps maps(key.data(), key.size());
    // bad has whole Blocks, so it is refused only once deciphered, for its padding; odd is refused
    // for its length alone.
    const ByteVector good = encrypt_message({1, 2, 3}, key), bad(32, 0), odd(17, 0);
    for (const auto& [broken, kind] : {std::pair{bad, Failure::padding}, std::pair{odd, Failure::length}}) {
        for (std::size_t at : {0, 2, 4}) {
            Values values(5, good);
            values[at] = broken;
            const Built b = build(values, GetParam());
            const Walked strict = walk(maps, b.records, false, false);
            EXPECT_EQ(strict.failure.kind, kind);
            // The index counts from the start of the slice: the three fillers are not included.
            EXPECT_EQ(strict.failure.index, at);
            const Walked dropped = walk(maps, b.records, false, true);
            ASSERT_FALSE(dropped.failure);
            EXPECT_EQ(dropped.nulls, 1U);
            for (std::size_t i = 0; i < values.size(); ++i) {
                EXPECT_EQ(record(dropped, i), i == at ? std::nullopt : std::optional(ByteVector{1, 2, 3}));
            }
        }
    }
}

TEST_P(RecordsIn, RangesGiveWhatOneRangeGives) {
    auto gen = seeded_generator();
    const KeyMaps maps(key.data(), key.size());
    Values ciphertexts;
    for (std::size_t i = 0; i < 40; ++i) ciphertexts.emplace_back(encrypt_message(random_bytes(gen, i), key));
    ciphertexts[7] = ByteVector(16, 0);  // dropped
    ciphertexts[8] = std::nullopt;
    Built b = build(ciphertexts, GetParam());
    const Walked whole = walk(maps, b.records, false, true);
    std::size_t total = 0;
    // The sizes of messages are unknown until their padding is read, so total is room enough for
    // all of them and compact later closes the gaps.
    ASSERT_FALSE(measure(b.records, false, total));
    std::vector<std::int64_t> offsets(41);
    // 40 records take 5 validity bytes. kept has an entry for each record and goes to every
    // range's call and then to compact.
    ByteVector validity(5), data(total), kept(40);
    Column out{true, offsets.data(), validity.data(), data.data(), 0};
    ASSERT_FALSE(lay_out(b.records, false, total, out));
    // ranges that start and end on a dropped record, a null one and across a validity byte
    for (const auto& [begin, end] :
         {std::pair<std::size_t, std::size_t>{0, 1}, {1, 8}, {8, 9}, {9, 30}, {30, 40}}) {
        ASSERT_FALSE(decrypt_records(maps, b.records, begin, end, out, kept.data(), true));
    }
    // compact needs all ranges finished, since it moves the messages together and returns the
    // bytes left.
    data.resize(compact(40, out, kept.data()));
    EXPECT_EQ(offsets, whole.offsets);
    EXPECT_EQ(validity, whole.validity);
    EXPECT_EQ(data, whole.data);
    EXPECT_EQ(out.nulls, whole.nulls);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RecordsIn,
                         testing::Values(Layout::offsets32, Layout::offsets64, Layout::views));

TEST(Records, OffsetsOrViewsOutsideTheBuffersAreRefused) {
    const KeyMaps maps(key.data(), key.size());
    Built b = build({ByteVector(3, 1), ByteVector(20, 2)}, Layout::offsets32, 0);
    // records points into this storage, so changing an offset here changes the column without
    // building it again. The offsets start as 0, 3 and 23.
    std::int32_t* offsets = reinterpret_cast<std::int32_t*>(b.index.data());
    offsets[1] = 30;  // past the last offset
    EXPECT_EQ(walk(maps, b.records, true, false).failure.kind, Failure::outside);
    // A negative offset must be refused as such and not turned into a huge unsigned position.
    offsets[1] = -1;
    EXPECT_EQ(walk(maps, b.records, true, false).failure.kind, Failure::outside);

    Built v = build({ByteVector(20, 2)}, Layout::views, 0);
    std::int32_t at = 1;  // 20 bytes from 1 in a buffer of 20
    std::memcpy(v.index.data() + 12, &at, 4);
    EXPECT_EQ(walk(maps, v.records, true, false).failure.kind, Failure::outside);
    std::int32_t buffer = 1;  // one buffer only
    // The start goes back to a valid 0, so that only the buffer's number can be the reason for the
    // refusal.
    at = 0;
    std::memcpy(v.index.data() + 12, &at, 4);
    std::memcpy(v.index.data() + 8, &buffer, 4);
    const Walked w = walk(maps, v.records, true, false);
    EXPECT_EQ(w.failure.kind, Failure::outside);
    EXPECT_EQ(w.failure.index, 0U);
}

TEST(Records, AChangeBetweenPassesIsCaught) {
    const KeyMaps maps(key.data(), key.size());
    Built b = build({ByteVector(3, 1), ByteVector(20, 2)}, Layout::offsets64, 0);
    std::size_t total = 0;
    // Sizes of 3 and 20 bytes give ciphertexts of 16 and 32, together 48.
    ASSERT_FALSE(measure(b.records, true, total));
    std::vector<std::int64_t> offsets(3);
    ByteVector validity(1), data(total);
    Column out{true, offsets.data(), validity.data(), data.data(), 0};
    ASSERT_FALSE(lay_out(b.records, true, total, out));
    reinterpret_cast<std::int64_t*>(b.index.data())[1] = 17;  // the records now have 17 and 6 bytes
    // Sizes of 17 and 6 give 32 and 16, again 48, so comparing totals would miss the change.
    // Record 0 would write 32 bytes into a place of 16, which is why each record must be checked
    // against its laid-out size before it is written.
    const Failure f = encrypt_records(maps, b.records, 0, 2, out);
    EXPECT_EQ(f.kind, Failure::changed);
    EXPECT_EQ(f.index, 0U);
}

}  // namespace
}  // namespace zaq
