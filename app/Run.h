#pragma once

#include <memory>

class GlobalConfigure;

// The two things the service can be asked to do (option Action).

// Exit status of a start that cannot go on: a bad option, an unusable setting, threads the
// system refuses.
constexpr int kExitBadStart = 1;

// "console": takes the single-instance lock, serves until SIGINT or SIGTERM, returns the exit
// status. -9 when another instance holds the lock; -1 and -2 when the certificate or the key
// cannot be loaded; kExitBadStart when no port at all can be opened.
int RunConsole(std::shared_ptr<GlobalConfigure> configure);

// "kill": sends SIGTERM to the instance that holds the lock. 0 when it was sent, 1 otherwise.
int RunKill(std::shared_ptr<GlobalConfigure> configure);
