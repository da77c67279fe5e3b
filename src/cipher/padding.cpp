// PKCS#7 on the last Block, and the order of a decryption's checks.
#include "padding.hpp"

#include <algorithm>
#include <cstring>

#include "affine.hpp"

namespace zaq {

void pad_last_block(const std::uint8_t* rest, std::size_t length, std::uint8_t* block) noexcept {
    if (length > 0 && rest != block) std::memmove(block, rest, length);  // an empty rest may have no address
    std::fill(block + length, block + block_size, static_cast<std::uint8_t>(block_size - length));
}

std::size_t message_bytes_in_last_block(const std::uint8_t* last_block) {
    const std::uint8_t pad = last_block[block_size - 1];
    if (pad == 0 || pad > block_size) invalid_padding();
    for (std::size_t i = block_size - pad; i < block_size; ++i) {
        if (last_block[i] != pad) invalid_padding();
    }
    return block_size - pad;
}

std::size_t open_ciphertext(const AffineMap& map, const std::uint8_t* ciphertext, std::size_t length,
                            std::size_t blocks, std::uint8_t* out) {
    check_ciphertext_length(length);
    return open_whole_blocks(map, ciphertext, length, blocks, out);
}

std::size_t open_whole_blocks(const AffineMap& map, const std::uint8_t* ciphertext, std::size_t length,
                              std::size_t blocks, std::uint8_t* out) {
    if (length == 0) invalid_padding();  // no last Block, so no padding
    const std::size_t count = std::min(blocks, length / block_size);
    apply_map(map, ciphertext + length - count * block_size, out, count, best_isa());
    return message_bytes_in_last_block(out + (count - 1) * block_size);
}

}  // namespace zaq
