/*
 * Tests the asynchronous delivery of EventContainer and its use inside PcscManager. Events posted
 * with AddEvent reach the handlers added with AddHandler on a worker thread, so tests poll with
 * WaitFor or wait on a condition variable instead of checking right away. The other tests pin down
 * ownership and threading. Dispose may be repeated and waits for a running handler, yet must not
 * join when the container is destroyed on its own worker. Managers with no handler start no
 * thread, and subscribed managers share one event thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "EventContainer.h"
#include "FakeWinscard.h"
#include "PcscManager.h"

namespace {

// Polls every 20 ms for at most 250 rounds, about five seconds, then checks once more so a
// condition that became true during the last sleep still counts.
template <typename Predicate>
bool WaitFor(Predicate done) {
    for (int i = 0; i < 250 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace

TEST(EventContainer, DeliversInOrderAndSurvivesThrowingHandlers) {
    std::mutex mutex;
    std::vector<int> seen;
    EventContainer<int> events;
    // The first handler throws a std::exception for 2 and a plain int for 3; the second handler
    // must still see all four values, in posting order.
    events.AddHandler([](const int &value) {
        if (value == 2) throw std::runtime_error("handler failure");
        if (value == 3) throw 3;
    });
    events.AddHandler([&](const int &value) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(value);
    });
    for (int i = 1; i <= 4; ++i) {
        events.AddEvent(i);
    }
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() == 4;
    }));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventContainer, WithoutHandlersEventsAreDropped) {
    EventContainer<int> events;
    // Posting with no handler, disposing twice and posting after Dispose must all return without
    // error or hang.
    events.AddEvent(1);
    events.Dispose();
    events.Dispose();
    events.AddEvent(2);
}

TEST(EventContainer, AHandlerMayDropTheLastOwnerOfItsContainer) {
    // The manager is destroyed on its own event worker: Dispose must not join that thread.
    ResetFake();
    auto manager = std::make_shared<PcscManager>();
    // The handler owns a copy of the last shared pointer, so resetting it on the worker destroys
    // the manager there once the test drops its own pointer below.
    auto holder = std::make_shared<std::shared_ptr<PcscManager>>(manager);
    std::atomic<bool> done{false};
    manager->GetEvents().AddHandler([holder, &done](const ReaderState &) {
        holder->reset();
        done = true;
    });
    std::weak_ptr<PcscManager> watch = manager;
    manager->GetEvents().AddEvent(ReaderState());
    manager.reset();
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    // The weak pointer expiring shows the manager really was destroyed, which could not finish if
    // its Dispose joined the worker it runs on.
    EXPECT_TRUE(WaitFor([&] { return watch.expired(); }));
}

namespace {

// Counts the entries in /proc/self/task, one for each thread of this process on Linux.
size_t ThreadCount() {
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

}  // namespace

TEST(EventContainer, DeliveryStartsWithTheFirstHandler) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> seen;
    EventContainer<int> events;
    events.AddEvent(1);  // nobody to hand it to
    events.AddHandler([&](const int &value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(value);
        }
        changed.notify_all();
    });
    // Only 2 arrives, because the earlier event was not kept for handlers added later.
    events.AddEvent(2);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<int>{2});
}

TEST(EventContainer, DisposeWaitsForARunningHandler) {
    std::atomic<bool> entered{false};
    std::atomic<bool> disposed{false};
    std::atomic<bool> disposedWhileRunning{true};
    EventContainer<int> events;
    events.AddHandler([&](const int &) {
        entered = true;
        // Dispose has been called by now or soon; it must not return while this runs.
        for (int i = 0; i < 20 && !disposed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        disposedWhileRunning = disposed.load();
    });
    events.AddEvent(1);
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    // disposed is set only after Dispose returns, so if Dispose waits for the handler, the
    // handler's loop of up to 200 ms runs out while disposed is still false.
    events.Dispose();
    disposed = true;
    EXPECT_FALSE(disposedWhileRunning);
    // Posting after Dispose must be harmless.
    events.AddEvent(2);
}

TEST(EventContainer, ManagersWithoutSubscribersStartNoThread) {
    ResetFake();
    const size_t before = ThreadCount();
    std::vector<std::shared_ptr<PcscManager>> managers;
    for (int i = 0; i < 10; ++i) {
        // Ten managers with no handler; the thread count must not grow.
        managers.push_back(PcscManager::GetInstance());
    }
    EXPECT_LE(ThreadCount(), before);
}

TEST(EventContainer, SubscribedManagersShareOneParkedEventThread) {
    ResetFake();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> deliveredOn;
    size_t threadsAfterFirst = 0;
    for (int i = 0; i < 20; ++i) {
        auto manager = PcscManager::GetInstance();
        manager->GetEvents().AddHandler([&](const ReaderState &) {
            // Notified under the lock: the stored manager outlives the test, and so may its
            // handler's last steps.
            std::lock_guard<std::mutex> lock(mutex);
            deliveredOn.push_back(std::this_thread::get_id());
            changed.notify_all();
        });
        manager->GetEvents().AddEvent(ReaderState());
        std::unique_lock<std::mutex> lock(mutex);
        // Waits for this manager's single event before building the next, so each delivery is
        // counted once.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return deliveredOn.size() == size_t(i + 1); }));
        lock.unlock();
        if (i == 0) {
            // The count after the first delivery already includes the shared event thread; later
            // managers must not add to it.
            threadsAfterFirst = ThreadCount();
        }
    }
    EXPECT_LE(ThreadCount(), threadsAfterFirst);
    for (const auto &id : deliveredOn) {
        // Every delivery ran on the same thread, and never on the test's own thread.
        EXPECT_EQ(id, deliveredOn.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(EventContainer, TheReplacedManagerStopsBeforeTheNextIsBuiltUnlessStillHeld) {
    ResetFake();
    auto first = PcscManager::GetInstance();
    first->GetEvents().AddHandler([](const ReaderState &) {});
    PcscManager *replaced = first.get();
    first.reset();  // only the stored instance holds it now
    std::atomic<bool> runningDuringBuild{true};
    // onEstablish runs while the next manager sets up its context, so it records whether the
    // replaced manager's events were still running at that moment.
    FakeAccess()->onEstablish = [&] { runningDuringBuild = replaced->GetEvents().IsRunning(); };
    auto held = PcscManager::GetInstance();
    FakeAccess()->onEstablish = nullptr;
    EXPECT_FALSE(runningDuringBuild);

    // A manager that a request still holds keeps its events when the next one is built.
    std::atomic<int> delivered{0};
    held->GetEvents().AddHandler([&](const ReaderState &) { ++delivered; });
    // next replaces held as the stored instance, but held is still owned here, so its events must
    // keep being delivered.
    const auto next = PcscManager::GetInstance();
    held->GetEvents().AddEvent(ReaderState());
    EXPECT_TRUE(WaitFor([&] { return delivered == 1; }));
}
