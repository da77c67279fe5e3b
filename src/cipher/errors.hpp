// How a call of the core fails: each kind with its text, written once, and the checks that
// every form of a call shares (the key length, the ciphertext length, the room in out). The
// texts of a refused key and of a failed ciphertext are the ones every caller shows; a caller
// that names its own calls writes its own text for out too small from the numbers it carries.
#pragma once

#include <cstddef>
#include <stdexcept>

namespace zaq {

// Shortest and longest accepted key, in bytes (16 to 1024 bits).
inline constexpr std::size_t min_key_length = 2;
inline constexpr std::size_t max_key_length = 128;

// The texts of the failures; a refused key is a std::invalid_argument, a failed check of a
// ciphertext a std::runtime_error.
inline constexpr const char* key_length_text = "Key length out of bounds";
inline constexpr const char* ciphertext_length_text = "Encrypted data not a multiple of block size";
inline constexpr const char* padding_text = "Invalid padding";

// The checks of the room in out, one for each kind of write: a message's ciphertext
// (encrypt_message_into), a message (MessageDecryption::decrypt_into), the Blocks of a stream's
// update and the last Block of its finalize.
enum class OutCheck { ciphertext, message, stream_update, stream_final };

// out holds fewer bytes than the call writes. A std::length_error, so a logic_error: the
// caller's mistake, not the data's. It carries which check failed, the bytes needed and held,
// and the length of the call's input, from which the needed size follows.
class OutTooSmall : public std::length_error {
public:
    OutTooSmall(OutCheck failed, std::size_t needed_bytes, std::size_t held_bytes, std::size_t input_bytes);

    OutCheck check;
    std::size_t needed;
    std::size_t held;
    std::size_t input;
};

// Throws std::invalid_argument(key_length_text) unless min_key_length <= key_length <= max_key_length.
void check_key_length(std::size_t key_length);

// The first check of every decryption: throws std::runtime_error(ciphertext_length_text) unless
// length is a whole number of Blocks.
void check_ciphertext_length(std::size_t length);

// Throws std::runtime_error(padding_text).
[[noreturn]] void invalid_padding();

// Throws OutTooSmall(check, needed, held, input).
[[noreturn]] void out_too_small(OutCheck check, std::size_t needed, std::size_t held, std::size_t input);

// Throws OutTooSmall(check, needed, held, input) when held < needed. Every call that writes
// into the caller's memory makes this check before it writes.
inline void check_out(OutCheck check, std::size_t needed, std::size_t held, std::size_t input) {
    if (held < needed) out_too_small(check, needed, held, input);
}

}  // namespace zaq
