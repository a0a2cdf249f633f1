// Kiv's cryptographic primitives over OpenSSL's libcrypto: RSA keys with the
// protocol's hybrid encryption and bare-digest signatures, AES-128 counter
// mode, running SHA-1, Diffie-Hellman on the second Oakley group, random
// numbers and the base64/base32 encodings; and, for the X25519 circuit
// handshake, X25519 key pairs, SHA-256, HMAC-SHA256, the HKDF built on it
// and AES-256-GCM over an empty payload. Apart from the TLS layer, nothing
// else in Kiv calls the library.
//
// Results: 0 (or a length) on success, -1 on failure, unless stated. Library
// failures are logged through crypto_report_errors. Misuse by our own code
// (null handles, unknown padding, oversized requests) is an assertion.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "aes.h"
#include "ossl_ptr.h"

namespace kiv {

constexpr int DIGEST_LEN = 20;
constexpr int DH_KEY_LEN = 128;
// Every RSA key of the protocol is 1024 bits: one block is 128 bytes.
constexpr int PK_BITS = 1024;
constexpr int PK_BYTES = PK_BITS / 8;
constexpr int PK_PUBLIC_EXPONENT = 65537;
constexpr int CIPHER_KEY_LEN = 16;
constexpr int CIPHER_KEY_BITS = CIPHER_KEY_LEN * 8;
// Ten groups of four hex digits separated by single spaces (NUL not counted).
constexpr int FINGERPRINT_LEN = 49;
// Longest DH key expansion crypto_dh_derive_keys serves: 255 digest blocks.
constexpr int DH_MAX_EXPANSION_BLOCKS = 255;

constexpr int PK_PADDING_NONE = 60000;
constexpr int PK_PADDING_PKCS1 = 60001;
constexpr int PK_PADDING_PKCS1_OAEP = 60002;
// Bytes of a block each padding consumes.
constexpr int PK_NO_PADDING_OVERHEAD = 0;
constexpr int PK_PKCS1_PADDING_OVERHEAD = 11;
constexpr int PK_PKCS1_OAEP_PADDING_OVERHEAD = 42;

// The X25519 handshake's sizes.
constexpr size_t X25519_KEY_LEN = 32;
constexpr size_t SHA256_LEN = 32;
constexpr size_t AES256_KEY_LEN = 32;
constexpr size_t GCM_TAG_LEN = 16;
// HKDF gives at most three outputs of SHA256_LEN bytes.
constexpr int HKDF_MAX_OUTPUTS = 3;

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

// ---------------------------------------------------------------- RSA keys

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

// ---------------------------------------------------------------- AES-128-CTR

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

// ---------------------------------------------------------------- Diffie-Hellman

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

// ---------------------------------------------------------------- X25519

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

// ---------------------------------------------------------------- SHA-256, HMAC, HKDF, AES-GCM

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

// ---------------------------------------------------------------- randomness

// Adds 20 bytes from the operating system (getrandom) to the library's pool
// and lets it poll its own sources. Returns 0 or -1; start-up goes on either
// way, as the library seeds itself too.
int crypto_seed_entropy();
// n bytes from the strong generator; -1 on failure.
[[nodiscard]] int crypto_strong_random(size_t n, uint8_t *to);
// n bytes from the general generator (identifiers, choices: nothing
// secret). A generator that fails twice (the second time after drawing on
// the system's sources again) leaves zeros for the rest of the bytes, logs
// the failure once and sets crypto_random_failed: the node's loop then ends
// the process in order, after the pass that met it.
void crypto_fast_random(size_t n, uint8_t *to);
// Whether the general generator has failed; for tests, cleared by
// crypto_random_failed_clear.
bool crypto_random_failed();
void crypto_random_failed_clear();
// Uniform in [0, max); 0 < max < UINT_MAX.
unsigned int crypto_random_below(unsigned int max);

// ---------------------------------------------------------------- encodings

// Base64 in 64-character lines, each ended by "\n" (the last one too). Needs
// dest_len >= (src_len / 48 + 1) * 66; returns the characters written (no
// NUL is added) or -1.
[[nodiscard]] int b64_encode(char *dest, size_t dest_len, const uint8_t *src, size_t src_len);
// Decodes base64, skipping line ends. Needs dest_len >= (src_len / 64 + 1) *
// 49; returns the bytes written, or -1 for malformed input.
[[nodiscard]] int b64_decode(uint8_t *dest, size_t dest_len, const char *src, size_t src_len);
// Base32 ("abcdefghijklmnopqrstuvwxyz234567", no padding) of src_len bytes,
// src_len a multiple of 5, NUL-terminated. Needs dest_len >= src_len * 8 / 5
// + 1; returns the characters written (without the NUL) or -1.
[[nodiscard]] int b32_encode(char *dest, size_t dest_len, const uint8_t *src, size_t src_len);

// ---------------------------------------------------------------- owners

struct crypto_pk_unref {
  void operator()(crypto_pk_t *p) const noexcept { crypto_pk_free(p); }
};
struct crypto_cipher_deleter {
  void operator()(crypto_cipher_t *p) const noexcept { crypto_cipher_free(p); }
};
struct crypto_digest_deleter {
  void operator()(crypto_digest_t *p) const noexcept { crypto_digest_free(p); }
};
struct crypto_dh_deleter {
  void operator()(crypto_dh_t *p) const noexcept { crypto_dh_release(p); }
};
// Holds one reference to a key.
using crypto_pk_ptr = std::unique_ptr<crypto_pk_t, crypto_pk_unref>;
using crypto_cipher_ptr = std::unique_ptr<crypto_cipher_t, crypto_cipher_deleter>;
using crypto_digest_ptr = std::unique_ptr<crypto_digest_t, crypto_digest_deleter>;
using crypto_dh_ptr = std::unique_ptr<crypto_dh_t, crypto_dh_deleter>;

}  // namespace kiv
