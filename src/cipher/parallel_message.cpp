// Messages cut by Blocks among threads. Blocks are enciphered each on its own, so any cut gives the
// bytes of one thread; each range goes through the transform like a message of its own.
#include "parallel_message.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "parallel.hpp"
#include "transform.hpp"

namespace zaq {
namespace {

// Whether a call may be cut: out is data itself, or lies apart from it under no second address.
// Anything else needs the transform's order of reads and writes over the whole range.
bool may_split(const std::uint8_t* in, std::size_t in_size, const std::uint8_t* out, std::size_t out_size,
               bool mapped_twice) noexcept {
    const std::less<> before;
    const bool apart = !before(in, out + out_size) || !before(out, in + in_size);
    return in == out || (apart && !mapped_twice);
}

// Applies map to the `blocks` Blocks at in and writes them to out (equal to in, or apart from it),
// cut among `threads` threads.
void split_blocks(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                  std::size_t threads) {
    split(blocks, threads, bytes_per_thread / block_size, [&](std::size_t begin, std::size_t end) {
        transform_blocks(map, in + begin * block_size, out + begin * block_size, end - begin, false);
    });
}

}  // namespace

std::size_t message_threads(std::size_t length, std::size_t asked) noexcept {
    return std::max<std::size_t>(1, std::min(threads_for(asked), length / bytes_per_thread));
}

std::size_t encrypt_message_into(const KeyMaps& maps, const std::uint8_t* data, std::size_t length,
                                 std::uint8_t* out, std::size_t out_size, bool mapped_twice,
                                 std::size_t threads) {
    const std::size_t total = check_encrypt_into(length, out_size);
    const std::size_t count = message_threads(length, threads);
    if (count == 1 || !may_split(data, length, out, total, mapped_twice)) {
        return encrypt_message_into(maps, data, length, out, out_size, mapped_twice);
    }
    // The rest and its padding are read before any Block is written, so that out may equal data.
    const std::size_t whole = total - block_size;
    std::array<std::uint8_t, block_size> last;
    pad_last_block(data + whole, length - whole, last.data());
    split_blocks(maps.encryption(), data, out, whole / block_size, count);
    apply_map(maps.encryption(), last.data(), out + whole, 1, best_isa());
    return total;
}

std::size_t MessageDecryption::decrypt_into(std::uint8_t* out, std::size_t out_size, bool mapped_twice,
                                            std::size_t threads) const {
    check_into(out_size);
    const std::size_t count = message_threads(length_, threads);
    if (count == 1 || length_ <= short_ciphertext ||
        !may_split(ciphertext_, whole_, out, whole_, mapped_twice)) {
        return decrypt_into(out, out_size, mapped_twice);
    }
    // The last Block was read at construction, so only the Blocks before it are read here.
    split_blocks(maps_.decryption(), ciphertext_, out, whole_ / block_size, count);
    std::memcpy(out + whole_, deciphered_.data(), tail_);
    return message_length();
}

}  // namespace zaq
