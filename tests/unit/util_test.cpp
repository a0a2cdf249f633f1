/*
 * Exercises the util layer's allocation, bounded string copy and concatenation, lowercasing and
 * text scanners, hex encoding, the pointer list and the string map, mostly through tables of
 * inputs and expected results. Broken preconditions are checked with EXPECT_KIV_ASSERT against the
 * exact assertion text, so rewording an assertion in util breaks these tests. The list tests store
 * addresses into a fixture's letter array, and letters() maps each stored pointer back to its
 * letter so whole lists compare as short strings. The string map is checked case by case, then
 * against std::map under random set, get and remove calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "expect_assert.h"
#include "util.h"

namespace kiv {
namespace {

TEST(MemTest, AllocZeroAndStrndup) {
  char *p = static_cast<char *>(mem_alloc(0));
  p[0] = 'x';  // a 0-byte request still gives one usable byte
  std::free(p);

  struct Case {
    const char *s;
    size_t n;
    const char *want;
  } cases[] = {{"abcdef", 3, "abc"}, {"abcdef", 10, "abcdef"}, {"", 4, ""}, {"abc", 0, ""}};
  for (const auto &c : cases) {
    char *d = mem_strndup(c.s, c.n);
    EXPECT_STREQ(d, c.want) << c.s << " " << c.n;
    // The loop reads up to index n, so the test requires n+1 bytes that are zero past the text,
    // even when the source is shorter: for "abcdef" with n 10 that is bytes 6 through 10.
    for (size_t i = std::strlen(c.want); i <= c.n; ++i) EXPECT_EQ(d[i], '\0');
    std::free(d);
  }
}

TEST(StringTest, Strlcpy) {
  struct Case {
    const char *src;
    size_t size;
    const char *want;
    size_t ret;
  } cases[] = {{"hello", 4, "hel", 5}, {"hello", 6, "hello", 5}, {"hello", 1, "", 5},
               {"", 4, "", 0}};
  for (const auto &c : cases) {
    char buf[8];
    std::memset(buf, 'Z', sizeof buf);
    // The return value is always the source length, whatever fits: "hello" into size 4 keeps "hel"
    // and still returns 5.
    EXPECT_EQ(kiv::strlcpy(buf, c.src, c.size), c.ret);
    EXPECT_STREQ(buf, c.want);
    // The byte at index size must stay untouched; with size 6, "hello" and its NUL fill indexes 0
    // to 5 exactly.
    EXPECT_EQ(buf[c.size], 'Z') << "wrote past the size";
  }
  char buf[4] = {'Z', 'Z', 'Z', 'Z'};
  // Size 0 writes nothing, not even a NUL, yet still reports the source length.
  EXPECT_EQ(kiv::strlcpy(buf, "hello", 0), 5u);
  EXPECT_EQ(buf[0], 'Z');
}

TEST(StringTest, Strlcat) {
  struct Case {
    const char *dst;
    const char *src;
    size_t size;
    const char *want;
    size_t ret;
  } cases[] = {
      {"ab", "cd", 8, "abcd", 4},
      {"ab", "cdef", 5, "abcd", 6},   // cut, NUL-terminated
      {"abc", "de", 4, "abc", 5},     // already full
      {"", "xyz", 3, "xy", 3},
  };
  for (const auto &c : cases) {
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    std::strcpy(buf, c.dst);
    // The result is the starting length plus the source length: "ab" plus "cdef" in size 5 keeps
    // "abcd" and returns 2 + 4 = 6.
    EXPECT_EQ(kiv::strlcat(buf, c.src, c.size), c.ret) << c.dst << "+" << c.src;
    EXPECT_STREQ(buf, c.want);
  }
  // No NUL within size: nothing is written, the result says it did not fit.
  char raw[4] = {'a', 'b', 'c', 'd'};
  // With no NUL inside the size, the result is size plus source length, 4 + 2 = 6.
  EXPECT_EQ(kiv::strlcat(raw, "xy", 4), 6u);
  EXPECT_EQ(std::memcmp(raw, "abcd", 4), 0);
}

TEST(StringTest, LowerAndScanners) {
  char s[] = "MiXeD 12#";
  str_lower(s);
  EXPECT_STREQ(s, "mixed 12#");

  struct Case {
    const char *(*fn)(const char *);
    const char *in;
    size_t want_offset;
  } cases[] = {
      {skip_space_and_comments, "  # note\nx", 9},
      {skip_space_and_comments, "# only a comment", 16},
      {skip_space_and_comments, "\t\n#a\n#b\n  y", 10},
      {skip_space_and_comments, "x", 0},
      {skip_blanks, " \t x", 3},
      {skip_blanks, " \nx", 1},  // newlines are not blanks
      {skip_blanks, "   ", 3},
      {find_space_or_comment, "abc def", 3},
      {find_space_or_comment, "abc#def", 3},
      {find_space_or_comment, "abc\n", 3},
      {find_space_or_comment, "abc", 3},
  };
  // Offsets are where the scan stops; in "\t\n#a\n#b\n  y" both comments run to their newlines,
  // and the scan lands on y at 10.
  for (const auto &c : cases) EXPECT_EQ(c.fn(c.in) - c.in, static_cast<long>(c.want_offset)) << c.in;
}

TEST(HexTest, EncodeAndStaticString) {
  const unsigned char two[] = {0x0f, 0xa0};
  char out[5];
  hex_encode(two, 2, out);
  // Two lowercase digits per byte plus a NUL, so out needs 2n+1 bytes.
  EXPECT_STREQ(out, "0fa0");
  hex_encode(two, 0, out);
  EXPECT_STREQ(out, "");

  unsigned char many[40];
  for (int i = 0; i < 40; ++i) many[i] = static_cast<unsigned char>(i);
  std::string s = hex_str(many, 40);
  // Bytes past 32 are dropped, so the last pair is 0x1f at offset 31 * 2 = 62 and the tail starts
  // at 58.
  EXPECT_EQ(s.size(), 64u);  // cut at 32 bytes
  EXPECT_EQ(s.substr(0, 6), "000102");
  EXPECT_EQ(s.substr(58), "1d1e1f");
  EXPECT_KIV_ASSERT(hex_encode(two, -1, out), "Assertion from && to && n >= 0 failed");
}

// The list as a vector of letters, for compact comparisons.
std::string letters(const slist_t *sl) {
  // Null entries print as '-', the same mark fill() turns into null.
  std::string out;
  for (int i = 0; i < slist_len(sl); ++i)
    out += slist_get(sl, i) ? *static_cast<const char *>(slist_get(sl, i)) : '-';
  return out;
}

class SlistTest : public ::testing::Test {
 protected:
  void SetUp() override { sl = slist_new(); }
  void TearDown() override { slist_free(sl); }
  // Clearing first lets one test refill the same list several times.
  void fill(const char *which) {
    slist_clear(sl);
    for (const char *p = which; *p; ++p) slist_add(sl, *p == '-' ? nullptr : el(*p));
  }
  // The list holds only pointers, so identity with these addresses is what equality means here.
  void *el(char c) { return &elems[c - 'a']; }
  char elems[26] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                    'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z'};
  slist_t *sl = nullptr;
};

TEST_F(SlistTest, DeleteRemoveInsert) {
  fill("abc");
  // Plain delete moves the last element into the hole: "abc" minus index 0 gives "cb".
  EXPECT_EQ(slist_del(sl, 0), el('a'));
  EXPECT_EQ(letters(sl), "cb");
  fill("abc");
  EXPECT_EQ(slist_del_keep_order(sl, 0), el('a'));
  EXPECT_EQ(letters(sl), "bc");
  fill("abc");
  EXPECT_EQ(slist_del_keep_order(sl, 2), el('c'));
  EXPECT_EQ(letters(sl), "ab");

  fill("bab");
  // Every copy of the element goes, not just the first.
  slist_remove(sl, el('b'));
  EXPECT_EQ(letters(sl), "a");
  fill("b-b");
  slist_remove(sl, nullptr);  // null removes nothing
  EXPECT_EQ(letters(sl), "b-b");

  fill("ac");
  slist_insert(sl, 1, el('b'));
  EXPECT_EQ(letters(sl), "abc");
  // Index equal to the length appends; one past it fails, as checked below.
  slist_insert(sl, 3, el('d'));
  slist_insert(sl, 0, el('z'));
  EXPECT_EQ(letters(sl), "zabcd");
  // Set returns the element it replaced.
  EXPECT_EQ(slist_set(sl, 0, el('y')), el('z'));
  EXPECT_EQ(letters(sl), "yabcd");

  fill("ac");
  EXPECT_KIV_ASSERT(slist_insert(sl, 3, el('x')),
                    "Assertion sl && idx >= 0 && idx <= sl->num_used failed; aborting");
  EXPECT_KIV_ASSERT(slist_get(sl, 2), "Assertion sl && idx>=0 && idx < sl->num_used failed");
  EXPECT_KIV_ASSERT(slist_del(sl, -1), "Assertion sl && idx>=0 && idx < sl->num_used failed");
}

TEST_F(SlistTest, CapacityGrowsAndIsSetExplicitly) {
  // A new list starts at 32, and the 33rd add doubles it.
  EXPECT_EQ(sl->capacity, 32);
  for (int i = 0; i < 32; ++i) slist_add(sl, el('a'));
  EXPECT_EQ(sl->capacity, 32);
  slist_add(sl, el('b'));
  EXPECT_EQ(sl->capacity, 64);
  slist_set_capacity(sl, 10);  // never below the elements held
  EXPECT_EQ(sl->capacity, 33);
  EXPECT_EQ(slist_get(sl, 32), el('b'));
  slist_insert(sl, 0, el('c'));  // full: doubles before shifting
  EXPECT_EQ(sl->capacity, 66);
  EXPECT_EQ(slist_get(sl, 0), el('c'));
  EXPECT_EQ(slist_get(sl, 33), el('b'));

  slist_clear(sl);
  slist_set_capacity(sl, 0);
  slist_add(sl, el('a'));  // a zero-capacity list still grows
  slist_add(sl, el('b'));
  EXPECT_EQ(letters(sl), "ab");
}

TEST_F(SlistTest, SetOperations) {
  slist_t *other = slist_new();
  for (char c : std::string("bdx")) slist_add(other, el(c));

  fill("abcd");
  EXPECT_TRUE(slist_overlaps(sl, other));
  EXPECT_TRUE(slist_contains(sl, el('d')));
  EXPECT_FALSE(slist_contains(sl, el('x')));
  // Removal uses the swap-with-last rule, so from "abcd" dropping a pulls d forward to give "dbc",
  // then dropping c leaves "db".
  slist_keep_common(sl, other);
  EXPECT_EQ(letters(sl), "db");

  fill("abcdb");
  // In "abcdb" removing b pulls the last b forward and removing it again pulls d forward, so after
  // d goes the list is "ac".
  slist_remove_all_of(sl, other);
  EXPECT_EQ(letters(sl), "ac");
  EXPECT_FALSE(slist_overlaps(sl, other));

  // Appended in the other list's order.
  slist_add_all(sl, other);
  EXPECT_EQ(letters(sl), "acbdx");
  slist_free(other);
}

TEST_F(SlistTest, ChooseIsUniformOverTheElements) {
  EXPECT_EQ(slist_choose(sl), nullptr);
  fill("abcd");
  int counts[4] = {};
  for (int i = 0; i < 4000; ++i) {
    void *e = slist_choose(sl);
    ASSERT_TRUE(slist_contains(sl, e));
    // Pointer minus the array start gives 0 to 3, because fill used only the first four letters.
    ++counts[static_cast<char *>(e) - elems];
  }
  // Each of the four expected 1000 times; far outside this means a bias.
  for (int c : counts) EXPECT_GT(c, 800);
}

TEST(StringMapTest, SetGetRemoveAndCase) {
  string_map_t *map = string_map_new();
  int v1 = 1, v2 = 2, v3 = 3;
  // Set returns the previous value, null for a new key.
  EXPECT_EQ(string_map_set(map, "key", &v1), nullptr);
  EXPECT_EQ(string_map_set(map, "key", &v2), &v1);
  EXPECT_EQ(string_map_get(map, "key"), &v2);
  EXPECT_EQ(string_map_get(map, "kez"), nullptr);

  // The _lc variants lowercase the key, so it is stored as "mixed" and plain lookups must use
  // lowercase.
  EXPECT_EQ(string_map_set_lc(map, "MiXeD", &v3), nullptr);
  EXPECT_EQ(string_map_get_lc(map, "MIXED"), &v3);
  EXPECT_EQ(string_map_get(map, "MiXeD"), nullptr);
  EXPECT_EQ(string_map_get(map, "mixed"), &v3);
  EXPECT_EQ(string_map_remove_lc(map, "mixED"), &v3);
  EXPECT_EQ(string_map_get(map, "mixed"), nullptr);

  EXPECT_EQ(string_map_remove(map, "absent"), nullptr);
  EXPECT_EQ(string_map_remove(map, "key"), &v2);
  EXPECT_EQ(string_map_iter_init(map), nullptr);
  // Null values are refused, since a null return already means absent.
  EXPECT_KIV_ASSERT(string_map_set(map, "k", nullptr), "Assertion map && key && val failed");
  string_map_free(map, nullptr);
}

std::vector<std::string> keys_in_order(string_map_t *map) {
  std::vector<std::string> out;
  for (string_map_iter_t *it = string_map_iter_init(map); !string_map_iter_done(it);
       it = string_map_iter_next(map, it)) {
    const char *k;
    void *v;
    string_map_iter_get(it, &k, &v);
    out.push_back(k);
  }
  return out;
}

TEST(StringMapTest, IterationIsInStrcmpOrderAndCanRemove) {
  string_map_t *map = string_map_new();
  int v = 0;
  // In strcmp order uppercase ASCII letters precede lowercase, and "a" precedes "aa".
  for (const char *k : {"a", "B", "c", "A", "b", "C", "aa"}) string_map_set(map, k, &v);
  EXPECT_EQ(keys_in_order(map),
            (std::vector<std::string>{"A", "B", "C", "a", "aa", "b", "c"}));

  // Removing while iterating keeps the walk going in order.
  for (string_map_iter_t *it = string_map_iter_init(map); !string_map_iter_done(it);) {
    // Removes one-letter lowercase keys; the remove step hands back the following entry, so
    // iter_next must not be called on the same step.
    if (std::strlen(it->key) == 1 && it->key[0] >= 'a')
      it = string_map_iter_next_remove(map, it);
    else
      it = string_map_iter_next(map, it);
  }
  EXPECT_EQ(keys_in_order(map), (std::vector<std::string>{"A", "B", "C", "aa"}));

  // foreach: null drops the entry, another pointer replaces the value.
  int w = 1;
  std::vector<std::string> seen;
  struct Ctx {
    std::vector<std::string> *seen;
    int *w;
  } ctx{&seen, &w};
  // The callback's return decides each entry: null drops it, any other pointer becomes its value.
  string_map_foreach(
      map,
      [](const char *key, void *val, void *data) -> void * {
        auto *c = static_cast<Ctx *>(data);
        c->seen->push_back(key);
        if (key[0] == 'B') return nullptr;
        if (key[0] == 'C') return c->w;
        return val;
      },
      &ctx);
  // B is still visited before being dropped.
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "C", "aa"}));
  EXPECT_EQ(keys_in_order(map), (std::vector<std::string>{"A", "C", "aa"}));
  EXPECT_EQ(string_map_get(map, "C"), &w);
  string_map_free(map, nullptr);
}

// Random operations checked against std::map: exercises every splay case
// (zig, zig-zig, zig-zag on both sides) and the removal join.
TEST(StringMapTest, MatchesReferenceModel) {
  std::mt19937 rng(12345);
  string_map_t *map = string_map_new();
  std::map<std::string, int *> model;
  std::vector<int> values(64);
  for (int round = 0; round < 5000; ++round) {
    // Only 200 distinct keys over 5000 rounds, so sets often replace and removes often hit.
    std::string key = "k" + std::to_string(rng() % 200);
    int *val = &values[rng() % values.size()];
    // Cases 0 and 1 make half the rounds sets, with a quarter each of gets and removes.
    switch (rng() % 4) {
      case 0:
      case 1: {
        auto it = model.find(key);
        void *want = it == model.end() ? nullptr : it->second;
        ASSERT_EQ(string_map_set(map, key.c_str(), val), want);
        // The model is updated after the comparison because set must return the old value.
        model[key] = val;
        break;
      }
      case 2: {
        auto it = model.find(key);
        ASSERT_EQ(string_map_get(map, key.c_str()), it == model.end() ? nullptr : it->second);
        break;
      }
      default: {
        auto it = model.find(key);
        void *want = it == model.end() ? nullptr : it->second;
        ASSERT_EQ(string_map_remove(map, key.c_str()), want);
        model.erase(key);
      }
    }
  }
  std::vector<std::string> want;
  for (const auto &kv : model) want.push_back(kv.first);
  // After all the splaying, an in-order walk must still give std::map's key order.
  EXPECT_EQ(keys_in_order(map), want);
  string_map_free(map, nullptr);
}

}  // namespace
}  // namespace kiv
