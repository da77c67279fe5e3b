// The thread splitter: every item worked on exactly once, in ranges no smaller than the grain,
// on no more threads than asked.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "parallel.hpp"

namespace zaq {
namespace {

// A row gives split's arguments in order. With Case{1000, 8, 300} the grain is the tighter limit:
// 8 threads are allowed, but only 3 ranges of 300 fit into 1000 items.
struct Case {
    std::size_t count;
    std::size_t threads;
    std::size_t grain;
};

class Split : public ::testing::TestWithParam<Case> {};

TEST_P(Split, CoversEveryItemOnceInRangesOfAtLeastTheGrain) {
    const Case c = GetParam();
    // The counters start at zero and are atomic, so two ranges that wrongly shared an item would
    // show as 2 and not as a lost update.
    std::vector<std::atomic<int>> seen(c.count);
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::set<std::thread::id> workers;
    split(c.count, c.threads, c.grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
        // The lock covers only ranges and workers, which all threads append to; the counting above
        // stays outside it so that the ranges can really overlap in time.
        const std::lock_guard<std::mutex> hold(mutex);
        ranges.emplace_back(begin, end);
        workers.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
    EXPECT_LE(ranges.size(), threads_for(c.threads));
    EXPECT_EQ(workers.size(), ranges.size());  // one range a thread, the caller's among them
    // A lone range may be shorter than the grain, as with 5 items or none. 599 items cannot make
    // two ranges of 300, while 600 just can.
    if (ranges.size() > 1) {
        for (const auto& [begin, end] : ranges) EXPECT_GE(end - begin, c.grain);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Split,
                         ::testing::Values(Case{0, 4, 1}, Case{1, 4, 1}, Case{7, 1, 1}, Case{7, 4, 1},
                                           Case{1000, 3, 1}, Case{1000, 8, 300}, Case{599, 2, 300},
                                           Case{600, 2, 300}, Case{100000, 1000, 1}, Case{5, 0, 1}));

TEST(ThreadsFor, ZeroIsOnePerProcessorAndEveryAskIsCapped) {
    EXPECT_GE(threads_for(0), 1U);
    EXPECT_EQ(threads_for(1), 1U);
    EXPECT_EQ(threads_for(3), 3U);
    // The cap keeps an absurd request from starting that many threads.
    EXPECT_EQ(threads_for(1000000), max_threads);
}

}  // namespace
}  // namespace zaq
