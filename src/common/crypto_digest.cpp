#include "crypto_digest.h"

#include <openssl/core_names.h>

#include <cstring>

#include "log.h"
#include "util.h"

namespace kiv {

namespace {

// SHA-1, fetched once and kept for the life of the process: reusing the
// fetched algorithm spares a lookup on every initialisation.
const EVP_MD *sha1_md() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  kiv_assert(md);
  return md;
}

const EVP_MD *sha256_md() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  kiv_assert(md);
  return md;
}

// Each thread keeps one HMAC-SHA256 context, keyed afresh by every call:
// fetching the algorithms and allocating a context per call would cost more
// than the short inputs of a handshake.
EVP_MAC_CTX *hmac_ctx() {
  static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  kiv_assert(mac);
  thread_local ossl_ptr<EVP_MAC_CTX> ctx = [] {
    ossl_ptr<EVP_MAC_CTX> made(EVP_MAC_CTX_new(mac));
    if (!made) out_of_memory();
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const int set = EVP_MAC_CTX_set_params(made.get(), params);
    kiv_assert(set == 1);
    return made;
  }();
  return ctx.get();
}

}  // namespace

// ---------------------------------------------------------------- SHA-1

int crypto_sha1(const uint8_t *data, size_t len, uint8_t *out) {
  kiv_assert(out && (data || len == 0));
  // Each thread keeps one context for its one-shot digests: allocating and
  // freeing one per call costs a good part of hashing a short text.
  thread_local ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) out_of_memory();
  if (EVP_DigestInit_ex2(ctx.get(), sha1_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data, len) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, nullptr) != 1) {
    crypto_report_errors(SEVERITY_WARN, "computing digest");
    return -1;
  }
  return 0;
}

crypto_digest_t *crypto_digest_new() {
  auto *d = new crypto_digest_t;
  d->ctx.reset(EVP_MD_CTX_new());
  if (!d->ctx) out_of_memory();
  int ok = EVP_DigestInit_ex2(d->ctx.get(), sha1_md(), nullptr);
  kiv_assert(ok == 1);
  return d;
}

void crypto_digest_free(crypto_digest_t *d) { delete d; }

void crypto_digest_feed(crypto_digest_t *d, const uint8_t *data, size_t len) {
  kiv_assert(d && (data || len == 0));
  int ok = EVP_DigestUpdate(d->ctx.get(), data, len);
  kiv_assert(ok == 1);
}

void crypto_digest_peek(const crypto_digest_t *d, uint8_t *out, size_t out_len) {
  kiv_assert(d && out);
  kiv_assert(out_len <= DIGEST_LEN);
  // Finish a copy in a context of this thread's own, so that any thread may
  // peek; it is kept, since a peek per relay cell would otherwise allocate
  // and free one every time.
  thread_local ossl_ptr<EVP_MD_CTX> tmp(EVP_MD_CTX_new());
  if (!tmp) out_of_memory();
  uint8_t full[DIGEST_LEN];
  int ok = EVP_MD_CTX_copy_ex(tmp.get(), d->ctx.get()) == 1 &&
           EVP_DigestFinal_ex(tmp.get(), full, nullptr) == 1;
  kiv_assert(ok);
  std::memcpy(out, full, out_len);
}

crypto_digest_t *crypto_digest_clone(const crypto_digest_t *d) {
  kiv_assert(d);
  auto *c = new crypto_digest_t;
  c->ctx.reset(EVP_MD_CTX_new());
  if (!c->ctx) out_of_memory();
  int ok = EVP_MD_CTX_copy_ex(c->ctx.get(), d->ctx.get());
  kiv_assert(ok == 1);
  return c;
}

void crypto_digest_copy_into(crypto_digest_t *into, const crypto_digest_t *from) {
  kiv_assert(into && from);
  int ok = EVP_MD_CTX_copy_ex(into->ctx.get(), from->ctx.get());
  kiv_assert(ok == 1);
}

// ---------------------------------------------------------------- SHA-256, HMAC, HKDF

int crypto_sha256(std::initializer_list<std::span<const uint8_t>> parts, uint8_t *out) {
  kiv_assert(out);
  thread_local ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) out_of_memory();
  bool ok = EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) == 1;
  for (std::span<const uint8_t> p : parts)
    ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out, nullptr) != 1) {
    crypto_report_errors(SEVERITY_WARN, "computing SHA-256");
    return -1;
  }
  return 0;
}

int crypto_hmac_sha256(std::span<const uint8_t> key,
                       std::initializer_list<std::span<const uint8_t>> parts, uint8_t *out) {
  kiv_assert(out);
  EVP_MAC_CTX *ctx = hmac_ctx();
  // The digest was set once with the context; only the key is new.
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1;
  for (std::span<const uint8_t> p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  size_t len = 0;
  if (!ok || EVP_MAC_final(ctx, out, &len, SHA256_LEN) != 1 || len != SHA256_LEN) {
    OPENSSL_cleanse(out, SHA256_LEN);
    crypto_report_errors(SEVERITY_WARN, "computing HMAC-SHA256");
    return -1;
  }
  return 0;
}

int crypto_hkdf_sha256(const uint8_t *ck, std::span<const uint8_t> ikm, int n_outputs,
                       uint8_t *out) {
  kiv_assert(ck && out);
  kiv_assert(n_outputs >= 1 && n_outputs <= HKDF_MAX_OUTPUTS);
  crypto_secret_t<SHA256_LEN> temp_key;
  crypto_secret_t<SHA256_LEN * HKDF_MAX_OUTPUTS> outputs;
  bool ok = crypto_hmac_sha256({ck, SHA256_LEN}, {ikm}, temp_key.b) == 0;
  for (int i = 0; ok && i < n_outputs; ++i) {
    const uint8_t counter = static_cast<uint8_t>(i + 1);
    uint8_t *o = outputs.b + SHA256_LEN * static_cast<size_t>(i);
    // Each output after the first chains on the one before it.
    const std::span<const uint8_t> previous =
        i == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(o - SHA256_LEN, SHA256_LEN);
    ok = crypto_hmac_sha256(temp_key.b, {previous, {&counter, 1}}, o) == 0;
  }
  const size_t n = SHA256_LEN * static_cast<size_t>(n_outputs);
  if (!ok) {
    OPENSSL_cleanse(out, n);
    return -1;
  }
  std::memcpy(out, outputs.b, n);
  return 0;
}

}  // namespace kiv
