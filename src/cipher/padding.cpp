// PKCS#7 on the last Block, and the order of a decryption's checks.
#include "padding.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "affine.hpp"

namespace zaq {

void pad_last_block(const std::uint8_t* rest, std::size_t length, std::uint8_t* block) noexcept {
    if (length > 0 && rest != block) std::memmove(block, rest, length);  // an empty rest may have no address
    std::fill(block + length, block + block_size, static_cast<std::uint8_t>(block_size - length));
}

namespace {

// Byte i of padding_masks[pad] is 0xff where a pad of pad bytes lies: from byte 16 - pad on.
constexpr auto make_padding_masks() {
    std::array<std::array<std::uint8_t, block_size>, block_size + 1> masks{};
    for (std::size_t pad = 0; pad <= block_size; ++pad) {
        for (std::size_t i = block_size - pad; i < block_size; ++i) masks[pad][i] = 0xff;
    }
    return masks;
}
constexpr auto padding_masks = make_padding_masks();

}  // namespace

std::size_t message_bytes_in_last_block(const std::uint8_t* last_block) {
    const std::uint8_t pad = last_block[block_size - 1];
    if (pad == 0 || pad > block_size) invalid_padding();
    // Every pad byte at once, on two 64-bit words: the Block and its mask are loaded alike, so the
    // byte order of the machine does not matter, and no byte's value ends the check early.
    std::uint64_t block[2], mask[2];
    std::memcpy(block, last_block, block_size);
    std::memcpy(mask, padding_masks[pad].data(), block_size);
    const std::uint64_t pads = 0x0101010101010101ULL * pad;
    if ((((block[0] ^ pads) & mask[0]) | ((block[1] ^ pads) & mask[1])) != 0) invalid_padding();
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
