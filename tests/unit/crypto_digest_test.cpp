// SHA-1 one-shot and running digests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_digest.h"
#include "crypto_fixture.h"
#include "expect_assert.h"

namespace kiv {
namespace {

using crypto_fixture::bytes;
using crypto_fixture::unhex;
using crypto_fixture::str_bytes;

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

}  // namespace
}  // namespace kiv
