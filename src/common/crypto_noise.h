// The symmetric side of a Noise handshake with AES-256-GCM and SHA-256:
// AES-256-GCM over an empty payload, and the symmetric state (the
// handshake hash, the chaining key and the cipher key) that the X25519
// circuit handshake mixes its keys into. Conventions as in crypto.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto.h"
#include "crypto_digest.h"
#include "crypto_x25519.h"

namespace kiv {

constexpr size_t AES256_KEY_LEN = 32;
constexpr size_t GCM_TAG_LEN = 16;

// ---------------------------------------------------------------- AES-256-GCM

// AES-256-GCM over an empty plaintext: the 16-byte tag of associated data
// ad under key (AES256_KEY_LEN bytes) and the 96-bit nonce 0x00000000 ||
// nonce (big-endian). open returns 0 when tag is right, else -1 (nothing
// logged; the comparison is the library's, in constant time).
[[nodiscard]] int crypto_aes256gcm_seal_empty(const uint8_t *key, uint64_t nonce,
                                              std::span<const uint8_t> ad, uint8_t *tag_out);
[[nodiscard]] int crypto_aes256gcm_open_empty(const uint8_t *key, uint64_t nonce,
                                              std::span<const uint8_t> ad, const uint8_t *tag);

// ---------------------------------------------------------------- Noise

// The symmetric state of a Noise handshake with AES-256-GCM and SHA-256:
// the handshake hash h, the chaining key ck, the cipher key k and its
// nonce n. All of it is secret (h is not, but costs nothing to wipe); it
// is wiped when the record goes.
struct crypto_noise_symmetric_t {
  crypto_secret_t<SHA256_LEN> h, ck, k;
  uint64_t n = 0;
  bool has_k = false;
};

// One side of a Noise handshake between its messages: its ephemeral key
// pair and the symmetric state. An origin keeps one per hop while it waits
// for the answer.
struct crypto_noise_handshake_t {
  crypto_x25519_t e;
  crypto_noise_symmetric_t symmetric;
};
using crypto_noise_handshake_ptr = std::unique_ptr<crypto_noise_handshake_t>;

// InitializeSymmetric: h = the protocol name zero-padded to 32 bytes (its
// SHA-256 when longer), ck = h, no k. Returns 0 or -1.
[[nodiscard]] int crypto_noise_init(crypto_noise_symmetric_t *st, std::span<const uint8_t> name);
// MixHash: h = SHA-256(h || data).
[[nodiscard]] int crypto_noise_mix_hash(crypto_noise_symmetric_t *st,
                                        std::span<const uint8_t> data);
// MixKey: ck, k = HKDF(ck, ikm, 2); n = 0.
[[nodiscard]] int crypto_noise_mix_key(crypto_noise_symmetric_t *st, std::span<const uint8_t> ikm);
// EncryptAndHash of an empty payload: the tag of ENCRYPT(k, n, h, empty)
// into tag_out[GCM_TAG_LEN]; n += 1; MixHash(tag). Needs k.
[[nodiscard]] int crypto_noise_encrypt_and_hash_empty(crypto_noise_symmetric_t *st,
                                                      uint8_t *tag_out);
// DecryptAndHash of a tag alone (an empty payload): 0 when it is right, -1
// otherwise. Either way n += 1 and MixHash(tag) follow, so that the work
// done does not depend on the tag. Needs k.
[[nodiscard]] int crypto_noise_decrypt_and_hash_empty(crypto_noise_symmetric_t *st,
                                                      const uint8_t *tag);

}  // namespace kiv
