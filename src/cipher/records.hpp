// Columns of records as Arrow lays them out, enciphered record by record into one output buffer:
// the walk over offsets or views, its bounds checks, and which record failed. The caller owns all
// the memory; nothing here allocates but walk(), the whole walk over vectors for tests and fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "key_maps.hpp"
#include "message.hpp"

namespace zaq {

// How a column finds its records: 32- or 64-bit offsets into one data buffer, or 16-byte views
// (a 32-bit length, then up to 12 bytes inline, or a 4-byte prefix, a buffer index and an offset).
enum class Layout : std::uint8_t { offsets32, offsets64, views };

// Bytes of one view, and the most bytes a view holds inline.
inline constexpr std::size_t view_size = 16;
inline constexpr std::size_t inline_size = 12;

// A column's records as the walk reads them. Nothing in the buffers is trusted, and another
// thread may write them meanwhile: each offset or view is read once per record and pass, and a
// record's place is checked against the buffers before a byte of it is read.
struct Records {
    Layout layout = Layout::offsets32;
    std::size_t length = 0;                  // records
    std::size_t offset = 0;                  // index of the first record in validity and index
    const std::uint8_t* validity = nullptr;  // a bit per record, least significant first; nullptr: none null
    const std::uint8_t* index = nullptr;     // offset + length + 1 offsets, or offset + length views
    const std::uint8_t* data = nullptr;      // offsets: the bytes they point into
    const std::uint8_t* const* buffers = nullptr;  // views: the data buffers, sizes[i] bytes each
    const std::size_t* sizes = nullptr;
    std::size_t buffer_count = 0;
    // offsets: the bytes of data the records may lie in, from the first and last offset (measure)
    std::size_t data_begin = 0;
    std::size_t data_end = 0;
};

// Which record failed, and how. outside: its offsets or view point out of the buffers; changed:
// the buffers changed between two passes of the walk; length and padding: the checks of decryption,
// whose texts are ciphertext_length_text and padding_text.
struct Failure {
    enum Kind : std::uint8_t { none, outside, changed, length, padding };
    Kind kind = none;
    std::size_t index = 0;

    explicit operator bool() const noexcept { return kind != none; }
};

// The text of a failure's kind.
const char* failure_text(Failure::Kind kind) noexcept;

// The walk's output: offsets (32- or 64-bit, length + 1 of them), a validity bit per record from
// bit 0 ((length + 7) / 8 bytes), and the records' bytes, in memory the caller allocates.
struct Column {
    bool large = false;
    void* offsets = nullptr;
    std::uint8_t* validity = nullptr;
    std::uint8_t* data = nullptr;
    std::size_t nulls = 0;
};

// The steps of a walk, in this order: measure, lay_out, then encrypt_records or decrypt_records
// over ranges of records that may run on threads of their own, then, to decrypt, compact. Each
// returns the first record that fails, if any.

// The output bytes of the records: each one's ciphertext_length to encrypt, its length to decrypt
// (the room that its message fits in), none for a null one. Sets in's data bounds first.
Failure measure(Records& in, bool encrypting, std::size_t& total) noexcept;

// Writes out's offsets and validity bits and counts its nulls, with `total` bytes of data, as
// measure gave it; fails with changed if the records no longer add up to that.
Failure lay_out(const Records& in, bool encrypting, std::size_t total, Column& out) noexcept;

// Enciphers records [begin, end) into out's data at the offsets laid out; fails with changed
// when a record's length is no longer the one laid out.
Failure encrypt_records(const KeyMaps& maps, const Records& in, std::size_t begin, std::size_t end,
                        const Column& out) noexcept;

// Deciphers records [begin, end) one after the other from the room of record `begin`, and keeps
// in kept[i] what compact needs: the bytes of padding removed (1 to 16), 0 for a record without
// a message, and the flag range_start on the range's first record. A record that fails a check
// fails the range, or, when dropping, has no message.
inline constexpr std::uint8_t range_start = 0x80;
Failure decrypt_records(const KeyMaps& maps, const Records& in, std::size_t begin, std::size_t end,
                        const Column& out, std::uint8_t* kept, bool dropping) noexcept;

// After decrypt_records over every range: moves the messages together, rewrites the offsets,
// clears the validity of the records dropped; returns the bytes of data.
std::size_t compact(std::size_t length, Column& out, const std::uint8_t* kept) noexcept;

// The whole walk in one range into vectors, offsets always 64-bit: for tests and fuzzers.
struct Walked {
    Failure failure;
    std::vector<std::int64_t> offsets;
    ByteVector validity;
    ByteVector data;
    std::size_t nulls = 0;
};
Walked walk(const KeyMaps& maps, Records in, bool encrypting, bool dropping);

}  // namespace zaq
