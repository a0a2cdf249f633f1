// The random generators.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "crypto_fixture.h"
#include "crypto_random.h"
#include "expect_assert.h"

namespace kiv {
namespace {

using crypto_fixture::bytes;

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

}  // namespace
}  // namespace kiv
