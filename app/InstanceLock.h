#pragma once

#include <sys/types.h>

#include <string>

// The single-instance lock: an exclusive flock on the lock file (Const::C_TAVOLU_PID), whose
// first bytes hold the process id of the instance that holds it.
class InstanceLock {
public:
    static constexpr int kWithoutLock = -1;
    static constexpr int kHeldElsewhere = -2;

    // Returns the descriptor (to be kept open for the life of the process so that the lock
    // lasts), kWithoutLock when the service must run without the lock, or kHeldElsewhere when
    // another instance holds it; then *holder, when given, is the process id that instance
    // recorded (0 when the file holds none). With kWithoutLock, *why, when given, says why the
    // lock could not be taken.
    static int Take(pid_t *holder = nullptr, std::string *why = nullptr);

    // What the kill action finds at the lock file.
    struct Holding {
        // The instance to stop: the process id recorded in a file that can be trusted and whose
        // lock is held now; 0 otherwise.
        pid_t pid = 0;
        // Whether some process holds the lock, trusted file or not.
        bool held = false;
        // Why the file cannot be trusted, in the words of the service's own line when it meets
        // such a file; empty when it can be trusted or does not exist.
        std::string untrusted;
    };
    static Holding Holder();
};
