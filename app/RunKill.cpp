#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Const.h"
#include "InstanceLock.h"
#include "Run.h"
#include "StartupNotice.h"

int RunKill(std::shared_ptr<GlobalConfigure>) {
    const pid_t pid = InstanceLock::Holder();
    if (pid <= 0) {
        StartupNotice::Print(std::string("no running instance to stop: no process holds ") + Const::C_TAVOLU_PID);
        return 1;
    }
    if (::kill(pid, SIGTERM) != 0) {
        StartupNotice::Print("the running instance (pid " + std::to_string(pid) + ") cannot be stopped: " +
                             std::strerror(errno));
        return 1;
    }
    return 0;
}
