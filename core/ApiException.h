#pragma once

#include <exception>
#include <stdexcept>

// The error of the API layer: its text is the status code in decimal, which the operations
// answer as their four-digit result code.
class ApiException : public std::runtime_error {
public:
    explicit ApiException(int statusCode);
    ApiException(int statusCode, std::exception const &cause);
    ~ApiException() override = default;

    int GetStatusCode() const;

private:
    int statusCode_;
    std::exception cause_;
};
