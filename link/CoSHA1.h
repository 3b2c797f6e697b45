/*
 * Declares the SHA-1 digest, whose three overrides give its size, its NID and a one-shot hash.
 */
#pragma once

#include "HashAlgorithm.h"

// SHA-1 (FIPS 180-4).
class CoSHA1 : public HashAlgorithm {
public:
    CoSHA1() = default;
    ~CoSHA1() override = default;

    int getHashSize() override;
    int getNID() override;
    Buffer ComputeHash(const Buffer &data) override;
};
