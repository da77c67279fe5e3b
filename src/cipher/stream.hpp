// Encrypting and decrypting streams: a message in pieces of any size, with the same result as
// encrypt_message and decrypt_message, written into the caller's memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "affine.hpp"
#include "constants.hpp"
#include "key_maps.hpp"

namespace zaq {

// What both directions share: the map of the key and up to one Block of input not yet
// transformed. One stream is not safe for concurrent use; callers serialise its calls.
class Stream {
public:
    // Bytes that finalize writes at most.
    static constexpr std::size_t final_size = block_size;

    // Bytes that update writes for n more input bytes: whole Blocks, less any held back.
    [[nodiscard]] std::size_t output_size(std::size_t n) const noexcept;

    // The checks of update, in its order, and the bytes it writes for n more input bytes.
    // Throws std::logic_error("Encryptor already finalized") (or Decryptor) after finalize, then
    // OutTooSmall unless out_size >= output_size(n).
    [[nodiscard]] std::size_t check_update(
        std::size_t n, std::size_t out_size = std::numeric_limits<std::size_t>::max()) const;

    // Transforms the input held from earlier calls and data[0..n) into out, which holds out_size
    // bytes, keeps the rest for later calls and returns output_size(n). data and out may share
    // memory in every way that transform allows (mapped_twice as there). Throws as check_update,
    // before anything is written.
    std::size_t update(const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t out_size,
                       bool mapped_twice = true);

    // update once check_update(n, out_size) has passed and returned total: writes total bytes
    // into out and keeps the rest, with no check made again. Throws nothing.
    void update_checked(const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t total,
                        bool mapped_twice);

    // Throws std::logic_error("Encryptor already finalized") (or Decryptor) once finalize has
    // been called, successfully or not.
    void check_open() const;

protected:
    // A stream that applies map; a decrypting one holds back a Block for finalize.
    Stream(const AffineMap& map, bool decrypting, const char* finalized_text) noexcept;

    // The checks of finalize, then the end of the stream: throws std::logic_error after
    // finalize, then OutTooSmall unless out_size >= final_size.
    void finish(std::size_t out_size);

    AffineMap map_{};
    std::array<std::uint8_t, block_size> held_block_{};
    std::size_t held_ = 0;

private:
    std::size_t keep_;  // bytes held back whatever comes: a Block's worth for a Decryptor
    const char* finalized_text_;
    bool finalized_ = false;
};

// Encrypts a message given in pieces; the key schedule runs once.
class Encryptor : public Stream {
public:
    // Throws std::invalid_argument("Key length out of bounds").
    Encryptor(const std::uint8_t* key, std::size_t key_length);

    // A stream under a key already made ready: no key schedule.
    explicit Encryptor(const KeyMaps& maps) noexcept;

    // Pads and encrypts the held bytes into out, which holds out_size bytes, and ends the stream;
    // returns final_size. Throws std::logic_error("Encryptor already finalized"), then OutTooSmall
    // unless out_size >= final_size.
    std::size_t finalize(std::uint8_t* out, std::size_t out_size);
};

// Decrypts a message given in pieces, holding back its last Block for finalize.
class Decryptor : public Stream {
public:
    // Throws std::invalid_argument("Key length out of bounds").
    Decryptor(const std::uint8_t* key, std::size_t key_length);

    // A stream under a key already made ready: no key schedule.
    explicit Decryptor(const KeyMaps& maps) noexcept;

    // Deciphers the held last Block into out, which holds out_size bytes, checks the padding,
    // ends the stream (even when a check fails) and returns how many message bytes out holds.
    // Throws std::logic_error("Decryptor already finalized"), OutTooSmall unless out_size >=
    // final_size, then the checks of every decryption in their order:
    // std::runtime_error("Encrypted data not a multiple of block size") and
    // std::runtime_error("Invalid padding") (an empty stream included).
    std::size_t finalize(std::uint8_t* out, std::size_t out_size);
};

}  // namespace zaq
