// Typed owners for OpenSSL objects. Every library object Kiv creates lives in
// one of these, so that each early return frees what was made so far.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace kiv {

template <typename T>
struct ossl_deleter;

#define KIV_OSSL_DELETER(type, free_fn)                  \
  template <>                                            \
  struct ossl_deleter<type> {                            \
    void operator()(type *p) const noexcept { free_fn(p); } \
  }

KIV_OSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
KIV_OSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
KIV_OSSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
KIV_OSSL_DELETER(EVP_CIPHER, EVP_CIPHER_free);
KIV_OSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
KIV_OSSL_DELETER(EVP_MD, EVP_MD_free);
KIV_OSSL_DELETER(EVP_MAC, EVP_MAC_free);
KIV_OSSL_DELETER(EVP_MAC_CTX, EVP_MAC_CTX_free);
KIV_OSSL_DELETER(EVP_ENCODE_CTX, EVP_ENCODE_CTX_free);
KIV_OSSL_DELETER(OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free);
KIV_OSSL_DELETER(OSSL_DECODER_CTX, OSSL_DECODER_CTX_free);
KIV_OSSL_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
KIV_OSSL_DELETER(OSSL_PARAM, OSSL_PARAM_free);
KIV_OSSL_DELETER(SSL, SSL_free);
KIV_OSSL_DELETER(SSL_CTX, SSL_CTX_free);
KIV_OSSL_DELETER(X509, X509_free);
KIV_OSSL_DELETER(X509_NAME, X509_NAME_free);
KIV_OSSL_DELETER(BIO, BIO_free_all);
// Big numbers may hold secrets (private exponents, shared values): always
// wipe them on release.
KIV_OSSL_DELETER(BIGNUM, BN_clear_free);
KIV_OSSL_DELETER(BN_CTX, BN_CTX_free);

#undef KIV_OSSL_DELETER

template <typename T>
using ossl_ptr = std::unique_ptr<T, ossl_deleter<T>>;

// Buffers the library allocates for us (OPENSSL_malloc): released with
// OPENSSL_free.
struct ossl_buf_deleter {
  void operator()(void *p) const noexcept { OPENSSL_free(p); }
};
using ossl_buf_ptr = std::unique_ptr<unsigned char, ossl_buf_deleter>;
using ossl_str_ptr = std::unique_ptr<char, ossl_buf_deleter>;

}  // namespace kiv
