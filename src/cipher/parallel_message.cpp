// The whole Blocks of a message cut among threads. Blocks are enciphered each on its own, so any
// cut gives the bytes of one thread; each range goes through the transform like a message of its
// own.
#include "parallel_message.hpp"

#include "transform.hpp"

namespace zaq {

void split_blocks(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                  bool mapped_twice, std::size_t threads) {
    const std::size_t bytes = blocks * block_size;
    if (message_threads(bytes, threads) == 1 || !goes_straight(in, bytes, out, bytes, mapped_twice)) {
        transform_blocks(map, in, out, blocks, mapped_twice);
        return;
    }
    split(blocks, threads, bytes_per_thread / block_size, [&](std::size_t begin, std::size_t end) {
        transform_blocks(map, in + begin * block_size, out + begin * block_size, end - begin, false);
    });
}

}  // namespace zaq
