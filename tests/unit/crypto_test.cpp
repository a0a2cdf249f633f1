#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "expect_assert.h"
#include "log.h"
#include "log_capture.h"

namespace kiv {
namespace {

using bytes = std::vector<uint8_t>;

bytes unhex(const std::string &hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

bytes str_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// One key pair for the whole suite: generation is the slow part.
crypto_pk_t *test_key() {
  static crypto_pk_t *pk = [] {
    crypto_pk_t *k = crypto_pk_new();
    EXPECT_EQ(crypto_pk_generate(k), 0);
    return k;
  }();
  return pk;
}

crypto_pk_ptr public_copy(crypto_pk_t *pk) {
  uint8_t der[512];
  int len = crypto_pk_to_der(pk, der, sizeof der);
  EXPECT_GT(len, 0);
  return crypto_pk_ptr(crypto_pk_from_der(der, static_cast<size_t>(len)));
}

// ---------------------------------------------------------------- digests

TEST(CryptoDigestTest, Sha1KnownAnswers) {
  struct {
    std::string in;
    const char *out;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto &c : cases) {
    uint8_t out[DIGEST_LEN];
    bytes in = str_bytes(c.in);
    ASSERT_EQ(crypto_sha1(in.data(), in.size(), out), 0);
    EXPECT_EQ(bytes(out, out + DIGEST_LEN), unhex(c.out)) << c.in;
  }
}

TEST(CryptoDigestTest, RunningDigestPeekCloneAndCopy) {
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  crypto_digest_ptr d(crypto_digest_new());
  crypto_digest_feed(d.get(), reinterpret_cast<const uint8_t *>(msg.data()), 3);
  uint8_t out[DIGEST_LEN];
  crypto_digest_peek(d.get(), out, DIGEST_LEN);
  EXPECT_EQ(bytes(out, out + DIGEST_LEN), unhex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  // Peeking did not finish the running state; a clone runs on independently.
  crypto_digest_ptr clone(crypto_digest_clone(d.get()));
  crypto_digest_feed(d.get(), reinterpret_cast<const uint8_t *>(msg.data()) + 3, msg.size() - 3);
  uint8_t four[4];
  crypto_digest_peek(d.get(), four, sizeof four);
  EXPECT_EQ(bytes(four, four + 4), unhex("84983e44"));
  crypto_digest_peek(clone.get(), out, DIGEST_LEN);
  EXPECT_EQ(bytes(out, out + DIGEST_LEN), unhex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  crypto_digest_copy_into(clone.get(), d.get());
  crypto_digest_peek(clone.get(), out, DIGEST_LEN);
  EXPECT_EQ(bytes(out, out + DIGEST_LEN), unhex("84983e441c3bd26ebaae4aa1f95129e5e54670f1"));
}

TEST(CryptoDigestDeathTest, PeekLongerThanDigestIsInternalError) {
  crypto_digest_ptr d(crypto_digest_new());
  uint8_t out[DIGEST_LEN + 1];
  EXPECT_KIV_ASSERT(crypto_digest_peek(d.get(), out, sizeof out), "out_len <= DIGEST_LEN");
}

// ---------------------------------------------------------------- RSA keys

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

// An X25519 key pair goes to disk as PKCS#8 and comes back the same; a file
// holding any other key (the RSA onion key's, say) is refused and leaves the
// handle as it was.
TEST(CryptoX25519Test, PrivateKeyFileRoundTripAndOtherKeysRefused) {
  LogCapture log;
  char dir[] = "/tmp/kiv-crypto-keys-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/onion-x25519.key";
  crypto_x25519_t key;
  ASSERT_EQ(crypto_x25519_generate(&key), 0);
  ASSERT_EQ(crypto_x25519_private_to_file(&key, path.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  crypto_x25519_t loaded;
  ASSERT_EQ(crypto_x25519_load_private_file(&loaded, path.c_str()), 0);
  EXPECT_EQ(0, std::memcmp(loaded.public_key, key.public_key, X25519_KEY_LEN));
  crypto_secret_t<X25519_KEY_LEN> a, b;
  ASSERT_EQ(crypto_x25519_private_bytes(&key, &a), 0);
  ASSERT_EQ(crypto_x25519_private_bytes(&loaded, &b), 0);
  EXPECT_EQ(0, std::memcmp(a.b, b.b, X25519_KEY_LEN));

  ASSERT_EQ(crypto_pk_private_to_file(test_key(), path.c_str()), 0);
  EXPECT_EQ(crypto_x25519_load_private_file(&loaded, path.c_str()), -1);
  EXPECT_TRUE(log.contains("is not an X25519 private key"));
  EXPECT_EQ(0, std::memcmp(loaded.public_key, key.public_key, X25519_KEY_LEN));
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

// ---------------------------------------------------------------- cipher

TEST(CryptoCipherTest, HandlesKeyAndRunTheCounterStream) {
  const bytes key = unhex("000102030405060708090a0b0c0d0e0f");
  crypto_cipher_ptr fresh(crypto_cipher_new());
  EXPECT_EQ(bytes(fresh->key, fresh->key + CIPHER_KEY_LEN), bytes(CIPHER_KEY_LEN, 0));
  crypto_cipher_ptr enc(crypto_cipher_new_with_key(key.data(), 1));
  crypto_cipher_ptr dec(crypto_cipher_new_with_key(key.data(), 0));
  ASSERT_TRUE(enc && dec);
  bytes msg(509, 0);
  crypto_cipher_crypt(enc.get(), msg.data(), msg.size(), msg.data());
  // The zero message shows the keystream: AES(key, counter block 0) first.
  ossl_ptr<EVP_CIPHER_CTX> ecb(EVP_CIPHER_CTX_new());
  uint8_t block0[16] = {}, expect[16];
  int len = 0;
  ASSERT_EQ(EVP_EncryptInit_ex2(ecb.get(), EVP_aes_128_ecb(), key.data(), nullptr, nullptr), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ecb.get(), expect, &len, block0, 16), 1);
  EXPECT_EQ(bytes(msg.begin(), msg.begin() + 16), bytes(expect, expect + 16));
  crypto_cipher_crypt(dec.get(), msg.data(), 100, msg.data());
  crypto_cipher_crypt(dec.get(), msg.data() + 100, msg.size() - 100, msg.data() + 100);
  EXPECT_EQ(msg, bytes(509, 0));

  crypto_cipher_ptr r1(crypto_cipher_new()), r2(crypto_cipher_new());
  ASSERT_EQ(crypto_cipher_new_random_key(r1.get()), 0);
  ASSERT_EQ(crypto_cipher_new_random_key(r2.get()), 0);
  EXPECT_NE(bytes(r1->key, r1->key + 16), bytes(r2->key, r2->key + 16));
}

// ---------------------------------------------------------------- Diffie-Hellman

ossl_ptr<BIGNUM> bn_from(const bytes &b) {
  return ossl_ptr<BIGNUM>(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

bytes bn_bytes(const BIGNUM *bn, int pad_to = 0) {
  bytes out(static_cast<size_t>(pad_to ? pad_to : BN_num_bytes(bn)));
  if (pad_to)
    BN_bn2binpad(bn, out.data(), pad_to);
  else
    BN_bn2bin(bn, out.data());
  return out;
}

TEST(CryptoDhTest, GroupIsTheSecondOakleyGroup) {
  ossl_ptr<BIGNUM> p(BN_new()), rfc(BN_get_rfc2409_prime_1024(nullptr));
  BIGNUM *raw = p.release();
  ASSERT_GT(BN_hex2bn(&raw, DH_GROUP_2_PRIME_HEX), 0);
  p.reset(raw);
  EXPECT_EQ(BN_cmp(p.get(), rfc.get()), 0);
  crypto_dh_ptr dh(crypto_dh_create());
  ASSERT_TRUE(dh);
  EXPECT_EQ(crypto_dh_get_bytes(dh.get()), DH_KEY_LEN);
  BIGNUM *g = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(dh->key.get(), OSSL_PKEY_PARAM_FFC_G, &g), 1);
  EXPECT_TRUE(BN_is_word(g, 2));
  BN_free(g);
}

TEST(CryptoDhTest, PeersAgreeAndTheExpansionHashesTheMinimalSecret) {
  crypto_dh_ptr a(crypto_dh_create()), b(crypto_dh_create());
  uint8_t pa[DH_KEY_LEN], pb[DH_KEY_LEN];
  ASSERT_EQ(crypto_dh_export_public(a.get(), pa, sizeof pa), 0);
  ASSERT_EQ(crypto_dh_export_public(b.get(), pb, sizeof pb), 0);
  uint8_t ka[80], kb[72];
  ASSERT_EQ(crypto_dh_derive_keys(a.get(), pb, sizeof pb, ka, sizeof ka), 80);
  ASSERT_EQ(crypto_dh_derive_keys(b.get(), pa, sizeof pa, kb, sizeof kb), 72);
  EXPECT_EQ(bytes(ka, ka + 72), bytes(kb, kb + 72));

  // Recompute S = pb^xa mod p independently, as its minimal big-endian
  // bytes, and the expansion SHA-1(S, 0) || SHA-1(S, 1) || ...
  BIGNUM *xa = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(a->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &xa), 1);
  ossl_ptr<BIGNUM> x(xa), p(BN_get_rfc2409_prime_1024(nullptr)), s(BN_new());
  EXPECT_LE(BN_num_bits(x.get()), DH_PRIVATE_BITS);
  EXPECT_GT(BN_num_bits(x.get()), DH_PRIVATE_BITS - 32);
  ossl_ptr<BN_CTX> bnctx(BN_CTX_new());
  ASSERT_EQ(BN_mod_exp(s.get(), bn_from(bytes(pb, pb + DH_KEY_LEN)).get(), x.get(), p.get(),
                       bnctx.get()),
            1);
  bytes expect;
  for (uint8_t i = 0; i < 4; ++i) {
    bytes in = bn_bytes(s.get());
    in.push_back(i);
    uint8_t d[DIGEST_LEN];
    ASSERT_EQ(crypto_sha1(in.data(), in.size(), d), 0);
    expect.insert(expect.end(), d, d + DIGEST_LEN);
  }
  EXPECT_EQ(bytes(ka, ka + 80), expect);
}

TEST(CryptoDhTest, RefusesDegeneratePeerValues) {
  ossl_ptr<BIGNUM> p(BN_get_rfc2409_prime_1024(nullptr));
  auto p_plus = [&](long d) {
    ossl_ptr<BIGNUM> v(BN_dup(p.get()));
    if (d >= 0)
      BN_add_word(v.get(), static_cast<BN_ULONG>(d));
    else
      BN_sub_word(v.get(), static_cast<BN_ULONG>(-d));
    return bn_bytes(v.get(), DH_KEY_LEN);
  };
  struct {
    bytes value;
    bool ok;
  } cases[] = {
      {bytes(DH_KEY_LEN, 0), false},
      {unhex("01"), false},
      {p_plus(-1), false},
      {p_plus(0), false},
      {p_plus(1), false},
      {bytes(DH_KEY_LEN, 0xff), false},
      {bytes(DH_KEY_LEN + 1, 0xff), false},
      {unhex("02"), true},
      {p_plus(-2), true},
  };
  LogCapture log;
  crypto_dh_ptr dh(crypto_dh_create());
  uint8_t pub[DH_KEY_LEN];
  ASSERT_EQ(crypto_dh_export_public(dh.get(), pub, sizeof pub), 0);
  for (const auto &c : cases) {
    uint8_t out[72];
    EXPECT_EQ(crypto_dh_derive_keys(dh.get(), c.value.data(), c.value.size(), out, sizeof out),
              c.ok ? 72 : -1);
  }
  EXPECT_TRUE(log.contains("completing DH handshake"));
}

TEST(CryptoDhTest, ExportPadsToTheRequestedLength) {
  // Look for a key whose public value has a zero top byte (1 in 256).
  bool found = false;
  for (int i = 0; i < 4000 && !found; ++i) {
    crypto_dh_ptr dh(crypto_dh_create());
    uint8_t pub[DH_KEY_LEN], shorter[DH_KEY_LEN - 1];
    ASSERT_EQ(crypto_dh_export_public(dh.get(), pub, sizeof pub), 0);
    int r = crypto_dh_export_public(dh.get(), shorter, sizeof shorter);
    if (pub[0] != 0) {
      EXPECT_EQ(r, -1);
      continue;
    }
    found = true;
    EXPECT_EQ(r, 0);
    EXPECT_EQ(bytes(shorter, shorter + sizeof shorter), bytes(pub + 1, pub + DH_KEY_LEN));
    uint8_t wide[DH_KEY_LEN + 2];
    ASSERT_EQ(crypto_dh_export_public(dh.get(), wide, sizeof wide), 0);
    EXPECT_EQ(bytes(wide, wide + 3), bytes(3, 0));
    EXPECT_EQ(bytes(wide + 2, wide + sizeof wide), bytes(pub, pub + DH_KEY_LEN));
  }
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------- randomness

TEST(CryptoRandomTest, Generators) {
  EXPECT_EQ(crypto_seed_entropy(), 0);
  uint8_t a[32], b[32];
  ASSERT_EQ(crypto_strong_random(sizeof a, a), 0);
  ASSERT_EQ(crypto_strong_random(sizeof b, b), 0);
  EXPECT_NE(bytes(a, a + 32), bytes(b, b + 32));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(crypto_random_below(1), 0u);
  int seen[7] = {};
  for (int i = 0; i < 700; ++i) {
    unsigned v = crypto_random_below(7);
    ASSERT_LT(v, 7u);
    ++seen[v];
  }
  for (int count : seen) EXPECT_GT(count, 40);
  EXPECT_LT(crypto_random_below(UINT_MAX - 1), UINT_MAX - 1);
}

TEST(CryptoRandomDeathTest, BelowZeroIsInternalError) {
  EXPECT_KIV_ASSERT((void)crypto_random_below(0), "Assertion max > 0 failed");
}

// ---------------------------------------------------------------- encodings

TEST(CryptoEncodingTest, Base64Rfc4648AndLines) {
  struct {
    const char *in, *out;
  } cases[] = {{"", ""},           {"f", "Zg==\n"},         {"fo", "Zm8=\n"},
               {"foo", "Zm9v\n"},  {"foob", "Zm9vYg==\n"}, {"fooba", "Zm9vYmE=\n"},
               {"foobar", "Zm9vYmFy\n"}};
  for (const auto &c : cases) {
    char enc[200];
    bytes in = str_bytes(c.in);
    int n = b64_encode(enc, sizeof enc, in.data(), in.size());
    ASSERT_EQ(n, static_cast<int>(std::strlen(c.out))) << c.in;
    EXPECT_EQ(std::string(enc, n), c.out);
    uint8_t dec[200];
    EXPECT_EQ(b64_decode(dec, sizeof dec, enc, static_cast<size_t>(n)), static_cast<int>(in.size()));
    EXPECT_EQ(bytes(dec, dec + in.size()), in);
  }
  // 48 bytes make one full line; without its final line feed it still decodes.
  bytes in(48);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  char enc[132];
  EXPECT_EQ(b64_encode(enc, 131, in.data(), in.size()), -1);
  ASSERT_EQ(b64_encode(enc, sizeof enc, in.data(), in.size()), 65);
  EXPECT_EQ(enc[64], '\n');
  uint8_t dec[98];
  EXPECT_EQ(b64_decode(dec, 97, enc, 64), -1);
  ASSERT_EQ(b64_decode(dec, sizeof dec, enc, 64), 48);
  EXPECT_EQ(bytes(dec, dec + 48), in);
  // Several lines, the last one without a line end.
  bytes big(200, 0xa5);
  char text[400];
  int n = b64_encode(text, sizeof text, big.data(), big.size());
  ASSERT_EQ(n, 4 * 65 + 13);  // four full lines, then 8 bytes
  uint8_t back[400];
  EXPECT_EQ(b64_decode(back, sizeof back, text, static_cast<size_t>(n - 1)), 200);
  EXPECT_EQ(bytes(back, back + 200), big);
  EXPECT_EQ(b64_decode(back, sizeof back, "Zm9v!mFy", 8), -1);
}

// b64_decode reads the common plain form itself and leaves the rest to the
// library; on every text the result must be the library's.
TEST(CryptoEncodingTest, Base64DecodeAgreesWithTheLibrary) {
  const char *cases[] = {"",          "Zg==",       "Zm8=",       "Zm9v",        "Zm9vYmFy\n",
                         "Zm9v\nYmFy", "\nZm9v\n",   "Zm9v\n\n",   "QQ==",        "QQ=A",
                         "Q===",      "QUJD=",      "QQ==QUJD",   "QQ=\n=",      "Zm9vYg",
                         "Zm9v\r\nYmFy", "Zm9v YmFy", "Zm9v\tYmFy", "Zm9-YmFy",  "Zm9v-",
                         "Zm9vYmF",   "====",       "Zm9v====",   "+/+/",        "QR==",
                         "Zm9\nvYg==\n", "Zm9v!mFy"};
  for (const char *text : cases) {
    const size_t len = std::strlen(text);
    uint8_t ours[128], theirs[128];
    const int n = b64_decode(ours, sizeof ours, text, len);
    ossl_ptr<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
    ASSERT_TRUE(ctx);
    EVP_DecodeInit(ctx.get());
    int m = 0, fin = 0;
    int expect = -1;
    if (EVP_DecodeUpdate(ctx.get(), theirs, &m, reinterpret_cast<const unsigned char *>(text),
                         static_cast<int>(len)) >= 0 &&
        EVP_DecodeFinal(ctx.get(), theirs + m, &fin) >= 0)
      expect = m + fin;
    ASSERT_EQ(n, expect) << text;
    if (n > 0) {
      EXPECT_EQ(bytes(ours, ours + n), bytes(theirs, theirs + n)) << text;
    }
  }
  // A signature block as descriptors carry it, and every single-bit change of
  // its characters.
  bytes sig(PK_BYTES);
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<uint8_t>(i * 37 + 11);
  char text[256];
  const int tn = b64_encode(text, sizeof text, sig.data(), sig.size());
  ASSERT_GT(tn, 0);
  uint8_t back[256];
  ASSERT_EQ(b64_decode(back, sizeof back, text, static_cast<size_t>(tn)), PK_BYTES);
  EXPECT_EQ(bytes(back, back + PK_BYTES), sig);
  for (int pos = 0; pos < tn; ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string t(text, static_cast<size_t>(tn));
      t[static_cast<size_t>(pos)] = static_cast<char>(t[static_cast<size_t>(pos)] ^ (1 << bit));
      if (t[static_cast<size_t>(pos)] == '\0') continue;
      uint8_t ours[256], theirs[256];
      const int n = b64_decode(ours, sizeof ours, t.data(), t.size());
      ossl_ptr<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
      EVP_DecodeInit(ctx.get());
      int m = 0, fin = 0, expect = -1;
      if (EVP_DecodeUpdate(ctx.get(), theirs, &m, reinterpret_cast<const unsigned char *>(t.data()),
                           static_cast<int>(t.size())) >= 0 &&
          EVP_DecodeFinal(ctx.get(), theirs + m, &fin) >= 0)
        expect = m + fin;
      ASSERT_EQ(n, expect) << pos << " " << bit;
      if (n > 0) {
        ASSERT_EQ(bytes(ours, ours + n), bytes(theirs, theirs + n)) << pos << " " << bit;
      }
    }
  }
}

TEST(CryptoEncodingTest, Base32) {
  char out[40];
  const bytes letters = unhex("00443214c7");
  EXPECT_EQ(b32_encode(out, sizeof out, letters.data(), letters.size()), 8);
  EXPECT_STREQ(out, "abcdefgh");
  const bytes fooba = str_bytes("fooba");  // RFC 4648, lower case, unpadded
  EXPECT_EQ(b32_encode(out, sizeof out, fooba.data(), fooba.size()), 8);
  EXPECT_STREQ(out, "mzxw6ytb");
  const bytes ten = unhex("ffffffffff0000000000");
  EXPECT_EQ(b32_encode(out, 17, ten.data(), ten.size()), 16);
  EXPECT_STREQ(out, "77777777aaaaaaaa");
  EXPECT_EQ(b32_encode(out, 16, ten.data(), ten.size()), -1);
  EXPECT_EQ(b32_encode(out, sizeof out, ten.data(), 4), -1);
  EXPECT_EQ(b32_encode(out, 1, ten.data(), 0), 0);
  EXPECT_STREQ(out, "");
}

TEST(CryptoStartupTest, ReportErrorsDrainsTheQueue) {
  crypto_startup();
  LogCapture log;
  ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
  crypto_report_errors(SEVERITY_WARN, "testing");
  ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
  crypto_report_errors(SEVERITY_WARN, nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_TRUE(log.contains("crypto error while testing: data too large for key size (in rsa routines:"));
  EXPECT_TRUE(log.contains("crypto error: data too large for key size (in rsa routines:"));
}

}  // namespace
}  // namespace kiv
