#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "EventContainer.h"
#include "FakeWinscard.h"
#include "PcscManager.h"

namespace {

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
    events.AddEvent(1);
    events.Dispose();
    events.Dispose();
    events.AddEvent(2);
}

TEST(EventContainer, AHandlerMayDropTheLastOwnerOfItsContainer) {
    // The manager is destroyed on its own event worker: Dispose must not join that thread.
    ResetFake();
    auto manager = std::make_shared<PcscManager>();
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
    EXPECT_TRUE(WaitFor([&] { return watch.expired(); }));
}
