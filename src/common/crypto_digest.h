// Digests: SHA-1 (one-shot, and running digests that relay crypto peeks
// at), SHA-256, HMAC-SHA256 and the HKDF of the Noise framework built on it.
// Conventions as in crypto.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "crypto.h"

namespace kiv {

// SHA-1: a key's identity, signed regions, the 0.0.7 key expansion.
constexpr int DIGEST_LEN = 20;
constexpr size_t SHA256_LEN = 32;
// HKDF gives at most three outputs of SHA256_LEN bytes.
constexpr int HKDF_MAX_OUTPUTS = 3;

// ---------------------------------------------------------------- SHA-1

struct crypto_digest_t {
  ossl_ptr<EVP_MD_CTX> ctx;
};

// One-shot SHA-1 into out[DIGEST_LEN]; returns 0 (-1 on a library failure).
int crypto_sha1(const uint8_t *data, size_t len, uint8_t *out);
crypto_digest_t *crypto_digest_new();
void crypto_digest_free(crypto_digest_t *d);
void crypto_digest_feed(crypto_digest_t *d, const uint8_t *data, size_t len);
// The first out_len (at most DIGEST_LEN) bytes of the digest of everything
// fed so far; the running state continues unchanged. Safe from any thread.
void crypto_digest_peek(const crypto_digest_t *d, uint8_t *out, size_t out_len);
crypto_digest_t *crypto_digest_clone(const crypto_digest_t *d);
void crypto_digest_copy_into(crypto_digest_t *into, const crypto_digest_t *from);

struct crypto_digest_deleter {
  void operator()(crypto_digest_t *p) const noexcept { crypto_digest_free(p); }
};
using crypto_digest_ptr = std::unique_ptr<crypto_digest_t, crypto_digest_deleter>;

// ---------------------------------------------------------------- SHA-256, HMAC, HKDF

// SHA-256 of the concatenation of parts into out[SHA256_LEN].
[[nodiscard]] int crypto_sha256(std::initializer_list<std::span<const uint8_t>> parts,
                                uint8_t *out);
// HMAC-SHA256 under key of the concatenation of parts into out[SHA256_LEN].
[[nodiscard]] int crypto_hmac_sha256(std::span<const uint8_t> key,
                                     std::initializer_list<std::span<const uint8_t>> parts,
                                     uint8_t *out);
// The HKDF of the Noise framework with chaining key ck (SHA256_LEN bytes):
// t = HMAC(ck, ikm); o1 = HMAC(t, 0x01); o2 = HMAC(t, o1 || 0x02);
// o3 = HMAC(t, o2 || 0x03). Writes the first n_outputs (1 to 3) of o1, o2,
// o3 to out (n_outputs * SHA256_LEN bytes); out may overlap ck. -1 with out
// zeroed on failure.
[[nodiscard]] int crypto_hkdf_sha256(const uint8_t *ck, std::span<const uint8_t> ikm, int n_outputs,
                                     uint8_t *out);

}  // namespace kiv
