// Splitting the work of one call across native threads that the call starts and joins itself:
// nothing of it runs after the call returns, so a fork afterwards is safe.
#pragma once

#include <cstddef>

namespace zaq {

// The most threads one call starts, whatever it asks for.
inline constexpr std::size_t max_threads = 64;

// How many threads a call that asked for `asked` gets: 0 means one per processor; at most
// max_threads.
std::size_t threads_for(std::size_t asked) noexcept;

// A range of items and the function that works on it, as the splitter hands it to each thread.
using RangeWork = void (*)(const void* work, std::size_t begin, std::size_t end);

// Cuts [0, count) into at most threads_for(threads) contiguous ranges of at least `grain` items
// each (one range when count is below twice the grain) and calls run(work, begin, end) on each,
// the calling thread taking the first range; a thread that cannot start leaves its range to the
// caller. Every thread is joined before it returns. run must throw nothing.
void split_ranges(std::size_t count, std::size_t threads, std::size_t grain, const void* work, RangeWork run);

// split_ranges for work(begin, end), a callable that throws nothing.
template <class Work>
void split(std::size_t count, std::size_t threads, std::size_t grain, const Work& work) {
    split_ranges(count, threads, grain, &work, [](const void* w, std::size_t begin, std::size_t end) {
        (*static_cast<const Work*>(w))(begin, end);
    });
}

}  // namespace zaq
