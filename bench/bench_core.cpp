// Google Benchmark of the cipher core beside memcpy and OpenSSL's AES-128-ECB in the same run:
// key schedule, one Block, whole messages and the bulk transform on each instruction set.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>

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

// Message sizes, 16 B to 64 MiB, and key lengths of 2, 16 and 128 bytes (8, 10 and 24 rounds).
void sizes_and_keys(benchmark::internal::Benchmark* b) {
    for (std::int64_t key : {2, 16, 128}) {
        for (std::int64_t size : {16, 1 << 10, 64 << 10, 1 << 20, 64 << 20}) b->Args({key, size});
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {16, 1 << 10, 64 << 10, 1 << 20, 64 << 20}) b->Arg(size);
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

// The bulk transform alone, in place on 64 KiB, on every instruction set this CPU has.
void apply_map(benchmark::State& state) {
    const auto isa = static_cast<zaq::Isa>(state.range(0));
    if (!zaq::isa_available(isa)) {
        state.SkipWithError("instruction set not available");
        return;
    }
    const ByteVector key = random_bytes(16, 1);
    const zaq::Cipher cipher(key.data(), key.size());
    const zaq::AffineMap map = zaq::encryption_map(cipher, isa);
    ByteVector data = random_bytes(64 << 10, 2);
    for (auto _ : state) {
        zaq::apply_map(map, data.data(), data.size() / 16, isa);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.size()));
}
BENCHMARK(apply_map)->ArgName("isa")->DenseRange(0, 3);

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
