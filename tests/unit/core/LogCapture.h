#pragma once

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/log/core.hpp>

#include "GlobalConfigure.h"
#include "LogManager.h"

// Sets the logging up as the service does and catches what the console sink writes.
class LogCapture {
public:
    explicit LogCapture(int level, bool console = true) : old_(std::cout.rdbuf(out_.rdbuf())) {
        auto configure = std::make_shared<GlobalConfigure>();
        configure->SetLogLevel(level);
        configure->SetEnableConsoleLog(console);
        LogManager::Init(configure);
    }
    ~LogCapture() {
        boost::log::core::get()->flush();
        auto quiet = std::make_shared<GlobalConfigure>();
        LogManager::Init(quiet);
        std::cout.rdbuf(old_);
    }

    std::string Text() {
        boost::log::core::get()->flush();
        return out_.str();
    }

    // Each line without its time of day ("HH:MM:SS.ffffff|").
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::istringstream in(Text());
        std::string line;
        while (std::getline(in, line)) lines.push_back(line.size() > 16 ? line.substr(16) : line);
        return lines;
    }

private:
    std::ostringstream out_;
    std::streambuf *old_;
};
