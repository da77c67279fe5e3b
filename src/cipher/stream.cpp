// Streams: the Blocks held between calls, the output size of each call and the checks at
// finalize; the transform itself is transform.cpp's.
#include "stream.hpp"

#include <cstring>
#include <stdexcept>

#include "errors.hpp"
#include "padding.hpp"
#include "transform.hpp"

namespace zaq {

Stream::Stream(const AffineMap& map, bool decrypting, const char* finalized_text) noexcept
    : map_(map), keep_(decrypting ? 1 : 0), finalized_text_(finalized_text) {}

// keep_ is one byte when decrypting, enough to hold back a full Block: 32 bytes in total give 31 /
// 16 * 16 = 16, where encrypting gives 32. The test before it stops the subtraction from wrapping
// on an empty stream.
std::size_t Stream::output_size(std::size_t n) const noexcept {
    const std::size_t total = held_ + n;
    if (total < keep_) return 0;
    return (total - keep_) / block_size * block_size;
}

void Stream::check_open() const {
    if (finalized_) throw std::logic_error(finalized_text_);
}

std::size_t Stream::check_update(std::size_t n, std::size_t out_size) const {
    check_open();
    const std::size_t total = output_size(n);
    check_out(OutCheck::stream_update, total, out_size, n);
    return total;
}

std::size_t Stream::update(const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t out_size,
                           bool mapped_twice) {
    const std::size_t total = check_update(n, out_size);
    if (total == 0) {
        // With no Block to write, held_ + n is at most 16, so the bytes fit. The guard keeps a
        // null data with n = 0 away from memcpy.
        if (n > 0) std::memcpy(held_block_.data() + held_, data, n);
        held_ += n;
        return 0;
    }
    transform(map_, held_block_.data(), held_, data, n, out, total, held_block_.data(), mapped_twice);
    // 10 bytes held and 30 new ones write 32 and leave 8.
    held_ = held_ + n - total;
    return total;
}

void Stream::finish(std::size_t out_size) {
    check_open();
    check_out(OutCheck::stream_final, final_size, out_size, held_);
    // Set only after the checks, so a call refused for a small out leaves the stream open and can
    // be repeated with more room.
    finalized_ = true;
}

// The temporary KeyMaps may go after construction, because Stream keeps its own copy of the map.
Encryptor::Encryptor(const std::uint8_t* key, std::size_t key_length) : Encryptor(KeyMaps(key, key_length)) {}

Encryptor::Encryptor(const KeyMaps& maps) noexcept
    : Stream(maps.encryption(), false, "Encryptor already finalized") {}

std::size_t Encryptor::finalize(std::uint8_t* out, std::size_t out_size) {
    finish(out_size);
    // An encrypting stream holds at most 15 bytes between calls, as the padding requires. The
    // padded Block is then enciphered in place in out.
    pad_last_block(held_block_.data(), held_, out);
    apply_map(map_, out, 1, best_isa());
    return final_size;
}

Decryptor::Decryptor(const std::uint8_t* key, std::size_t key_length) : Decryptor(KeyMaps(key, key_length)) {}

Decryptor::Decryptor(const KeyMaps& maps) noexcept
    : Stream(maps.decryption(), true, "Decryptor already finalized") {}

std::size_t Decryptor::finalize(std::uint8_t* out, std::size_t out_size) {
    finish(out_size);  // a failed check below ends the stream as well
    // update only ever takes whole Blocks away, so held_ alone shows whether the total length was
    // a multiple of 16: after 40 bytes, 8 are held and the length check fails.
    return open_ciphertext(map_, held_block_.data(), held_, 1, out);
}

}  // namespace zaq
