// The throwing checks, kept out of line so that the functions that call them need no unwinding
// code of their own.
#include "errors.hpp"

#include <string>

#include "constants.hpp"

namespace zaq {

OutTooSmall::OutTooSmall(OutCheck failed, std::size_t needed_bytes, std::size_t held_bytes,
                         std::size_t input_bytes)
    : std::length_error("out holds " + std::to_string(held_bytes) + " bytes, the call writes " +
                        std::to_string(needed_bytes)),
      check(failed),
      needed(needed_bytes),
      held(held_bytes),
      input(input_bytes) {}

void check_key_length(std::size_t key_length) {
    if (key_length < min_key_length || key_length > max_key_length) {
        throw std::invalid_argument(key_length_text);
    }
}

void check_ciphertext_length(std::size_t length) {
    if (length % block_size != 0) throw std::runtime_error(ciphertext_length_text);
}

void invalid_padding() { throw std::runtime_error(padding_text); }

void out_too_small(OutCheck check, std::size_t needed, std::size_t held, std::size_t input) {
    throw OutTooSmall(check, needed, held, input);
}

}  // namespace zaq
