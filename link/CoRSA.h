#pragma once

#include <memory>

#include <openssl/types.h>

#include "Buffer.h"
#include "HashAlgorithm.h"

class PemUtil;

// One RSA key, generated or adopted; the OpenSSL object belongs to this wrapper alone.
class CoRSA {
public:
    static constexpr long DEFAULT_EXPONENT = 65537;

    // An RSA object without key material.
    CoRSA();
    // A newly generated key pair.
    explicit CoRSA(int bits, long exponent = DEFAULT_EXPONENT);
    // Takes ownership of the given object.
    explicit CoRSA(RSA *rsa);
    virtual ~CoRSA();

    CoRSA(const CoRSA &) = delete;
    CoRSA &operator=(const CoRSA &) = delete;

    // Public-key encryption; the result is always as long as the modulus.
    Buffer Encrypt(const Buffer &data, int padding);
    // Private-key decryption.
    Buffer Decrypt(const Buffer &data, int padding);
    // Signs a digest that the caller has already computed with the given hash.
    Buffer SignData(const Buffer &digest, HashAlgorithm &hash);
    bool VerifyData(const Buffer &digest, HashAlgorithm &hash, const Buffer &signature);

private:
    friend class PemUtil;

    // The wrapped key, refused when it lacks the modulus (or the private exponent when asked for).
    RSA *CheckedKey(bool needPrivate) const;
    // The same for a key that may be missing altogether.
    static RSA *CheckedPublicKey(const std::shared_ptr<CoRSA> &key);

    RSA *rsa_ = nullptr;
};

using CoRSAPtr = std::shared_ptr<CoRSA>;
