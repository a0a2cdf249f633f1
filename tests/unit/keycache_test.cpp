// The key cache: a key read again from the same text is the same handle,
// and the two generations keep what was used lately and drop the rest.
#include "keycache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto_pk.h"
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
// of the smallest size holds: without growing, reading it again would find
// none of them. After each signed directory the cache holds at least its
// keys, and a key that a directory no longer brings (an onion key replaced
// every two hours) is gone after it, so a node that runs for weeks keeps
// only what the network still uses.
TEST(KeyCache, FollowsTheDirectories) {
  crypto_pk_t *key = test_key(0);
  auto text = [](size_t i) { return "key text " + std::to_string(i); };
  auto found = [](const std::string &t) { return crypto_pk_ptr(dir_key_cache_lookup(t)) != nullptr; };
  // Reading a directory: every key looked up, and inserted when missing.
  auto read_directory = [&](size_t first, size_t n) {
    size_t hits = 0;
    for (size_t i = first; i < first + n; ++i) {
      if (found(text(i)))
        ++hits;
      else
        dir_key_cache_insert(text(i), crypto_pk_ref(key));
    }
    dir_key_cache_directory_read(n);
    return hits;
  };
  dir_key_cache_clear();
  const size_t big = 3 * DIR_KEY_CACHE_GENERATION;
  EXPECT_EQ(read_directory(0, big), 0u);
  EXPECT_EQ(dir_key_cache_capacity(), 4 * DIR_KEY_CACHE_GENERATION);
  // The second reading found at most the keys the smallest generations
  // kept; from the third on (the cache grown) it finds all of them.
  EXPECT_LT(read_directory(0, big), big);
  EXPECT_GT(read_directory(0, big), big * 99 / 100) << "all but the odd dropped insertion";

  // A small network whose onion keys change: keys 0-9 stay, 10-19 are
  // replaced by 20-29.
  dir_key_cache_clear();
  (void)read_directory(0, 20);
  for (size_t i = 20; i < 30; ++i) dir_key_cache_insert(text(i), crypto_pk_ref(key));
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(found(text(i)));
  dir_key_cache_directory_read(20);
  EXPECT_FALSE(found(text(15))) << "a key the last directory left out is gone";
  for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(found(text(i)));
  for (size_t i = 20; i < 30; ++i) EXPECT_TRUE(found(text(i)));

  dir_key_cache_directory_read(1000000);
  EXPECT_EQ(dir_key_cache_capacity(), DIR_KEY_CACHE_GENERATION_MAX);
  dir_key_cache_clear();
  EXPECT_EQ(dir_key_cache_capacity(), DIR_KEY_CACHE_GENERATION);
}

}  // namespace
}  // namespace kiv
