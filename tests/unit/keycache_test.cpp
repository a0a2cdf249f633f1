// The key cache: a key read again from the same text is the same handle,
// and the two generations keep what was used lately and drop the rest.
#include "keycache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto.h"
#include "dirtoken.h"
#include "router_fixture.h"

namespace kiv {
namespace {

using fixture::pem;
using fixture::test_key;

TEST(KeyCache, KeysReadAgainAreShared) {
  const std::string text = "signing-key\n" + pem(test_key(0));
  const char *p = text.c_str();
  auto a = dir_token_read(&p, DIR_MODE_ROUTER);
  p = text.c_str();
  auto b = dir_token_read(&p, DIR_MODE_ROUTER);
  ASSERT_TRUE(a->object_key && b->object_key);
  EXPECT_EQ(a->object_key, b->object_key);
  dir_key_cache_clear();
  p = text.c_str();
  auto c = dir_token_read(&p, DIR_MODE_ROUTER);
  EXPECT_NE(c->object_key, a->object_key);
  EXPECT_EQ(crypto_pk_compare(c->object_key, a->object_key), 0);
}

// A cached key is found only by its exact text. One asked for again keeps
// moving back into the current generation and outlives any number of
// turnovers; one never asked for again is gone after two. (Insertions may
// be dropped when their probe runs long, so the turnovers are not counted
// exactly: three generations' worth of insertions hold at least two.)
TEST(KeyCache, GenerationsKeepWhatIsUsedAgain) {
  dir_key_cache_clear();
  crypto_pk_t *key = test_key(0);
  auto text = [](size_t i) { return "key text " + std::to_string(i); };
  auto found = [](const std::string &t) { return crypto_pk_ptr(dir_key_cache_lookup(t)); };
  EXPECT_FALSE(found(text(0)));
  dir_key_cache_insert(text(0), crypto_pk_ref(key));
  dir_key_cache_insert(text(1), crypto_pk_ref(key));
  EXPECT_EQ(found(text(0)).get(), key);
  EXPECT_FALSE(found(text(0) + " "));
  EXPECT_FALSE(found(text(0).substr(1)));
  for (size_t i = 2; i < 3 * DIR_KEY_CACHE_GENERATION; ++i) {
    dir_key_cache_insert(text(i), crypto_pk_ref(key));
    ASSERT_EQ(found(text(0)).get(), key) << i;
  }
  EXPECT_FALSE(found(text(1)));
  dir_key_cache_clear();
  EXPECT_FALSE(found(text(0)));
}

// A directory of thousands of routers brings more keys than a generation
// of the smallest size holds: reading it again would find none of them and
// decode every key afresh. Told how many keys are coming, the cache grows to
// hold them (keeping what it holds), within its bound, until it is cleared.
TEST(KeyCache, GrowsToHoldTheKeysOfALargeDocument) {
  crypto_pk_t *key = test_key(0);
  auto text = [](size_t i) { return "key text " + std::to_string(i); };
  auto hits = [&](size_t n) {
    size_t found = 0;
    for (size_t i = 0; i < n; ++i) found += crypto_pk_ptr(dir_key_cache_lookup(text(i))) ? 1 : 0;
    return found;
  };
  const size_t n = 3 * DIR_KEY_CACHE_GENERATION;
  struct {
    bool reserve;
    size_t capacity;
  } cases[] = {{false, DIR_KEY_CACHE_GENERATION}, {true, 4 * DIR_KEY_CACHE_GENERATION}};
  for (const auto &c : cases) {
    dir_key_cache_clear();
    dir_key_cache_insert(text(0), crypto_pk_ref(key));
    if (c.reserve) dir_key_cache_reserve(n);
    EXPECT_EQ(dir_key_cache_capacity(), c.capacity);
    EXPECT_TRUE(crypto_pk_ptr(dir_key_cache_lookup(text(0)))) << "growing keeps what is held";
    for (size_t i = 1; i < n; ++i) dir_key_cache_insert(text(i), crypto_pk_ref(key));
    if (c.reserve)
      EXPECT_GT(hits(n), n * 99 / 100) << "all but the odd dropped insertion stay";
    else
      EXPECT_LT(hits(n), n * 3 / 4) << "the oldest generation was dropped";
  }
  dir_key_cache_reserve(1000000);
  EXPECT_EQ(dir_key_cache_capacity(), DIR_KEY_CACHE_GENERATION_MAX);
  dir_key_cache_reserve(10);
  EXPECT_EQ(dir_key_cache_capacity(), DIR_KEY_CACHE_GENERATION_MAX) << "it never shrinks by itself";
  dir_key_cache_clear();
  EXPECT_EQ(dir_key_cache_capacity(), DIR_KEY_CACHE_GENERATION);
}

}  // namespace
}  // namespace kiv
