// AES-128 in counter mode behind a handle that keeps its key: each layer of
// a circuit's relay crypto, and the symmetric half of the hybrid encryption.
// Conventions as in crypto.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "aes.h"
#include "crypto.h"

namespace kiv {

constexpr int CIPHER_KEY_LEN = 16;
constexpr int CIPHER_KEY_BITS = CIPHER_KEY_LEN * 8;

// A 16-byte key and the counter-mode state keyed from it. A new handle's key
// is all zero bytes.
struct crypto_cipher_t {
  uint8_t key[CIPHER_KEY_LEN] = {};
  aes_ctr_ptr cipher;
  crypto_cipher_t() = default;
  crypto_cipher_t(const crypto_cipher_t &) = delete;
  crypto_cipher_t &operator=(const crypto_cipher_t &) = delete;
  ~crypto_cipher_t();
};

crypto_cipher_t *crypto_cipher_new();
// Wipes the key and the counter state and frees the handle. Null is ignored.
void crypto_cipher_free(crypto_cipher_t *c);
[[nodiscard]] int crypto_cipher_new_random_key(crypto_cipher_t *c);
void crypto_cipher_load_key(crypto_cipher_t *c, const uint8_t *key16);
// Keys the counter state from the handle's key: counter 0, position 0. The
// same call serves both directions.
[[nodiscard]] int crypto_cipher_start(crypto_cipher_t *c);
// New handle with key16, started; null on failure ("setting symmetric key").
// for_encryption is accepted for symmetry and changes nothing.
crypto_cipher_t *crypto_cipher_new_with_key(const uint8_t *key16, int for_encryption);
// XORs len bytes with the keystream, continuing where the last call stopped;
// from and to may be the same buffer. Returns 0.
int crypto_cipher_crypt(crypto_cipher_t *c, const uint8_t *from, size_t len, uint8_t *to);

struct crypto_cipher_deleter {
  void operator()(crypto_cipher_t *p) const noexcept { crypto_cipher_free(p); }
};
using crypto_cipher_ptr = std::unique_ptr<crypto_cipher_t, crypto_cipher_deleter>;

}  // namespace kiv
