#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include <boost/program_options/errors.hpp>

#include "BusinessUtil.h"
#include "GlobalConfigure.h"
#include "LogManager.h"
#include "ProcessLimits.h"
#include "ProgramOptions.h"
#include "Run.h"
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
            std::cerr << e.what() << std::endl;
            return kExitBadStart;
        }
        LogManager::Init(configure);

        if (!configure->GetWorkPath().empty() && ::chdir(configure->GetWorkPath().c_str()) != 0) {
            std::cerr << "WorkPath cannot be entered: " << configure->GetWorkPath() << ": " << std::strerror(errno)
                      << std::endl;
            return kExitBadStart;
        }

        const std::string &action = configure->GetAction();
        if (action == "console") {
            // Before the lock: a service that cannot have its keys does not start (the refusal
            // reaches the catch below, which prints it and exits with 1).
            if (!configure->GetKeyFile().empty()) BusinessUtil::LoadKeyFile(configure->GetKeyFile());
            return RunConsole(configure);
        }
        if (action == "kill") return RunKill(configure);
        return -1;
    } catch (const std::exception &e) {
        std::cerr << "tavolu: " << e.what() << std::endl;
        return kExitBadStart;
    }
}
