// libFuzzer: encrypt_message_into and MessageDecryption::decrypt_into under a KeyMaps against
// encrypt_message and decrypt_message. The input places out against the bytes read: anywhere in
// one range of addresses, or through a second mapping of the same memory at or before them. out
// gets the one-shot result and nothing else is written; any bytes decrypted fail as
// decrypt_message fails on them, with the same text, or give its result. Given fewer bytes of out
// than they write, both refuse with OutTooSmall after the checks of the input and write nothing.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "harness.hpp"
#include "key_maps.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using zaq::ByteVector;
using zaq::fuzz::require;

// The first payload byte: which call, on what, and how out is placed.
enum Flags : unsigned {
    decrypting = 1,     // else encrypt
    as_ciphertext = 2,  // decrypt the message bytes themselves, else their ciphertext
    mapped_twice = 4,   // the caller allows for two mappings (one range only)
    two_mappings = 8,   // out in a second mapping of the memory that holds the input
    long_message = 16,  // the message repeated past 8 KiB, across the transforms' stretches
    swapped = 32,       // with two mappings: the input read through the second, out in the first
    short_out = 64,     // out holds fewer bytes than the call writes, as many as the place says
};

// Then two bytes that place out, and the message.
struct Plan {
    unsigned flags = 0;
    std::size_t place = 0;
    ByteVector message;
};

Plan plan_of(const ByteVector& payload) {
    Plan plan;
    if (payload.size() < 3) return plan;
    plan.flags = payload[0];
    plan.place = std::size_t{payload[1]} << 8 | payload[2];
    plan.message.assign(payload.begin() + 3, payload.end());
    if ((plan.flags & long_message) != 0 && !plan.message.empty()) {
        const std::size_t period = plan.message.size();
        plan.message.reserve(8192 + period);
        for (std::size_t i = period; i < 8192 + period; ++i) plan.message.push_back(plan.message[i % period]);
    }
    return plan;
}

// What fills the memory around the input and out: no Block-aligned repetition, so that a byte
// written in the wrong place shows.
std::uint8_t filler(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + i / 251 + 7); }

// One range of memory kept from run to run, so that a run under AddressSanitizer allocates little.
ByteVector& memory() {
    static ByteVector kept;
    return kept;
}

#if defined(__linux__)
// One file mapped twice, made once: the same bytes at two addresses.
struct Mappings {
    static constexpr std::size_t size = 128 * 1024;
    static constexpr std::size_t base = 32 * 1024;  // where the input starts: room for out before it
    std::uint8_t* first = nullptr;
    std::uint8_t* second = nullptr;
};

const Mappings& mappings() {
    static const Mappings kept = [] {
        Mappings m;
        const int file = memfd_create("zaq-fuzz-into", 0);
        require(file >= 0 && ftruncate(file, Mappings::size) == 0, "no memory file");
        for (std::uint8_t** at : {&m.first, &m.second}) {
            void* p = mmap(nullptr, Mappings::size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
            require(p != MAP_FAILED, "no mapping");
            *at = static_cast<std::uint8_t*>(p);
        }
        close(file);  // the mappings keep the memory
        return m;
    }();
    return kept;
}
#endif

// The call: given at in, its result to out, which holds out_size bytes; returns the error text of
// a failed check, if any.
std::string run(const zaq::KeyMaps& maps, bool decrypt, const ByteVector& given, const std::uint8_t* in,
                std::uint8_t* out, bool twice, std::size_t expected_size, std::size_t out_size) {
    if (!decrypt) {
        require(zaq::encrypt_message_into(maps, in, given.size(), out, out_size, twice) == expected_size,
                "encrypt_message_into returned another length");
        return {};
    }
    try {
        const zaq::MessageDecryption decryption(in, given.size(), maps);
        require(decryption.message_length() == expected_size, "message_length differs from decrypt_message");
        require(decryption.decrypt_into(out, out_size, twice) == expected_size,
                "decrypt_into returned another length");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

// The same with out too small by short_by bytes: the checks of the input come first, then
// OutTooSmall naming the bytes needed and held. Returns the error text, or what it refused with.
std::string run_short(const zaq::KeyMaps& maps, bool decrypt, const ByteVector& given, const std::uint8_t* in,
                      std::uint8_t* out, bool twice, std::size_t expected_size, std::size_t out_size) {
    try {
        const std::string error = run(maps, decrypt, given, in, out, twice, expected_size, out_size);
        require(!error.empty(), "a call with out too small went through");
        return error;
    } catch (const zaq::OutTooSmall& e) {
        require(e.needed == expected_size && e.held == out_size, "OutTooSmall names other sizes");
        require(e.check == (decrypt ? zaq::OutCheck::message : zaq::OutCheck::ciphertext),
                "OutTooSmall names another check");
        return "out too small";
    }
}

// Bytes [from, to) of a hold expected at out_at and the filler elsewhere; expected is empty
// after a failed check, which must write nothing.
bool holds(const std::uint8_t* a, std::size_t from, std::size_t to, std::size_t out_at,
           const ByteVector& expected) {
    for (std::size_t i = from; i < to; ++i) {
        const bool in_out = i >= out_at && i - out_at < expected.size();
        if (a[i] != (in_out ? expected[i - out_at] : filler(i))) return false;
    }
    return true;
}

// The bytes of the input at a[base..) that out (writes bytes at out_at) does not cover are
// still given's; each goes back to the filler, so that holds can then check the whole range.
bool unchanged_input(std::uint8_t* a, std::size_t base, const ByteVector& given, std::size_t out_at,
                     std::size_t writes) {
    for (std::size_t i = 0; i < given.size(); ++i) {
        const std::size_t at = base + i;
        if (at >= out_at && at - out_at < writes) continue;
        if (a[at] != given[i]) return false;
        a[at] = filler(at);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [key, payload] = zaq::fuzz::split(data, size);
    if (!zaq::fuzz::key_accepted(key)) {
        try {
            zaq::KeyMaps maps(key.data(), key.size());
            require(false, "KeyMaps accepted a key of refused length");
        } catch (const std::invalid_argument& e) {
            require(std::strcmp(e.what(), "Key length out of bounds") == 0, "wrong text for a refused key");
        }
        return 0;
    }
    const zaq::KeyMaps maps(key.data(), key.size());
    const Plan plan = plan_of(payload);
    const bool decrypt = (plan.flags & decrypting) != 0;

    // The input and what out must hold, or the error that decrypt_message gives on it.
    ByteVector given = plan.message, expected;
    std::string expected_error;
    if (!decrypt) {
        expected = zaq::encrypt_message(given, key);
    } else {
        if ((plan.flags & as_ciphertext) == 0) given = zaq::encrypt_message(given, key);
        try {
            expected = zaq::decrypt_message(given, key);
        } catch (const std::runtime_error& e) {
            expected_error = e.what();
        }
    }
    const std::size_t in = given.size(), out = expected.size();
    // a failed check comes before anything is written
    const std::size_t writes = expected_error.empty() ? out : 0;

#if defined(__linux__)
    // out starts `back` bytes before the input, in the other mapping
    const Mappings& m = mappings();
    const std::size_t back = plan.place % (in + 17);
    if ((plan.flags & two_mappings) != 0 && back <= Mappings::base &&
        Mappings::base + std::max(in, out) + 64 <= Mappings::size) {
        const std::size_t end = Mappings::base + std::max(in, out) + 64;
        for (std::size_t i = 0; i < end; ++i) m.first[i] = filler(i);
        if (in > 0) std::memcpy(m.first + Mappings::base, given.data(), in);
        const bool swap = (plan.flags & swapped) != 0;
        const std::uint8_t* reader = (swap ? m.second : m.first) + Mappings::base;
        std::uint8_t* writer = (swap ? m.first : m.second) + Mappings::base - back;
        const std::string error = run(maps, decrypt, given, reader, writer, true, out, out);
        require(error == expected_error, "the checks differ from decrypt_message's");
        require(unchanged_input(m.first, Mappings::base, given, Mappings::base - back, writes),
                "through two mappings, the input was changed outside out");
        require(holds(m.first, 0, end, Mappings::base - back, error.empty() ? expected : ByteVector()),
                "through two mappings, out differs from the one-shot result or more was written");
        return 0;
    }
#endif

    // out starts `shift` bytes after the input, from out + 16 before it to 16 past its end
    const std::size_t base = out + 32;
    const auto shift =
        static_cast<std::ptrdiff_t>(plan.place % (in + out + 33)) - static_cast<std::ptrdiff_t>(out + 16);
    const auto out_at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(base) + shift);
    ByteVector& range = memory();
    range.resize(base + in + out + 48);
    for (std::size_t i = 0; i < range.size(); ++i) range[i] = filler(i);
    if (in > 0) std::memcpy(range.data() + base, given.data(), in);
    if ((plan.flags & short_out) != 0 && out > 0) {
        // out holds 0 to out - 1 bytes: nothing may be written, the input included
        const std::size_t room = plan.place % out;
        const std::string error = run_short(maps, decrypt, given, range.data() + base, range.data() + out_at,
                                            (plan.flags & mapped_twice) != 0, out, room);
        require(error == (expected_error.empty() ? "out too small" : expected_error),
                "a short out was refused otherwise than after the checks");
        require(unchanged_input(range.data(), base, given, out_at, 0), "a refused call changed the input");
        require(holds(range.data(), 0, range.size(), out_at, ByteVector()), "a refused call wrote into out");
        return 0;
    }
    const std::string error = run(maps, decrypt, given, range.data() + base, range.data() + out_at,
                                  (plan.flags & mapped_twice) != 0, out, out);
    require(error == expected_error, "the checks differ from decrypt_message's");
    require(unchanged_input(range.data(), base, given, out_at, writes), "the input was changed outside out");
    require(holds(range.data(), 0, range.size(), out_at, error.empty() ? expected : ByteVector()),
            "out differs from the one-shot result, or more was written");
    return 0;
}
