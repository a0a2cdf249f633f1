#include "crypto_x25519.h"

#include <openssl/err.h>

#include <cstring>

#include "log.h"
#include "util.h"

namespace kiv {

namespace {

bool is_x25519_private(const EVP_PKEY *key) {
  return EVP_PKEY_is_a(key, "X25519") && EVP_PKEY_get_bits(key) > 0;
}

// Fills k's public bytes from its key; false when the library fails.
bool x25519_fill_public(crypto_x25519_t *k) {
  size_t len = X25519_KEY_LEN;
  return EVP_PKEY_get_raw_public_key(k->key.get(), k->public_key, &len) == 1 &&
         len == X25519_KEY_LEN;
}

}  // namespace

int crypto_x25519_generate(crypto_x25519_t *out) {
  kiv_assert(out);
  crypto_x25519_t fresh;
  fresh.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!fresh.key || !x25519_fill_public(&fresh)) {
    crypto_report_errors(SEVERITY_WARN, "generating X25519 key");
    return -1;
  }
  fresh.has_private = true;
  *out = std::move(fresh);
  return 0;
}

int crypto_x25519_from_private(crypto_x25519_t *out, const uint8_t *priv) {
  kiv_assert(out && priv);
  crypto_x25519_t made;
  made.key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, X25519_KEY_LEN));
  if (!made.key || !x25519_fill_public(&made)) {
    crypto_report_errors(SEVERITY_WARN, "making X25519 key");
    return -1;
  }
  made.has_private = true;
  *out = std::move(made);
  return 0;
}

int crypto_x25519_private_bytes(const crypto_x25519_t *k, crypto_secret_t<X25519_KEY_LEN> *out) {
  kiv_assert(k && out);
  size_t len = X25519_KEY_LEN;
  if (!k->key || !k->has_private || EVP_PKEY_get_raw_private_key(k->key.get(), out->b, &len) != 1 ||
      len != X25519_KEY_LEN) {
    OPENSSL_cleanse(out->b, sizeof out->b);
    crypto_report_errors(SEVERITY_WARN, "reading X25519 private key");
    return -1;
  }
  return 0;
}

int crypto_x25519_derive(const crypto_x25519_t *mine, const uint8_t *peer_public,
                         crypto_secret_t<X25519_KEY_LEN> *out) {
  kiv_assert(mine && mine->key && mine->has_private && peer_public && out);
  // Every 32-byte string is a public value to X25519, so the peer's key and
  // the derivation are made whatever it holds; only the result tells.
  ossl_ptr<EVP_PKEY> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, X25519_KEY_LEN));
  ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine->key.get(), nullptr));
  size_t len = X25519_KEY_LEN;
  const bool derived = peer && ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
                       EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) > 0 &&
                       EVP_PKEY_derive(ctx.get(), out->b, &len) > 0 && len == X25519_KEY_LEN;
  // The library refuses an all-zero result itself; the check is kept here
  // too, in constant time, so that no version of it can let one through.
  static const uint8_t zeros[X25519_KEY_LEN] = {};
  const bool nonzero = CRYPTO_memcmp(out->b, zeros, X25519_KEY_LEN) != 0;
  // A refusal of the peer's value is not ours to log; drop what the library
  // queued for it.
  ERR_clear_error();
  if (!derived || !nonzero) {
    OPENSSL_cleanse(out->b, sizeof out->b);
    return -1;
  }
  return 0;
}

int crypto_x25519_private_to_file(const crypto_x25519_t *k, const char *path) {
  kiv_assert(k && path);
  if (!k->key || !k->has_private) return -1;
  return crypto_private_key_write(k->key.get(), "PrivateKeyInfo", path,
                                  "writing X25519 private key");
}

int crypto_x25519_load_private_file(crypto_x25519_t *out, const char *path) {
  kiv_assert(out && path);
  crypto_x25519_t loaded;
  if (!crypto_private_key_read(path, "reading X25519 private key from file", &loaded.key))
    return -1;
  crypto_secret_t<X25519_KEY_LEN> priv;
  size_t len = X25519_KEY_LEN;
  if (!is_x25519_private(loaded.key.get()) ||
      EVP_PKEY_get_raw_private_key(loaded.key.get(), priv.b, &len) != 1 || len != X25519_KEY_LEN ||
      !x25519_fill_public(&loaded)) {
    ERR_clear_error();
    log_message(SEVERITY_WARN, "Key in \"%s\" is not an X25519 private key.", path);
    return -1;
  }
  loaded.has_private = true;
  *out = std::move(loaded);
  return 0;
}

}  // namespace kiv
