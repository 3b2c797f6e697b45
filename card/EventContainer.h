#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "LogManager.h"

// A queue of events with one worker thread that hands each event to the registered handlers.
// The queue, the handlers and the locks live in a state object that the worker co-owns: a
// handler may drop the last owner of the container (and with it the container), and the worker
// must still be able to finish its pass safely after the container is gone.
template <typename TEventArgs>
class EventContainer {
public:
    using Handler = std::function<void(const TEventArgs &)>;

    EventContainer() : state_(std::make_shared<State>()) {
        state_->running = true;
        worker_ = std::thread(&EventContainer::Worker, state_);
        // The worker's entry record is written before the container is handed out: a container
        // that lives until the process ends (the newest PC/SC manager does) must not have its
        // worker still logging while the logging core is torn down at exit.
        std::unique_lock<std::mutex> lock(state_->eventMutex);
        state_->eventCondition.wait(lock, [this] { return state_->started; });
    }

    EventContainer(const EventContainer &) = delete;
    EventContainer &operator=(const EventContainer &) = delete;

    virtual ~EventContainer() {
        Dispose();
    }

    void AddEvent(const TEventArgs &event) {
        LOG_TRACE_FUNCTION();
        {
            std::lock_guard<std::mutex> lock(state_->eventMutex);
            state_->queue.push(event);
        }
        state_->eventCondition.notify_one();
    }

    // Handlers run on the worker thread, in the order they were added.
    void AddHandler(Handler handler) {
        std::lock_guard<std::mutex> lock(state_->handlerMutex);
        state_->handlers.push_back(std::move(handler));
    }

    void Dispose() noexcept {
        if (disposed_) {
            return;
        }
        disposed_ = true;
        {
            // Under the lock, so that a worker between its test and its wait cannot miss the stop.
            std::lock_guard<std::mutex> lock(state_->eventMutex);
            state_->running = false;
        }
        state_->eventCondition.notify_all();
        if (!worker_.joinable()) {
            return;
        }
        try {
            if (worker_.get_id() == std::this_thread::get_id()) {
                // Disposed from one of its own handlers: the worker ends by itself after it.
                worker_.detach();
            } else {
                worker_.join();
            }
        } catch (const std::exception &e) {
            LOG_DEBUG << "event worker:" << e.what();
        }
    }

private:
    struct State {
        std::atomic<bool> running{false};
        bool started = false;
        std::queue<TEventArgs> queue;
        std::vector<Handler> handlers;
        std::mutex eventMutex;
        std::condition_variable eventCondition;
        std::mutex handlerMutex;
    };

    static void Worker(std::shared_ptr<State> state) {
        LOG_TRACE_FUNCTION();
        {
            std::lock_guard<std::mutex> lock(state->eventMutex);
            state->started = true;
        }
        state->eventCondition.notify_all();
        while (state->running) {
            TEventArgs event;
            {
                std::unique_lock<std::mutex> lock(state->eventMutex);
                state->eventCondition.wait(lock, [&] { return !state->queue.empty() || !state->running; });
                if (!state->running) {
                    return;
                }
                event = state->queue.front();
                state->queue.pop();
            }
            std::vector<Handler> handlers;
            {
                std::lock_guard<std::mutex> lock(state->handlerMutex);
                handlers = state->handlers;
            }
            for (const auto &handler : handlers) {
                // A failing handler costs its own delivery only, never the worker or the process.
                try {
                    handler(event);
                } catch (const std::exception &e) {
                    LOG_DEBUG << "event handler:" << e.what();
                } catch (...) {
                    LOG_DEBUG << "event handler failed";
                }
            }
        }
    }

    bool disposed_ = false;
    std::shared_ptr<State> state_;
    std::thread worker_;
};
