// What the CPU running this process can execute, asked once: the instruction-set extensions
// that the fast paths use, each counted only when the operating system saves its registers.
#pragma once

namespace zaq {

// Extensions that the fast paths use; all false where the question has no meaning.
struct CpuFeatures {
    bool ssse3 = false;
    bool avx2 = false;
    bool avx512bw = false;  // AVX-512F and AVX-512BW, with the ZMM and mask state enabled
    bool gfni = false;
    bool neon = false;  // Advanced SIMD, part of every aarch64 CPU
};

// The features of this CPU, detected on the first call and cached.
const CpuFeatures& cpu_features() noexcept;

}  // namespace zaq
