// Whole messages on several threads: the full Blocks of a message cut into contiguous ranges, one
// a thread, and the last, padded Block by the caller. Only where threads pay: a short message, and
// one whose output overlaps its input other than in place, goes on the calling thread alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "parallel.hpp"

namespace zaq {

struct AffineMap;  // affine.hpp

// Each thread of a message takes at least this many bytes, so messages under twice as many go on
// one thread whatever is asked. A thread costs its start and join, and a second one is worth that
// only once a message's half takes longer; it then splits the time of a call bound by memory, not
// by the cipher. Measured with Cipher.encrypt_into, threads=2 against 1, each thread taking at
// least 8 KiB (fastest of 30-40 runs, 16-byte key, a shared two-core x86-64 machine at load 4-8):
// 16 KiB 0.6 against 28.7 us (the start and join of a thread alone, 28 us), 64 KiB 1.9 against
// 30.0, 256 KiB 7.3 against 42.4, 1 MiB 38 against 72, 2 MiB 75 against 111, 4 MiB 155-161 against
// 190-201, 8 MiB 303 against 377, 16 MiB 1020 against 1133, 32 MiB 2630 against 2780; again at
// load 5: 8 MiB 347 against 395, 32 MiB 4116 against 4126. On that machine the second thread never
// paid; with idle cores it does from about twice its start's worth of enciphering (26 GB/s in
// cache: 1.5 MiB). From 8 MiB, where memory bounds one thread.
inline constexpr std::size_t bytes_per_thread = std::size_t{4} << 20;

// The threads that a message of `length` bytes is cut among when `asked` are asked for (0: one
// per processor): at most one for every bytes_per_thread of it, and at least one. Inline, so that
// a message too short to cut costs one comparison.
inline std::size_t message_threads(std::size_t length, std::size_t asked) noexcept {
    const std::size_t shares = length / bytes_per_thread;
    return shares < 2 ? 1 : std::min(threads_for(asked), shares);
}

// transform_blocks (transform.hpp) with the Blocks cut among up to `threads` threads, as
// message_threads counts them for their bytes; on the calling thread alone unless out is in
// itself or lies apart from it under no second address (goes_straight).
void split_blocks(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                  bool mapped_twice, std::size_t threads);

}  // namespace zaq
