/*
 * Wraps the counter-mode state from aes.h with a stored 16-byte key. The key is loaded or drawn at
 * random, start keys the state from it, and crypt then runs the stream.
 */
#include "crypto_cipher.h"

#include <cstring>

#include "crypto_random.h"
#include "log.h"
#include "util.h"

namespace kiv {

// Only the key is wiped here. The aes_ctr_ptr member is destroyed after this body, and that wipes
// the counter state.
crypto_cipher_t::~crypto_cipher_t() { OPENSSL_cleanse(key, sizeof key); }

crypto_cipher_t *crypto_cipher_new() {
  auto *c = new crypto_cipher_t;
  c->cipher.reset(aes_ctr_new());
  return c;
}

void crypto_cipher_free(crypto_cipher_t *c) { delete c; }

int crypto_cipher_new_random_key(crypto_cipher_t *c) {
  kiv_assert(c);
  return crypto_strong_random(CIPHER_KEY_LEN, c->key);
}

void crypto_cipher_load_key(crypto_cipher_t *c, const uint8_t *key16) {
  kiv_assert(c && key16);
  std::memcpy(c->key, key16, CIPHER_KEY_LEN);
}

int crypto_cipher_start(crypto_cipher_t *c) {
  kiv_assert(c && c->cipher);
  return aes_ctr_set_key(c->cipher.get(), c->key, CIPHER_KEY_BITS);
}

crypto_cipher_t *crypto_cipher_new_with_key(const uint8_t *key16, int /*for_encryption*/) {
  kiv_assert(key16);
  // Holding the handle in crypto_cipher_ptr frees and wipes it on the failure path; release hands
  // it over only once it is keyed.
  crypto_cipher_ptr c(crypto_cipher_new());
  crypto_cipher_load_key(c.get(), key16);
  if (crypto_cipher_start(c.get()) < 0) {
    crypto_report_errors(SEVERITY_WARN, "setting symmetric key");
    return nullptr;
  }
  return c.release();
}

int crypto_cipher_crypt(crypto_cipher_t *c, const uint8_t *from, size_t len, uint8_t *to) {
  kiv_assert(c && c->cipher);
  aes_ctr_crypt(c->cipher.get(), from, len, to);
  return 0;
}

}  // namespace kiv
