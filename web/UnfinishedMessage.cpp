#include "UnfinishedMessage.h"

#include <atomic>

namespace {

std::atomic<std::size_t> gTotal{0};

}  // namespace

bool UnfinishedMessage::Hold(std::size_t bytes) {
    std::size_t total = gTotal.load(std::memory_order_relaxed);
    do {
        if (bytes > kLimit - total) return false;
    } while (!gTotal.compare_exchange_weak(total, total + bytes, std::memory_order_relaxed));
    held_ += bytes;
    return true;
}

void UnfinishedMessage::Finish() {
    gTotal.fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
}

std::size_t UnfinishedMessage::Total() { return gTotal.load(std::memory_order_relaxed); }
