#include "IoThread.h"

#include <exception>

#include "LogManager.h"

void RunIoThread(boost::asio::io_context &ioc) {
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
