// The thread splitter: ranges cut evenly, threads started for all but the first, joined in turn.
#include "parallel.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

namespace zaq {

std::size_t threads_for(std::size_t asked) noexcept {
    if (asked == 0) asked = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    return std::min(asked, max_threads);
}

void split_ranges(std::size_t count, std::size_t threads, std::size_t grain, const void* work,
                  RangeWork run) {
    const std::size_t parts =
        std::max<std::size_t>(1, std::min(threads_for(threads), count / std::max<std::size_t>(grain, 1)));
    if (parts == 1) {
        run(work, 0, count);
        return;
    }
    // The first count % parts ranges take one item more than the others.
    const std::size_t size = count / parts;
    const std::size_t longer = count % parts;
    const auto edge = [&](std::size_t i) { return (i * size) + std::min(i, longer); };
    std::array<std::thread, max_threads> started;
    std::size_t running = 1;  // ranges 1 .. running - 1 have a thread of their own
    for (; running < parts; ++running) {
        try {
            started[running] = std::thread(run, work, edge(running), edge(running + 1));
        } catch (const std::system_error&) {
            break;  // no thread for this range or the ones after it: the caller takes them
        }
    }
    run(work, 0, edge(1));
    if (running < parts) run(work, edge(running), count);
    for (std::size_t i = 1; i < running; ++i) started[i].join();
}

}  // namespace zaq
