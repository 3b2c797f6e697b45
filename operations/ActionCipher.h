#pragma once

#include "Buffer.h"

// The cipher of the operations that encrypt for a party outside the service: that party
// decrypts block by block, so the operations use triple DES in ECB mode.
class ActionCipher {
public:
    // A fresh cipher object per call, so that concurrent calls share nothing. Without padding the
    // data must fill whole blocks already.
    static Buffer TripleDesEcb(const Buffer &key, const Buffer &data, bool padding);
};
