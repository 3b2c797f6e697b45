/*
 * A process-wide count of bytes held by large unfinished messages: Hold adds each buffer's growth,
 * and Finish removes the whole share.
 */
#include "UnfinishedMessage.h"

#include <atomic>

namespace {

std::atomic<std::size_t> gTotal{0};

}  // namespace

bool UnfinishedMessage::Hold(std::size_t size, std::size_t capacity) {
    if (size <= kOwnBytes || capacity <= held_) return true;
    const std::size_t more = capacity - held_;
    std::size_t total = gTotal.load(std::memory_order_relaxed);
    do {
        // Testing against kLimit minus total cannot overflow; a failed exchange reloads total and
        // retries.
        if (more > kLimit - total) return false;
    } while (!gTotal.compare_exchange_weak(total, total + more, std::memory_order_relaxed));
    held_ = capacity;
    return true;
}

void UnfinishedMessage::Finish() {
    gTotal.fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
}

std::size_t UnfinishedMessage::Total() { return gTotal.load(std::memory_order_relaxed); }
