#include <signal.h>

#include "InstanceLock.h"
#include "Run.h"

int RunKill(std::shared_ptr<GlobalConfigure>) {
    const pid_t pid = InstanceLock::Holder();
    if (pid > 0) {
        return ::kill(pid, SIGTERM) == 0 ? 0 : 1;
    }
    return 1;
}
