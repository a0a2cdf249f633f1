#include "crypto_pk.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstring>

#include "crypto_cipher.h"
#include "log.h"
#include "util.h"

namespace kiv {

namespace {

// Longest public-key DER worth decoding (a 1024-bit key takes 140 bytes).
constexpr size_t PK_DER_MAX_LEN = 512;
// Hex digits and spaces of a fingerprint: a space after every fourth digit.
constexpr int FINGERPRINT_GROUP_STRIDE = 5;

int ossl_padding(int padding) {
  switch (padding) {
    case PK_PADDING_NONE:
      return RSA_NO_PADDING;
    case PK_PADDING_PKCS1:
      return RSA_PKCS1_PADDING;
    case PK_PADDING_PKCS1_OAEP:
      return RSA_PKCS1_OAEP_PADDING;
    default:
      kiv_assert(padding == PK_PADDING_NONE || padding == PK_PADDING_PKCS1 ||
                 padding == PK_PADDING_PKCS1_OAEP);
      return 0;
  }
}

size_t padding_overhead(int padding) {
  switch (padding) {
    case PK_PADDING_NONE:
      return PK_NO_PADDING_OVERHEAD;
    case PK_PADDING_PKCS1:
      return PK_PKCS1_PADDING_OVERHEAD;
    case PK_PADDING_PKCS1_OAEP:
      return PK_PKCS1_OAEP_PADDING_OVERHEAD;
    default:
      kiv_assert(padding == PK_PADDING_NONE || padding == PK_PADDING_PKCS1 ||
                 padding == PK_PADDING_PKCS1_OAEP);
      return 0;
  }
}

// Every key Kiv holds is a 1024-bit RSA key: the protocol's blocks, onion
// skins and signatures are sized for it.
bool is_protocol_rsa_key(const EVP_PKEY *key) {
  return EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_bits(key) == PK_BITS;
}

bool key_has_private(const EVP_PKEY *key) {
  BIGNUM *p = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &p) != 1) {
    // Asking is not a failure worth keeping in the error queue.
    ERR_clear_error();
    return false;
  }
  BN_clear_free(p);
  return true;
}

// The PKCS#1 RSAPublicKey DER of key, or an empty vector on failure.
std::vector<uint8_t> encode_public_der(EVP_PKEY *key) {
  int len = i2d_PublicKey(key, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char *p = der.data();
  if (i2d_PublicKey(key, &p) != len) return {};
  return der;
}

// Installs key with its public DER. Returns false (the handle unchanged)
// when the DER cannot be made.
bool pk_set_key(crypto_pk_t *pk, ossl_ptr<EVP_PKEY> key, bool has_private,
                std::vector<uint8_t> der = {}) {
  if (der.empty()) der = encode_public_der(key.get());
  if (der.empty()) {
    crypto_report_errors(SEVERITY_WARN, "encoding public key");
    return false;
  }
  // A prepared context refers to the key it was made for.
  EVP_PKEY_CTX_free(pk->verify_ctx.exchange(nullptr, std::memory_order_acq_rel));
  pk->key = std::move(key);
  pk->has_private = has_private;
  pk->public_der = std::move(der);
  return true;
}

ossl_ptr<EVP_PKEY_CTX> pk_ctx(const crypto_pk_t *pk) {
  return ossl_ptr<EVP_PKEY_CTX>(EVP_PKEY_CTX_new_from_pkey(nullptr, pk->key.get(), nullptr));
}

ossl_ptr<BIGNUM> pk_bn(const crypto_pk_t *pk, const char *name) {
  BIGNUM *bn = nullptr;
  if (EVP_PKEY_get_bn_param(pk->key.get(), name, &bn) != 1) return nullptr;
  return ossl_ptr<BIGNUM>(bn);
}

}  // namespace

// ---------------------------------------------------------------- RSA keys

crypto_pk_t::~crypto_pk_t() { EVP_PKEY_CTX_free(verify_ctx.load(std::memory_order_acquire)); }

crypto_pk_t *crypto_pk_new() { return new crypto_pk_t; }

crypto_pk_t *crypto_pk_ref(crypto_pk_t *pk) {
  kiv_assert(pk);
  pk->refs.fetch_add(1, std::memory_order_relaxed);
  return pk;
}

void crypto_pk_free(crypto_pk_t *pk) {
  if (!pk) return;
  int before = pk->refs.fetch_sub(1, std::memory_order_acq_rel);
  kiv_assert(before > 0);
  if (before == 1) delete pk;
}

int crypto_pk_generate(crypto_pk_t *pk) {
  kiv_assert(pk);
  ossl_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{PK_BITS}));
  if (!key) {
    crypto_report_errors(SEVERITY_WARN, "generating RSA key");
    return -1;
  }
  return pk_set_key(pk, std::move(key), true) ? 0 : -1;
}

int crypto_pk_load_private_file(crypto_pk_t *pk, const char *path) {
  kiv_assert(pk && path);
  ossl_ptr<EVP_PKEY> key;
  if (!crypto_private_key_read(path, "reading private key from file", &key)) return -1;
  if (!is_protocol_rsa_key(key.get()) || !key_has_private(key.get())) {
    log_message(SEVERITY_WARN, "Key in \"%s\" is not a 1024-bit RSA private key.", path);
    return -1;
  }
  // Check before replacing, so that a bad file leaves the handle as it was.
  crypto_pk_t tmp;
  if (!pk_set_key(&tmp, std::move(key), true) || crypto_pk_validate(&tmp) < 1) return -1;
  pk->key = std::move(tmp.key);
  pk->has_private = true;
  pk->public_der = std::move(tmp.public_der);
  return 0;
}

int crypto_pk_private_to_file(crypto_pk_t *pk, const char *path) {
  kiv_assert(pk && path);
  if (!pk->key || !pk->has_private) return -1;
  // "type-specific" selects the PKCS#1 RSAPrivateKey structure ("RSA
  // PRIVATE KEY") instead of the default PKCS#8.
  return crypto_private_key_write(pk->key.get(), "type-specific", path, "writing private key");
}

int crypto_pk_public_to_pem(crypto_pk_t *pk, char **out_text, size_t *out_len) {
  kiv_assert(pk && out_text && out_len);
  if (!pk->key) return -1;
  // The PKCS#1 RSAPublicKey structure, labelled "RSA PUBLIC KEY".
  ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
  char *data = nullptr;
  long len = 0;
  if (!bio ||
      PEM_write_bio(bio.get(), "RSA PUBLIC KEY", "", pk->public_der.data(),
                    static_cast<long>(pk->public_der.size())) <= 0 ||
      (len = BIO_get_mem_data(bio.get(), &data)) <= 0) {
    crypto_report_errors(SEVERITY_WARN, "writing public key to string");
    return -1;
  }
  char *text = static_cast<char *>(mem_alloc(static_cast<size_t>(len) + 1));
  std::memcpy(text, data, static_cast<size_t>(len));
  text[len] = '\0';
  *out_text = text;
  *out_len = static_cast<size_t>(len);
  return 0;
}

namespace {

// Decodes exactly len bytes of PKCS#1 RSAPublicKey DER into pk; false
// (pk unchanged) unless every byte is used, the encoding is the canonical
// one, and the key is one the protocol allows.
bool decode_public_der(crypto_pk_t *pk, const uint8_t *der, size_t len) {
  if (len == 0 || len > PK_DER_MAX_LEN) return false;
  const unsigned char *p = der;
  ossl_ptr<EVP_PKEY> key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len)));
  // The decoder ignores bytes after the structure and tolerates some
  // non-canonical forms; a key must have exactly one encoding, since its
  // digest is its identity.
  if (!key || p != der + len || !is_protocol_rsa_key(key.get())) return false;
  std::vector<uint8_t> again = encode_public_der(key.get());
  if (again.size() != len || std::memcmp(again.data(), der, len) != 0) return false;
  return pk_set_key(pk, std::move(key), false, std::move(again));
}

}  // namespace

int crypto_pk_public_from_pem(crypto_pk_t *pk, const char *text, size_t len) {
  kiv_assert(pk && text);
  if (len > INT_MAX) return -1;
  // The library's key decoders take "PUBLIC KEY" as readily as "RSA PUBLIC
  // KEY"; read the block ourselves so that only the PKCS#1 form passes.
  ossl_ptr<BIO> bio(BIO_new_mem_buf(text, static_cast<int>(len)));
  char *name = nullptr, *header = nullptr;
  unsigned char *data = nullptr;
  long data_len = 0;
  if (!bio || !PEM_read_bio(bio.get(), &name, &header, &data, &data_len)) {
    crypto_report_errors(SEVERITY_WARN, "reading public key from string");
    return -1;
  }
  ossl_str_ptr owned_name(name), owned_header(header);
  ossl_buf_ptr owned_data(data);
  if (std::strcmp(name, "RSA PUBLIC KEY") != 0 || header[0] != '\0' ||
      !decode_public_der(pk, data, static_cast<size_t>(data_len))) {
    log_message(SEVERITY_WARN, "Public key text is not a 1024-bit RSA PUBLIC KEY block.");
    crypto_report_errors(SEVERITY_WARN, "reading public key from string");
    return -1;
  }
  return 0;
}

int crypto_pk_validate(crypto_pk_t *pk) {
  kiv_assert(pk);
  if (!pk->key) return -1;
  ossl_ptr<EVP_PKEY_CTX> ctx(pk_ctx(pk));
  int r = -1;
  if (ctx) r = pk->has_private ? EVP_PKEY_check(ctx.get()) : EVP_PKEY_public_check(ctx.get());
  if (r < 1) crypto_report_errors(SEVERITY_WARN, "checking RSA key");
  return r;
}

int crypto_pk_compare(const crypto_pk_t *a, const crypto_pk_t *b) {
  if (!a || !b || !a->key || !b->key) return -1;
  ossl_ptr<BIGNUM> na = pk_bn(a, OSSL_PKEY_PARAM_RSA_N), nb = pk_bn(b, OSSL_PKEY_PARAM_RSA_N);
  ossl_ptr<BIGNUM> ea = pk_bn(a, OSSL_PKEY_PARAM_RSA_E), eb = pk_bn(b, OSSL_PKEY_PARAM_RSA_E);
  if (!na || !nb || !ea || !eb) {
    crypto_report_errors(SEVERITY_WARN, "comparing keys");
    return -1;
  }
  int r = BN_cmp(na.get(), nb.get());
  return r != 0 ? r : BN_cmp(ea.get(), eb.get());
}

int crypto_pk_size(const crypto_pk_t *pk) {
  kiv_assert(pk);
  return pk->key ? EVP_PKEY_get_size(pk->key.get()) : 0;
}

int crypto_pk_to_der(const crypto_pk_t *pk, uint8_t *dest, size_t dest_len) {
  kiv_assert(pk && dest);
  if (!pk->key || pk->public_der.size() > dest_len) return -1;
  std::memcpy(dest, pk->public_der.data(), pk->public_der.size());
  return static_cast<int>(pk->public_der.size());
}

crypto_pk_t *crypto_pk_from_der(const uint8_t *data, size_t len) {
  kiv_assert(data);
  crypto_pk_ptr pk(crypto_pk_new());
  if (!decode_public_der(pk.get(), data, len)) {
    crypto_report_errors(SEVERITY_WARN, "decoding public key");
    return nullptr;
  }
  return pk.release();
}

int crypto_pk_key_digest(const crypto_pk_t *pk, uint8_t *out) {
  kiv_assert(pk && out);
  if (!pk->key) return -1;
  return crypto_sha1(pk->public_der.data(), pk->public_der.size(), out);
}

int crypto_pk_fingerprint(const crypto_pk_t *pk, char *out) {
  kiv_assert(pk && out);
  uint8_t digest[DIGEST_LEN];
  if (crypto_pk_key_digest(pk, digest) < 0) return -1;
  static const char hex[] = "0123456789ABCDEF";
  char *o = out;
  for (int i = 0; i < DIGEST_LEN; ++i) {
    *o++ = hex[digest[i] >> 4];
    *o++ = hex[digest[i] & 0xf];
    if (i % 2 == 1 && i != DIGEST_LEN - 1) *o++ = ' ';
  }
  *o = '\0';
  kiv_assert(strlen(out) == FINGERPRINT_LEN);
  kiv_assert(crypto_pk_check_fingerprint_syntax(out));
  return 0;
}

int crypto_pk_check_fingerprint_syntax(const char *text) {
  kiv_assert(text);
  for (int i = 0; i < FINGERPRINT_LEN; ++i) {
    char c = text[i];
    if (i % FINGERPRINT_GROUP_STRIDE == FINGERPRINT_GROUP_STRIDE - 1) {
      if (!c || !std::strchr(" \t\n\v\f\r", c)) return 0;
    } else {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return 0;
    }
  }
  return text[FINGERPRINT_LEN] == '\0';
}

// ---------------------------------------------------------------- RSA operations

int crypto_pk_encrypt_raw(crypto_pk_t *pk, const uint8_t *from, size_t from_len, uint8_t *to,
                          size_t to_len, int padding) {
  kiv_assert(pk && from && to);
  int pad = ossl_padding(padding);
  if (!pk->key) return -1;
  kiv_assert(to_len >= static_cast<size_t>(crypto_pk_size(pk)));
  ossl_ptr<EVP_PKEY_CTX> ctx(pk_ctx(pk));
  size_t out_len = to_len;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), to, &out_len, from, from_len) <= 0) {
    crypto_report_errors(SEVERITY_WARN, "performing RSA encryption");
    return -1;
  }
  return static_cast<int>(out_len);
}

int crypto_pk_decrypt_raw(crypto_pk_t *pk, const uint8_t *from, size_t from_len, uint8_t *to,
                          size_t to_len, int padding, int warn) {
  kiv_assert(pk && from && to);
  int pad = ossl_padding(padding);
  if (!pk->key || !pk->has_private) return -1;
  int severity = warn ? SEVERITY_WARN : SEVERITY_INFO;
  ossl_ptr<EVP_PKEY_CTX> ctx(pk_ctx(pk));
  // The library wants room for a whole block; the plaintext may be shorter
  // than the caller's buffer needs to be.
  crypto_secret_t<PK_BYTES> buf;
  size_t out_len = sizeof buf.b;
  if (crypto_pk_size(pk) != PK_BYTES || !ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pad) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), buf.b, &out_len, from, from_len) <= 0) {
    crypto_report_errors(severity, "performing RSA decryption");
    return -1;
  }
  if (out_len > to_len) {
    log_message(severity, "RSA decryption gave %zu bytes; only %zu fit.", out_len, to_len);
    return -1;
  }
  std::memcpy(to, buf.b, out_len);
  return static_cast<int>(out_len);
}

int crypto_pk_sign_raw(crypto_pk_t *pk, const uint8_t *from, size_t from_len, uint8_t *to,
                       size_t to_len) {
  kiv_assert(pk && from && to);
  if (!pk->key || !pk->has_private) return -1;
  kiv_assert(to_len >= static_cast<size_t>(crypto_pk_size(pk)));
  ossl_ptr<EVP_PKEY_CTX> ctx(pk_ctx(pk));
  size_t sig_len = to_len;
  // No signature digest is set: the block holds `from` itself, with no
  // DigestInfo around it.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_sign(ctx.get(), to, &sig_len, from, from_len) <= 0) {
    crypto_report_errors(SEVERITY_WARN, "generating RSA signature");
    return -1;
  }
  return static_cast<int>(sig_len);
}

int crypto_pk_verify_raw(crypto_pk_t *pk, const uint8_t *sig, size_t sig_len, uint8_t *to,
                         size_t to_len) {
  kiv_assert(pk && sig && to);
  if (!pk->key) return -1;
  if (crypto_pk_size(pk) != PK_BYTES) {
    crypto_report_errors(SEVERITY_WARN, "checking RSA signature");
    return -1;
  }
  // Take the key's prepared context if no other thread holds it; otherwise
  // prepare one.
  ossl_ptr<EVP_PKEY_CTX> ctx(pk->verify_ctx.exchange(nullptr, std::memory_order_acq_rel));
  if (!ctx) {
    ctx = pk_ctx(pk);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
      crypto_report_errors(SEVERITY_WARN, "checking RSA signature");
      return -1;
    }
  }
  uint8_t buf[PK_BYTES];
  size_t out_len = sizeof buf;
  if (EVP_PKEY_verify_recover(ctx.get(), buf, &out_len, sig, sig_len) <= 0) {
    // A context that saw a failure is not reused.
    crypto_report_errors(SEVERITY_WARN, "checking RSA signature");
    return -1;
  }
  // Put it back for the next check, unless another thread's is there already.
  EVP_PKEY_CTX *expected = nullptr;
  if (pk->verify_ctx.compare_exchange_strong(expected, ctx.get(), std::memory_order_acq_rel))
    (void)ctx.release();
  if (out_len > to_len) {
    log_message(SEVERITY_WARN, "Recovered signature of %zu bytes does not fit in %zu.", out_len,
                to_len);
    return -1;
  }
  std::memcpy(to, buf, out_len);
  return static_cast<int>(out_len);
}

int crypto_pk_sign_digest(crypto_pk_t *pk, const uint8_t *data, size_t data_len, uint8_t *to,
                          size_t to_len) {
  kiv_assert(pk && data && to);
  uint8_t digest[DIGEST_LEN];
  if (crypto_sha1(data, data_len, digest) < 0) return -1;
  return crypto_pk_sign_raw(pk, digest, DIGEST_LEN, to, to_len);
}

int crypto_pk_verify_digest(crypto_pk_t *pk, const uint8_t *data, size_t data_len,
                            const uint8_t *sig, size_t sig_len) {
  kiv_assert(pk && data && sig);
  uint8_t digest[DIGEST_LEN];
  if (crypto_sha1(data, data_len, digest) < 0) {
    log_message(SEVERITY_WARN, "couldn't compute digest");
    return -1;
  }
  uint8_t recovered[PK_BYTES];
  int r = crypto_pk_verify_raw(pk, sig, sig_len, recovered, sizeof recovered);
  if (r < 0) return -1;
  if (r != DIGEST_LEN) {
    log_message(SEVERITY_WARN, "Invalid signature");
    return -1;
  }
  if (CRYPTO_memcmp(recovered, digest, DIGEST_LEN) != 0) {
    log_message(SEVERITY_WARN, "Signature mismatched with digest.");
    return -1;
  }
  return 0;
}

int crypto_pk_hybrid_seal(crypto_pk_t *pk, const uint8_t *from, size_t from_len, uint8_t *to,
                          size_t to_len, int padding, int force) {
  kiv_assert(pk && from && to);
  size_t overhead = padding_overhead(padding);
  if (!pk->key || crypto_pk_size(pk) != PK_BYTES) return -1;
  constexpr size_t k = PK_BYTES;
  if (padding == PK_PADDING_NONE && from_len < k) return -1;
  if (!force && from_len + overhead <= k)
    return crypto_pk_encrypt_raw(pk, from, from_len, to, to_len, padding);

  // The RSA block carries the symmetric key and as much input as fits.
  const size_t head = k - overhead - CIPHER_KEY_LEN;
  if (from_len <= head) {
    // Only reachable with force. Taking `head` bytes would read past the
    // input, and a shorter block would make an output no longer than one
    // block, which opening would take for a plain single block.
    log_message(SEVERITY_WARN, "Hybrid encryption forced on %zu bytes; need more than %zu.",
                from_len, head);
    return -1;
  }
  const size_t out_len = from_len + overhead + CIPHER_KEY_LEN;
  kiv_assert(to_len >= out_len);

  crypto_cipher_ptr cipher(crypto_cipher_new());
  if (crypto_cipher_new_random_key(cipher.get()) < 0) return -1;
  // Without padding the block is the raw RSA input: keep it below the
  // modulus (whose top bit is set) by clearing the key's top bit.
  if (padding == PK_PADDING_NONE) cipher->key[0] &= 0x7f;
  if (crypto_cipher_start(cipher.get()) < 0) return -1;

  crypto_secret_t<PK_BYTES> block;
  std::memcpy(block.b, cipher->key, CIPHER_KEY_LEN);
  std::memcpy(block.b + CIPHER_KEY_LEN, from, head);
  int r = crypto_pk_encrypt_raw(pk, block.b, k - overhead, to, to_len, padding);
  if (r != static_cast<int>(k)) return -1;
  crypto_cipher_crypt(cipher.get(), from + head, from_len - head, to + k);
  return static_cast<int>(out_len);
}

int crypto_pk_hybrid_open(crypto_pk_t *pk, const uint8_t *from, size_t from_len, uint8_t *to,
                          size_t to_len, int padding, int warn) {
  kiv_assert(pk && from && to);
  if (!pk->key || crypto_pk_size(pk) != PK_BYTES) return -1;
  constexpr size_t k = PK_BYTES;
  if (from_len <= k) return crypto_pk_decrypt_raw(pk, from, from_len, to, to_len, padding, warn);

  int severity = warn ? SEVERITY_WARN : SEVERITY_INFO;
  crypto_secret_t<PK_BYTES> block;
  int dec_len = crypto_pk_decrypt_raw(pk, from, k, block.b, sizeof block.b, padding, warn);
  if (dec_len < 0) {
    log_message(severity, "Error decrypting public-key data");
    return -1;
  }
  if (dec_len < CIPHER_KEY_LEN) {
    log_message(severity, "No room for a symmetric key");
    return -1;
  }
  const size_t head = static_cast<size_t>(dec_len) - CIPHER_KEY_LEN;
  const size_t out_len = head + (from_len - k);
  if (out_len > to_len) {
    log_message(severity, "Hybrid plaintext of %zu bytes does not fit in %zu.", out_len, to_len);
    return -1;
  }
  crypto_cipher_ptr cipher(crypto_cipher_new_with_key(block.b, 0));
  if (!cipher) return -1;
  std::memcpy(to, block.b + CIPHER_KEY_LEN, head);
  crypto_cipher_crypt(cipher.get(), from + k, from_len - k, to + head);
  return static_cast<int>(out_len);
}

}  // namespace kiv
