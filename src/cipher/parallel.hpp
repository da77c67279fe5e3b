// Work split among native threads that a call starts and joins before it returns: nothing of it
// runs after the call, so a fork afterwards finds no thread of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace zaq {

// How many threads a call that asked for `asked` gets: 0 means one per processor.
std::size_t threads_for(std::size_t asked) noexcept;

// Calls work(begin, end) over [0, count) cut into `threads` contiguous ranges (at least `grain`
// items each), on native threads started here and joined before it returns, the calling thread
// taking one range; a thread that cannot start leaves its range to the caller. Throws nothing
// when work throws nothing.
template <class Work>
void split(std::size_t count, std::size_t threads, std::size_t grain, const Work& work) {
    const std::size_t ranges =
        std::max<std::size_t>(1, std::min(threads, count / std::max<std::size_t>(grain, 1)));
    const auto cut = [&](std::size_t i) { return count / ranges * i + count % ranges * i / ranges; };
    std::vector<std::thread> started;
    std::size_t left = 1;  // ranges [left, ranges) are the caller's too: their threads did not start
    try {
        started.reserve(ranges - 1);
        for (; left < ranges; ++left) {
            const std::size_t begin = cut(left);
            const std::size_t end = cut(left + 1);
            started.emplace_back([&work, begin, end] { work(begin, end); });
        }
    } catch (...) {  // std::system_error when a thread cannot start, std::bad_alloc
    }
    work(0, cut(1));
    if (left < ranges) work(cut(left), count);
    for (std::thread& thread : started) thread.join();
}

}  // namespace zaq
