// The texts of zaq_bytes that name its own calls and parameters, written from what the core
// reports.
#pragma once

#include "errors.hpp"

namespace zaq {

// Sets ValueError for out too small, naming the method that was called (encrypt_into(),
// decrypt_into(), update_into() or finalize()), the bytes it needs and holds, and for the
// message calls how the size follows from the input length.
void raise_out_too_small(const OutTooSmall& e) noexcept;

}  // namespace zaq
