// Streams: the Blocks held between calls, the output size of each call, the checks at finalize,
// and a transform that stays right when input and output share memory.
#include "stream.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "message.hpp"

namespace zaq {
namespace {

// Bytes transformed through the bounce buffer at a time: it stays in the first-level cache, and
// the per-stretch cost is negligible beside 256 Blocks.
constexpr std::size_t stretch = 4096;

// Whether two byte ranges share addresses. Pointers into different objects are compared with
// std::less, which orders them even where < does not.
bool overlap(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) noexcept {
    const std::less<> before;
    return a_size > 0 && b_size > 0 && before(a, b + b_size) && before(b, a + a_size);
}

}  // namespace

Stream::Stream(const AffineMap& map, bool decrypting, const char* finalized_text) noexcept
    : map_(map), isa_(best_isa()), keep_(decrypting ? 1 : 0), finalized_text_(finalized_text) {}

std::size_t Stream::output_size(std::size_t n) const noexcept {
    const std::size_t total = held_ + n;
    if (total < keep_) return 0;
    return (total - keep_) / block_size * block_size;
}

void Stream::check_open() const {
    if (finalized_) throw std::logic_error(finalized_text_);
}

void Stream::finish() {
    check_open();
    finalized_ = true;
}

// The input is the held bytes followed by data; output byte j is made from input byte j, that is
// data[j - held_] once past the held ones. Writing output byte j may overwrite data[j] when both
// are the same memory, so every stretch reads its input, and the bytes after it up to the end of
// its output, before it writes.
std::size_t Stream::update(const std::uint8_t* data, std::size_t n, std::uint8_t* out, bool mapped_twice) {
    check_open();
    return transform(data, n, out, mapped_twice);
}

std::size_t Stream::transform(const std::uint8_t* data, std::size_t n, std::uint8_t* out, bool mapped_twice) {
    const std::size_t total = output_size(n);
    if (total == 0) {
        if (n > 0) std::memcpy(held_block_.data() + held_, data, n);
        held_ += n;
        return 0;
    }
    const bool shared = overlap(data, n, out, total);
    // The path that the size of the whole call pays for, also where it goes through in stretches.
    const Isa path = path_for(isa_, total / block_size);
    if (held_ == 0 && (!shared || data == out)) {
        // Output byte j is made from data[j]: the bulk transform takes this in place or apart.
        const std::size_t rest = n - total;  // past every byte written
        apply_path(path, map_, data, out, total / block_size);
        std::memcpy(held_block_.data(), data + total, rest);
        held_ = rest;
    } else if (shared && std::less<>()(data, out)) {
        // Output ahead of the input in one range of addresses: backwards, so that no write
        // reaches input still to be read.
        transform_backward(data, n, out, total, path);
    } else if (!shared && !mapped_twice) {
        transform_apart(data, n, out, total, path);
    } else {
        transform_forward(data, n, out, total, path);
    }
    return total;
}

// For out and data in different memory: the first Block from the held bytes, then the bulk
// transform straight from data, behind its output by the held bytes.
void Stream::transform_apart(const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t total,
                             Isa path) noexcept {
    const std::size_t fill = block_size - held_;
    std::memcpy(held_block_.data() + held_, data, fill);
    apply_path(path, map_, held_block_.data(), out, 1);
    const std::size_t blocks = total / block_size - 1;
    apply_path(path, map_, data + fill, out + block_size, blocks);
    const std::size_t used = fill + blocks * block_size;
    std::memcpy(held_block_.data(), data + used, n - used);
    held_ = n - used;
}

// Right when out starts at or before data in one range of addresses, when they do not overlap,
// and when they are the same memory under two addresses.
void Stream::transform_forward(const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t total,
                               Isa path) {
    // buffer[0..count) holds input bytes from `written` on that are read but not yet written.
    std::array<std::uint8_t, block_size + stretch> buffer;
    std::size_t count = held_;
    std::memcpy(buffer.data(), held_block_.data(), held_);
    std::size_t read = 0;  // data bytes read so far
    for (std::size_t written = 0; written < total;) {
        const std::size_t length = std::min(stretch, total - written);
        // Everything up to data[written + length) is read before out[written..) is written.
        const std::size_t upto = std::min(n, written + length);
        std::memcpy(buffer.data() + count, data + read, upto - read);
        count += upto - read;
        read = upto;
        apply_path(path, map_, buffer.data(), out + written, length / block_size);
        count -= length;
        std::memmove(buffer.data(), buffer.data() + length, count);
        written += length;
    }
    // Data past `read` lies past every byte written.
    std::memcpy(held_block_.data(), buffer.data(), count);
    std::memcpy(held_block_.data() + count, data + read, n - read);
    held_ = count + n - read;
}

// Right when out starts after data in one range of addresses, and when they are the same memory
// under two addresses.
void Stream::transform_backward(const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t total,
                                Isa path) {
    const std::size_t held = held_;
    // The bytes held after this call lie at the end of data: read them before anything is written.
    std::array<std::uint8_t, block_size> next;
    const std::size_t rest = held + n - total;
    std::memcpy(next.data(), data + (n - rest), rest);
    std::array<std::uint8_t, stretch> buffer;
    for (std::size_t end = total; end > 0;) {
        const std::size_t start = (end - 1) / stretch * stretch;
        // input bytes [start, end): the held ones first, then data
        const std::size_t from_held = start < held ? std::min(held, end) - start : 0;
        std::memcpy(buffer.data(), held_block_.data() + start, from_held);
        std::memcpy(buffer.data() + from_held, data + (start + from_held - held), end - start - from_held);
        apply_path(path, map_, buffer.data(), out + start, (end - start) / block_size);
        end = start;
    }
    std::memcpy(held_block_.data(), next.data(), rest);
    held_ = rest;
}

namespace {

// A stream that holds nothing back, fed whole Blocks only: the overlap-safe transform alone.
class BlockTransform : public Stream {
public:
    explicit BlockTransform(const AffineMap& map) noexcept : Stream(map, false, "") {}
    using Stream::transform;
};

}  // namespace

void transform_blocks(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      bool mapped_twice) {
    BlockTransform(map).transform(in, blocks * block_size, out, mapped_twice);
}

Encryptor::Encryptor(const std::uint8_t* key, std::size_t key_length) : Encryptor(KeyMaps(key, key_length)) {}

Encryptor::Encryptor(const KeyMaps& maps) noexcept
    : Stream(maps.encryption(), false, "Encryptor already finalized") {}

void Encryptor::finalize(std::uint8_t* out) {
    finish();
    encrypt_into(map_, held_block_.data(), held_, out, isa_);
}

Decryptor::Decryptor(const std::uint8_t* key, std::size_t key_length) : Decryptor(KeyMaps(key, key_length)) {}

Decryptor::Decryptor(const KeyMaps& maps) noexcept
    : Stream(maps.decryption(), true, "Decryptor already finalized") {}

std::size_t Decryptor::finalize(std::uint8_t* out) {
    finish();  // a failed check below ends the stream as well
    if (held_ % block_size != 0) throw std::runtime_error("Encrypted data not a multiple of block size");
    if (held_ == 0) throw std::runtime_error("Invalid padding");
    return decrypt_last_block(map_, held_block_.data(), out, isa_);
}

}  // namespace zaq
