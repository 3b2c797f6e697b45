/*
 * SHA-256 through HashAlgorithm::Digest, giving a 32-byte result and NID_sha256 for RSA
 * signatures.
 */
#include "CoSHA256.h"

#include <openssl/obj_mac.h>
#include <openssl/sha.h>

int CoSHA256::getHashSize() { return SHA256_DIGEST_LENGTH; }

int CoSHA256::getNID() { return NID_sha256; }

Buffer CoSHA256::ComputeHash(const Buffer &data) { return Digest(SHA256, getHashSize(), data); }
