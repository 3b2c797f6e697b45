#pragma once

#include "Buffer.h"

// Random bytes from OpenSSL's generator.
class RandomUtil {
public:
    RandomUtil() = default;
    virtual ~RandomUtil() = default;

    static Buffer NextBytes(int count);
};
