// Whole messages on several threads: the full Blocks of a message cut into contiguous ranges, one
// a thread, and the last, padded Block by the caller. Only where threads pay: a short message, and
// one whose output overlaps its input other than in place, goes on the calling thread alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "key_maps.hpp"
#include "message.hpp"

namespace zaq {

// Each thread of a message takes at least this many bytes, so messages under twice as many go on
// one thread whatever is asked. MEASUREMENT_PENDING
inline constexpr std::size_t bytes_per_thread = 8 * 1024;

// The threads that a message of `length` bytes is cut among when `asked` are asked for (0: one
// per processor): at most one for every bytes_per_thread of it, and at least one.
std::size_t message_threads(std::size_t length, std::size_t asked) noexcept;

// encrypt_message_into on up to `threads` threads, as message_threads counts them; the same bytes,
// the same checks and the same rules for out against data. Only out apart from data (and not
// mapped_twice) or equal to it is split.
std::size_t encrypt_message_into(const KeyMaps& maps, const std::uint8_t* data, std::size_t length,
                                 std::uint8_t* out, std::size_t out_size, bool mapped_twice,
                                 std::size_t threads);

}  // namespace zaq
