/*
 * Sets two process-wide values at start-up: fixed 128 KiB glibc mmap and trim thresholds, so freed
 * large blocks return to the system, and an open-files soft limit raised to the hard limit,
 * logging failures as warnings.
 */
#include "ProcessLimits.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "LogManager.h"

namespace {

// glibc's own starting values, now fixed: setting either one switches off their growth.
constexpr int kMmapThreshold = 128 * 1024;
constexpr int kTrimThreshold = 128 * 1024;

}  // namespace

void ReturnFreedMemoryToSystem() {
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void RaiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LOG_WARNING << "getrlimit(RLIMIT_NOFILE):" << std::strerror(errno);
        return;
    }
    const rlim_t before = limit.rlim_cur;
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            LOG_WARNING << "setrlimit(RLIMIT_NOFILE):" << std::strerror(errno);
            // A refused raise keeps the old soft limit, so the log shows it unchanged.
            limit.rlim_cur = before;
        }
    }
    LOG_DEBUG << "open files soft limit:" << before << "->" << limit.rlim_cur << ",hard limit:" << limit.rlim_max;
}
