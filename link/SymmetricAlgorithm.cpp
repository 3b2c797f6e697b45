#include "SymmetricAlgorithm.h"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "LogManager.h"
#include "opensslerror.h"

namespace {
// Every cipher of the family reports a missing key with this one text.
const char *const EMPTY_KEY = "aes key length == zero";
const char *const IV_LENGTH_ERROR = "iv length error";
}  // namespace

const char *const SymmetricAlgorithm::KEY_LENGTH_ERROR = "key length error";

SymmetricAlgorithm::SymmetricAlgorithm() {
    ERR_clear_error();
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) {
        throw openssl_error::getError();
    }
}

SymmetricAlgorithm::~SymmetricAlgorithm() { EVP_CIPHER_CTX_free(ctx_); }

void SymmetricAlgorithm::ValidateKey(const Buffer &) {}

void SymmetricAlgorithm::ValidateIV(const Buffer &) {}

void SymmetricAlgorithm::setKey(const Buffer &key) {
    ValidateKey(key);
    key_ = key;
}

void SymmetricAlgorithm::setIV(const Buffer &iv) {
    ValidateIV(iv);
    iv_ = iv;
}

Buffer SymmetricAlgorithm::Encrypt(const Buffer &plain) {
    LOG_TRACE_FUNCTION_MSG("buffer size:" << plain.size());
    return Run(plain, true);
}

Buffer SymmetricAlgorithm::Decrypt(const Buffer &cipherText) {
    LOG_TRACE_FUNCTION();
    return Run(cipherText, false);
}

Buffer SymmetricAlgorithm::Run(const Buffer &input, bool encrypt) {
    ERR_clear_error();
    if (key_.empty()) {
        throw std::runtime_error(EMPTY_KEY);
    }
    const int inputLength = ToOpensslLength(input.size());
    const EVP_CIPHER *cipher = getCipherType();
    const Buffer key = getCipherKey();
    // OpenSSL reads as many key and IV bytes as the cipher needs, whatever the buffer holds.
    // The back-end server chooses part of the session key, so a short one must not get this far.
    if (key.size() < static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher))) {
        throw openssl_error(KEY_LENGTH_ERROR);
    }
    if (iv_.size() < static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher))) {
        throw openssl_error(IV_LENGTH_ERROR);
    }

    // A context left half-used by a failed call must not carry anything into this one.
    EVP_CIPHER_CTX_reset(ctx_);
    if (EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), iv_.empty() ? nullptr : iv_.data(), encrypt ? 1 : 0) !=
        1) {
        throw openssl_error::getError();
    }
    EVP_CIPHER_CTX_set_padding(ctx_, padding_ ? 1 : 0);

    Buffer output(input.size() + static_cast<std::size_t>(getBlockSize() / 8));
    int updateLength = 0;
    if (EVP_CipherUpdate(ctx_, output.data(), &updateLength, input.data(), inputLength) != 1) {
        throw openssl_error::getError();
    }
    int finalLength = 0;
    if (EVP_CipherFinal_ex(ctx_, output.data() + updateLength, &finalLength) != 1) {
        throw openssl_error::getError();
    }
    output.resize(static_cast<std::size_t>(updateLength) + static_cast<std::size_t>(finalLength));
    return output;
}
