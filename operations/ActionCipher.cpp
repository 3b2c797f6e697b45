/*
 * Encrypts data once with triple DES in ECB mode; the key's size picks the DES variant.
 */
#include "ActionCipher.h"

#include "TripleDES.h"

Buffer ActionCipher::TripleDesEcb(const Buffer &key, const Buffer &data, bool padding) {
    TripleDES des;
    des.setKey(key);
    des.SetMode(SymmetricAlgorithm::MODE_ECB);
    des.setPadding(padding);
    return des.Encrypt(data);
}
