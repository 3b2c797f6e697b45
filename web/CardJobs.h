#pragma once

#include <functional>
#include <utility>

#include "CardWorker.h"

// How a session hands a card job on. The service posts to the card worker; a test may put a
// stand-in here that runs the job at once on a thread of its own.
using PostCardJob = std::function<void(std::function<void()> job)>;

inline PostCardJob CardWorkerPost() {
    return [](std::function<void()> job) { CardWorker::GetInstance().Post(std::move(job)); };
}
