// X25519 key pairs: the circuit handshake's static onion key and its
// ephemeral keys, the shared secret, and the key file. Conventions as in
// crypto.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto.h"

namespace kiv {

constexpr size_t X25519_KEY_LEN = 32;

// An X25519 key pair, or a public key alone. The private half lives only in
// the library's key object, which wipes it when freed. Once made, a key is
// never changed, so threads may share one (crypto_x25519_ref).
struct crypto_x25519_t {
  ossl_ptr<EVP_PKEY> key;
  uint8_t public_key[X25519_KEY_LEN] = {};
  bool has_private = false;
};
using crypto_x25519_ref = std::shared_ptr<const crypto_x25519_t>;

// Replaces *out with a fresh key pair.
[[nodiscard]] int crypto_x25519_generate(crypto_x25519_t *out);
// Replaces *out with the key pair of the 32-byte private key priv (clamped
// by the library, as X25519 always is).
[[nodiscard]] int crypto_x25519_from_private(crypto_x25519_t *out, const uint8_t *priv);
// The raw private key into out; -1 for a public key alone.
[[nodiscard]] int crypto_x25519_private_bytes(const crypto_x25519_t *k,
                                              crypto_secret_t<X25519_KEY_LEN> *out);
// X25519(mine, peer_public) into out. -1, with out zeroed, when the library
// fails or the result is all zeros (the peer's value is of low order: the
// result would be known to anyone). Nothing is logged: the peer's value
// comes from outside, and a failure is the caller's to report. The work
// done is the same whatever the peer's value.
[[nodiscard]] int crypto_x25519_derive(const crypto_x25519_t *mine, const uint8_t *peer_public,
                                       crypto_secret_t<X25519_KEY_LEN> *out);
// Writes the key pair as an unencrypted PKCS#8 PEM block ("PRIVATE KEY", as
// `openssl pkey` reads it) with the crash-safe whole-file writer,
// owner-only. -1 (logged) without a private half or when writing fails.
[[nodiscard]] int crypto_x25519_private_to_file(const crypto_x25519_t *k, const char *path);
// Reads such a file (the path as for crypto_pk_load_private_file) and
// replaces *out; anything but an X25519 private key is refused (logged),
// *out unchanged.
[[nodiscard]] int crypto_x25519_load_private_file(crypto_x25519_t *out, const char *path);

}  // namespace kiv
