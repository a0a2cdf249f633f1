// RSA keys: their encodings and files, fingerprints, the raw operations,
// signatures and the hybrid encryption.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto_digest.h"
#include "crypto_fixture.h"
#include "crypto_pk.h"
#include "crypto_random.h"
#include "log_capture.h"
#include "ossl_ptr.h"

namespace kiv {
namespace {

using crypto_fixture::bytes;
using crypto_fixture::str_bytes;
using crypto_fixture::test_key;
using crypto_fixture::public_copy;

TEST(CryptoPkTest, EncodingsRoundTrip) {
  crypto_pk_t *pk = test_key();
  EXPECT_EQ(crypto_pk_size(pk), PK_BYTES);
  EXPECT_EQ(crypto_pk_validate(pk), 1);

  char *pem = nullptr;
  size_t pem_len = 0;
  ASSERT_EQ(crypto_pk_public_to_pem(pk, &pem, &pem_len), 0);
  std::string text(pem, pem_len);
  std::free(pem);
  EXPECT_EQ(text.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
  crypto_pk_ptr from_pem(crypto_pk_new());
  ASSERT_EQ(crypto_pk_public_from_pem(from_pem.get(), text.data(), text.size()), 0);
  EXPECT_EQ(crypto_pk_compare(pk, from_pem.get()), 0);
  EXPECT_EQ(crypto_pk_validate(from_pem.get()), 1);

  uint8_t der[512];
  int der_len = crypto_pk_to_der(pk, der, sizeof der);
  EXPECT_EQ(der_len, 140);
  EXPECT_EQ(crypto_pk_to_der(pk, der, 139), -1);
  crypto_pk_ptr from_der(crypto_pk_from_der(der, 140));
  ASSERT_TRUE(from_der);
  EXPECT_EQ(crypto_pk_compare(pk, from_der.get()), 0);
  EXPECT_FALSE(from_der->has_private);
  // A decoded key encodes again in both forms.
  uint8_t der2[512];
  EXPECT_EQ(crypto_pk_to_der(from_der.get(), der2, sizeof der2), 140);
  EXPECT_EQ(bytes(der2, der2 + 140), bytes(der, der + 140));
  ASSERT_EQ(crypto_pk_public_to_pem(from_der.get(), &pem, &pem_len), 0);
  EXPECT_EQ(std::string(pem, pem_len), text);
  std::free(pem);

  // The key's identity is SHA-1 of that DER; the fingerprint spells it out.
  uint8_t id[DIGEST_LEN], expect[DIGEST_LEN];
  ASSERT_EQ(crypto_pk_key_digest(pk, id), 0);
  ASSERT_EQ(crypto_sha1(der, 140, expect), 0);
  EXPECT_EQ(bytes(id, id + DIGEST_LEN), bytes(expect, expect + DIGEST_LEN));
  char fp[FINGERPRINT_LEN + 1];
  ASSERT_EQ(crypto_pk_fingerprint(pk, fp), 0);
  char hex[2 * DIGEST_LEN + 1];
  for (int i = 0; i < DIGEST_LEN; ++i) std::snprintf(hex + 2 * i, 3, "%02X", id[i]);
  std::string no_spaces;
  for (int i = 0; i < FINGERPRINT_LEN; ++i) {
    if (i % 5 == 4)
      EXPECT_EQ(fp[i], ' ');
    else
      no_spaces += fp[i];
  }
  EXPECT_EQ(no_spaces, hex);

  crypto_pk_ptr other(crypto_pk_new());
  ASSERT_EQ(crypto_pk_generate(other.get()), 0);
  int c1 = crypto_pk_compare(pk, other.get()), c2 = crypto_pk_compare(other.get(), pk);
  EXPECT_NE(c1, 0);
  EXPECT_EQ(c1 > 0, c2 < 0);
  crypto_pk_ptr empty(crypto_pk_new());
  EXPECT_EQ(crypto_pk_compare(pk, empty.get()), -1);
  EXPECT_EQ(crypto_pk_compare(nullptr, pk), -1);
}

TEST(CryptoPkTest, RefusesOtherKeyEncodings) {
  LogCapture log;
  crypto_pk_t *pk = test_key();
  uint8_t der[512];
  int der_len = crypto_pk_to_der(pk, der, sizeof der);
  ASSERT_EQ(der_len, 140);
  // Every truncation, and any byte after the structure, is refused.
  for (int n = 0; n < der_len; ++n) EXPECT_EQ(crypto_pk_from_der(der, n), nullptr) << n;
  der[der_len] = 0;
  EXPECT_EQ(crypto_pk_from_der(der, der_len + 1), nullptr);

  // A SubjectPublicKeyInfo "PUBLIC KEY" block holds the same key but is not
  // the protocol's form; a 2048-bit key is not a protocol key.
  ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), pk->key.get()), 1);
  char *data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  crypto_pk_ptr target(crypto_pk_new());
  EXPECT_EQ(crypto_pk_public_from_pem(target.get(), data, static_cast<size_t>(len)), -1);
  EXPECT_FALSE(target->key);  // unchanged

  ossl_ptr<EVP_PKEY> big(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  ossl_ptr<OSSL_ENCODER_CTX> ectx(OSSL_ENCODER_CTX_new_for_pkey(
      big.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr));
  unsigned char *pem = nullptr;
  size_t pem_len = 0;
  ASSERT_EQ(OSSL_ENCODER_to_data(ectx.get(), &pem, &pem_len), 1);
  ossl_buf_ptr owned(pem);
  EXPECT_EQ(crypto_pk_public_from_pem(target.get(), reinterpret_cast<char *>(pem), pem_len), -1);
  EXPECT_EQ(crypto_pk_public_from_pem(target.get(), "garbage", 7), -1);
  EXPECT_TRUE(log.contains("reading public key from string"));
}

TEST(CryptoPkTest, PrivateKeyFileRoundTrip) {
  LogCapture log;
  crypto_pk_t *pk = test_key();
  char dir[] = "/tmp/kiv-crypto-keys-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/secret_id_key";
  ASSERT_EQ(crypto_pk_private_to_file(pk, path.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "-----BEGIN RSA PRIVATE KEY-----");
  in.close();

  crypto_pk_ptr loaded(crypto_pk_new());
  ASSERT_EQ(crypto_pk_load_private_file(loaded.get(), path.c_str()), 0);
  EXPECT_EQ(crypto_pk_compare(loaded.get(), pk), 0);
  EXPECT_TRUE(loaded->has_private);
  // A public key cannot be written as a private one.
  crypto_pk_ptr pub = public_copy(pk);
  EXPECT_EQ(crypto_pk_private_to_file(pub.get(), (path + "2").c_str()), -1);

  crypto_pk_ptr other(crypto_pk_new());
  EXPECT_EQ(crypto_pk_load_private_file(other.get(), (std::string(dir) + "/absent").c_str()), -1);
  EXPECT_TRUE(log.contains("crypto error while reading private key from file"));
  EXPECT_EQ(crypto_pk_load_private_file(other.get(), (path + ";x").c_str()), -1);
  {
    std::ofstream f(path, std::ios::trunc);
    f << "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  }
  EXPECT_EQ(crypto_pk_load_private_file(other.get(), path.c_str()), -1);
  EXPECT_FALSE(other->key);
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(CryptoPkTest, FingerprintSyntax) {
  const std::string good = "0123 4567 89AB CDEF 0123 4567 89ab cdef 0123 4567";
  struct {
    std::string text;
    int ok;
  } cases[] = {
      {good, 1},
      {"0123\t4567 89AB CDEF 0123 4567 89ab cdef 0123 4567", 1},
      {"0123\n4567\r89AB\vCDEF\f0123 4567 89ab cdef 0123 4567", 1},
      {good + "0", 0},
      {good + " ", 0},
      {good.substr(0, 48), 0},
      {"0123 4567 89AB CDEF 0123 4567 89ab cdef 0123 456g", 0},
      {"01234567 89AB CDEF 0123 4567 89ab cdef 0123 4567 ", 0},
      {"0123 4567 89AB CDEF 0123 4567 89ab cdef 0123_4567", 0},
      {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(crypto_pk_check_fingerprint_syntax(c.text.c_str()), c.ok) << c.text;
}

TEST(CryptoPkTest, RawOperationsWithEachPadding) {
  crypto_pk_t *pk = test_key();
  crypto_pk_ptr pub = public_copy(pk);
  struct {
    int padding;
    size_t len;
  } cases[] = {{PK_PADDING_PKCS1_OAEP, 86}, {PK_PADDING_PKCS1, 117}, {PK_PADDING_NONE, 128}};
  for (const auto &c : cases) {
    bytes in(c.len);
    crypto_fast_random(in.size(), in.data());
    in[0] = 0x01;  // below the modulus for the raw case
    uint8_t enc[PK_BYTES], dec[PK_BYTES];
    ASSERT_EQ(crypto_pk_encrypt_raw(pub.get(), in.data(), in.size(), enc, sizeof enc, c.padding),
              PK_BYTES);
    EXPECT_EQ(crypto_pk_decrypt_raw(pub.get(), enc, PK_BYTES, dec, sizeof dec, c.padding, 1), -1);
    ASSERT_EQ(crypto_pk_decrypt_raw(pk, enc, PK_BYTES, dec, sizeof dec, c.padding, 1),
              static_cast<int>(c.len));
    EXPECT_EQ(bytes(dec, dec + c.len), in);
    // The plaintext must fit the caller's buffer.
    EXPECT_EQ(crypto_pk_decrypt_raw(pk, enc, PK_BYTES, dec, c.len - 1, c.padding, 0), -1);
  }
  LogCapture log;
  bytes too_long(87);
  uint8_t enc[PK_BYTES];
  EXPECT_EQ(crypto_pk_encrypt_raw(pk, too_long.data(), too_long.size(), enc, sizeof enc,
                                  PK_PADDING_PKCS1_OAEP),
            -1);
  EXPECT_TRUE(log.contains("crypto error while performing RSA encryption"));
}

TEST(CryptoPkTest, SignaturesCoverTheBareDigest) {
  crypto_pk_t *pk = test_key();
  crypto_pk_ptr pub = public_copy(pk);
  const bytes data = str_bytes("router descriptor text");
  uint8_t sig[PK_BYTES];
  ASSERT_EQ(crypto_pk_sign_digest(pk, data.data(), data.size(), sig, sizeof sig), PK_BYTES);
  EXPECT_EQ(crypto_pk_sign_digest(pub.get(), data.data(), data.size(), sig, sizeof sig), -1);
  EXPECT_EQ(crypto_pk_verify_digest(pub.get(), data.data(), data.size(), sig, sizeof sig), 0);

  // The raw public operation shows PKCS#1 type-1 padding around the 20
  // digest bytes and nothing else: no DigestInfo.
  uint8_t digest[DIGEST_LEN];
  ASSERT_EQ(crypto_sha1(data.data(), data.size(), digest), 0);
  uint8_t block[PK_BYTES];
  ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub->key.get(), nullptr));
  size_t block_len = sizeof block;
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), block, &block_len, sig, sizeof sig), 1);
  ASSERT_EQ(block_len, size_t{PK_BYTES});
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x01);
  for (int i = 2; i < PK_BYTES - DIGEST_LEN - 1; ++i) EXPECT_EQ(block[i], 0xff) << i;
  EXPECT_EQ(block[PK_BYTES - DIGEST_LEN - 1], 0x00);
  EXPECT_EQ(bytes(block + PK_BYTES - DIGEST_LEN, block + PK_BYTES),
            bytes(digest, digest + DIGEST_LEN));

  LogCapture log;
  const bytes other = str_bytes("router descriptor texT");
  EXPECT_EQ(crypto_pk_verify_digest(pub.get(), other.data(), other.size(), sig, sizeof sig), -1);
  EXPECT_TRUE(log.contains("Signature mismatched with digest."));
  uint8_t short_sig[PK_BYTES];
  ASSERT_EQ(crypto_pk_sign_raw(pk, digest, 10, short_sig, sizeof short_sig), PK_BYTES);
  EXPECT_EQ(crypto_pk_verify_digest(pub.get(), data.data(), data.size(), short_sig, PK_BYTES), -1);
  EXPECT_TRUE(log.contains("Invalid signature"));
  sig[5] ^= 1;
  EXPECT_EQ(crypto_pk_verify_digest(pub.get(), data.data(), data.size(), sig, sizeof sig), -1);
  EXPECT_TRUE(log.contains("crypto error while checking RSA signature"));
}

// The recovery context a key keeps between checks must give the same answer
// as a fresh one: after a failed check, after the key is replaced, and with
// several threads checking at once.
TEST(CryptoPkTest, VerifyReusesItsContextSafely) {
  crypto_pk_t *pk = test_key();
  crypto_pk_ptr pub = public_copy(pk);
  uint8_t digest[DIGEST_LEN] = {1, 2, 3};
  uint8_t sig[PK_BYTES], bad[PK_BYTES], out[PK_BYTES];
  ASSERT_EQ(crypto_pk_sign_raw(pk, digest, sizeof digest, sig, sizeof sig), PK_BYTES);
  std::memcpy(bad, sig, sizeof bad);
  bad[7] ^= 1;
  {
    LogCapture log;
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(crypto_pk_verify_raw(pub.get(), sig, sizeof sig, out, sizeof out), DIGEST_LEN);
      EXPECT_EQ(bytes(out, out + DIGEST_LEN), bytes(digest, digest + DIGEST_LEN));
      EXPECT_EQ(crypto_pk_verify_raw(pub.get(), bad, sizeof bad, out, sizeof out), -1);
      EXPECT_EQ(crypto_pk_verify_raw(pub.get(), sig, sizeof sig, out, 10), -1);
    }
  }
  // Another key read into the same handle: the old key's context must go.
  crypto_pk_t *other = crypto_pk_new();
  ASSERT_EQ(crypto_pk_generate(other), 0);
  crypto_pk_ptr other_owner(other);
  char *pem = nullptr;
  size_t pem_len = 0;
  ASSERT_EQ(crypto_pk_public_to_pem(other, &pem, &pem_len), 0);
  std::unique_ptr<char, decltype(&std::free)> pem_owner(pem, &std::free);
  ASSERT_EQ(crypto_pk_public_from_pem(pub.get(), pem, pem_len), 0);
  {
    LogCapture log;
    EXPECT_NE(crypto_pk_verify_raw(pub.get(), sig, sizeof sig, out, sizeof out), DIGEST_LEN);
  }
  ASSERT_EQ(crypto_pk_sign_raw(other, digest, sizeof digest, sig, sizeof sig), PK_BYTES);
  ASSERT_EQ(crypto_pk_verify_raw(pub.get(), sig, sizeof sig, out, sizeof out), DIGEST_LEN);

  // Threads share the handle; each check still recovers its own digest.
  constexpr int THREADS = 4, ROUNDS = 200;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      uint8_t d[DIGEST_LEN] = {static_cast<uint8_t>(t)};
      uint8_t s[PK_BYTES], o[PK_BYTES];
      if (crypto_pk_sign_raw(other, d, sizeof d, s, sizeof s) != PK_BYTES) return;
      for (int i = 0; i < ROUNDS; ++i)
        if (crypto_pk_verify_raw(pub.get(), s, sizeof s, o, sizeof o) == DIGEST_LEN &&
            std::memcmp(o, d, DIGEST_LEN) == 0)
          ++good;
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(good.load(), THREADS * ROUNDS);
}

TEST(CryptoPkTest, HybridSealAndOpen) {
  crypto_pk_t *pk = test_key();
  crypto_pk_ptr pub = public_copy(pk);
  struct {
    int padding;
    size_t len;
    int force;
    int out_len;  // -1: refused
  } cases[] = {
      {PK_PADDING_PKCS1_OAEP, 100, 1, 158},
      {PK_PADDING_PKCS1_OAEP, 86, 0, 128},
      {PK_PADDING_PKCS1_OAEP, 87, 0, 145},
      {PK_PADDING_PKCS1_OAEP, 128, 1, 186},  // an onion skin
      {PK_PADDING_PKCS1_OAEP, 71, 1, 129},
      {PK_PADDING_PKCS1_OAEP, 70, 1, -1},  // would leave no AES part
      {PK_PADDING_PKCS1_OAEP, 10, 1, -1},  // would read past the input
      {PK_PADDING_PKCS1_OAEP, 10, 0, 128},
      {PK_PADDING_PKCS1, 200, 0, 227},
      {PK_PADDING_NONE, 128, 0, 128},
      {PK_PADDING_NONE, 200, 0, 216},
      {PK_PADDING_NONE, 127, 0, -1},
  };
  LogCapture log;
  for (const auto &c : cases) {
    // Exact-size heap copies let the sanitizer catch any read past the input.
    bytes in(c.len);
    crypto_fast_random(in.size(), in.data());
    if (c.padding == PK_PADDING_NONE) in[0] &= 0x7f;
    bytes sealed(std::max<size_t>(c.len, PK_BYTES) + 64);
    int n = crypto_pk_hybrid_seal(pub.get(), in.data(), in.size(), sealed.data(), sealed.size(),
                                  c.padding, c.force);
    ASSERT_EQ(n, c.out_len) << c.padding << " " << c.len << " " << c.force;
    if (n < 0) continue;
    sealed.resize(static_cast<size_t>(n));
    bytes opened(sealed.size());
    ASSERT_EQ(crypto_pk_hybrid_open(pk, sealed.data(), sealed.size(), opened.data(), opened.size(),
                                    c.padding, 1),
              static_cast<int>(c.len));
    opened.resize(c.len);
    EXPECT_EQ(opened, in);
    // A public key cannot open; a damaged RSA block does not open.
    EXPECT_EQ(crypto_pk_hybrid_open(pub.get(), sealed.data(), sealed.size(), opened.data(),
                                    opened.size(), c.padding, 1),
              -1);
  }
  EXPECT_TRUE(log.contains("Hybrid encryption forced on 70 bytes"));

  // A first block holding fewer than 16 bytes leaves no room for a key.
  bytes ten(10, 7), sealed(PK_BYTES + 20, 0), out(PK_BYTES + 20);
  ASSERT_EQ(crypto_pk_encrypt_raw(pub.get(), ten.data(), ten.size(), sealed.data(), PK_BYTES,
                                  PK_PADDING_PKCS1_OAEP),
            PK_BYTES);
  EXPECT_EQ(crypto_pk_hybrid_open(pk, sealed.data(), sealed.size(), out.data(), out.size(),
                                  PK_PADDING_PKCS1_OAEP, 1),
            -1);
  EXPECT_TRUE(log.contains("No room for a symmetric key"));
  sealed[3] ^= 0x40;
  EXPECT_EQ(crypto_pk_hybrid_open(pk, sealed.data(), sealed.size(), out.data(), out.size(),
                                  PK_PADDING_PKCS1_OAEP, 1),
            -1);
  EXPECT_TRUE(log.contains("Error decrypting public-key data"));
}

TEST(CryptoPkTest, HybridOpenFromSeveralThreads) {
  crypto_pk_t *pk = test_key();
  bytes skin(128, 0x5a), sealed(186);
  ASSERT_EQ(crypto_pk_hybrid_seal(pk, skin.data(), skin.size(), sealed.data(), sealed.size(),
                                  PK_PADDING_PKCS1_OAEP, 1),
            186);
  std::atomic<int> good{0};
  auto worker = [&] {
    crypto_pk_ptr ref(crypto_pk_ref(pk));
    for (int i = 0; i < 20; ++i) {
      bytes out(186);
      if (crypto_pk_hybrid_open(ref.get(), sealed.data(), sealed.size(), out.data(), out.size(),
                                PK_PADDING_PKCS1_OAEP, 1) == 128 &&
          bytes(out.begin(), out.begin() + 128) == skin)
        ++good;
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(pk->refs.load(), 1);
}

}  // namespace
}  // namespace kiv
