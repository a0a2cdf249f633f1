#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "log.h"
#include "platform.h"
#include "util.h"

namespace kiv {

namespace {

// Longest input handed to the library's int-sized interfaces in one call.
constexpr size_t OSSL_MAX_CHUNK = size_t{1} << 30;
// Longest public-key DER worth decoding (a 1024-bit key takes 140 bytes).
constexpr size_t PK_DER_MAX_LEN = 512;
// The entropy taken from the operating system at seeding.
constexpr size_t SEED_ENTROPY_LEN = 20;
// Hex digits and spaces of a fingerprint: a space after every fourth digit.
constexpr int FINGERPRINT_GROUP_STRIDE = 5;
// Base64 line: 48 input bytes become 64 characters and a line feed.
constexpr size_t B64_LINE_INPUT = 48;
constexpr size_t B64_LINE_OUTPUT = 66;
constexpr size_t B64_DECODE_LINE_INPUT = 64;
constexpr size_t B64_DECODE_LINE_OUTPUT = 49;
constexpr char BASE32_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";

const char *or_null(const char *s) { return (s && *s) ? s : "(null)"; }

// SHA-1, fetched once and kept for the life of the process: reusing the
// fetched algorithm spares a lookup on every initialisation.
const EVP_MD *sha1_md() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  kiv_assert(md);
  return md;
}

// ---------------------------------------------------------------- RSA helpers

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

// The 1024-bit group and its parameter set, built once from the hex text.
struct dh_group_t {
  ossl_ptr<BIGNUM> p;
  ossl_ptr<BIGNUM> g;
  ossl_ptr<EVP_PKEY> params;
};

const dh_group_t &dh_group() {
  static dh_group_t group;
  static std::once_flag once;
  std::call_once(once, [] {
    BIGNUM *p = nullptr;
    if (!BN_hex2bn(&p, DH_GROUP_2_PRIME_HEX)) return;
    ossl_ptr<BIGNUM> pp(p);
    ossl_ptr<BIGNUM> g(BN_new());
    if (!g || !BN_set_word(g.get(), DH_GENERATOR)) return;
    ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, pp.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()))
      return;
    ossl_ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY *key = nullptr;
    // No subgroup order is given: with q present the library would insist on
    // generating exponents below it, which this group does not publish.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEY_PARAMETERS, params.get()) <= 0)
      return;
    group.p = std::move(pp);
    group.g = std::move(g);
    group.params.reset(key);
  });
  return group;
}

}  // namespace

// ---------------------------------------------------------------- start-up

void crypto_startup() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

void crypto_shutdown() {}

void crypto_report_errors_as(int severity, const char *who, const char *activity) {
  const char *func = nullptr;
  unsigned long e;
  while ((e = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0) {
    const char *reason = or_null(ERR_reason_error_string(e));
    const char *lib = or_null(ERR_lib_error_string(e));
    if (activity)
      log_message(severity, "%s error while %s: %s (in %s:%s)", who, activity, reason, lib,
                  or_null(func));
    else
      log_message(severity, "%s error: %s (in %s:%s)", who, reason, lib, or_null(func));
  }
}

void crypto_report_errors(int severity, const char *activity) {
  crypto_report_errors_as(severity, "crypto", activity);
}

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

namespace {

bool path_chars_ok(const char *path) {
  for (const char *c = path; *c; ++c) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              std::strchr(".-_/\\ ", *c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

// Keys on disk are never encrypted: refuse at once instead of prompting.
int no_password_cb(char *, int, int, void *) { return 0; }

}  // namespace

int crypto_pk_load_private_file(crypto_pk_t *pk, const char *path) {
  kiv_assert(pk && path);
  if (!path_chars_ok(path)) return -1;
  ossl_ptr<BIO> bio(BIO_new_file(path, "rb"));
  ossl_ptr<EVP_PKEY> key;
  if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password_cb, nullptr));
  if (!key) {
    crypto_report_errors(SEVERITY_WARN, "reading private key from file");
    return -1;
  }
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
  ossl_ptr<OSSL_ENCODER_CTX> ectx(OSSL_ENCODER_CTX_new_for_pkey(
      pk->key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  unsigned char *data = nullptr;
  size_t len = 0;
  if (!ectx || OSSL_ENCODER_CTX_get_num_encoders(ectx.get()) == 0 ||
      !OSSL_ENCODER_to_data(ectx.get(), &data, &len)) {
    crypto_report_errors(SEVERITY_WARN, "writing private key");
    return -1;
  }
  // The text is the secret itself: wipe every copy once written.
  std::string text(reinterpret_cast<const char *>(data), len);
  OPENSSL_clear_free(data, len);
  int r = write_file(path, text.c_str());
  OPENSSL_cleanse(text.data(), text.size());
  return r;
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

// ---------------------------------------------------------------- AES-128-CTR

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

// ---------------------------------------------------------------- SHA-1

int crypto_sha1(const uint8_t *data, size_t len, uint8_t *out) {
  kiv_assert(out && (data || len == 0));
  // Each thread keeps one context for its one-shot digests: allocating and
  // freeing one per call costs a good part of hashing a short text.
  thread_local ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) out_of_memory();
  if (EVP_DigestInit_ex2(ctx.get(), sha1_md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data, len) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, nullptr) != 1) {
    crypto_report_errors(SEVERITY_WARN, "computing digest");
    return -1;
  }
  return 0;
}

crypto_digest_t *crypto_digest_new() {
  auto *d = new crypto_digest_t;
  d->ctx.reset(EVP_MD_CTX_new());
  if (!d->ctx) out_of_memory();
  int ok = EVP_DigestInit_ex2(d->ctx.get(), sha1_md(), nullptr);
  kiv_assert(ok == 1);
  return d;
}

void crypto_digest_free(crypto_digest_t *d) { delete d; }

void crypto_digest_feed(crypto_digest_t *d, const uint8_t *data, size_t len) {
  kiv_assert(d && (data || len == 0));
  int ok = EVP_DigestUpdate(d->ctx.get(), data, len);
  kiv_assert(ok == 1);
}

void crypto_digest_peek(const crypto_digest_t *d, uint8_t *out, size_t out_len) {
  kiv_assert(d && out);
  kiv_assert(out_len <= DIGEST_LEN);
  // Finish a copy in a context of this thread's own, so that any thread may
  // peek; it is kept, since a peek per relay cell would otherwise allocate
  // and free one every time.
  thread_local ossl_ptr<EVP_MD_CTX> tmp(EVP_MD_CTX_new());
  if (!tmp) out_of_memory();
  uint8_t full[DIGEST_LEN];
  int ok = EVP_MD_CTX_copy_ex(tmp.get(), d->ctx.get()) == 1 &&
           EVP_DigestFinal_ex(tmp.get(), full, nullptr) == 1;
  kiv_assert(ok);
  std::memcpy(out, full, out_len);
}

crypto_digest_t *crypto_digest_clone(const crypto_digest_t *d) {
  kiv_assert(d);
  auto *c = new crypto_digest_t;
  c->ctx.reset(EVP_MD_CTX_new());
  if (!c->ctx) out_of_memory();
  int ok = EVP_MD_CTX_copy_ex(c->ctx.get(), d->ctx.get());
  kiv_assert(ok == 1);
  return c;
}

void crypto_digest_copy_into(crypto_digest_t *into, const crypto_digest_t *from) {
  kiv_assert(into && from);
  int ok = EVP_MD_CTX_copy_ex(into->ctx.get(), from->ctx.get());
  kiv_assert(ok == 1);
}

// ---------------------------------------------------------------- Diffie-Hellman

const char DH_GROUP_2_PRIME_HEX[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

crypto_dh_t *crypto_dh_create() {
  const dh_group_t &group = dh_group();
  if (!group.params) {
    crypto_report_errors(SEVERITY_WARN, "creating DH object");
    return nullptr;
  }
  auto *dh = new crypto_dh_t;
  // The parameters never change once built: each handle shares them until
  // it generates its own key pair.
  EVP_PKEY_up_ref(group.params.get());
  dh->key.reset(group.params.get());
  return dh;
}

int crypto_dh_get_bytes(const crypto_dh_t *dh) {
  kiv_assert(dh && dh->key);
  return EVP_PKEY_get_size(dh->key.get());
}

int crypto_dh_make_public(crypto_dh_t *dh) {
  kiv_assert(dh && dh->key);
  ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, dh->key.get(), nullptr));
  int priv_bits = DH_PRIVATE_BITS;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &priv_bits),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY *key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    crypto_report_errors(SEVERITY_WARN, "generating DH key");
    return -1;
  }
  dh->key.reset(key);
  dh->has_keypair = true;
  return 0;
}

int crypto_dh_export_public(crypto_dh_t *dh, uint8_t *out, size_t out_len) {
  kiv_assert(dh && out);
  if (!dh->has_keypair && crypto_dh_make_public(dh) < 0) return -1;
  BIGNUM *pub = nullptr;
  if (EVP_PKEY_get_bn_param(dh->key.get(), OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) {
    crypto_report_errors(SEVERITY_WARN, "exporting DH public value");
    return -1;
  }
  ossl_ptr<BIGNUM> owned(pub);
  if (out_len > INT_MAX || static_cast<size_t>(BN_num_bytes(pub)) > out_len) return -1;
  if (BN_bn2binpad(pub, out, static_cast<int>(out_len)) < 0) return -1;
  return 0;
}

int crypto_dh_derive_keys(crypto_dh_t *dh, const uint8_t *peer_public, size_t peer_len,
                          uint8_t *out, size_t secret_bytes_out) {
  kiv_assert(dh && peer_public && out);
  kiv_assert(secret_bytes_out/DIGEST_LEN <= 255);
  const dh_group_t &group = dh_group();
  if (!dh->has_keypair || !group.params || peer_len > INT_MAX) {
    log_message(SEVERITY_WARN, "Cannot complete DH handshake: no key pair or bad peer value.");
    return -1;
  }
  int result = -1;
  ossl_ptr<BIGNUM> peer_bn(BN_bin2bn(peer_public, static_cast<int>(peer_len), nullptr));
  ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  ossl_ptr<OSSL_PARAM> params;
  if (peer_bn && bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, group.p.get()) &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, group.g.get()) &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, peer_bn.get()))
    params.reset(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl_ptr<EVP_PKEY_CTX> peer_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY *peer_raw = nullptr;
  if (params && peer_ctx && EVP_PKEY_fromdata_init(peer_ctx.get()) > 0)
    (void)EVP_PKEY_fromdata(peer_ctx.get(), &peer_raw, EVP_PKEY_PUBLIC_KEY, params.get());
  ossl_ptr<EVP_PKEY> peer(peer_raw);

  // derive_set_peer validates the peer's value: 0, 1, p-1, p and above are
  // refused, since each yields a secret an attacker can predict. Never skip
  // that check.
  ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, dh->key.get(), nullptr));
  crypto_secret_t<DH_KEY_LEN + 1> secret;
  size_t secret_len = DH_KEY_LEN;
  // Leading zero bytes of the shared value are dropped (no padding): the key
  // expansion hashes the value's minimal big-endian form.
  if (peer && ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
      EVP_PKEY_CTX_set_dh_pad(ctx.get(), 0) > 0 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) > 0 &&
      EVP_PKEY_derive(ctx.get(), secret.b, &secret_len) > 0 && secret_len <= DH_KEY_LEN) {
    result = static_cast<int>(secret_bytes_out);
    crypto_secret_t<DIGEST_LEN> block;
    for (size_t i = 0; i < secret_bytes_out; i += DIGEST_LEN) {
      secret.b[secret_len] = static_cast<uint8_t>(i / DIGEST_LEN);
      if (crypto_sha1(secret.b, secret_len + 1, block.b) < 0) {
        result = -1;
        break;
      }
      std::memcpy(out + i, block.b, std::min<size_t>(DIGEST_LEN, secret_bytes_out - i));
    }
  }
  crypto_report_errors(SEVERITY_WARN, "completing DH handshake");
  if (result < 0) OPENSSL_cleanse(out, secret_bytes_out);
  return result;
}

void crypto_dh_release(crypto_dh_t *dh) { delete dh; }

// ---------------------------------------------------------------- X25519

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
  ossl_ptr<OSSL_ENCODER_CTX> ectx(OSSL_ENCODER_CTX_new_for_pkey(k->key.get(), EVP_PKEY_KEYPAIR,
                                                                "PEM", "PrivateKeyInfo", nullptr));
  unsigned char *data = nullptr;
  size_t len = 0;
  if (!ectx || OSSL_ENCODER_CTX_get_num_encoders(ectx.get()) == 0 ||
      !OSSL_ENCODER_to_data(ectx.get(), &data, &len)) {
    crypto_report_errors(SEVERITY_WARN, "writing X25519 private key");
    return -1;
  }
  std::string text(reinterpret_cast<const char *>(data), len);
  OPENSSL_clear_free(data, len);
  int r = write_file(path, text.c_str());
  OPENSSL_cleanse(text.data(), text.size());
  return r;
}

int crypto_x25519_load_private_file(crypto_x25519_t *out, const char *path) {
  kiv_assert(out && path);
  if (!path_chars_ok(path)) return -1;
  ossl_ptr<BIO> bio(BIO_new_file(path, "rb"));
  crypto_x25519_t loaded;
  if (bio) loaded.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password_cb, nullptr));
  if (!loaded.key) {
    crypto_report_errors(SEVERITY_WARN, "reading X25519 private key from file");
    return -1;
  }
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

// ---------------------------------------------------------------- SHA-256, HMAC, HKDF, AES-GCM

namespace {

const EVP_MD *sha256_md() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  kiv_assert(md);
  return md;
}

const EVP_CIPHER *aes256gcm_cipher() {
  static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  kiv_assert(cipher);
  return cipher;
}

// Each thread keeps one HMAC-SHA256 context, keyed afresh by every call:
// fetching the algorithms and allocating a context per call would cost more
// than the short inputs of a handshake.
EVP_MAC_CTX *hmac_ctx() {
  static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  kiv_assert(mac);
  thread_local ossl_ptr<EVP_MAC_CTX> ctx = [] {
    ossl_ptr<EVP_MAC_CTX> made(EVP_MAC_CTX_new(mac));
    if (!made) out_of_memory();
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const int set = EVP_MAC_CTX_set_params(made.get(), params);
    kiv_assert(set == 1);
    return made;
  }();
  return ctx.get();
}

// The 96-bit nonce: four zero bytes, then n big-endian.
void gcm_nonce(uint64_t n, uint8_t out[12]) {
  for (int i = 0; i < 4; ++i) out[i] = 0;
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
}

EVP_CIPHER_CTX *gcm_ctx() {
  thread_local ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) out_of_memory();
  return ctx.get();
}

}  // namespace

int crypto_sha256(std::initializer_list<std::span<const uint8_t>> parts, uint8_t *out) {
  kiv_assert(out);
  thread_local ossl_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) out_of_memory();
  bool ok = EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) == 1;
  for (std::span<const uint8_t> p : parts)
    ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out, nullptr) != 1) {
    crypto_report_errors(SEVERITY_WARN, "computing SHA-256");
    return -1;
  }
  return 0;
}

int crypto_hmac_sha256(std::span<const uint8_t> key,
                       std::initializer_list<std::span<const uint8_t>> parts, uint8_t *out) {
  kiv_assert(out);
  EVP_MAC_CTX *ctx = hmac_ctx();
  // The digest was set once with the context; only the key is new.
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), nullptr) == 1;
  for (std::span<const uint8_t> p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  size_t len = 0;
  if (!ok || EVP_MAC_final(ctx, out, &len, SHA256_LEN) != 1 || len != SHA256_LEN) {
    OPENSSL_cleanse(out, SHA256_LEN);
    crypto_report_errors(SEVERITY_WARN, "computing HMAC-SHA256");
    return -1;
  }
  return 0;
}

int crypto_hkdf_sha256(const uint8_t *ck, std::span<const uint8_t> ikm, int n_outputs,
                       uint8_t *out) {
  kiv_assert(ck && out);
  kiv_assert(n_outputs >= 1 && n_outputs <= HKDF_MAX_OUTPUTS);
  crypto_secret_t<SHA256_LEN> temp_key;
  crypto_secret_t<SHA256_LEN * HKDF_MAX_OUTPUTS> outputs;
  bool ok = crypto_hmac_sha256({ck, SHA256_LEN}, {ikm}, temp_key.b) == 0;
  for (int i = 0; ok && i < n_outputs; ++i) {
    const uint8_t counter = static_cast<uint8_t>(i + 1);
    uint8_t *o = outputs.b + SHA256_LEN * static_cast<size_t>(i);
    // Each output after the first chains on the one before it.
    const std::span<const uint8_t> previous =
        i == 0 ? std::span<const uint8_t>() : std::span<const uint8_t>(o - SHA256_LEN, SHA256_LEN);
    ok = crypto_hmac_sha256(temp_key.b, {previous, {&counter, 1}}, o) == 0;
  }
  const size_t n = SHA256_LEN * static_cast<size_t>(n_outputs);
  if (!ok) {
    OPENSSL_cleanse(out, n);
    return -1;
  }
  std::memcpy(out, outputs.b, n);
  return 0;
}

int crypto_aes256gcm_seal_empty(const uint8_t *key, uint64_t nonce, std::span<const uint8_t> ad,
                                uint8_t *tag_out) {
  kiv_assert(key && tag_out);
  EVP_CIPHER_CTX *ctx = gcm_ctx();
  uint8_t iv[12];
  gcm_nonce(nonce, iv);
  uint8_t no_output[GCM_TAG_LEN];  // the empty payload writes nothing here
  int len = 0;
  bool ok = ad.size() <= INT_MAX &&
            EVP_EncryptInit_ex2(ctx, aes256gcm_cipher(), key, iv, nullptr) == 1 &&
            (ad.empty() ||
             EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, no_output, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, GCM_TAG_LEN, tag_out) == 1;
  // The context keeps the key schedule until its next use: wipe it now.
  EVP_CIPHER_CTX_reset(ctx);
  if (!ok) {
    OPENSSL_cleanse(tag_out, GCM_TAG_LEN);
    crypto_report_errors(SEVERITY_WARN, "sealing with AES-256-GCM");
    return -1;
  }
  return 0;
}

int crypto_aes256gcm_open_empty(const uint8_t *key, uint64_t nonce, std::span<const uint8_t> ad,
                                const uint8_t *tag) {
  kiv_assert(key && tag);
  EVP_CIPHER_CTX *ctx = gcm_ctx();
  uint8_t iv[12];
  gcm_nonce(nonce, iv);
  uint8_t tag_copy[GCM_TAG_LEN];
  std::memcpy(tag_copy, tag, sizeof tag_copy);
  uint8_t no_output[GCM_TAG_LEN];  // the empty payload writes nothing here
  int len = 0;
  const bool ok =
      ad.size() <= INT_MAX && EVP_DecryptInit_ex2(ctx, aes256gcm_cipher(), key, iv, nullptr) == 1 &&
      (ad.empty() ||
       EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, GCM_TAG_LEN, tag_copy) == 1 &&
      EVP_DecryptFinal_ex(ctx, no_output, &len) == 1;
  EVP_CIPHER_CTX_reset(ctx);
  // A wrong tag comes from outside: not ours to log.
  ERR_clear_error();
  return ok ? 0 : -1;
}

// ---------------------------------------------------------------- Noise

int crypto_noise_init(crypto_noise_symmetric_t *st, std::span<const uint8_t> name) {
  kiv_assert(st);
  OPENSSL_cleanse(st->h.b, SHA256_LEN);
  if (name.size() <= SHA256_LEN) {
    std::memcpy(st->h.b, name.data(), name.size());
  } else if (crypto_sha256({name}, st->h.b) < 0) {
    return -1;
  }
  std::memcpy(st->ck.b, st->h.b, SHA256_LEN);
  OPENSSL_cleanse(st->k.b, SHA256_LEN);
  st->n = 0;
  st->has_k = false;
  return 0;
}

int crypto_noise_mix_hash(crypto_noise_symmetric_t *st, std::span<const uint8_t> data) {
  kiv_assert(st);
  return crypto_sha256({{st->h.b, SHA256_LEN}, data}, st->h.b);
}

int crypto_noise_mix_key(crypto_noise_symmetric_t *st, std::span<const uint8_t> ikm) {
  kiv_assert(st);
  crypto_secret_t<2 * SHA256_LEN> out;
  if (crypto_hkdf_sha256(st->ck.b, ikm, 2, out.b) < 0) return -1;
  std::memcpy(st->ck.b, out.b, SHA256_LEN);
  std::memcpy(st->k.b, out.b + SHA256_LEN, SHA256_LEN);
  st->n = 0;
  st->has_k = true;
  return 0;
}

int crypto_noise_encrypt_and_hash_empty(crypto_noise_symmetric_t *st, uint8_t *tag_out) {
  kiv_assert(st && st->has_k && tag_out);
  if (crypto_aes256gcm_seal_empty(st->k.b, st->n, {st->h.b, SHA256_LEN}, tag_out) < 0) return -1;
  ++st->n;
  return crypto_noise_mix_hash(st, {tag_out, GCM_TAG_LEN});
}

int crypto_noise_decrypt_and_hash_empty(crypto_noise_symmetric_t *st, const uint8_t *tag) {
  kiv_assert(st && st->has_k && tag);
  const bool right = crypto_aes256gcm_open_empty(st->k.b, st->n, {st->h.b, SHA256_LEN}, tag) == 0;
  ++st->n;
  const bool hashed = crypto_noise_mix_hash(st, {tag, GCM_TAG_LEN}) == 0;
  return right && hashed ? 0 : -1;
}

// ---------------------------------------------------------------- randomness

int crypto_seed_entropy() {
  crypto_secret_t<SEED_ENTROPY_LEN> buf;
  size_t got = 0;
  // getrandom blocks only until the kernel pool is first initialised;
  // interrupted calls are retried a bounded number of times.
  for (int tries = 0; got < sizeof buf.b && tries < 16; ++tries) {
    ssize_t r = getrandom(buf.b + got, sizeof buf.b - got, 0);
    if (r > 0)
      got += static_cast<size_t>(r);
    else if (r < 0 && errno != EINTR)
      break;
  }
  if (got != sizeof buf.b) {
    log_message(SEVERITY_ERR, "Can't get entropy from the operating system.");
    return -1;
  }
  RAND_add(buf.b, sizeof buf.b, static_cast<double>(sizeof buf.b));
  // And let the library draw on its own sources as well.
  if (RAND_poll() != 1) crypto_report_errors(SEVERITY_WARN, "seeding random generator");
  return 0;
}

int crypto_strong_random(size_t n, uint8_t *to) {
  kiv_assert(to || n == 0);
  while (n > 0) {
    size_t chunk = std::min(n, OSSL_MAX_CHUNK);
    if (RAND_priv_bytes(to, static_cast<int>(chunk)) != 1) {
      crypto_report_errors(SEVERITY_WARN, "generating random data");
      return -1;
    }
    to += chunk;
    n -= chunk;
  }
  return 0;
}

namespace {
// Set by any thread whose draw failed; read by the main loop.
std::atomic<bool> fast_random_failed{false};
}  // namespace

bool crypto_random_failed() { return fast_random_failed.load(); }
void crypto_random_failed_clear() { fast_random_failed.store(false); }

void crypto_fast_random(size_t n, uint8_t *to) {
  kiv_assert(to || n == 0);
  while (n > 0) {
    size_t chunk = std::min(n, OSSL_MAX_CHUNK);
    // A generator that could not reseed may do so once the system's
    // sources have been drawn on again.
    if (RAND_bytes(to, static_cast<int>(chunk)) != 1 &&
        (RAND_poll() != 1 || RAND_bytes(to, static_cast<int>(chunk)) != 1)) {
      // Callers cannot fail, and what they draw is never secret: they get
      // zeros (an identifier, a choice) until the loop ends the process
      // after this pass, rather than an exit in the middle of it.
      std::memset(to, 0, n);
      if (!fast_random_failed.exchange(true)) {
        log_message(SEVERITY_ERR, "RAND_pseudo_bytes failed unexpectedly.");
        crypto_report_errors(SEVERITY_ERR, "generating random data");
      }
      return;
    }
    to += chunk;
    n -= chunk;
  }
}

unsigned int crypto_random_below(unsigned int max) {
  kiv_assert(max > 0);
  kiv_assert(max < UINT_MAX);
  // Values at or above the cutoff would favour the low residues.
  const unsigned int cutoff = UINT_MAX - (UINT_MAX % max);
  for (;;) {
    unsigned int val;
    crypto_fast_random(sizeof val, reinterpret_cast<uint8_t *>(&val));
    if (val < cutoff) return val % max;
  }
}

// ---------------------------------------------------------------- encodings

int b64_encode(char *dest, size_t dest_len, const uint8_t *src, size_t src_len) {
  kiv_assert(dest && (src || src_len == 0));
  if (src_len > INT_MAX / 2 || dest_len < (src_len / B64_LINE_INPUT + 1) * B64_LINE_OUTPUT)
    return -1;
  if (src_len == 0) return 0;  // the library calls an empty update an error
  ossl_ptr<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) out_of_memory();
  EVP_EncodeInit(ctx.get());
  auto *out = reinterpret_cast<unsigned char *>(dest);
  int len = 0, final_len = 0;
  if (EVP_EncodeUpdate(ctx.get(), out, &len, src, static_cast<int>(src_len)) != 1) return -1;
  EVP_EncodeFinal(ctx.get(), out + len, &final_len);
  return len + final_len;
}

namespace {

// Value of each base64 character, B64_NOT_ALPHABET for the others.
constexpr uint8_t B64_NOT_ALPHABET = 0xFF;
constexpr std::array<uint8_t, 256> b64_values() {
  std::array<uint8_t, 256> t{};
  for (auto &v : t) v = B64_NOT_ALPHABET;
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> B64_VALUES = b64_values();

// Decodes the plain form b64_encode writes: groups of four alphabet
// characters, line feeds anywhere between them, and "=" padding only at the
// very end. Returns false, writing nothing that counts, for any other text;
// the library's decoder (which tolerates more) then has the last word. On
// text of the plain form both give the same bytes: this only spares the
// library's general machinery on the common case (a directory has a
// thousand signatures).
bool b64_decode_plain(uint8_t *dest, const char *src, size_t src_len, size_t *out_len) {
  uint32_t acc = 0;
  int in_group = 0, padding = 0;
  size_t n = 0;
  size_t i = 0;
  // Whole groups of four alphabet characters, the bulk of every line, a
  // group at a time; a line feed between groups is skipped. Anything else
  // (padding, a line feed inside a group, a stray character) is left to the
  // character-by-character loop below, which starts at a group boundary.
  while (i + 4 <= src_len) {
    if (src[i] == '\n') {
      ++i;
      continue;
    }
    const uint32_t a = B64_VALUES[static_cast<unsigned char>(src[i])];
    const uint32_t b = B64_VALUES[static_cast<unsigned char>(src[i + 1])];
    const uint32_t c = B64_VALUES[static_cast<unsigned char>(src[i + 2])];
    const uint32_t d = B64_VALUES[static_cast<unsigned char>(src[i + 3])];
    if (((a | b | c | d) & 0xC0) != 0) break;
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    dest[n] = static_cast<uint8_t>(v >> 16);
    dest[n + 1] = static_cast<uint8_t>(v >> 8);
    dest[n + 2] = static_cast<uint8_t>(v);
    n += 3;
    i += 4;
  }
  for (; i < src_len; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c == '\n') continue;
    if (c == '=') {
      // At most two, and only in the last two places of a group.
      if (in_group < 2 || ++padding > 2) return false;
      acc <<= 6;
      if (++in_group == 4) {
        dest[n++] = static_cast<uint8_t>(acc >> 16);
        if (padding == 1) dest[n++] = static_cast<uint8_t>(acc >> 8);
        in_group = 0;
      }
      continue;
    }
    const uint8_t v = B64_VALUES[c];
    if (v == B64_NOT_ALPHABET || padding > 0) return false;
    acc = acc << 6 | v;
    if (++in_group == 4) {
      dest[n++] = static_cast<uint8_t>(acc >> 16);
      dest[n++] = static_cast<uint8_t>(acc >> 8);
      dest[n++] = static_cast<uint8_t>(acc);
      in_group = 0;
      acc = 0;
    }
  }
  if (in_group != 0) return false;
  *out_len = n;
  return true;
}

}  // namespace

int b64_decode(uint8_t *dest, size_t dest_len, const char *src, size_t src_len) {
  kiv_assert(dest && (src || src_len == 0));
  if (src_len > INT_MAX / 2 ||
      dest_len < (src_len / B64_DECODE_LINE_INPUT + 1) * B64_DECODE_LINE_OUTPUT)
    return -1;
  // The room checked above holds three bytes for every four characters.
  size_t plain_len = 0;
  if (b64_decode_plain(dest, src, src_len, &plain_len)) return static_cast<int>(plain_len);
  ossl_ptr<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) out_of_memory();
  EVP_DecodeInit(ctx.get());
  int len = 0, final_len = 0;
  if (EVP_DecodeUpdate(ctx.get(), dest, &len, reinterpret_cast<const unsigned char *>(src),
                       static_cast<int>(src_len)) < 0 ||
      EVP_DecodeFinal(ctx.get(), dest + len, &final_len) < 0)
    return -1;
  return len + final_len;
}

int b32_encode(char *dest, size_t dest_len, const uint8_t *src, size_t src_len) {
  kiv_assert(dest && (src || src_len == 0));
  if (src_len % 5 != 0 || src_len > INT_MAX / 8) return -1;
  const size_t nbits = src_len * 8;
  if (dest_len < nbits / 5 + 1) return -1;
  size_t n = 0;
  for (size_t bit = 0; bit < nbits; bit += 5, ++n) {
    // The 5-bit group lies within two adjacent bytes.
    size_t idx = bit / 8;
    unsigned window = static_cast<unsigned>(src[idx]) << 8;
    if (idx + 1 < src_len) window |= src[idx + 1];
    dest[n] = BASE32_ALPHABET[(window >> (11 - bit % 8)) & 0x1f];
  }
  dest[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace kiv
