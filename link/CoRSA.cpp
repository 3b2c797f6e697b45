/*
 * Owns one OpenSSL RSA object from construction to destruction: the constructors make an empty
 * object, generate a pair or adopt a pointer, and the destructor frees whatever rsa_ holds. Each
 * operation clears the OpenSSL error queue and fetches the key through CheckedKey, which demands
 * the modulus, and also the private exponent for Decrypt and SignData. It then writes into a
 * buffer of RSA_size bytes and throws openssl_error when OpenSSL reports failure. CheckedPublicKey
 * applies the same check to a shared pointer that may be empty, for PemUtil.
 */
#include "CoRSA.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "LogManager.h"
#include "opensslerror.h"

namespace {
const char *const NO_KEY = "RSA key missing";
const char *const NO_PRIVATE_KEY = "RSA private key missing";

struct BignumFree {
    void operator()(BIGNUM *bn) const { BN_free(bn); }
};
}  // namespace

CoRSA::CoRSA() {
    ERR_clear_error();
    rsa_ = RSA_new();
    if (rsa_ == nullptr) {
        throw openssl_error::getError();
    }
}

CoRSA::CoRSA(int bits, long exponent) {
    ERR_clear_error();
    // RSA_generate_key_ex does not take ownership of the exponent, so the unique_ptr frees it on
    // every path, the throw included.
    std::unique_ptr<BIGNUM, BignumFree> e(BN_new());
    RSA *rsa = RSA_new();
    // The checks short-circuit, so the first failure skips the rest, and RSA_free accepts the null
    // rsa of a failed RSA_new. Example: CoRSA(1024) gives a 128-byte modulus with exponent 65537.
    if (!e || rsa == nullptr || BN_set_word(e.get(), static_cast<BN_ULONG>(exponent)) != 1 ||
        RSA_generate_key_ex(rsa, bits, e.get(), nullptr) != 1) {
        RSA_free(rsa);
        throw openssl_error::getError();
    }
    rsa_ = rsa;
}

CoRSA::CoRSA(RSA *rsa) : rsa_(rsa) {}

CoRSA::~CoRSA() {
    if (rsa_ != nullptr) {
        RSA_free(rsa_);
    }
}

RSA *CoRSA::CheckedKey(bool needPrivate) const {
    const BIGNUM *n = nullptr;
    const BIGNUM *d = nullptr;
    if (rsa_ != nullptr) {
        RSA_get0_key(rsa_, &n, nullptr, &d);
    }
    // n is also null for the empty object of the default constructor, so Encrypt on such a key
    // throws NO_KEY.
    if (n == nullptr) {
        throw openssl_error(NO_KEY);
    }
    if (needPrivate && d == nullptr) {
        throw openssl_error(NO_PRIVATE_KEY);
    }
    return rsa_;
}

RSA *CoRSA::CheckedPublicKey(const std::shared_ptr<CoRSA> &key) {
    if (!key) {
        throw openssl_error(NO_KEY);
    }
    return key->CheckedKey(false);
}

Buffer CoRSA::Encrypt(const Buffer &data, int padding) {
    LOG_TRACE_FUNCTION();
    ERR_clear_error();
    RSA *key = CheckedKey(false);
    Buffer out(static_cast<std::size_t>(RSA_size(key)));
    if (RSA_public_encrypt(ToOpensslLength(data.size()), data.data(), out.data(), key, padding) == -1) {
        throw openssl_error::getError();
    }
    return out;
}

Buffer CoRSA::Decrypt(const Buffer &data, int padding) {
    LOG_TRACE_FUNCTION();
    ERR_clear_error();
    RSA *key = CheckedKey(true);
    Buffer out(static_cast<std::size_t>(RSA_size(key)));
    // The recovered length is at most RSA_size, and the buffer is cut down to it below.
    const int length = RSA_private_decrypt(ToOpensslLength(data.size()), data.data(), out.data(), key, padding);
    if (length == -1) {
        throw openssl_error::getError();
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

Buffer CoRSA::SignData(const Buffer &digest, HashAlgorithm &hash) {
    ERR_clear_error();
    RSA *key = CheckedKey(true);
    Buffer out(static_cast<std::size_t>(RSA_size(key)));
    unsigned int length = 0;
    if (RSA_sign(hash.getNID(), digest.data(), static_cast<unsigned int>(ToOpensslLength(digest.size())), out.data(),
                 &length, key) != 1) {
        throw openssl_error::getError();
    }
    out.resize(length);
    return out;
}

bool CoRSA::VerifyData(const Buffer &digest, HashAlgorithm &hash, const Buffer &signature) {
    ERR_clear_error();
    RSA *key = CheckedKey(false);
    return RSA_verify(hash.getNID(), digest.data(), static_cast<unsigned int>(ToOpensslLength(digest.size())),
                      signature.data(), static_cast<unsigned int>(ToOpensslLength(signature.size())), key) == 1;
}
