// The overlap-safe transform: in place or apart in one call, else through a bounce buffer,
// forwards or backwards, so that no write reaches input still to be read.
#include "transform.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "constants.hpp"

namespace zaq {
namespace {

// Bytes transformed through the bounce buffer at a time: the buffer lives on the stack and stays
// in the first-level cache, and the per-stretch cost is negligible beside 256 Blocks.
constexpr std::size_t bounce_stretch = 4096;

// Whether two byte ranges share addresses. Pointers into different objects are compared with
// std::less, which orders them even where < does not.
bool overlap(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) noexcept {
    const std::less<> before;
    return a_size > 0 && b_size > 0 && before(a, b + b_size) && before(b, a + a_size);
}

// What one call works on: the input is head[0..head_size) then data[0..n); output byte j is
// made from input byte j, that is data[j - head_size] once past the head.
struct Call {
    const AffineMap& map;
    Isa path;
    const std::uint8_t* head;
    std::size_t head_size;
    const std::uint8_t* data;
    std::size_t n;
    std::uint8_t* out;
    std::size_t total;
    std::uint8_t* rest;
};

// For out and data in different memory: the first Block from the head, then the bulk transform
// straight from data, behind its output by the head's bytes.
void apart(const Call& c) noexcept {
    std::array<std::uint8_t, block_size> first;
    const std::size_t fill = block_size - c.head_size;
    std::memcpy(first.data(), c.head, c.head_size);
    std::memcpy(first.data() + c.head_size, c.data, fill);
    apply_path(c.path, c.map, first.data(), c.out, 1);
    const std::size_t blocks = c.total / block_size - 1;
    apply_path(c.path, c.map, c.data + fill, c.out + block_size, blocks);
    const std::size_t used = fill + blocks * block_size;
    std::memcpy(c.rest, c.data + used, c.n - used);
}

// Right when out starts at or before data in one range of addresses, when they do not overlap,
// and when they are the same memory under two addresses.
void forward(const Call& c) {
    // buffer[0..count) holds input bytes from `written` on that are read but not yet written.
    std::array<std::uint8_t, block_size + bounce_stretch> buffer;
    std::size_t count = c.head_size;
    std::memcpy(buffer.data(), c.head, c.head_size);
    std::size_t read = 0;  // data bytes read so far
    for (std::size_t written = 0; written < c.total;) {
        const std::size_t length = std::min(bounce_stretch, c.total - written);
        // Everything up to data[written + length) is read before out[written..) is written.
        const std::size_t upto = std::min(c.n, written + length);
        std::memcpy(buffer.data() + count, c.data + read, upto - read);
        count += upto - read;
        read = upto;
        apply_path(c.path, c.map, buffer.data(), c.out + written, length / block_size);
        count -= length;
        std::memmove(buffer.data(), buffer.data() + length, count);
        written += length;
    }
    // Data past `read` lies past every byte written.
    std::memcpy(c.rest, buffer.data(), count);
    std::memcpy(c.rest + count, c.data + read, c.n - read);
}

// Right when out starts after data in one range of addresses, and when they are the same memory
// under two addresses.
void backward(const Call& c) {
    // The bytes left over lie at the end of data: read them before anything is written.
    std::array<std::uint8_t, block_size> next;
    const std::size_t left = c.head_size + c.n - c.total;
    std::memcpy(next.data(), c.data + (c.n - left), left);
    std::array<std::uint8_t, bounce_stretch> buffer;
    for (std::size_t end = c.total; end > 0;) {
        const std::size_t start = (end - 1) / bounce_stretch * bounce_stretch;
        // input bytes [start, end): the head's first, then data
        const std::size_t from_head = start < c.head_size ? std::min(c.head_size, end) - start : 0;
        std::memcpy(buffer.data(), c.head + start, from_head);
        std::memcpy(buffer.data() + from_head, c.data + (start + from_head - c.head_size),
                    end - start - from_head);
        apply_path(c.path, c.map, buffer.data(), c.out + start, (end - start) / block_size);
        end = start;
    }
    std::memcpy(c.rest, next.data(), left);
}

}  // namespace

bool goes_straight(const std::uint8_t* in, std::size_t in_size, const std::uint8_t* out, std::size_t out_size,
                   bool mapped_twice) noexcept {
    return in == out || in_size == 0 || (!mapped_twice && !overlap(in, in_size, out, out_size));
}

void transform(const AffineMap& map, const std::uint8_t* head, std::size_t head_size,
               const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t total,
               std::uint8_t* rest, bool mapped_twice) {
    const bool shared = overlap(data, n, out, total);
    // The path that the size of the whole call pays for, also where it goes through in stretches.
    const Call c{map, path_for(best_isa(), total / block_size), head, head_size, data, n, out, total, rest};
    if (head_size == 0 && (!shared || data == out)) {
        // Output byte j is made from data[j]: the bulk transform takes this in place or apart.
        apply_path(c.path, map, data, out, total / block_size);
        if (n > total) std::memcpy(rest, data + total, n - total);  // past every byte written
    } else if (shared && std::less<>()(data, out)) {
        backward(c);
    } else if (!shared && !mapped_twice) {
        apart(c);
    } else {
        forward(c);
    }
}

void transform_blocks(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      bool mapped_twice) {
    std::array<std::uint8_t, block_size> none{};  // no head, and no bytes left over
    transform(map, none.data(), 0, in, blocks * block_size, out, blocks * block_size, none.data(),
              mapped_twice);
}

}  // namespace zaq
