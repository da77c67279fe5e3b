// The walk over a column's records: each record found through its offsets or view, checked
// against the buffers, and enciphered by the message layer into its place in one output buffer.
#include "records.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace zaq {
namespace {

// bit counts from the start of the bitmap, so a pass over the input adds in.offset and one over
// the output passes i alone. Bit 10 is bit 2 of byte 1.
bool is_valid(const std::uint8_t* validity, std::size_t bit) noexcept {
    return validity == nullptr || (validity[bit / 8] >> (bit % 8) & 1) != 0;
}

// Rewrites the whole byte that holds the bit, so records sharing a byte must not be set from two
// threads. lay_out and compact, its callers, each go through the records in one loop.
void set_valid(std::uint8_t* validity, std::size_t bit, bool valid) noexcept {
    const auto mask = static_cast<std::uint8_t>(1U << (bit % 8));
    validity[bit / 8] =
        static_cast<std::uint8_t>(valid ? validity[bit / 8] | mask : validity[bit / 8] & ~mask);
}

// Offset j of the index, read once, as a signed 64-bit value.
std::int64_t offset_at(const Records& in, std::size_t j) noexcept {
    // memcpy because index is a byte pointer with no promise of alignment. A 32-bit offset is
    // sign-extended, so a negative one stays negative for the checks of the callers.
    if (in.layout == Layout::offsets32) {
        std::int32_t o;
        std::memcpy(&o, in.index + j * sizeof o, sizeof o);
        return o;
    }
    std::int64_t o;
    std::memcpy(&o, in.index + j * sizeof o, sizeof o);
    return o;
}

// Record i's bytes: false when they lie outside the buffers.
bool record_at(const Records& in, std::size_t i, const std::uint8_t*& bytes, std::size_t& n) noexcept {
    const std::size_t j = in.offset + i;
    if (in.layout != Layout::views) {
        const std::int64_t start = offset_at(in, j), end = offset_at(in, j + 1);
        // The signs and the order are checked before the casts: a negative offset would turn into
        // a huge size, and e - s would wrap.
        if (start < 0 || end < start) return false;
        const auto s = static_cast<std::size_t>(start), e = static_cast<std::size_t>(end);
        // Rising offsets alone are not enough. With offsets 0, 5, 3 the bounds are 0 and 3, and
        // record 0 ends at 5, outside them. The bounds come from measure, which must have run on
        // this Records.
        if (s < in.data_begin || e > in.data_end) return false;
        bytes = in.data + s;
        n = e - s;
        return true;
    }
    // one copy of the view, so that its fields agree with each other
    std::uint8_t view[view_size];
    std::memcpy(view, in.index + j * view_size, view_size);
    std::int32_t size, buffer, at;
    std::memcpy(&size, view, 4);
    if (size < 0) return false;
    n = static_cast<std::size_t>(size);
    if (n <= inline_size) {
        bytes = in.index + j * view_size + 4;  // the inline bytes, read where they lie
        return true;
    }
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&at, view + 12, 4);
    if (buffer < 0 || static_cast<std::size_t>(buffer) >= in.buffer_count || at < 0) return false;
    const std::size_t held = in.sizes[buffer];
    // at is compared with held first so that the subtraction cannot wrap, and no sum is formed
    // that could overflow. With 100 bytes held and at = 90, a record of 20 fails because only 10
    // are left.
    if (static_cast<std::size_t>(at) > held || n > held - static_cast<std::size_t>(at)) return false;
    bytes = in.buffers[buffer] + at;
    return true;
}

// The output bytes of a record of n bytes.
std::size_t room_for(bool encrypting, std::size_t n) noexcept {
    // Encrypting, 0 and 5 bytes take 16 and 16 bytes take 32, so a valid empty record still has
    // room while a null one has none.
    return encrypting ? ciphertext_length(n) : n;
}

std::size_t out_offset(const Column& out, std::size_t i) noexcept {
    if (out.large) return static_cast<std::size_t>(static_cast<const std::int64_t*>(out.offsets)[i]);
    return static_cast<std::size_t>(static_cast<const std::int32_t*>(out.offsets)[i]);
}

void set_out_offset(Column& out, std::size_t i, std::size_t value) noexcept {
    if (out.large) {
        static_cast<std::int64_t*>(out.offsets)[i] = static_cast<std::int64_t>(value);
    } else {
        // The value must fit in 31 bits, so the caller chooses large by the total before lay_out
        // runs.
        static_cast<std::int32_t*>(out.offsets)[i] = static_cast<std::int32_t>(value);
    }
}

// The message of the n bytes of ciphertext at bytes into out, which holds n bytes; its length,
// or the check it fails.
Failure::Kind decrypt_one(const KeyMaps& maps, const std::uint8_t* bytes, std::size_t n, std::uint8_t* out,
                          std::size_t& message) noexcept {
    // Zero bytes pass this check and go on to the decryption, so an empty record that it rejects
    // counts as a padding failure.
    if (n % block_size != 0) return Failure::length;
    try {
        const MessageDecryption decryption(bytes, n, maps);
        message = decryption.decrypt_into(out, n, false);
        return Failure::none;
    } catch (const std::runtime_error&) {
        return Failure::padding;  // the length was checked above
    }
}

}  // namespace

const char* failure_text(Failure::Kind kind) noexcept {
    switch (kind) {
        case Failure::outside:
            return "Offsets or view outside the array's buffers";
        case Failure::changed:
            return "Array changed during the call";
        case Failure::length:
            return ciphertext_length_text;
        case Failure::padding:
            return padding_text;
        default:
            return "";
    }
}

Failure measure(Records& in, bool encrypting, std::size_t& total) noexcept {
    total = 0;
    if (in.length == 0) return {};  // an empty column's buffers may be missing
    if (in.layout != Layout::views) {
        // A column that starts at in.offset is bounded by its own first and last offsets, not by
        // the whole buffer: offsets 10, 20, 35 confine both records to bytes 10 to 35.
        const std::int64_t first = offset_at(in, in.offset), last = offset_at(in, in.offset + in.length);
        if (first < 0 || last < first) return {Failure::outside, 0};
        in.data_begin = static_cast<std::size_t>(first);
        in.data_end = static_cast<std::size_t>(last);
    }
    const std::uint8_t* bytes = nullptr;
    std::size_t n = 0;
    for (std::size_t i = 0; i < in.length; ++i) {
        if (!is_valid(in.validity, in.offset + i)) continue;
        if (!record_at(in, i, bytes, n)) return {Failure::outside, i};
        total += room_for(encrypting, n);
    }
    return {};
}

// Reads the index a second time, so each place is checked again. The validity bits written here
// are the ones later passes go by, so a change to the input's bitmap after this cannot make them
// disagree with the offsets.
Failure lay_out(const Records& in, bool encrypting, std::size_t total, Column& out) noexcept {
    std::size_t at = 0;
    out.nulls = 0;
    set_out_offset(out, 0, 0);
    const std::uint8_t* bytes = nullptr;
    std::size_t n = 0;
    for (std::size_t i = 0; i < in.length; ++i) {
        const bool valid = is_valid(in.validity, in.offset + i);
        set_valid(out.validity, i, valid);
        if (valid) {
            if (!record_at(in, i, bytes, n)) return {Failure::outside, i};
            const std::size_t room = room_for(encrypting, n);
            // at never exceeds total, so the subtraction cannot wrap, and no offset written points
            // past the data allocated.
            if (room > total - at) return {Failure::changed, i};
            at += room;
        } else {
            ++out.nulls;
        }
        // A null record repeats the offset before it. Encrypting lengths 5, null and 16 gives
        // offsets 0, 16, 16, 48.
        set_out_offset(out, i + 1, at);
    }
    // Too few bytes is a change as well, but no single record is to blame, so the index is one
    // past the last.
    if (at != total) return {Failure::changed, in.length};
    return {};
}

// Writes only to the rooms of its own records and reads the offsets and validity without changing
// them, so separate ranges can run at once.
Failure encrypt_records(const KeyMaps& maps, const Records& in, std::size_t begin, std::size_t end,
                        const Column& out) noexcept {
    const std::uint8_t* bytes = nullptr;
    std::size_t n = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (!is_valid(out.validity, i)) continue;
        const std::size_t at = out_offset(out, i), room = out_offset(out, i + 1) - at;
        // A record that went from 5 to 9 bytes still passes, since both need 16; what matters is
        // that the room fits exactly.
        if (!record_at(in, i, bytes, n) || ciphertext_length(n) != room) return {Failure::changed, i};
        // the room is exactly the ciphertext's, so this throws nothing
        encrypt_message_into(maps, bytes, n, out.data + at, room, false);
    }
    return {};
}

Failure decrypt_records(const KeyMaps& maps, const Records& in, std::size_t begin, std::size_t end,
                        const Column& out, std::uint8_t* kept, bool dropping) noexcept {
    if (begin == end) return {};
    // Messages are packed from the start of the range's room. Each is shorter than its ciphertext,
    // so cursor never passes the room of record i, and the n bytes lent to the decryption end
    // within the range.
    std::size_t cursor = out_offset(out, begin);
    const std::uint8_t* bytes = nullptr;
    std::size_t n = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint8_t flag = i == begin ? range_start : 0;
        // Set before the null check, so that compact finds the start of the range even when its
        // first record is null.
        kept[i] = flag;
        if (!is_valid(out.validity, i)) continue;
        const std::size_t room = out_offset(out, i + 1) - out_offset(out, i);
        if (!record_at(in, i, bytes, n) || n != room) return {Failure::changed, i};
        std::size_t message = 0;
        const Failure::Kind kind = decrypt_one(maps, bytes, n, out.data + cursor, message);
        if (kind != Failure::none) {
            if (!dropping) return {kind, i};
            // cursor stays put, so the next record overwrites whatever the failed one left, and
            // kept[i] shows no message.
            continue;
        }
        // The padding is 1 to 16, so it never touches the flag bit, and 0 is free to mean no
        // message. 32 bytes holding a message of 20 give 12.
        kept[i] = static_cast<std::uint8_t>(flag | (n - message));
        cursor += message;
    }
    return {};
}

// Works in place on one thread, with written never ahead of read. Ciphertexts of 16 and 32 bytes
// with messages of 5 and 20, each its own range, have offsets 0, 16, 48; the second message moves
// from 16 to 5 and the offsets become 0, 5, 25.
std::size_t compact(std::size_t length, Column& out, const std::uint8_t* kept) noexcept {
    std::size_t written = 0, read = 0;
    std::size_t room_start = out_offset(out, 0);
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t room_end = out_offset(out, i + 1);  // read before it is rewritten
        const auto removed = static_cast<std::size_t>(kept[i] & ~range_start);
        // Within a range the messages already touch, so read only jumps where a new range begins.
        // room_start holds the old offset, since the one in out may be rewritten by now.
        if ((kept[i] & range_start) != 0) read = room_start;
        set_out_offset(out, i, written);
        if (removed == 0) {
            // no message: null before, or a ciphertext that failed its checks and became null
            if (is_valid(out.validity, i)) {
                set_valid(out.validity, i, false);
                ++out.nulls;
            }
        } else {
            const std::size_t message = room_end - room_start - removed;
            // memmove because the two places can overlap. With a single range read and written
            // stay equal and nothing is moved.
            if (written != read) std::memmove(out.data + written, out.data + read, message);
            written += message;
            read += message;
        }
        room_start = room_end;
    }
    set_out_offset(out, length, written);
    return written;
}

// in is taken by value because measure writes the data bounds into it.
Walked walk(const KeyMaps& maps, Records in, bool encrypting, bool dropping) {
    Walked w;
    std::size_t total = 0;
    w.failure = measure(in, encrypting, total);
    if (w.failure) return w;
    w.offsets.resize(in.length + 1);
    w.validity.resize((in.length + 7) / 8);
    w.data.resize(total);
    // out points into the vectors, so none may grow from here on; data is only shrunk, after
    // compact has finished.
    Column out{true, w.offsets.data(), w.validity.data(), w.data.data(), 0};
    w.failure = lay_out(in, encrypting, total, out);
    if (!w.failure) {
        if (encrypting) {
            w.failure = encrypt_records(maps, in, 0, in.length, out);
        } else {
            ByteVector kept(in.length);
            w.failure = decrypt_records(maps, in, 0, in.length, out, kept.data(), dropping);
            if (!w.failure) w.data.resize(compact(in.length, out, kept.data()));
        }
    }
    w.nulls = out.nulls;
    return w;
}

}  // namespace zaq
