// The AES-128-CTR handle.
#include <gtest/gtest.h>

#include <vector>

#include "crypto_cipher.h"
#include "crypto_fixture.h"
#include "ossl_ptr.h"

namespace kiv {
namespace {

using crypto_fixture::bytes;
using crypto_fixture::unhex;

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

}  // namespace
}  // namespace kiv
