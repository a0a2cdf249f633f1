/*
 * Provides AES-256-GCM over empty payloads and the Noise symmetric state built on top of it.
 * crypto_noise_init sets h and ck from the protocol name. crypto_noise_mix_key runs HKDF to
 * replace ck, set k and reset n. The two *_and_hash_empty calls then seal or check a tag with h as
 * associated data, advance n and mix the tag into h. They need has_k, so a mix_key must come
 * first. Both GCM functions share one cipher context per thread and reset it after each call.
 */
#include "crypto_noise.h"

#include <openssl/err.h>

#include <climits>
#include <cstring>

#include "log.h"
#include "util.h"

namespace kiv {

namespace {

// Fetched once and kept for the life of the process, like the digest algorithms.
const EVP_CIPHER *aes256gcm_cipher() {
  static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  kiv_assert(cipher);
  return cipher;
}

// The 96-bit nonce: four zero bytes, then n big-endian.
void gcm_nonce(uint64_t n, uint8_t out[12]) {
  // For example, n = 0x0102 gives the bytes 00 00 00 00 00 00 00 00 00 00 01 02.
  for (int i = 0; i < 4; ++i) out[i] = 0;
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
}

EVP_CIPHER_CTX *gcm_ctx() {
  // Each thread has its own context, so calls from different threads never share key state.
  thread_local ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) out_of_memory();
  return ctx.get();
}

}  // namespace

// ---------------------------------------------------------------- AES-256-GCM

int crypto_aes256gcm_seal_empty(const uint8_t *key, uint64_t nonce, std::span<const uint8_t> ad,
                                uint8_t *tag_out) {
  kiv_assert(key && tag_out);
  EVP_CIPHER_CTX *ctx = gcm_ctx();
  uint8_t iv[12];
  gcm_nonce(nonce, iv);
  uint8_t no_output[GCM_TAG_LEN];  // the empty payload writes nothing here
  int len = 0;
  // The library takes the associated-data length as an int, hence the INT_MAX bound; empty ad
  // skips the update call entirely.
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
  // The set-tag control takes a non-const pointer, so the caller's const tag is copied first.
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
  // A 20-byte name leaves the last 12 bytes of h zero from the cleanse above; a name of 33 or more
  // bytes is hashed instead.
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
  // h is both an input and the output; this works because every part is fed before the digest is
  // written to out.
  return crypto_sha256({{st->h.b, SHA256_LEN}, data}, st->h.b);
}

int crypto_noise_mix_key(crypto_noise_symmetric_t *st, std::span<const uint8_t> ikm) {
  kiv_assert(st);
  crypto_secret_t<2 * SHA256_LEN> out;
  // The two 32-byte outputs become the new ck (first) and k (second).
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
  // Here n advances only after a successful seal.
  ++st->n;
  return crypto_noise_mix_hash(st, {tag_out, GCM_TAG_LEN});
}

int crypto_noise_decrypt_and_hash_empty(crypto_noise_symmetric_t *st, const uint8_t *tag) {
  kiv_assert(st && st->has_k && tag);
  const bool right = crypto_aes256gcm_open_empty(st->k.b, st->n, {st->h.b, SHA256_LEN}, tag) == 0;
  // Unlike sealing, n advances and h absorbs the tag even when the tag is wrong.
  ++st->n;
  const bool hashed = crypto_noise_mix_hash(st, {tag, GCM_TAG_LEN}) == 0;
  return right && hashed ? 0 : -1;
}

}  // namespace kiv
