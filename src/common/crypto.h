// What every cryptographic module of Kiv shares: starting the library,
// reporting its errors, secrets that wipe themselves, and the private-key
// file format (unencrypted PEM) that RSA and X25519 keys are kept in.
//
// The primitives each have their module: RSA keys and hybrid encryption
// (crypto_pk.h), AES-128-CTR handles (crypto_cipher.h), SHA-1, SHA-256,
// HMAC and HKDF (crypto_digest.h), Diffie-Hellman (crypto_dh.h), X25519
// (crypto_x25519.h), AES-256-GCM and the Noise symmetric state
// (crypto_noise.h), random numbers (crypto_random.h); the base64 and base32
// encodings are in encoding.h. Apart from the TLS layer, nothing else in Kiv
// calls the library.
//
// Results: 0 (or a length) on success, -1 on failure, unless stated. Library
// failures are logged through crypto_report_errors. Misuse by our own code
// (null handles, unknown padding, oversized requests) is an assertion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ossl_ptr.h"

namespace kiv {

// Secret bytes of a fixed size that are wiped when their owner goes, on
// every way out of the scope that holds them.
template <size_t N>
struct crypto_secret_t {
  uint8_t b[N] = {};
  crypto_secret_t() = default;
  crypto_secret_t(const crypto_secret_t &) = delete;
  crypto_secret_t &operator=(const crypto_secret_t &) = delete;
  ~crypto_secret_t() { OPENSSL_cleanse(b, N); }
  static constexpr size_t size() { return N; }
  uint8_t *data() { return b; }
  const uint8_t *data() const { return b; }
};

// ---------------------------------------------------------------- start-up

// Loads the library's error strings; later calls do nothing.
void crypto_startup();
// Counterpart of crypto_startup at exit. OpenSSL 3 releases its tables by
// itself when the process ends, and worker threads may still hold keys, so
// nothing is torn down here.
void crypto_shutdown();
// Logs and removes every queued library error, oldest first:
// "crypto error while %s: %s (in %s:%s)" (activity, reason, library, function)
// or, with a null activity, "crypto error: %s (in %s:%s)".
void crypto_report_errors(int severity, const char *activity);
// The same with another first word ("TLS" for the TLS layer).
void crypto_report_errors_as(int severity, const char *who, const char *activity);

// ---------------------------------------------------------------- private-key files

// Reads an unencrypted PEM private key of any type from path into *out.
// False without opening anything when the path holds a character other
// than letters, digits, ".", "-", "_", "/", "\\" and space; false after
// reporting the library's errors (while `activity`) when the file cannot be
// read or holds no private key. The caller checks the key's type.
bool crypto_private_key_read(const char *path, const char *activity, ossl_ptr<EVP_PKEY> *out);
// Writes key's pair as unencrypted PEM in the encoder's `structure`
// ("type-specific", "PrivateKeyInfo") with the crash-safe whole-file
// writer, owner-only, wiping every copy of the text. Returns 0, or -1
// (reported while `activity`) when encoding or writing fails.
[[nodiscard]] int crypto_private_key_write(EVP_PKEY *key, const char *structure, const char *path,
                                           const char *activity);

}  // namespace kiv
