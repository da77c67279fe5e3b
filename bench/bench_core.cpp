// Google Benchmark of the cipher core beside memcpy and OpenSSL's AES-128-ECB in the same run:
// key schedule, one Block, whole messages, the two alternating, and the bulk transform from one
// buffer into another on each instruction set beside a copy of the same bytes, back to back and
// alternating with other work.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "affine.hpp"
#include "cipher.hpp"
#include "message.hpp"

namespace {

using zaq::ByteVector;

ByteVector random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    ByteVector out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

constexpr std::int64_t kib = 1 << 10, mib = 1 << 20;

// Message sizes, 16 B to 64 MiB, and key lengths of 2, 16 and 128 bytes (8, 10 and 24 rounds).
void sizes_and_keys(benchmark::internal::Benchmark* b) {
    for (std::int64_t key : {2, 16, 128}) {
        for (std::int64_t size : {std::int64_t{16}, kib, 64 * kib, mib, 64 * mib}) b->Args({key, size});
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {std::int64_t{16}, kib, 64 * kib, mib, 64 * mib}) b->Arg(size);
}

void key_schedule(benchmark::State& state) {
    const ByteVector key = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
    for (auto _ : state) {
        zaq::Cipher cipher(key.data(), key.size());
        benchmark::DoNotOptimize(cipher.round_keys.data());
    }
}
BENCHMARK(key_schedule)->Arg(2)->Arg(16)->Arg(128);

// The plain per-round encrypt_block on one Block.
void encrypt_block(benchmark::State& state) {
    const ByteVector key = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
    const zaq::Cipher cipher(key.data(), key.size());
    ByteVector block = random_bytes(16, 2);
    for (auto _ : state) {
        cipher.encrypt_block(block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}
BENCHMARK(encrypt_block)->Arg(2)->Arg(16)->Arg(128);

void encrypt_message(benchmark::State& state) {
    const ByteVector key = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
    const ByteVector data = random_bytes(static_cast<std::size_t>(state.range(1)), 2);
    for (auto _ : state) benchmark::DoNotOptimize(zaq::encrypt_message(data, key).data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(encrypt_message)->Apply(sizes_and_keys);

void decrypt_message(benchmark::State& state) {
    const ByteVector key = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
    const ByteVector data =
        zaq::encrypt_message(random_bytes(static_cast<std::size_t>(state.range(1)), 2), key);
    for (auto _ : state) benchmark::DoNotOptimize(zaq::decrypt_message(data, key).data());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(decrypt_message)->Apply(sizes_and_keys);

// encrypt_message and decrypt_message in turn, as a round trip does: one iteration is one of
// each, so the time compares with the sum of the two benchmarks above. Results of different
// lengths freed and allocated in turn are where the heap can start trimming and regrowing.
void encrypt_then_decrypt(benchmark::State& state) {
    const ByteVector key = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
    const ByteVector data = random_bytes(static_cast<std::size_t>(state.range(1)), 2);
    const ByteVector ciphertext = zaq::encrypt_message(data, key);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zaq::encrypt_message(data, key).data());
        benchmark::DoNotOptimize(zaq::decrypt_message(ciphertext, key).data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(1));
}
BENCHMARK(encrypt_then_decrypt)->Args({16, 64 * kib})->Args({16, mib})->Args({16, 64 * mib});

struct Free {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};

// A source and a destination of size bytes, each starting offset bytes past a 64-byte line,
// written once so that no page fault falls in the timed loop.
struct Buffers {
    explicit Buffers(std::size_t size, std::size_t in_offset, std::size_t out_offset)
        : in_storage(static_cast<std::uint8_t*>(std::aligned_alloc(64, size + 128))),
          out_storage(static_cast<std::uint8_t*>(std::aligned_alloc(64, size + 128))),
          in(in_storage.get() + in_offset),
          out(out_storage.get() + out_offset) {
        const ByteVector bytes = random_bytes(size, 2);
        std::memcpy(in, bytes.data(), size);
        std::memset(out, 0, size);
    }
    std::unique_ptr<std::uint8_t[], Free> in_storage, out_storage;
    std::uint8_t* in;
    std::uint8_t* out;
};

// Sizes from the first-level cache to main memory, and placements within a 64-byte line: both
// buffers on lines, and each at its own offset, as the payloads of two Python objects are. At
// 64 KiB, the size of the one-shot calls' goals, the input at each of the four Block offsets
// against an output on a line: where the two lie 16 bytes off the 32-byte grid, one side's
// 32-byte accesses straddle.
void sizes_and_offsets(benchmark::internal::Benchmark* b, bool with_isa) {
    b->ArgNames(with_isa ? std::vector<std::string>{"isa", "bytes", "in", "out"}
                         : std::vector<std::string>{"bytes", "in", "out"});
    using Placement = std::pair<std::int64_t, std::int64_t>;
    const std::vector<Placement> every_block{{0, 0}, {16, 0}, {32, 0}, {48, 0}, {16, 48}};
    const std::vector<Placement> two{{0, 0}, {16, 48}};
    // Every x86-64 path, 0 to avx512; one a CPU lacks is skipped when it runs.
    const int isas = with_isa ? static_cast<int>(zaq::Isa::avx512) + 1 : 1;
    for (int isa = 0; isa < isas; ++isa) {
        for (std::int64_t size : {64 * kib, mib, 64 * mib}) {
            for (auto [in, out] : size == 64 * kib ? every_block : two) {
                if (with_isa) {
                    b->Args({isa, size, in, out});
                } else {
                    b->Args({size, in, out});
                }
            }
        }
    }
}

// The encryption map of a fixed key for the instruction set numbered state.range(0), or none
// (and the benchmark skipped) where this CPU lacks it.
std::optional<zaq::AffineMap> map_on_path(benchmark::State& state) {
    const auto isa = static_cast<zaq::Isa>(state.range(0));
    if (!zaq::isa_available(isa)) {
        state.SkipWithError("instruction set not available");
        return std::nullopt;
    }
    const ByteVector key = random_bytes(16, 1);
    return zaq::key_encryption_map(key.data(), key.size(), isa);
}

// The bulk transform alone, from one buffer into another, on every instruction set this CPU has.
void apply_map(benchmark::State& state) {
    const std::optional<zaq::AffineMap> map = map_on_path(state);
    if (!map) return;
    const auto isa = static_cast<zaq::Isa>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    const Buffers buffers(size, static_cast<std::size_t>(state.range(2)),
                          static_cast<std::size_t>(state.range(3)));
    for (auto _ : state) {
        zaq::apply_path(isa, *map, buffers.in, buffers.out, size / 16);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(apply_map)->Apply([](auto* b) { sizes_and_offsets(b, true); });

// Other work of the calling program between two calls, about half a microsecond of scalar
// arithmetic, as an interpreter runs between calls. A core that has run 512-bit instructions runs
// everything at a lower clock for a while afterwards, which shows here rather than in the call.
std::uint64_t caller_work(std::uint64_t x) {
    for (int i = 0; i < 400; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x;
}

// The bulk transform on each x86-64 path (1 to 4: SSSE3 to AVX-512 with GFNI) alternating with
// caller_work, by the number of Blocks of a call: where the 512-bit loops start to pay.
void apply_between_work(benchmark::State& state) {
    const std::optional<zaq::AffineMap> map = map_on_path(state);
    if (!map) return;
    const auto isa = static_cast<zaq::Isa>(state.range(0));
    const auto blocks = static_cast<std::size_t>(state.range(1));
    const Buffers buffers(16 * blocks, 0, 0);
    std::uint64_t x = 1;
    for (auto _ : state) {
        x = caller_work(x);
        benchmark::DoNotOptimize(x);
        zaq::apply_path(isa, *map, buffers.in, buffers.out, blocks);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1) * 16);
}
BENCHMARK(apply_between_work)->ArgNames({"isa", "blocks"})->Apply([](auto* b) {
    for (std::int64_t isa = 1; isa <= 4; ++isa) {
        for (std::int64_t blocks : {1, 2, 3, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 16384, 32768,
                                    65536, 262144, 4194304}) {
            if (isa > 1 || blocks <= 8) b->Args({isa, blocks});
        }
    }
});

// The floor of the bulk transform: memcpy between the same buffers.
void copy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Buffers buffers(size, static_cast<std::size_t>(state.range(1)),
                          static_cast<std::size_t>(state.range(2)));
    for (auto _ : state) {
        std::memcpy(buffers.out, buffers.in, size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(copy)->Apply([](auto* b) { sizes_and_offsets(b, false); });

// The floor of any message call: one copy into a new vector of the same size.
void memcpy_copy(benchmark::State& state) {
    const ByteVector data = random_bytes(static_cast<std::size_t>(state.range(0)), 2);
    for (auto _ : state) {
        ByteVector copy(data.size());
        std::memcpy(copy.data(), data.data(), data.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(memcpy_copy)->Apply(sizes);

// AES-128-ECB through EVP with its own key set-up per message and a new output vector, as
// encrypt_message does; no padding, the sizes being whole AES blocks.
void aes_128_ecb(benchmark::State& state) {
    const ByteVector key = random_bytes(16, 1);
    const ByteVector data = random_bytes(static_cast<std::size_t>(state.range(0)), 2);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    for (auto _ : state) {
        ByteVector out(data.size());
        int written = 0;
        if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_EncryptUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) !=
                1) {
            state.SkipWithError("EVP failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(aes_128_ecb)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
