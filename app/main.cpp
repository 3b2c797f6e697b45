#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <boost/program_options/errors.hpp>

#include "BusinessUtil.h"
#include "GlobalConfigure.h"
#include "LogManager.h"
#include "ProcessLimits.h"
#include "ProgramOptions.h"
#include "Run.h"
#include "StartupNotice.h"
#include "StopSignals.h"

int main(int argc, char *argv[]) {
    HoldStopSignals();
    ReturnFreedMemoryToSystem();
    // The last catch: whatever start-up throws is printed and ends the process with a status,
    // never by std::terminate.
    try {
        std::shared_ptr<GlobalConfigure> configure;
        try {
            configure = ProgramOptions::LoadConfigure(argc, argv);
        } catch (const boost::program_options::error &e) {
            StartupNotice::Print(e.what());
            return kExitBadStart;
        }
        LogManager::Init(configure);

        if (!configure->GetWorkPath().empty() && ::chdir(configure->GetWorkPath().c_str()) != 0) {
            StartupNotice::Print("WorkPath cannot be entered: " + configure->GetWorkPath() + ": " +
                                 std::strerror(errno));
            return kExitBadStart;
        }

        const std::string &action = configure->GetAction();
        if (action == "console") {
            // Before the lock: a service that cannot have its keys does not start (the refusal
            // reaches the catch below, which prints it and exits with 1).
            if (!configure->GetKeyFile().empty()) BusinessUtil::LoadKeyFile(configure->GetKeyFile());
            StartupNotice::WarnUnmatchablePatterns(configure->GetCorsRegex());
            return RunConsole(configure);
        }
        if (action == "kill") return RunKill(configure);
        // The service-manager switches are accepted so that a command line written for a
        // platform that has them parses; nothing here hands the service to a manager.
        StartupNotice::Print("--" + action +
                             " is not supported here: the service runs in the foreground until Ctrl-C, SIGTERM or "
                             "--kill stops it");
        return -1;
    } catch (const std::exception &e) {
        StartupNotice::Print(e.what());
        return kExitBadStart;
    }
}
