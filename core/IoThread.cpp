#include "IoThread.h"

#include <exception>

#include "LogManager.h"

void RunIoThread(boost::asio::io_context &ioc) {
    // Backstop: a handler that throws costs its own step only; the thread keeps running the
    // context for every other connection (or card job) until the context is stopped.
    while (true) {
        try {
            ioc.run();
            return;
        } catch (const std::exception &e) {
            LOG_WARNING << "io thread exception:" << e.what();
        } catch (...) {
            LOG_WARNING << "io thread exception:unknown";
        }
    }
}
