// CPU feature detection: cpuid and xgetbv on x86-64, nothing to ask on aarch64, where Advanced
// SIMD is part of the baseline. Every other architecture reports no features.
#include "cpu.hpp"

#include <cstdint>

#if defined(_MSC_VER) && (defined(_M_X64) && !defined(_M_ARM64EC))
#include <intrin.h>
#define ZAQ_CPU_X86_MSVC 1
#elif defined(__x86_64__)
#include <cpuid.h>
#define ZAQ_CPU_X86_GNU 1
#endif

namespace zaq {
namespace {

#if defined(ZAQ_CPU_X86_MSVC) || defined(ZAQ_CPU_X86_GNU)

struct CpuidRegisters {
    std::uint32_t eax, ebx, ecx, edx;
};

CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) noexcept {
#if defined(ZAQ_CPU_X86_MSVC)
    int r[4];
    __cpuidex(r, static_cast<int>(leaf), static_cast<int>(subleaf));
    return {static_cast<std::uint32_t>(r[0]), static_cast<std::uint32_t>(r[1]),
            static_cast<std::uint32_t>(r[2]), static_cast<std::uint32_t>(r[3])};
#else
    CpuidRegisters r{};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
#endif
}

// The register state that the operating system saves on a context switch (XCR0).
std::uint64_t enabled_state() noexcept {
#if defined(ZAQ_CPU_X86_MSVC)
    return _xgetbv(0);
#else
    std::uint32_t low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));  // the instruction, without -mxsave
    return (std::uint64_t{high} << 32) | low;
#endif
}

constexpr bool bit(std::uint32_t word, unsigned n) noexcept { return ((word >> n) & 1U) != 0; }

CpuFeatures detect() noexcept {
    CpuFeatures f;
    const std::uint32_t max_leaf = cpuid(0, 0).eax;
    if (max_leaf < 1) return f;
    const CpuidRegisters leaf1 = cpuid(1, 0);
    f.ssse3 = bit(leaf1.ecx, 9);
    // AVX registers are usable only if the OS saves them: OSXSAVE set, XMM and YMM state in XCR0.
    // Darwin enables the AVX-512 state lazily, so XCR0 does not show it there and those paths
    // are simply not taken.
    if (!bit(leaf1.ecx, 27) || max_leaf < 7) return f;
    const std::uint64_t state = enabled_state();
    const bool ymm = (state & 0x06) == 0x06;
    const bool zmm = (state & 0xe6) == 0xe6;  // XMM, YMM, opmask, upper ZMM halves, ZMM16-31
    const CpuidRegisters leaf7 = cpuid(7, 0);
    f.avx2 = ymm && bit(leaf1.ecx, 28) && bit(leaf7.ebx, 5);
    f.avx512bw = zmm && bit(leaf7.ebx, 16) && bit(leaf7.ebx, 30);
    f.gfni = bit(leaf7.ecx, 8);
    return f;
}

#else

CpuFeatures detect() noexcept {
    CpuFeatures f;
#if defined(__aarch64__) || defined(_M_ARM64)
    f.neon = true;
#endif
    return f;
}

#endif

}  // namespace

const CpuFeatures& cpu_features() noexcept {
    static const CpuFeatures features = detect();
    return features;
}

}  // namespace zaq
