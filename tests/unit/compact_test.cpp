// The pooled blocks and the inline string that exit-policy entries are made
// of.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "compact.h"

namespace kiv {
namespace {

TEST(CompactTest, InlineStringKeepsShortTextsInlineAndLongOnesWhole) {
  inline_string_t<8> s;
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.c_str(), "");
  s.assign("accept ", "*");
  EXPECT_EQ(s, "accept *");
  EXPECT_EQ(s.size(), 8u);
  s.assign("reject ", "18.0.0.0/8:*");  // longer than the inline room
  EXPECT_EQ(s, "reject 18.0.0.0/8:*");
  EXPECT_STREQ(s.c_str(), "reject 18.0.0.0/8:*");
  // Assigning (part of) itself, long and short.
  s.assign(s.view().substr(7), s.view().substr(0, 6));
  EXPECT_EQ(s, "18.0.0.0/8:*reject");
  s.assign(s.view().substr(0, 4));
  EXPECT_EQ(s, "18.0");
  s.assign(s.view(), s.view());
  EXPECT_EQ(s, "18.018.0");
  inline_string_t<8> copy = s;
  s = "x";
  EXPECT_EQ(copy, "18.018.0");
  EXPECT_EQ(s.str(), "x");
}

TEST(CompactTest, PoolRecyclesBlocksAndReleasesThemOnAnyThread) {
  using pool = block_pool_t<64, 4>;
  void *a = pool::allocate();
  void *b = pool::allocate();
  pool::release(a);
  EXPECT_EQ(pool::allocate(), a);  // the freed block comes back first
  pool::release(a);
  pool::release(b);
  // Blocks made here are freed on another thread, whose list (capped at four
  // blocks) goes back to the heap when it ends; the sanitizer run finds any
  // block lost on the way.
  std::vector<void *> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(pool::allocate());
  std::thread t([&] {
    for (void *p : blocks) pool::release(p);
    for (int i = 0; i < 3; ++i) pool::release(pool::allocate());
  });
  t.join();
  pool::release(nullptr);
}

}  // namespace
}  // namespace kiv
