/*
 * SHA-1 through HashAlgorithm::Digest, giving a 20-byte result and NID_sha1 for RSA signatures.
 */
#include "CoSHA1.h"

#include <openssl/obj_mac.h>
#include <openssl/sha.h>

int CoSHA1::getHashSize() { return SHA_DIGEST_LENGTH; }

int CoSHA1::getNID() { return NID_sha1; }

Buffer CoSHA1::ComputeHash(const Buffer &data) { return Digest(SHA1, getHashSize(), data); }
