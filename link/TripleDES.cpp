#include "TripleDES.h"

#include <openssl/evp.h>

namespace {
constexpr std::size_t SINGLE_KEY = 8;
constexpr std::size_t DOUBLE_KEY = 16;
constexpr int BLOCK_BITS = 64;
}  // namespace

TripleDES::TripleDES() { setIV(Buffer(BLOCK_BITS / 8, 0)); }

int TripleDES::getBlockSize() { return BLOCK_BITS; }

// OpenSSL 3 keeps single DES in the legacy provider, and loading that provider for it would
// change the defaults of the whole process. Triple DES under K|K|K computes exactly single DES
// in every mode, so an 8-byte key takes the three-key ciphers with its key repeated.
const EVP_CIPHER *TripleDES::getCipherType() {
    if (getKey().size() == DOUBLE_KEY) {
        switch (GetMode()) {
        case MODE_ECB: return EVP_des_ede();
        case MODE_CFB64: return EVP_des_ede_cfb64();
        case MODE_OFB: return EVP_des_ede_ofb();
        default: return EVP_des_ede_cbc();
        }
    }
    switch (GetMode()) {
    case MODE_ECB: return EVP_des_ede3();
    case MODE_CFB64: return EVP_des_ede3_cfb64();
    case MODE_OFB: return EVP_des_ede3_ofb();
    default: return EVP_des_ede3_cbc();
    }
}

Buffer TripleDES::getCipherKey() {
    const Buffer &key = getKey();
    if (key.size() != SINGLE_KEY) {
        return key;
    }
    Buffer tripled;
    tripled.reserve(3 * SINGLE_KEY);
    for (int i = 0; i < 3; ++i) {
        tripled.insert(tripled.end(), key.begin(), key.end());
    }
    return tripled;
}
