#pragma once

#include <cstddef>

#include "Buffer.h"

// A one-shot message digest; the NID names the algorithm in an RSA signature.
class HashAlgorithm {
public:
    virtual ~HashAlgorithm() = default;

    virtual int getHashSize() = 0;
    virtual int getNID() = 0;
    virtual Buffer ComputeHash(const Buffer &data) = 0;

protected:
    using OneShotDigest = unsigned char *(*)(const unsigned char *data, std::size_t length, unsigned char *digest);

    // Runs OpenSSL's one-shot digest over the whole buffer into a buffer of the given size.
    static Buffer Digest(OneShotDigest digest, int size, const Buffer &data);
};
