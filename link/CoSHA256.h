/*
 * Declares the SHA-256 digest, whose three overrides give its size, its NID and a one-shot hash.
 */
#pragma once

#include "HashAlgorithm.h"

// SHA-256 (FIPS 180-4).
class CoSHA256 : public HashAlgorithm {
public:
    CoSHA256() = default;
    ~CoSHA256() override = default;

    int getHashSize() override;
    int getNID() override;
    Buffer ComputeHash(const Buffer &data) override;
};
