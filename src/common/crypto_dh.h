// Diffie-Hellman on the 1024-bit second Oakley group, the 0.0.7 onion
// skin's key agreement, with its SHA-1 key expansion. Conventions as in
// crypto.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto.h"

namespace kiv {

constexpr int DH_KEY_LEN = 128;
// Longest DH key expansion crypto_dh_derive_keys serves: 255 digest blocks.
constexpr int DH_MAX_EXPANSION_BLOCKS = 255;

// Diffie-Hellman on the 1024-bit second Oakley group (RFC 2409 6.2),
// generator 2. `key` holds the group parameters until crypto_dh_make_public
// replaces them with a key pair.
struct crypto_dh_t {
  ossl_ptr<EVP_PKEY> key;
  bool has_keypair = false;
};

// The group modulus as hexadecimal text (RFC 2409, section 6.2).
extern const char DH_GROUP_2_PRIME_HEX[];
constexpr int DH_GENERATOR = 2;
// Length of the private exponent: 320 bits keep a work factor far above the
// 1024-bit group's own strength and make key generation and derivation about
// three times faster than a full-length exponent.
constexpr int DH_PRIVATE_BITS = 320;

// A handle on the fixed group, or null ("creating DH object").
crypto_dh_t *crypto_dh_create();
// Size of the group in bytes (128).
[[nodiscard]] int crypto_dh_get_bytes(const crypto_dh_t *dh);
// Picks the private exponent and computes the public value.
[[nodiscard]] int crypto_dh_make_public(crypto_dh_t *dh);
// The public value (made first when there is none), big-endian and padded
// with leading zeros to exactly out_len bytes; -1 if it needs more.
[[nodiscard]] int crypto_dh_export_public(crypto_dh_t *dh, uint8_t *out, size_t out_len);
// Computes the shared secret S with the peer's public value (peer_len
// big-endian bytes; values outside 2..p-2 are refused) and writes
// SHA-1(S, 0x00) || SHA-1(S, 0x01) || ... truncated to secret_bytes_out bytes
// into out. Returns secret_bytes_out or -1.
[[nodiscard]] int crypto_dh_derive_keys(crypto_dh_t *dh, const uint8_t *peer_public,
                                        size_t peer_len, uint8_t *out, size_t secret_bytes_out);
// Frees the handle. Null is ignored.
void crypto_dh_release(crypto_dh_t *dh);

struct crypto_dh_deleter {
  void operator()(crypto_dh_t *p) const noexcept { crypto_dh_release(p); }
};
using crypto_dh_ptr = std::unique_ptr<crypto_dh_t, crypto_dh_deleter>;

}  // namespace kiv
