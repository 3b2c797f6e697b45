#pragma once

#include <string>

class Const {
public:
    static const std::string AP_VERSION;
    static const std::string API_VERSION;
    static const std::string SVC_NAME;
    static const std::string SVC_DISPLAY;
    static constexpr int MAX_MESSAGE_LEN = 2048;
    static constexpr int RANDOM_NUMBER_LEN = 8;

    // Browsers and pages have seen this Server header since the first release; it stays fixed
    // whatever Beast version the service is built with.
    static const std::string SERVER_HEADER;
    // The single-instance lock file.
    static const char *const C_TAVOLU_PID;
};
