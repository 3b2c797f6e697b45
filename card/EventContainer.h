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

// Runs a delivery job on the event thread that all event containers share. The thread starts
// with the first job of the process and parks between jobs, so that a container costs no thread
// of its own: the card operations build one container per request and never subscribe.
void PostEventDelivery(std::function<void()> job);

// A queue of events whose worker hands each event to the registered handlers, in order.
//
// The worker starts when the first handler is added: until then there is nobody to hand an event
// to, and an event added meanwhile is dropped at once. The queue, the handlers and the locks live
// in a state object that the worker co-owns: a handler may drop the last owner of the container
// (and with it the container), and the worker must still be able to finish its pass safely after
// the container is gone.
template <typename TEventArgs>
class EventContainer {
public:
    using Handler = std::function<void(const TEventArgs &)>;

    EventContainer() : state_(std::make_shared<State>()) {}

    EventContainer(const EventContainer &) = delete;
    EventContainer &operator=(const EventContainer &) = delete;

    virtual ~EventContainer() {
        Dispose();
    }

    void AddEvent(const TEventArgs &event) {
        LOG_TRACE_FUNCTION();
        bool post = false;
        {
            std::lock_guard<std::mutex> lock(state_->eventMutex);
            if (!state_->running || !state_->started) {
                return;
            }
            state_->queue.push(event);
            post = !state_->scheduled;
            state_->scheduled = true;
        }
        if (post) {
            Post(state_);
        }
    }

    // Handlers run on the event thread, in the order they were added. The first one starts the
    // worker.
    void AddHandler(Handler handler) {
        {
            std::lock_guard<std::mutex> lock(state_->handlerMutex);
            state_->handlers.push_back(std::move(handler));
        }
        std::lock_guard<std::mutex> lock(state_->eventMutex);
        state_->started = true;
    }

    // Whether events are still taken and delivered (until Stop or Dispose).
    bool IsRunning() const {
        return state_->running;
    }

    // Ends delivery without waiting: events still queued are dropped and later ones not taken.
    // A handler that is running meanwhile finishes; Dispose waits for it.
    void Stop() noexcept {
        std::lock_guard<std::mutex> lock(state_->eventMutex);
        state_->running = false;
        while (!state_->queue.empty()) {
            state_->queue.pop();
        }
    }

    // Stops delivery and waits for a handler that is running, so that no handler runs once it
    // returns; called from a handler, it cannot wait for that handler itself.
    void Dispose() noexcept {
        if (disposed_) {
            return;
        }
        disposed_ = true;
        Stop();
        std::unique_lock<std::mutex> lock(state_->eventMutex);
        const std::thread::id self = std::this_thread::get_id();
        state_->eventCondition.wait(lock, [&] {
            return state_->delivering == std::thread::id() || state_->delivering == self;
        });
    }

private:
    struct State {
        std::atomic<bool> running{true};
        bool started = false;
        // A delivery job is posted or running; it takes the queue until it is empty.
        bool scheduled = false;
        // The thread inside the handlers, if any.
        std::thread::id delivering;
        std::queue<TEventArgs> queue;
        std::vector<Handler> handlers;
        std::mutex eventMutex;
        std::condition_variable eventCondition;
        std::mutex handlerMutex;
    };

    static void Post(const std::shared_ptr<State> &state) {
        try {
            PostEventDelivery([state] { Worker(state); });
        } catch (const std::exception &e) {
            // No event thread (out of threads or memory): the events wait for the next one.
            std::lock_guard<std::mutex> lock(state->eventMutex);
            state->scheduled = false;
            LOG_DEBUG << "event worker:" << e.what();
        }
    }

    static void Worker(const std::shared_ptr<State> &state) noexcept {
        try {
            LOG_TRACE_FUNCTION();
            while (DeliverNext(*state)) {
            }
        } catch (...) {
            // Only the logging or a copy of the event can fail here; the container must stay
            // usable and its Dispose must not wait for a delivery that ended.
            std::lock_guard<std::mutex> lock(state->eventMutex);
            state->scheduled = false;
            state->delivering = std::thread::id();
        }
        state->eventCondition.notify_all();
    }

    // Hands the front event to the handlers; false when there is nothing (more) to do.
    static bool DeliverNext(State &state) {
        TEventArgs event;
        {
            std::lock_guard<std::mutex> lock(state.eventMutex);
            state.delivering = std::thread::id();
            if (!state.running || state.queue.empty()) {
                state.scheduled = false;
                return false;
            }
            event = state.queue.front();
            state.queue.pop();
            state.delivering = std::this_thread::get_id();
        }
        Deliver(state, event);
        return true;
    }

    static void Deliver(State &state, const TEventArgs &event) noexcept {
        std::vector<Handler> handlers;
        try {
            std::lock_guard<std::mutex> lock(state.handlerMutex);
            handlers = state.handlers;
        } catch (const std::exception &e) {
            LOG_DEBUG << "event handler:" << e.what();
            return;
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

    bool disposed_ = false;
    std::shared_ptr<State> state_;
};
