#pragma once

#include <openssl/types.h>

#include "Buffer.h"

// Whole-buffer block encryption over OpenSSL's cipher interface. The concrete ciphers only choose
// the OpenSSL cipher and the block size. One object serves one thread at a time: every call
// re-initialises its cipher context.
class SymmetricAlgorithm {
public:
    // Mode numbers; any other number means CBC.
    static constexpr int MODE_CBC = 0;
    static constexpr int MODE_ECB = 1;
    static constexpr int MODE_CFB64 = 2;
    static constexpr int MODE_OFB = 3;

    SymmetricAlgorithm();
    virtual ~SymmetricAlgorithm();

    SymmetricAlgorithm(const SymmetricAlgorithm &) = delete;
    SymmetricAlgorithm &operator=(const SymmetricAlgorithm &) = delete;

    const Buffer &getKey() const { return key_; }
    void setKey(const Buffer &key);
    const Buffer &getIV() const { return iv_; }
    void setIV(const Buffer &iv);
    void SetMode(int mode) { mode_ = mode; }
    int GetMode() const { return mode_; }
    // True: PKCS#7 block padding; false: none, the input must then fill whole blocks.
    void setPadding(bool padding) { padding_ = padding; }

    Buffer Encrypt(const Buffer &plain);
    Buffer Decrypt(const Buffer &cipherText);

    // Hooks run by setKey and setIV before storing; the base accepts everything.
    virtual void ValidateKey(const Buffer &key);
    virtual void ValidateIV(const Buffer &iv);
    virtual const EVP_CIPHER *getCipherType() = 0;
    // In bits.
    virtual int getBlockSize() = 0;

protected:
    static const char *const KEY_LENGTH_ERROR;

    // The key bytes handed to the cipher of getCipherType; the stored key unless a cipher
    // stands in for another.
    virtual Buffer getCipherKey() { return key_; }

private:
    Buffer Run(const Buffer &input, bool encrypt);

    Buffer key_;
    Buffer iv_;
    bool padding_ = true;
    int mode_ = MODE_CBC;
    EVP_CIPHER_CTX *ctx_ = nullptr;
};
