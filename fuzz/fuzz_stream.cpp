// libFuzzer: the streams against the one-shot calls. The input chooses the key, how the message
// is cut into pieces and whether each piece is transformed in place; every split gives
// encrypt_message's result, and its ciphertext decrypts back, both ways; any bytes fed to a
// Decryptor in pieces fail as decrypt_message fails on them, or give its result.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "harness.hpp"
#include "stream.hpp"

namespace {

using zaq::ByteVector;
using zaq::fuzz::require;

// A piece of the message: its length, and whether update writes over the piece itself.
struct Piece {
    std::size_t length;
    bool in_place;
};

// The payload opens with a count of pieces (0 to 15) and one byte for each: bit 0 says in place,
// the rest its length (0 to 127). The message is what follows; whatever the pieces leave of it
// goes in as one last piece.
struct Plan {
    std::vector<Piece> pieces;
    ByteVector message;
};

Plan plan_of(const ByteVector& payload) {
    Plan plan;
    if (payload.empty()) return plan;
    const std::size_t count = std::min<std::size_t>(payload[0] % 16, payload.size() - 1);
    for (std::size_t i = 1; i <= count; ++i) plan.pieces.push_back({payload[i] / 2U, (payload[i] & 1U) != 0});
    plan.message.assign(payload.begin() + static_cast<std::ptrdiff_t>(count + 1), payload.end());
    return plan;
}

// given through stream in the planned pieces, then finalize; the runtime_error of finalize, if any,
// comes back as its text.
template <class Stream>
std::variant<ByteVector, std::string> through(Stream& stream, const ByteVector& given,
                                              const std::vector<Piece>& pieces) {
    ByteVector result;
    // Each piece goes to the front of `work`, which has room for its output; in place, update
    // reads and writes there. Both buffers serve every piece, so that a run allocates little.
    ByteVector work(given.size() + 32);
    ByteVector separate(given.size() + 32);
    std::size_t from = 0;
    std::size_t index = 0;
    while (from < given.size() || index < pieces.size()) {
        const Piece piece = index < pieces.size() ? pieces[index] : Piece{given.size() - from, false};
        ++index;
        const std::size_t n = std::min(piece.length, given.size() - from);
        const std::size_t announced = stream.output_size(n);
        std::memcpy(work.data(), given.data() + from, n);
        std::uint8_t* out = piece.in_place ? work.data() : separate.data();
        separate[announced] = 0xee;
        require(stream.update(work.data(), n, out) == announced, "update wrote other than it announced");
        require(piece.in_place || separate[announced] == 0xee, "update wrote past what it announced");
        result.insert(result.end(), out, out + announced);
        from += n;
    }
    std::uint8_t last[16];
    try {
        if constexpr (std::is_same_v<Stream, zaq::Encryptor>) {
            stream.finalize(last);
            result.insert(result.end(), last, last + 16);
        } else {
            result.insert(result.end(), last, last + stream.finalize(last));
        }
    } catch (const std::runtime_error& e) {
        return std::string(e.what());
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [key, payload] = zaq::fuzz::split(data, size);
    const Plan plan = plan_of(payload);
    if (!zaq::fuzz::key_accepted(key)) {
        try {
            zaq::Decryptor decryptor(key.data(), key.size());
            require(false, "a stream accepted a key of refused length");
        } catch (const std::invalid_argument& e) {
            require(std::strcmp(e.what(), "Key length out of bounds") == 0, "wrong text for a refused key");
        }
        return 0;
    }

    const ByteVector ciphertext = zaq::encrypt_message(plan.message, key);
    zaq::Encryptor encryptor(key.data(), key.size());
    require(through(encryptor, plan.message, plan.pieces) == std::variant<ByteVector, std::string>(ciphertext),
            "an Encryptor's pieces differ from encrypt_message");
    zaq::Decryptor decryptor(key.data(), key.size());
    require(through(decryptor, ciphertext, plan.pieces) == std::variant<ByteVector, std::string>(plan.message),
            "a Decryptor's pieces did not give the message back");

    // The message as a ciphertext of its own: the stream fails as decrypt_message does, or agrees.
    std::variant<ByteVector, std::string> expected;
    try {
        expected = zaq::decrypt_message(plan.message, key);
    } catch (const std::runtime_error& e) {
        expected = std::string(e.what());
    }
    zaq::Decryptor any(key.data(), key.size());
    require(through(any, plan.message, plan.pieces) == expected, "a Decryptor differs from decrypt_message");
    return 0;
}
