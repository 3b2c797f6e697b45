#pragma once

#include <string>

#include "CoRSA.h"

// RSA public keys to and from PEM text.
class PemUtil {
public:
    PemUtil() = default;
    virtual ~PemUtil() = default;

    // Reads the first PKCS#1 block ("RSA PUBLIC KEY") of the text.
    static CoRSAPtr LoadRsaPublicKey(const std::string &pem);
    // Reads the first SubjectPublicKeyInfo block ("PUBLIC KEY") of the text.
    static CoRSAPtr LoadRsaPublicKeyFromEvp(const std::string &pem);
    // The public key as SubjectPublicKeyInfo PEM text.
    static std::string RsaPublicKeyToBuffer(CoRSAPtr key);
};
