/*
 * Picks AES-128-CBC or AES-256-CBC from the key's length and throws for any other length; the
 * constructor sets a 16-byte zero IV.
 */
#include "Aes.h"

#include <openssl/evp.h>

#include "LogManager.h"
#include "opensslerror.h"

namespace {
constexpr int BLOCK_BITS = 128;
}  // namespace

Aes::Aes() { setIV(Buffer(BLOCK_BITS / 8, 0)); }

int Aes::getBlockSize() { return BLOCK_BITS; }

const EVP_CIPHER *Aes::getCipherType() {
    LOG_TRACE_FUNCTION();
    switch (getKey().size()) {
    case 16: return EVP_aes_128_cbc();
    case 32: return EVP_aes_256_cbc();
    default: throw openssl_error(KEY_LENGTH_ERROR);
    }
}
