/*
 * Fills count bytes with RAND_bytes. A negative count throws invalid_argument, and zero returns an
 * empty buffer without calling OpenSSL.
 */
#include "RandomUtil.h"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "opensslerror.h"

Buffer RandomUtil::NextBytes(int count) {
    ERR_clear_error();
    if (count < 0) {
        throw std::invalid_argument("negative byte count");
    }
    Buffer bytes(static_cast<std::size_t>(count));
    if (count > 0 && RAND_bytes(bytes.data(), count) != 1) {
        throw openssl_error::getError();
    }
    return bytes;
}
