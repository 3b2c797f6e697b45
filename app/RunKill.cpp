#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Const.h"
#include "InstanceLock.h"
#include "Run.h"
#include "StartupNotice.h"

int RunKill(std::shared_ptr<GlobalConfigure>) {
    const InstanceLock::Holding holding = InstanceLock::Holder();
    // Only a trusted file whose lock is held names a process that may be signalled. Whatever
    // else is found must not read as "nothing runs" where something may: a process that holds the
    // lock, or a service of this user that met an unusable file and runs without the lock.
    if (holding.held && holding.pid <= 0) {
        StartupNotice::Print(std::string("an instance holds the lock ") + Const::C_TAVOLU_PID +
                             " but is not stopped: " +
                             (holding.untrusted.empty()
                                  ? std::string("the file records no process id")
                                  : "the process id in the file cannot be trusted, as " + holding.untrusted));
        return 1;
    }
    if (!holding.untrusted.empty()) {
        StartupNotice::Print(std::string("cannot find an instance to stop: the lock ") + Const::C_TAVOLU_PID +
                             " cannot be used, as " + holding.untrusted +
                             "; a service started while it is there runs without the lock, and only Ctrl-C or a "
                             "signal to its process stops it");
        return 1;
    }
    if (holding.pid <= 0) {
        // A service that met an unusable lock file runs all the same, and this file may well be the
        // one it met: only an instance that holds the lock is known not to run.
        StartupNotice::Print(std::string("no running instance to stop: no instance holds the lock ") +
                             Const::C_TAVOLU_PID +
                             "; a service that started without the lock (a line of its own says so) cannot be "
                             "stopped with --kill, only with Ctrl-C or a signal to its process");
        return 1;
    }
    if (::kill(holding.pid, SIGTERM) != 0) {
        StartupNotice::Print("the running instance (pid " + std::to_string(holding.pid) + ") cannot be stopped: " +
                             std::strerror(errno));
        return 1;
    }
    return 0;
}
