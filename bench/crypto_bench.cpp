// Kiv's primitives beside the library operations they are built on, measured
// in the same run: aes_ctr_crypt against OpenSSL's own AES-128-CTR, the
// hybrid opening of an onion skin against one bare RSA-1024 OAEP decryption,
// and Diffie-Hellman key generation and derivation against OpenSSL's default
// key generation on the same group.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <vector>

#include "aes.h"
#include "crypto_dh.h"
#include "crypto_pk.h"

namespace kiv {
namespace {

// Every kiv primitive here is timed on buffers of this many bytes, the size named "/509" in the
// results.
constexpr size_t CELL_PAYLOAD_LEN = 509;
// This is 32 whole 16-byte AES blocks, where 509 is 31 blocks plus 13 bytes, so the library's
// calls on it never carry a partial block.
constexpr size_t REFERENCE_BUFFER_LEN = 512;
// The sealed onion skin must come out at exactly this many bytes, and the open reads the same
// count back.
constexpr size_t ONION_SKIN_LEN = 186;

// Both AES-128 benchmarks share this 16-byte key, so each side encrypts under the same key.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// One counter state serves the whole run, so the counter keeps advancing from call to call.
void bench_aes_ctr_crypt(benchmark::State &state) {
  aes_ctr_ptr st(aes_ctr_new());
  if (aes_ctr_set_key(st.get(), kKey, 128) < 0) state.SkipWithError("set_key");
  std::vector<uint8_t> buf(CELL_PAYLOAD_LEN, 0x11);
  for (auto _ : state) {
    // Encrypts in place: each pass turns the previous pass's output, and the bytes' content does
    // not change the cost.
    aes_ctr_crypt(st.get(), buf.data(), buf.size(), buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
  // Reports throughput as iterations times 509 bytes, so this figure can be read beside the
  // 512-byte reference.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(bench_aes_ctr_crypt)->Name("aes_ctr_crypt/509");

void bench_evp_aes_128_ctr(benchmark::State &state) {
  ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // A zeroed counter block; the context keeps its counter position between calls, as the kiv state
  // does.
  uint8_t iv[16] = {};
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_ctr(), kKey, iv, nullptr) != 1)
    state.SkipWithError("init");
  // Sized to 512, so every call runs on whole blocks.
  std::vector<uint8_t> buf(REFERENCE_BUFFER_LEN, 0x11);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptUpdate(ctx.get(), buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(bench_evp_aes_128_ctr)->Name("reference/EVP_EncryptUpdate_aes_128_ctr/512");

// For information: the library's counter mode on cell-sized calls, which
// pays for a partial block at both ends of every call.
void bench_evp_aes_128_ctr_509(benchmark::State &state) {
  ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  uint8_t iv[16] = {};
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_ctr(), kKey, iv, nullptr) != 1)
    state.SkipWithError("init");
  std::vector<uint8_t> buf(CELL_PAYLOAD_LEN, 0x11);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptUpdate(ctx.get(), buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(bench_evp_aes_128_ctr_509)->Name("reference/EVP_EncryptUpdate_aes_128_ctr/509");

// Generates the RSA key on the first call only, and both RSA benchmarks share it; it is null when
// generation failed, which each caller checks before use.
crypto_pk_t *bench_key() {
  static crypto_pk_t *pk = [] {
    crypto_pk_t *k = crypto_pk_new();
    if (crypto_pk_generate(k) < 0) return static_cast<crypto_pk_t *>(nullptr);
    return k;
  }();
  return pk;
}

void bench_crypto_pk_hybrid_open(benchmark::State &state) {
  crypto_pk_t *pk = bench_key();
  // A DH_KEY_LEN-byte skin is sealed once before the loop, so only the opening is timed.
  std::vector<uint8_t> skin(DH_KEY_LEN, 0x42), sealed(ONION_SKIN_LEN), out(ONION_SKIN_LEN);
  // The seal must return exactly 186; any other count marks the case as skipped.
  if (!pk || crypto_pk_hybrid_seal(pk, skin.data(), skin.size(), sealed.data(), sealed.size(),
                                   PK_PADDING_PKCS1_OAEP, 1) != static_cast<int>(ONION_SKIN_LEN))
    state.SkipWithError("seal");
  for (auto _ : state) {
    int n = crypto_pk_hybrid_open(pk, sealed.data(), sealed.size(), out.data(), out.size(),
                                  PK_PADDING_PKCS1_OAEP, 1);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(bench_crypto_pk_hybrid_open)->Name("crypto_pk_hybrid_open/186");

// The bare library operation: one OAEP decryption of one block on a context
// prepared outside the loop.
void bench_evp_pkey_decrypt_oaep(benchmark::State &state) {
  crypto_pk_t *pk = bench_key();
  // An 86-byte message is encrypted once into a single PK_BYTES block, which the loop then
  // decrypts over and over.
  std::vector<uint8_t> msg(86, 0x42), block(PK_BYTES), out(PK_BYTES);
  if (!pk || crypto_pk_encrypt_raw(pk, msg.data(), msg.size(), block.data(), block.size(),
                                   PK_PADDING_PKCS1_OAEP) != PK_BYTES)
    state.SkipWithError("encrypt");
  // The context is built on the library key inside the kiv key, and its init and OAEP padding are
  // set here, so the loop times the decryption alone.
  ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pk->key.get(), nullptr));
  if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
    state.SkipWithError("init");
  for (auto _ : state) {
    // Reset on each pass, because EVP_PKEY_decrypt overwrites it with the plaintext's length.
    size_t len = out.size();
    int r = EVP_PKEY_decrypt(ctx.get(), out.data(), &len, block.data(), block.size());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(bench_evp_pkey_decrypt_oaep)->Name("reference/EVP_PKEY_decrypt_rsa1024_oaep");

void bench_crypto_dh_make_public(benchmark::State &state) {
  for (auto _ : state) {
    // A new DH object is created and its key pair made on every pass, so creation counts in the
    // timing.
    crypto_dh_ptr dh(crypto_dh_create());
    if (!dh || crypto_dh_make_public(dh.get()) < 0) state.SkipWithError("keygen");
  }
}
BENCHMARK(bench_crypto_dh_make_public)->Name("crypto_dh_make_public");

// OpenSSL's own key generation on the same group, default exponent length.
void bench_evp_dh_keygen(benchmark::State &state) {
  // Used only for its group parameters; the library then picks the private exponent's length
  // itself.
  crypto_dh_ptr params(crypto_dh_create());
  ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params->key.get(), nullptr));
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0) state.SkipWithError("init");
  for (auto _ : state) {
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0) state.SkipWithError("keygen");
    // Freed on each pass, so generated keys do not pile up over the run.
    EVP_PKEY_free(key);
  }
}
BENCHMARK(bench_evp_dh_keygen)->Name("reference/EVP_PKEY_generate_dh1024");

void bench_crypto_dh_derive_keys(benchmark::State &state) {
  // The public value of b is exported once into pb; a then derives from it on every pass.
  crypto_dh_ptr a(crypto_dh_create()), b(crypto_dh_create());
  // 72 bytes of derived key material per pass.
  uint8_t pb[DH_KEY_LEN], keys[72];
  if (crypto_dh_make_public(a.get()) < 0 ||
      crypto_dh_export_public(b.get(), pb, sizeof pb) < 0)
    state.SkipWithError("setup");
  for (auto _ : state) {
    int n = crypto_dh_derive_keys(a.get(), pb, sizeof pb, keys, sizeof keys);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(bench_crypto_dh_derive_keys)->Name("crypto_dh_derive_keys/72");

// OpenSSL's derivation with keys of its default exponent length, peer key
// already imported and checked once.
void bench_evp_dh_derive(benchmark::State &state) {
  crypto_dh_ptr params(crypto_dh_create());
  ossl_ptr<EVP_PKEY_CTX> gen(EVP_PKEY_CTX_new_from_pkey(nullptr, params->key.get(), nullptr));
  EVP_PKEY *ka = nullptr, *kb = nullptr;
  // Both key pairs come from the same parameter context and are made before the loop.
  if (EVP_PKEY_keygen_init(gen.get()) <= 0 || EVP_PKEY_generate(gen.get(), &ka) <= 0 ||
      EVP_PKEY_generate(gen.get(), &kb) <= 0)
    state.SkipWithError("keygen");
  ossl_ptr<EVP_PKEY> a(ka), b(kb);
  uint8_t secret[DH_KEY_LEN];
  for (auto _ : state) {
    // A new context on every pass, so the init and the setting of the peer count in each timing.
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, a.get(), nullptr));
    // Reset on each pass, because EVP_PKEY_derive writes the secret's length into it.
    size_t len = sizeof secret;
    if (EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), b.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), secret, &len) <= 0)
      state.SkipWithError("derive");
  }
}
BENCHMARK(bench_evp_dh_derive)->Name("reference/EVP_PKEY_derive_dh1024");

}  // namespace
}  // namespace kiv
