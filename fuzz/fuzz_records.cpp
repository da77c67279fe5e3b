// libFuzzer: the walk over a column's records against the one-record calls. The input lays out a
// column (offsets of 32 or 64 bits or views, a slice, nulls, one field overwritten at will);
// every record the walk gives is encrypt_message's or decrypt_message's of the bytes that the
// column's offsets or view point to, a null stays null, the first failing record is the one
// named, and a column whose records point out of their buffers is refused and never read past.
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "harness.hpp"
#include "records.hpp"

namespace {

using zaq::ByteVector;
using zaq::Layout;
using zaq::fuzz::require;

// The first payload bytes: the layout, records skipped before the slice, what the walk does, and
// which byte of the index to overwrite with which value.
enum Flags : unsigned {
    decrypting = 1,  // decrypt the records' ciphertexts, else encrypt the records
    dropping = 2,    // a failing record becomes null
    damage = 4,      // overwrite an index byte
    raw = 8,         // decrypt the records themselves, not their ciphertexts
};

struct Column {
    ByteVector validity, index, data, buffer;
    std::vector<const std::uint8_t*> buffers;
    std::vector<std::size_t> sizes;
    zaq::Records records;
};

template <class T>
void put(ByteVector& to, T value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    to.insert(to.end(), p, p + sizeof value);
}

// A column of the values, nulls where absent, after `skip` records of their own.
Column column_of(const std::vector<std::optional<ByteVector>>& values, Layout layout, std::size_t skip) {
    Column c;
    c.validity.assign(values.size() / 8 + 1, 0);
    if (layout == Layout::offsets32) put<std::int32_t>(c.index, 0);
    if (layout == Layout::offsets64) put<std::int64_t>(c.index, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const ByteVector v = values[i].value_or(ByteVector(i % 3, 0xee));  // a null may have bytes
        if (values[i]) c.validity[i / 8] |= static_cast<std::uint8_t>(1U << (i % 8));
        if (layout == Layout::offsets32 || layout == Layout::offsets64) {
            c.data.insert(c.data.end(), v.begin(), v.end());
            if (layout == Layout::offsets32) put(c.index, static_cast<std::int32_t>(c.data.size()));
            if (layout == Layout::offsets64) put(c.index, static_cast<std::int64_t>(c.data.size()));
            continue;
        }
        put(c.index, static_cast<std::int32_t>(v.size()));
        if (v.size() <= zaq::inline_size) {
            ByteVector inline_bytes(zaq::inline_size, 0);
            std::copy(v.begin(), v.end(), inline_bytes.begin());
            c.index.insert(c.index.end(), inline_bytes.begin(), inline_bytes.end());
        } else {
            c.index.insert(c.index.end(), v.begin(), v.begin() + 4);
            put<std::int32_t>(c.index, 0);
            put(c.index, static_cast<std::int32_t>(c.buffer.size()));
            c.buffer.insert(c.buffer.end(), v.begin(), v.end());
        }
    }
    c.buffers = {c.buffer.data()};
    c.sizes = {c.buffer.size()};
    c.records = {
        layout,           values.size() - skip, skip, c.validity.data(), c.index.data(), c.data.data(),
        c.buffers.data(), c.sizes.data(),       1};
    return c;
}

// Offset k of an offsets layout.
std::int64_t offset_of(const Column& c, std::size_t k) {
    if (c.records.layout == Layout::offsets64) {
        std::int64_t o;
        std::memcpy(&o, c.index.data() + 8 * k, 8);
        return o;
    }
    std::int32_t o;
    std::memcpy(&o, c.index.data() + 4 * k, 4);
    return o;
}

// Record i of the column as Arrow defines it, or nullopt where it lies outside the buffers: the
// oracle, read apart from the walk.
std::optional<ByteVector> bytes_of(const Column& c, std::size_t i, bool& outside) {
    const zaq::Records& r = c.records;
    const std::size_t j = r.offset + i;
    outside = false;
    if (r.layout != Layout::views) {
        const auto at = [&](std::size_t k) { return offset_of(c, k); };
        const std::int64_t first = at(r.offset), last = at(r.offset + r.length), s = at(j), e = at(j + 1);
        outside = first < 0 || last < first || s < first || e < s || e > last;
        if (outside) return std::nullopt;
        return ByteVector(c.data.begin() + s, c.data.begin() + e);
    }
    std::int32_t n, buffer, offset;
    std::memcpy(&n, c.index.data() + 16 * j, 4);
    if (n >= 0 && n <= 12) {
        const std::uint8_t* inline_bytes = c.index.data() + 16 * j + 4;
        return ByteVector(inline_bytes, inline_bytes + n);
    }
    std::memcpy(&buffer, c.index.data() + 16 * j + 8, 4);
    std::memcpy(&offset, c.index.data() + 16 * j + 12, 4);
    outside = n < 0 || buffer != 0 || offset < 0 || std::int64_t{offset} + n > std::int64_t(c.buffer.size());
    if (outside) return std::nullopt;
    return ByteVector(c.buffer.begin() + offset, c.buffer.begin() + offset + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [key, payload] = zaq::fuzz::split(data, size);
    if (!zaq::fuzz::key_accepted(key) || payload.size() < 5) return 0;
    const zaq::KeyMaps maps(key.data(), key.size());
    const auto layout = static_cast<Layout>(payload[0] % 3);
    const std::size_t skip = payload[1] % 9;
    const unsigned flags = payload[2];
    const bool decrypt = (flags & decrypting) != 0, drop = (flags & dropping) != 0;

    // The records: a byte for each, its length (low 6 bits) and whether it is null (high bit).
    std::vector<std::optional<ByteVector>> values(skip, ByteVector(5, 0x55));
    for (std::size_t at = 5; at < payload.size();) {
        const std::size_t n = std::min<std::size_t>(payload[at] & 63, payload.size() - at - 1);
        ByteVector v(payload.begin() + static_cast<std::ptrdiff_t>(at + 1),
                     payload.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
        if (decrypt && (flags & raw) == 0) v = zaq::encrypt_message(v, key);
        values.emplace_back((payload[at] & 128) != 0 ? std::nullopt : std::optional(v));
        at += 1 + n;
    }
    Column c = column_of(values, layout, skip);
    if ((flags & damage) != 0 && !c.index.empty()) c.index[payload[3] % c.index.size()] = payload[4];
    // past the data buffer, the column breaks the interface's contract, which no reader can check
    // (the walk takes the last offset on trust for the end of the data: the interface gives no sizes)
    if (layout != Layout::views && offset_of(c, skip + c.records.length) > std::int64_t(c.data.size()))
        return 0;

    // What each record must become, and the first failure: a record outside the buffers comes
    // first wherever it is, since the walk measures every record before it deciphers any.
    std::vector<std::optional<ByteVector>> bytes, expected;
    zaq::Failure first;
    if (layout != Layout::views && c.records.length > 0) {
        // the first and last offsets bound the data, null records or not
        const std::int64_t o = offset_of(c, skip), last = offset_of(c, skip + c.records.length);
        if (o < 0 || last < o) first = {zaq::Failure::outside, 0};
    }
    for (std::size_t i = 0; i < c.records.length && !first; ++i) {
        bool outside = false;
        const bool valid = (c.validity[(skip + i) / 8] >> ((skip + i) % 8) & 1) != 0;
        bytes.push_back(valid ? bytes_of(c, i, outside) : std::nullopt);
        if (outside) first = {zaq::Failure::outside, i};
    }
    for (std::size_t i = 0; i < bytes.size() && !first; ++i) {
        if (!bytes[i]) {
            expected.emplace_back(std::nullopt);
        } else if (!decrypt) {
            expected.emplace_back(zaq::encrypt_message(*bytes[i], key));
        } else {
            try {
                expected.emplace_back(zaq::decrypt_message(*bytes[i], key));
            } catch (const std::runtime_error& e) {
                expected.emplace_back(std::nullopt);
                const bool length = std::strcmp(e.what(), zaq::ciphertext_length_text) == 0;
                if (!drop) first = {length ? zaq::Failure::length : zaq::Failure::padding, i};
            }
        }
    }

    const zaq::Walked w = zaq::walk(maps, c.records, !decrypt, drop);
    require(w.failure.kind == first.kind && w.failure.index == first.index, "another record failed, or none");
    if (w.failure) return 0;
    for (std::size_t i = 0; i < c.records.length; ++i) {
        const bool valid = (w.validity[i / 8] >> (i % 8) & 1) != 0;
        require(valid == expected[i].has_value(), "a record's validity differs");
        if (!valid) continue;
        const ByteVector got(w.data.begin() + w.offsets[i], w.data.begin() + w.offsets[i + 1]);
        require(got == *expected[i], "a record differs from the one-record call");
    }
    return 0;
}
