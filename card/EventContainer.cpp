#include "EventContainer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace {

boost::asio::thread_pool &EventThread() {
    // Never destroyed: a container that lives until the process ends (the newest PC/SC manager
    // does) still disposes itself at exit, after function statics like this one are gone.
    static auto *pool = new boost::asio::thread_pool(1);
    return *pool;
}

}  // namespace

void PostEventDelivery(std::function<void()> job) {
    boost::asio::post(EventThread(), std::move(job));
}
