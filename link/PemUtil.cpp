/*
 * Converts RSA public keys between PEM text and CoRSA. Loading wraps the text in a read-only
 * memory BIO and lets the given OpenSSL reader parse the first block of its form. It then frees
 * the BIO and hands the RSA to a CoRSA that owns it, and any failure logs at the caller's severity
 * and throws openssl_error with a fixed text. Writing checks the key through CoRSA's friend
 * access, writes SubjectPublicKeyInfo PEM into a growable memory BIO and copies the BIO's contents
 * into a string.
 */
#include "PemUtil.h"

#include <memory>

#include <boost/log/trivial.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "LogManager.h"
#include "opensslerror.h"

namespace {
const char *const KEY_BIO_FAIL = "failed to create key BIO";
const char *const READ_RSA_FAIL = "failed to create RSA";
const char *const NEW_BIO_FAIL = "new BIO fail";
const char *const WRITE_PEM_FAIL = "pem write bio rsa publick key fail";
const char *const FLUSH_FAIL = "BIO flush fail";

struct BioFree {
    void operator()(BIO *bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

using PemReader = RSA *(*)(BIO *bio, RSA **rsa, pem_password_cb *callback, void *userData);

// The two loaders differ only in the PEM form they read and in how loudly they report a text
// that holds no key of that form.
CoRSAPtr LoadPublicKey(const std::string &pem, PemReader reader, boost::log::trivial::severity_level level) {
    ERR_clear_error();
    // With length -1 the BIO takes strlen of the text, so it ends at the first NUL byte, and it
    // reads pem's own storage rather than a copy.
    BioPtr bio(BIO_new_mem_buf(pem.c_str(), -1));
    if (!bio) {
        BOOST_LOG_SEV(my_logger::get(), level) << KEY_BIO_FAIL;
        throw openssl_error(KEY_BIO_FAIL);
    }
    // Passing no callback and no user data means nothing is asked for interactively while parsing.
    RSA *rsa = reader(bio.get(), nullptr, nullptr, nullptr);
    bio.reset();
    if (rsa == nullptr) {
        BOOST_LOG_SEV(my_logger::get(), level) << READ_RSA_FAIL;
        throw openssl_error(READ_RSA_FAIL);
    }
    return std::make_shared<CoRSA>(rsa);
}

// Logs at error level, then throws from whatever the OpenSSL queue holds for the failed write.
[[noreturn]] void WriteFailed(const char *record) {
    LOG_ERROR << record;
    throw openssl_error::getError();
}
}  // namespace

CoRSAPtr PemUtil::LoadRsaPublicKey(const std::string &pem) {
    LOG_TRACE_FUNCTION();
    return LoadPublicKey(pem, PEM_read_bio_RSAPublicKey, boost::log::trivial::debug);
}

CoRSAPtr PemUtil::LoadRsaPublicKeyFromEvp(const std::string &pem) {
    LOG_TRACE_FUNCTION();
    return LoadPublicKey(pem, PEM_read_bio_RSA_PUBKEY, boost::log::trivial::error);
}

std::string PemUtil::RsaPublicKeyToBuffer(CoRSAPtr key) {
    ERR_clear_error();
    RSA *rsa = CoRSA::CheckedPublicKey(key);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        WriteFailed(NEW_BIO_FAIL);
    }
    if (PEM_write_bio_RSA_PUBKEY(bio.get(), rsa) != 1) {
        bio.reset();
        WriteFailed(WRITE_PEM_FAIL);
    }
    if (BIO_flush(bio.get()) == 0) {
        bio.reset();
        WriteFailed(FLUSH_FAIL);
    }
    char *data = nullptr;
    // The pointer aims into the BIO's own memory, so the string copy must be made before bio is
    // freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}
