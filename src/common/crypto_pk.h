// RSA keys: 1024-bit keys shared by reference between threads, their PEM,
// DER and fingerprint forms, the raw operations, bare-digest signatures and
// the protocol's hybrid encryption (an RSA block that carries an AES-128-CTR
// key for the rest). Conventions as in crypto.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto.h"
#include "crypto_digest.h"

namespace kiv {

// Every RSA key of the protocol is 1024 bits: one block is 128 bytes.
constexpr int PK_BITS = 1024;
constexpr int PK_BYTES = PK_BITS / 8;
constexpr int PK_PUBLIC_EXPONENT = 65537;
// Ten groups of four hex digits separated by single spaces (NUL not counted).
constexpr int FINGERPRINT_LEN = 49;

constexpr int PK_PADDING_NONE = 60000;
constexpr int PK_PADDING_PKCS1 = 60001;
constexpr int PK_PADDING_PKCS1_OAEP = 60002;
// Bytes of a block each padding consumes.
constexpr int PK_NO_PADDING_OVERHEAD = 0;
constexpr int PK_PKCS1_PADDING_OVERHEAD = 11;
constexpr int PK_PKCS1_OAEP_PADDING_OVERHEAD = 42;

// A reference-counted RSA key. `key` is empty, public only, or a full key
// pair. Handles are shared between threads (CPU workers hold references to
// the onion keys), so the count is atomic.
struct crypto_pk_t {
  std::atomic<int> refs{1};
  ossl_ptr<EVP_PKEY> key;
  // Whether `key` carries its private half; kept beside the key so that the
  // hot paths need not ask the library.
  bool has_private = false;
  // PKCS#1 DER of the public key, made when the key is set (the library's
  // encoder costs hundreds of microseconds a call; keys never change).
  std::vector<uint8_t> public_der;
  // A signature-recovery context prepared for `key` (PKCS#1 padding set), kept
  // between checks: making one costs about as much as the RSA operation. A
  // thread takes it by exchanging in null and puts it back when done, so two
  // threads never share it; a thread that finds the slot empty makes its own.
  std::atomic<EVP_PKEY_CTX *> verify_ctx{nullptr};

  crypto_pk_t() = default;
  crypto_pk_t(const crypto_pk_t &) = delete;
  crypto_pk_t &operator=(const crypto_pk_t &) = delete;
  ~crypto_pk_t();
};

// A new handle holding no key. Never fails.
crypto_pk_t *crypto_pk_new();
// Adds a reference; returns pk.
crypto_pk_t *crypto_pk_ref(crypto_pk_t *pk);
// Drops a reference; the last one frees the key and the handle. Null is
// ignored.
void crypto_pk_free(crypto_pk_t *pk);

// Replaces the key with a fresh 1024-bit key, exponent 65537.
[[nodiscard]] int crypto_pk_generate(crypto_pk_t *pk);
// Reads an unencrypted PEM private key from path (letters, digits, ".", "-",
// "_", "/", "\\" and space only, else -1 without opening anything), checks
// it, and replaces the key. Only 1024-bit RSA keys are accepted.
[[nodiscard]] int crypto_pk_load_private_file(crypto_pk_t *pk, const char *path);
// Writes the private key as unencrypted PEM ("RSA PRIVATE KEY", PKCS#1)
// with the crash-safe whole-file writer, owner-only. -1 for a key without
// its private half, or when encoding or writing fails.
[[nodiscard]] int crypto_pk_private_to_file(crypto_pk_t *pk, const char *path);
// PEM text ("RSA PUBLIC KEY", PKCS#1) of the public key. *out_text receives a
// NUL-terminated heap string the caller releases with std::free, *out_len its
// length without the NUL.
[[nodiscard]] int crypto_pk_public_to_pem(crypto_pk_t *pk, char **out_text, size_t *out_len);
// Parses one "RSA PUBLIC KEY" PEM block from the first len bytes of text and
// replaces the key. Any other label, trailing bytes inside the block, or a
// key other than 1024-bit RSA is refused (the handle is left unchanged).
[[nodiscard]] int crypto_pk_public_from_pem(crypto_pk_t *pk, const char *text, size_t len);
// The library's RSA consistency check (the full check for a key pair, the
// public check for a public key). Returns its result: 1 when sound.
[[nodiscard]] int crypto_pk_validate(crypto_pk_t *pk);
// -1 when either handle or key is missing; otherwise compares the moduli
// and then the public exponents: negative, 0 (equal keys) or positive.
[[nodiscard]] int crypto_pk_compare(const crypto_pk_t *a, const crypto_pk_t *b);
// Modulus size in bytes (128 for every key of this system); 0 without a key.
[[nodiscard]] int crypto_pk_size(const crypto_pk_t *pk);
// DER of the public key as a PKCS#1 RSAPublicKey. Returns its length, or -1
// when it does not fit in dest_len.
[[nodiscard]] int crypto_pk_to_der(const crypto_pk_t *pk, uint8_t *dest, size_t dest_len);
// A new handle from exactly len bytes of such an encoding, or null.
crypto_pk_t *crypto_pk_from_der(const uint8_t *data, size_t len);
// SHA-1 of the DER encoding above into out[DIGEST_LEN]: the key's identity.
[[nodiscard]] int crypto_pk_key_digest(const crypto_pk_t *pk, uint8_t *out);
// The fingerprint text of the key into out, which holds at least
// FINGERPRINT_LEN + 1 bytes: ten groups of four upper-case hex digits.
[[nodiscard]] int crypto_pk_fingerprint(const crypto_pk_t *pk, char *out);
// 1 when text is a well-formed fingerprint (hex digits of either case,
// white space at every fifth position, nothing after 49 characters), else 0.
[[nodiscard]] int crypto_pk_check_fingerprint_syntax(const char *text);

// Raw RSA operations. The output buffer `to` holds to_len bytes; an
// operation whose result would not fit fails. Padding is one of the
// PK_PADDING_* values.

// Public-key encryption of one block; returns 128.
[[nodiscard]] int crypto_pk_encrypt_raw(crypto_pk_t *pk, const uint8_t *from, size_t from_len,
                                        uint8_t *to, size_t to_len, int padding);
// Private-key decryption of one block; returns the plaintext length. -1
// without a message when the key has no private half; library failures are
// logged at warn when warn is set, at info otherwise.
[[nodiscard]] int crypto_pk_decrypt_raw(crypto_pk_t *pk, const uint8_t *from, size_t from_len,
                                        uint8_t *to, size_t to_len, int padding, int warn);
// PKCS#1 v1.5 signature padding (block type 1) over `from` itself, no
// algorithm identifier; returns 128. -1 without a message for a public key.
[[nodiscard]] int crypto_pk_sign_raw(crypto_pk_t *pk, const uint8_t *from, size_t from_len,
                                     uint8_t *to, size_t to_len);
// Undoes the above with the public key; returns the number of recovered
// bytes written to `to`.
[[nodiscard]] int crypto_pk_verify_raw(crypto_pk_t *pk, const uint8_t *sig, size_t sig_len,
                                       uint8_t *to, size_t to_len);
// Signs the bare SHA-1 digest of data; returns 128.
[[nodiscard]] int crypto_pk_sign_digest(crypto_pk_t *pk, const uint8_t *data, size_t data_len,
                                        uint8_t *to, size_t to_len);
// 0 when sig recovers exactly SHA-1(data), else -1 (logged at warn).
[[nodiscard]] int crypto_pk_verify_digest(crypto_pk_t *pk, const uint8_t *data, size_t data_len,
                                          const uint8_t *sig, size_t sig_len);

// Hybrid encryption: input that fits one padded block (and no force) is one
// RSA block; otherwise the RSA block carries a fresh AES key and the first
// 128 - overhead - 16 input bytes, and the rest follows under AES-128-CTR
// with that key. Returns the output length. With force, input that would
// leave the AES part empty is refused: it cannot be told apart from a
// single block when opened.
[[nodiscard]] int crypto_pk_hybrid_seal(crypto_pk_t *pk, const uint8_t *from, size_t from_len,
                                        uint8_t *to, size_t to_len, int padding, int force);
// Inverse of crypto_pk_hybrid_seal; returns the plaintext length. The
// plaintext is never longer than max(from_len, 128) bytes.
[[nodiscard]] int crypto_pk_hybrid_open(crypto_pk_t *pk, const uint8_t *from, size_t from_len,
                                        uint8_t *to, size_t to_len, int padding, int warn);

struct crypto_pk_unref {
  void operator()(crypto_pk_t *p) const noexcept { crypto_pk_free(p); }
};
// Holds one reference to a key.
using crypto_pk_ptr = std::unique_ptr<crypto_pk_t, crypto_pk_unref>;

}  // namespace kiv
