#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "aes.h"

namespace kiv {
namespace {

std::vector<uint8_t> unhex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Independent oracle: AES-ECB (the library's, checked against FIPS-197
// below) over Kiv's counter blocks, computed here from first principles:
// eight zero bytes, then the 64-bit block number big-endian, wrapping at
// 2^64 without touching the upper half.
std::vector<uint8_t> ecb(const std::vector<uint8_t> &key, const std::vector<uint8_t> &in) {
  const EVP_CIPHER *c = key.size() == 16   ? EVP_aes_128_ecb()
                        : key.size() == 24 ? EVP_aes_192_ecb()
                                           : EVP_aes_256_ecb();
  ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(in.size());
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), c, key.data(), nullptr, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())),
            1);
  return out;
}

std::vector<uint8_t> oracle_keystream(const std::vector<uint8_t> &key, uint64_t first_block,
                                      size_t nbytes) {
  size_t nblocks = (nbytes + 15) / 16;
  std::vector<uint8_t> blocks(nblocks * 16, 0);
  for (size_t i = 0; i < nblocks; ++i) {
    uint64_t ctr = first_block + i;  // wraps mod 2^64
    for (int b = 0; b < 8; ++b) blocks[i * 16 + 8 + b] = static_cast<uint8_t>(ctr >> (56 - 8 * b));
  }
  std::vector<uint8_t> ks = ecb(key, blocks);
  ks.resize(nbytes);
  return ks;
}

// Runs `total` zero bytes through a fresh state in the given call sizes and
// returns the keystream; the last size repeats until `total` is reached.
std::vector<uint8_t> keystream_in_pieces(const std::vector<uint8_t> &key, uint64_t first_block,
                                         const std::vector<size_t> &pieces, size_t total) {
  aes_ctr_ptr st(aes_ctr_new());
  EXPECT_EQ(aes_ctr_set_key(st.get(), key.data(), static_cast<int>(key.size() * 8)), 0);
  if (first_block) {
    // Run part of the stream first, so that the seek must drop keystream
    // already computed ahead.
    uint8_t junk[100] = {};
    aes_ctr_crypt(st.get(), junk, sizeof junk, junk);
    aes_ctr_set_counter(st.get(), static_cast<uint32_t>(first_block >> 32),
                        static_cast<uint32_t>(first_block));
  }
  std::vector<uint8_t> buf(total, 0);
  size_t done = 0;
  for (size_t i = 0; done < total; ++i) {
    size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], total - done);
    aes_ctr_crypt(st.get(), buf.data() + done, n, buf.data() + done);  // in place
    done += n;
  }
  uint64_t end_block = first_block + total / 16;
  EXPECT_EQ(st->counter_high, static_cast<uint32_t>(end_block >> 32));
  EXPECT_EQ(st->counter_low, static_cast<uint32_t>(end_block));
  EXPECT_EQ(st->offset, total % 16);
  return buf;
}

TEST(AesTest, OracleMatchesFips197AndSp800_38a) {
  // FIPS-197 appendix C.1 and the first block of SP 800-38A F.5.1, whose
  // counter block layout differs from ours: they validate the oracle.
  EXPECT_EQ(ecb(unhex("000102030405060708090a0b0c0d0e0f"),
                unhex("00112233445566778899aabbccddeeff")),
            unhex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  std::vector<uint8_t> ks = ecb(unhex("2b7e151628aed2a6abf7158809cf4f3c"),
                                unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  std::vector<uint8_t> pt = unhex("6bc1bee22e409f96e93d7e117393172a");
  for (size_t i = 0; i < 16; ++i) ks[i] ^= pt[i];
  EXPECT_EQ(ks, unhex("874d6191b620e3261bef6864990db6ce"));
}

TEST(AesTest, FirstBlockIsAesOfZeroBlock) {
  // NIST AESAVS known answers with an all-zero plaintext, which is exactly
  // counter block 0.
  struct {
    const char *key, *out;
  } cases[] = {
      {"00000000000000000000000000000000", "66e94bd4ef8a2c3b884cfa59ca342b2e"},
      {"10a58869d74be5a374cf867cfb473859", "6d251e6944b051e04eaa6fb4dbf78465"},
      {"80000000000000000000000000000000", "0edd33d3c621e546455bd8ba1418bec8"},
      {"000000000000000000000000000000000000000000000000", "aae06992acbf52a3e8f4a96ec9300bd7"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "dc95c078a2408989ad48a21492842087"},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> key = unhex(c.key);
    EXPECT_EQ(keystream_in_pieces(key, 0, {16}, 16), unhex(c.out)) << c.key;
  }
}

TEST(AesTest, Sp800_38aKeyAndPlaintextInOurLayout) {
  std::vector<uint8_t> key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  std::vector<uint8_t> pt = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  std::vector<uint8_t> expect = oracle_keystream(key, 0, pt.size());
  for (size_t i = 0; i < pt.size(); ++i) expect[i] ^= pt[i];
  aes_ctr_ptr st(aes_ctr_new());
  ASSERT_EQ(aes_ctr_set_key(st.get(), key.data(), 128), 0);
  std::vector<uint8_t> out(pt.size());
  aes_ctr_crypt(st.get(), pt.data(), pt.size(), out.data());
  EXPECT_EQ(out, expect);
  // Decryption is the same operation on a state keyed alike.
  ASSERT_EQ(aes_ctr_set_key(st.get(), key.data(), 128), 0);
  aes_ctr_crypt(st.get(), out.data(), out.size(), out.data());
  EXPECT_EQ(out, pt);
}

// A freed state is kept for reuse by its thread: what comes back holds
// nothing of the old key (its library context encrypts as the zero key),
// and keyed again, of any size, it gives exactly the new key's keystream.
TEST(AesTest, ReusedStateKeepsNothingOfItsPreviousKey) {
  const std::vector<uint8_t> old_key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::vector<std::vector<uint8_t>> new_keys = {
      unhex("10a58869d74be5a374cf867cfb473859"),
      unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
      unhex("000102030405060708090a0b0c0d0e0f")};
  for (const auto &key : new_keys) {
    aes_ctr_state_t *freed = aes_ctr_new();
    ASSERT_EQ(aes_ctr_set_key(freed, old_key.data(), 128), 0);
    uint8_t junk[700] = {};
    aes_ctr_crypt(freed, junk, sizeof junk, junk);
    aes_ctr_free(freed);

    aes_ctr_ptr st(aes_ctr_new());
    EXPECT_EQ(st->rounds, 0);
    EXPECT_EQ(st->ks_end, 0);
    EXPECT_EQ(std::vector<uint8_t>(st->keystream, st->keystream + sizeof st->keystream),
              std::vector<uint8_t>(sizeof st->keystream, 0));
    if (EVP_CIPHER_CTX_get0_cipher(st->ctx.get())) {
      // The library's context still there was wiped: counter block 0
      // encrypts as under the zero key, not the old one.
      uint8_t block[16] = {}, iv[16] = {};
      int len = 0;
      ASSERT_EQ(EVP_EncryptInit_ex2(st->ctx.get(), nullptr, nullptr, iv, nullptr), 1);
      ASSERT_EQ(EVP_EncryptUpdate(st->ctx.get(), block, &len, block, sizeof block), 1);
      EXPECT_EQ(std::vector<uint8_t>(block, block + 16),
                unhex("66e94bd4ef8a2c3b884cfa59ca342b2e"));
    }
    ASSERT_EQ(aes_ctr_set_key(st.get(), key.data(), static_cast<int>(key.size() * 8)), 0);
    std::vector<uint8_t> out(1000, 0);
    aes_ctr_crypt(st.get(), out.data(), out.size(), out.data());
    EXPECT_EQ(out, oracle_keystream(key, 0, out.size()));
  }
}

TEST(AesTest, AnySplitGivesTheSameKeystream) {
  std::vector<uint8_t> key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  // Long enough to run through the keystream computed ahead more than once.
  const size_t total = 509 * 9;
  static_assert(509 * 9 > 2 * AES_KEYSTREAM_BLOCKS * AES_BLOCK_LEN);
  std::vector<uint8_t> expect = oracle_keystream(key, 0, total);
  const std::vector<std::vector<size_t>> splits = {
      {total}, {16}, {1, 15}, {1}, {15, 1, 16, 0, 33}, {509}, {7, 0, 0, 100}, {17}};
  for (const auto &s : splits) EXPECT_EQ(keystream_in_pieces(key, 0, s, total), expect);
  // After exactly one block: counter 1, offset 0 (checked inside).
  EXPECT_EQ(keystream_in_pieces(key, 0, {16}, 16), oracle_keystream(key, 0, 16));
  // Other key sizes follow the same layout.
  for (const char *k : {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                        "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"}) {
    std::vector<uint8_t> kk = unhex(k);
    EXPECT_EQ(keystream_in_pieces(kk, 0, {5, 27}, 200), oracle_keystream(kk, 0, 200));
  }
}

TEST(AesTest, CounterCarriesAndWrapsWithoutTouchingTheUpperHalf) {
  std::vector<uint8_t> key = unhex("000102030405060708090a0b0c0d0e0f");
  // counter_low 0xffffffff rolls over into counter_high.
  EXPECT_EQ(keystream_in_pieces(key, 0xffffffffULL, {16}, 64),
            oracle_keystream(key, 0xffffffffULL, 64));
  // The 64-bit counter wraps to block 0; a 128-bit counter would carry into
  // byte 7 instead. Cross the wrap inside one call, from a mid-block offset,
  // and exactly at a call boundary.
  const uint64_t near_end = 0xfffffffffffffffeULL;
  std::vector<uint8_t> expect = oracle_keystream(key, near_end, 80);
  EXPECT_EQ(keystream_in_pieces(key, near_end, {5, 75}, 80), expect);
  EXPECT_EQ(keystream_in_pieces(key, near_end, {32, 48}, 80), expect);
  EXPECT_EQ(keystream_in_pieces(key, near_end, {80}, 80), expect);
  // Blocks 2 and 3 of that run are blocks 0 and 1 from keying.
  EXPECT_EQ(std::vector<uint8_t>(expect.begin() + 32, expect.end()),
            oracle_keystream(key, 0, 48));
}

}  // namespace
}  // namespace kiv
