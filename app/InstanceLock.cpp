#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Const.h"
#include "LogManager.h"

namespace {

// Why the lock could not be taken, in words for the person who started the service.
std::string WithoutLockReason(int error, bool notRegular) {
    // O_NOFOLLOW answers a link with ELOOP, whose own text speaks of loops.
    if (error == ELOOP) return "it is a symbolic link, which is not followed";
    if (notRegular) return "it is not a regular file";
    return std::strerror(error);
}

}  // namespace

int InstanceLock::Take(pid_t *holder, std::string *why) {
    // A planted link or special file in /tmp must not make the service write where someone
    // else chose: no links, a regular file only, and not readable into other programs.
    int fd = ::open(Const::C_TAVOLU_PID, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    int rc = -1;
    int error = 0;
    bool notRegular = false;
    if (fd < 0) {
        error = errno;
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error = errno;
        } else if (!S_ISREG(st.st_mode)) {
            error = EINVAL;
            notRegular = true;
        }
        if (error != 0) {
            ::close(fd);
            fd = -1;
        } else {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
            if (rc != 0) error = errno;
        }
    }
    LOG_DEBUG << "flock rc:" << rc;
    if (rc == 0) {
        const pid_t pid = ::getpid();
        if (::pwrite(fd, &pid, sizeof pid, 0) != static_cast<ssize_t>(sizeof pid)) {
            LOG_DEBUG << "pid write errno:" << errno;
        }
        return fd;
    }
    LOG_DEBUG << "flock errno:" << error << "," << EWOULDBLOCK;
    if (holder) {
        pid_t recorded = 0;
        const bool whole = fd >= 0 && ::pread(fd, &recorded, sizeof recorded, 0) == static_cast<ssize_t>(sizeof recorded);
        *holder = whole && recorded > 0 ? recorded : 0;
    }
    if (fd >= 0) ::close(fd);
    if (error == EWOULDBLOCK) return kHeldElsewhere;
    if (why) *why = WithoutLockReason(error, notRegular);
    return kWithoutLock;
}

pid_t InstanceLock::Holder() {
    pid_t pid = 0;
    bool complete = false;
    bool held = false;
    // Only a regular file of our own user counts, and only while an instance still holds its
    // lock: the file keeps the last id after that instance ended, and the id may by now belong
    // to any process.
    const int fd = ::open(Const::C_TAVOLU_PID, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            complete = ::pread(fd, &pid, sizeof pid, 0) == static_cast<ssize_t>(sizeof pid);
            if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
                // Nobody holds it; let go at once so that a service starting now is not refused.
                ::flock(fd, LOCK_UN);
            } else {
                held = errno == EWOULDBLOCK;
            }
        }
        ::close(fd);
    }
    if (!complete) pid = 0;
    LOG_DEBUG << "kill pid:" << pid;
    return complete && pid > 0 && held ? pid : 0;
}
