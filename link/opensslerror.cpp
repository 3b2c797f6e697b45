/*
 * Builds openssl_error values from OpenSSL's per-thread error queue, and guards lengths handed to
 * OpenSSL's int parameters.
 */
#include "opensslerror.h"

#include <climits>

#include <openssl/err.h>

namespace {
// OpenSSL's own recommended size for an error string.
constexpr std::size_t ERROR_TEXT_SIZE = 120;
}  // namespace

openssl_error::openssl_error(const std::string &text) : std::runtime_error(text) {}

openssl_error openssl_error::getError() {
    const unsigned long code = ERR_get_error();
    char text[ERROR_TEXT_SIZE] = {};
    // The text is cut to fit the 120-byte buffer.
    ERR_error_string_n(code, text, sizeof text);
    return openssl_error(text);
}

int ToOpensslLength(std::size_t length) {
    // Example: a 3 GiB buffer exceeds INT_MAX and throws rather than turning into a negative int.
    if (length > static_cast<std::size_t>(INT_MAX)) {
        throw openssl_error("input too long");
    }
    return static_cast<int>(length);
}
