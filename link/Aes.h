#pragma once

#include "SymmetricAlgorithm.h"

// AES in CBC mode whatever the mode number: a 16-byte key gives AES-128, a 32-byte key AES-256.
class Aes : public SymmetricAlgorithm {
public:
    Aes();
    ~Aes() override = default;

    const EVP_CIPHER *getCipherType() override;
    int getBlockSize() override;
};
