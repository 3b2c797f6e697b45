/*
 * Defines the text and path constants the header declares; all of them are fixed when the service
 * is built.
 */
#include "Const.h"

const std::string Const::AP_VERSION = "1.2.1.20220617";
const std::string Const::API_VERSION = "1001";
const std::string Const::SVC_NAME = "TAVOLU_2022";
const std::string Const::SVC_DISPLAY = "Tavolu 2022";
const std::string Const::SERVER_HEADER = "Boost.Beast/266";
const char *const Const::C_TAVOLU_PID = "/tmp/tavolu.pid";
