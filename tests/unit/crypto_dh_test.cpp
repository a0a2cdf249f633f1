// Diffie-Hellman on the second Oakley group.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <vector>

#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_fixture.h"
#include "log_capture.h"
#include "ossl_ptr.h"

namespace kiv {
namespace {

using crypto_fixture::bytes;
using crypto_fixture::unhex;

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

}  // namespace
}  // namespace kiv
