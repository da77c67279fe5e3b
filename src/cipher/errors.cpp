// The failure texts that take numbers, and the throwing checks, kept out of line so that the
// functions that call them need no unwinding code of their own.
#include "errors.hpp"

#include <cstdio>
#include <string>

#include "padding.hpp"

namespace zaq {
namespace {

std::string out_too_small_text(Into call, std::size_t needed, std::size_t held, std::size_t input) {
    char text[200];
    switch (call) {
        case Into::encrypt:
            std::snprintf(text, sizeof text,
                          "encrypt_into() needs ciphertext_length(%zu) = %zu bytes in 'out', it holds %zu",
                          input, needed, held);
            break;
        case Into::decrypt:
            std::snprintf(text, sizeof text,
                          "decrypt_into() needs %zu bytes in 'out', it holds %zu "
                          "(max_plaintext_length(%zu) = %zu bytes always suffice)",
                          needed, held, input, max_message_length(input));
            break;
        case Into::update:
            std::snprintf(text, sizeof text, "update_into() needs %zu bytes in 'out', it holds %zu", needed,
                          held);
            break;
        case Into::finalize:
            std::snprintf(text, sizeof text, "finalize() needs %zu bytes in 'out', it holds %zu", needed,
                          held);
            break;
    }
    return text;
}

}  // namespace

OutTooSmall::OutTooSmall(Into call, std::size_t needed_bytes, std::size_t held_bytes, std::size_t input)
    : std::length_error(out_too_small_text(call, needed_bytes, held_bytes, input)),
      needed(needed_bytes),
      held(held_bytes) {}

void check_key_length(std::size_t key_length) {
    if (key_length < min_key_length || key_length > max_key_length) {
        throw std::invalid_argument(key_length_text);
    }
}

void check_ciphertext_length(std::size_t length) {
    if (length % block_size != 0) throw std::runtime_error(ciphertext_length_text);
}

void invalid_padding() { throw std::runtime_error(padding_text); }

void out_too_small(Into call, std::size_t needed, std::size_t held, std::size_t input) {
    throw OutTooSmall(call, needed, held, input);
}

}  // namespace zaq
