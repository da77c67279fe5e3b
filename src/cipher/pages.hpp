// Fresh memory for a large result: a hint that cuts the page faults of writing it the first time.
#pragma once

#include <cstddef>

namespace zaq {

// From this size on a fresh result is worth the hint. A 4 KiB page fault cost about 3.5 us on the
// x86-64 VM measured: writing a fresh 64 MiB result took 64 ms on one thread, 55 of them in page
// faults, and 13 ms with the hint.
inline constexpr std::size_t huge_pages_from = std::size_t{4} << 20;

// Asks that the whole 2 MiB pages inside [data, data + size) be backed by huge pages, where the
// system offers them (Linux's transparent huge pages; elsewhere nothing). A hint only: the memory
// and what it holds stay as they are, and a refusal is ignored.
void advise_whole_huge_pages(void* data, std::size_t size) noexcept;

// The hint for fresh memory of size bytes, not yet written, from huge_pages_from on; inline, so
// that a small result pays one comparison.
inline void advise_huge_pages(void* data, std::size_t size) noexcept {
    if (size >= huge_pages_from) advise_whole_huge_pages(data, size);
}

}  // namespace zaq
