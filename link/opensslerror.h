#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

// The error of a failed OpenSSL call; its text is OpenSSL's error string, or a fixed text where a
// wrapper refuses an input itself.
class openssl_error : public std::runtime_error {
public:
    explicit openssl_error(const std::string &text);
    ~openssl_error() override = default;

    // Takes the earliest entry of the calling thread's OpenSSL error queue (0 when it is empty).
    static openssl_error getError();
};

// OpenSSL takes buffer lengths as int: a longer buffer is refused instead of being cut short.
int ToOpensslLength(std::size_t length);
