/*
 * The message is the status code in decimal, so code 12 gives the text "12".
 */
#include "ApiException.h"

#include <string>

ApiException::ApiException(int statusCode)
    : std::runtime_error(std::to_string(statusCode)), statusCode_(statusCode), cause_() {}

ApiException::ApiException(int statusCode, std::exception const &cause)
    : std::runtime_error(std::to_string(statusCode)), statusCode_(statusCode), cause_(cause) {}

int ApiException::GetStatusCode() const { return statusCode_; }
