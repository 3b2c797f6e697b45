#pragma once

#include "SymmetricAlgorithm.h"

// DES in its three key sizes: 8 bytes single DES, 16 bytes two-key, 24 bytes three-key triple
// DES. Key bytes are used as they are; parity bits are neither checked nor corrected.
class TripleDES : public SymmetricAlgorithm {
public:
    TripleDES();
    ~TripleDES() override = default;

    const EVP_CIPHER *getCipherType() override;
    int getBlockSize() override;

protected:
    Buffer getCipherKey() override;
};
