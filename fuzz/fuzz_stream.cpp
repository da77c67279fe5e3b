// libFuzzer: the streams against the one-shot calls. The input chooses the key, how the message
// is cut into pieces and where each piece's output goes; every split gives
// encrypt_message's result, and its ciphertext decrypts back, both ways; any bytes fed to a
// Decryptor in pieces fail as decrypt_message fails on them, or give its result.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "harness.hpp"
#include "stream.hpp"

namespace {

using zaq::ByteVector;
using zaq::fuzz::require;

// Where update writes a piece: to memory of its own, said to be apart or not; over the piece
// itself; or over it starting 3 bytes further on.
enum class Place : unsigned { apart, elsewhere, in_place, ahead };

// A piece of the message: its length and where its output goes.
struct Piece {
    std::size_t length;
    Place place;
};

// The payload opens with a count of pieces (0 to 15) and one byte for each: its low 2 bits give
// the place, the rest its length (0 to 63). The message is what follows; whatever the pieces
// leave of it goes in as one last piece.
struct Plan {
    std::vector<Piece> pieces;
    ByteVector message;
};

Plan plan_of(const ByteVector& payload) {
    Plan plan;
    if (payload.empty()) return plan;
    const std::size_t count = std::min<std::size_t>(payload[0] % 16, payload.size() - 1);
    for (std::size_t i = 1; i <= count; ++i)
        plan.pieces.push_back({payload[i] / 4U, static_cast<Place>(payload[i] & 3U)});
    plan.message.assign(payload.begin() + static_cast<std::ptrdiff_t>(count + 1), payload.end());
    return plan;
}

// Buffers kept from run to run, so that a run allocates little: under AddressSanitizer,
// allocation would otherwise be a large part of a run's cost.
struct Scratch {
    ByteVector work;
    ByteVector separate;
    ByteVector result;
    std::string error;  // the text of the runtime_error of finalize, if any
};

Scratch& scratch() {
    static Scratch kept;
    return kept;
}

// given through stream in the planned pieces, then finalize.
template <class Stream>
const Scratch& through(Stream& stream, const ByteVector& given, const std::vector<Piece>& pieces) {
    Scratch& s = scratch();
    s.result.clear();
    s.error.clear();
    // Each piece goes to the front of `work`, which has room for its output; in place or ahead,
    // update reads and writes there.
    s.work.resize(given.size() + 35);
    s.separate.resize(given.size() + 32);
    std::size_t from = 0;
    std::size_t index = 0;
    while (from < given.size() || index < pieces.size()) {
        const Piece piece = index < pieces.size() ? pieces[index] : Piece{given.size() - from, Place::apart};
        ++index;
        const std::size_t n = std::min(piece.length, given.size() - from);
        const std::size_t announced = stream.output_size(n);
        if (n > 0) std::memcpy(s.work.data(), given.data() + from, n);
        const bool shared = piece.place == Place::in_place || piece.place == Place::ahead;
        std::uint8_t* out =
            !shared ? s.separate.data() : s.work.data() + (piece.place == Place::ahead ? 3 : 0);
        s.separate[announced] = 0xee;
        require(stream.update(s.work.data(), n, out, announced, piece.place != Place::apart) == announced,
                "update wrote other than it announced");
        require(shared || s.separate[announced] == 0xee, "update wrote past what it announced");
        s.result.insert(s.result.end(), out, out + announced);
        from += n;
    }
    std::uint8_t last[16];
    try {
        if constexpr (std::is_same_v<Stream, zaq::Encryptor>) {
            stream.finalize(last, sizeof last);
            s.result.insert(s.result.end(), last, last + 16);
        } else {
            s.result.insert(s.result.end(), last, last + stream.finalize(last, sizeof last));
        }
    } catch (const std::runtime_error& e) {
        s.error = e.what();
    }
    return s;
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
    const Scratch& encrypted = through(encryptor, plan.message, plan.pieces);
    require(encrypted.error.empty() && encrypted.result == ciphertext,
            "an Encryptor's pieces differ from encrypt_message");
    zaq::Decryptor decryptor(key.data(), key.size());
    const Scratch& decrypted = through(decryptor, ciphertext, plan.pieces);
    require(decrypted.error.empty() && decrypted.result == plan.message,
            "a Decryptor's pieces did not give the message back");

    // The message as a ciphertext of its own: the stream fails as decrypt_message does, or agrees.
    ByteVector expected;
    std::string expected_error;
    try {
        expected = zaq::decrypt_message(plan.message, key);
    } catch (const std::runtime_error& e) {
        expected_error = e.what();
    }
    zaq::Decryptor any(key.data(), key.size());
    const Scratch& got = through(any, plan.message, plan.pieces);
    require(got.error == expected_error && (!expected_error.empty() || got.result == expected),
            "a Decryptor differs from decrypt_message");
    return 0;
}
