/*
 * Checks that the pool hands its contexts out round robin and that, once started, each context is
 * run by exactly one thread, a different one per context.
 */
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "IoContextPool.h"

// Each context is run by one thread of its own, and the connections go to the contexts in turn.
TEST(IoContextPool, EachContextRunsOnOneThreadOfItsOwn) {
    constexpr std::size_t kSize = 4;
    constexpr int kPerContext = 50;
    IoContextPool pool(kSize);

    std::vector<boost::asio::io_context *> order;
    // Two rounds of Next: the second round repeats the first in order, and within a round no
    // context appears twice.
    for (std::size_t i = 0; i < 2 * kSize; ++i) order.push_back(&pool.Next());
    for (std::size_t i = 0; i < kSize; ++i) {
        EXPECT_EQ(order[i], order[i + kSize]) << i;
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(order[i], order[j]) << i << " " << j;
    }

    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::set<std::thread::id>> seen(kSize);
    int count = 0;
    // Handlers are posted before Start, so they wait in the queues and all run once the threads
    // begin.
    for (int n = 0; n < kPerContext; ++n) {
        for (std::size_t i = 0; i < kSize; ++i) {
            boost::asio::post(*order[i], [&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                seen[i].insert(std::this_thread::get_id());
                if (++count == static_cast<int>(kSize) * kPerContext) done.notify_one();
            });
        }
    }
    pool.Start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return count == static_cast<int>(kSize) * kPerContext; });
    }
    pool.Stop();
    pool.Join();

    std::set<std::thread::id> all;
    for (std::size_t i = 0; i < kSize; ++i) {
        ASSERT_EQ(1u, seen[i].size()) << "context " << i;
        all.insert(*seen[i].begin());
    }
    EXPECT_EQ(kSize, all.size());
    // Main is the context that Next handed out first.
    EXPECT_EQ(&pool.Main(), order[0]);
}
