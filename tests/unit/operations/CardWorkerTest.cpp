// The card worker: one job at a time, in the order posted, on one thread that is not the
// poster's; and a stop that does not wait for ever on a job that never ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CardWorker.h"

namespace {

using namespace std::chrono_literals;

// Lets the test wait for a condition that worker jobs make true.
class Signal {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace

TEST(CardWorker, RunsJobsOneAtATimeInTheOrderPostedFromManyThreads) {
    CardWorker worker;
    constexpr int kPosters = 4;
    constexpr int kJobs = 200;
    std::mutex mutex;
    std::vector<std::pair<int, int>> order;  // (poster, job number), in run order
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    Signal done;

    // Each poster's jobs are posted in order; a job of a later round is posted only after the
    // job of the round before has run, so run order must follow round order.
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int j = 0; j < kJobs; ++j) {
                Signal ran;
                worker.Post([&, p, j] {
                    if (running.fetch_add(1) != 0) ++overlaps;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        order.emplace_back(p, j);
                        threads.insert(std::this_thread::get_id());
                        if (order.size() == static_cast<size_t>(kPosters * kJobs)) done.Set();
                    }
                    running.fetch_sub(1);
                    ran.Set();
                });
                ASSERT_TRUE(ran.WaitFor(10s));
            }
        });
    }
    for (auto &poster : posters) poster.join();
    ASSERT_TRUE(done.WaitFor(10s));
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    std::vector<int> next(kPosters, 0);
    for (const auto &job : order) EXPECT_EQ(job.second, next[job.first]++) << "poster " << job.first;
    EXPECT_TRUE(worker.Stop(10s));
}

// First come, first served: jobs posted while one runs wait in posting order, whatever their
// poster, so no poster can be overtaken again and again.
TEST(CardWorker, WaitingJobsRunInArrivalOrder) {
    CardWorker worker;
    Signal release;
    Signal started;
    std::vector<int> order;
    Signal done;
    worker.Post([&] {
        started.Set();
        release.WaitFor(10s);
    });
    ASSERT_TRUE(started.WaitFor(10s));
    for (int i = 0; i < 50; ++i) {
        // Alternating posting threads, each posting after the one before.
        std::thread([&, i] {
            worker.Post([&, i] {
                order.push_back(i);
                if (order.size() == 50) done.Set();
            });
        }).join();
    }
    release.Set();
    ASSERT_TRUE(done.WaitFor(10s));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(worker.Stop(10s));
}

// A stop drops the jobs that have not run, releasing what they hold, once the running one ends.
TEST(CardWorker, StopDropsQueuedJobsAndReleasesWhatTheyHold) {
    CardWorker worker;
    Signal release;
    Signal started;
    worker.Post([&] {
        started.Set();
        release.WaitFor(10s);
    });
    ASSERT_TRUE(started.WaitFor(10s));
    auto held = std::make_shared<int>(7);
    std::atomic<bool> ran{false};
    worker.Post([held, &ran] { ran = true; });
    std::weak_ptr<int> watch = held;
    held.reset();
    // The first stop gives up on the running job but has stopped the queue: once that job
    // returns, the queued one must not run.
    EXPECT_FALSE(worker.Stop(50ms));
    release.Set();
    EXPECT_TRUE(worker.Stop(10s));
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(watch.expired());
}

// A job that never returns (a PC/SC call that hangs) does not hold the stop beyond its limit.
TEST(CardWorker, StopGivesUpOnAStuckJobWithinItsLimit) {
    CardWorker worker;
    Signal started;
    Signal stuck;
    worker.Post([&] {
        started.Set();
        stuck.WaitFor(std::chrono::hours(1));
    });
    ASSERT_TRUE(started.WaitFor(10s));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(worker.Stop(200ms));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    // The service ends here without destructors; the test lets the job end instead.
    stuck.Set();
    EXPECT_TRUE(worker.Stop(10s));
}

// A job that waits on the network (the signing exchange) hears the stop of its own worker and
// gives up, so that stop joins the worker instead of leaving it behind. The jobs of another
// worker, and threads that are no worker's, see no stop.
TEST(CardWorker, StopIsHeardByTheJobsOfThatWorkerOnly) {
    EXPECT_EQ(CardWorker::Stopping(), nullptr);
    CardWorker stopped;
    CardWorker other;
    std::atomic<const std::atomic<bool> *> otherFlag{nullptr};
    Signal otherRan;
    other.Post([&] {
        otherFlag = CardWorker::Stopping();
        otherRan.Set();
    });
    std::atomic<bool> stopSeenAtStart{true};
    Signal started;
    stopped.Post([&] {
        const std::atomic<bool> *flag = CardWorker::Stopping();
        stopSeenAtStart = flag == nullptr || flag->load();
        started.Set();
        // Bounded, so that a stop that is never heard fails the test instead of hanging it.
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (flag != nullptr && !flag->load() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(10ms);
        }
    });
    ASSERT_TRUE(started.WaitFor(10s));
    EXPECT_FALSE(stopSeenAtStart.load());
    EXPECT_TRUE(stopped.Stop(5s));

    ASSERT_TRUE(otherRan.WaitFor(10s));
    ASSERT_NE(otherFlag.load(), nullptr);
    EXPECT_FALSE(otherFlag.load()->load());
    EXPECT_TRUE(other.Stop(10s));
}
