/*
 * Runs a one-shot OpenSSL digest into a buffer of the given size, which must cover the digest, and
 * throws openssl_error on a null return.
 */
#include "HashAlgorithm.h"

#include <openssl/err.h>

#include "opensslerror.h"

Buffer HashAlgorithm::Digest(OneShotDigest digest, int size, const Buffer &data) {
    ERR_clear_error();
    Buffer result(static_cast<std::size_t>(size));
    if (digest(data.data(), data.size(), result.data()) == nullptr) {
        throw openssl_error::getError();
    }
    return result;
}
