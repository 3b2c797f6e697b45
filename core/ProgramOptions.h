#pragma once

#include <memory>

#include <boost/program_options/options_description.hpp>

class GlobalConfigure;

// Turns the command line into the settings object. A command line that cannot be parsed
// raises boost::program_options::error with the library's own message.
class ProgramOptions {
public:
    ProgramOptions() {}
    ~ProgramOptions() {}

    static boost::program_options::options_description
    CreateOptionsDescription(std::shared_ptr<GlobalConfigure> configure);

    static std::shared_ptr<GlobalConfigure> LoadConfigure(int argc, const char *const argv[]);
};
