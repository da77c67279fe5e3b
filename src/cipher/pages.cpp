// Huge pages for fresh results: madvise on Linux, nothing elsewhere.
#include "pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zaq {

void advise_whole_huge_pages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge = std::size_t{2} << 20;
    // from the first 2 MiB boundary in the range to the last one
    const std::size_t before = (huge - reinterpret_cast<std::uintptr_t>(data) % huge) % huge;
    if (size < before + huge) return;
    const std::size_t whole = (size - before) / huge * huge;
    madvise(static_cast<char*>(data) + before, whole, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace zaq
