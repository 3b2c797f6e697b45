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

// Why an open that failed cannot give the lock, in words for the person who started the service.
std::string OpenFailure(int error) {
    // O_NOFOLLOW answers a link with ELOOP, whose own text speaks of loops.
    if (error == ELOOP) return "it is a symbolic link, which is not followed";
    return std::strerror(error);
}

// Why the opened lock file must not be used; empty when it may. Judged on the open descriptor,
// so that nothing can be swapped in between. A special file planted under the name must not make
// the service write where someone else chose. A file of another user must not hold our id: its
// owner can rewrite the id at any time, so --kill could never trust it. (Root can open such a
// file in /tmp where the kernel does not protect it, with fs.protected_regular 0.) A file with a
// second name may be any file of ours that someone linked here (where fs.protected_hardlinks is
// 0, another user can link any file on the folder's file system): its first bytes would be
// overwritten with our id.
std::string Unusable(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_nlink > 1) {
        return "it has " + std::to_string(st.st_nlink) + " names (a hard link), so it may be another file";
    }
    return {};
}

}  // namespace

int InstanceLock::Take(pid_t *holder, std::string *why) {
    // No links, a regular file of our own user only, and not readable into other programs.
    int fd = ::open(Const::C_TAVOLU_PID, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    int rc = -1;
    int error = 0;
    std::string unusable;
    if (fd < 0) {
        error = errno;
        unusable = OpenFailure(error);
    } else {
        unusable = Unusable(fd);
        if (!unusable.empty()) {
            error = EPERM;
            ::close(fd);
            fd = -1;
        } else {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
            if (rc != 0) {
                error = errno;
                unusable = std::strerror(error);
            }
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
    if (why) *why = unusable;
    return kWithoutLock;
}

InstanceLock::Holding InstanceLock::Holder() {
    Holding holding;
    pid_t pid = 0;
    bool complete = false;
    const int fd = ::open(Const::C_TAVOLU_PID, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // No file, no lock. A file that cannot be opened is one a service meets and then runs
        // without the lock.
        if (errno != ENOENT) holding.untrusted = OpenFailure(errno);
    } else {
        holding.untrusted = Unusable(fd);
        if (holding.untrusted.empty()) {
            complete = ::pread(fd, &pid, sizeof pid, 0) == static_cast<ssize_t>(sizeof pid);
        }
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            // Nobody holds it; let go at once so that a service starting now is not refused.
            ::flock(fd, LOCK_UN);
        } else {
            holding.held = errno == EWOULDBLOCK;
        }
        ::close(fd);
    }
    if (!complete) pid = 0;
    LOG_DEBUG << "kill pid:" << pid;
    // The file keeps the last id after its instance ended, and the id may by now belong to any
    // process: only one whose lock is held now counts.
    if (complete && pid > 0 && holding.held) holding.pid = pid;
    return holding;
}
