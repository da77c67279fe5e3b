// The bulk transform that stays right when input and output share memory: the one step that
// message and stream both stand on when the caller's out may lie anywhere against the input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "affine.hpp"

namespace zaq {

// Applies map to the input, the head_size bytes at head (at most a Block) followed by the n
// bytes at data: writes its first total bytes (whole Blocks, at most head_size + n) to out, on
// the path that the size of the whole call pays for, and copies the input bytes past them to
// rest. data and out may share memory: they may be the same bytes, start anywhere in one range of
// addresses, or, unless mapped_twice is false, be two mappings of the same memory in which out
// starts where data does or before. head and rest may be the same bytes, apart from data and out.
// Throws nothing; not noexcept, so that no caller's frame needs a handler for it.
void transform(const AffineMap& map, const std::uint8_t* head, std::size_t head_size,
               const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t total,
               std::uint8_t* rest, bool mapped_twice);

// Whether the kernels may go from in straight to out, in any order and cut among threads: out is
// in itself, or in is empty, or the two share no address and out is not a second mapping of in's
// memory (mapped_twice false, as for transform).
bool goes_straight(const std::uint8_t* in, std::size_t in_size, const std::uint8_t* out, std::size_t out_size,
                   bool mapped_twice) noexcept;

// The same on whole Blocks with no head and nothing left over.
void transform_blocks(const AffineMap& map, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      bool mapped_twice);

}  // namespace zaq
