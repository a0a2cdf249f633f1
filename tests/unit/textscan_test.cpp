// The word-end, skip and substring scanners against their plain
// definitions, on random texts that put every kind of delimiter at every
// offset of the eight- and sixteen-byte steps.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "textscan.h"
#include "util.h"

namespace kiv {
namespace {

TEST(TextScanTest, WordEndMatchesTheCharacterByCharacterRule) {
  // Word characters, every delimiter, control characters that are not white
  // space, and bytes with the high bit set.
  const std::string alphabet = std::string("ab.:/*-09") + " \t\n\r\v\f#" + "\x01\x1f\x7f" + "\xa1\xff\x80";
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t len = rng() % 70;
    for (size_t i = 0; i < len; ++i) {
      // Mostly word characters, so that words span several steps.
      text += rng() % 4 ? alphabet[rng() % 9] : alphabet[rng() % alphabet.size()];
    }
    const char *end = text.c_str() + text.size();
    for (size_t from = 0; from <= text.size(); ++from) {
      const char *s = text.c_str() + from;
      ASSERT_EQ(text_find_word_end(s, end), find_space_or_comment(s)) << round << " from " << from;
      ASSERT_EQ(text_find_word_end(s, nullptr), find_space_or_comment(s));
    }
  }
}

TEST(TextScanTest, SkipsMatchTheUtilRules) {
  const std::string alphabet = std::string("ab#") + " \t\n\r\v\f" + "\x01\xa0";
  std::mt19937 rng(13);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const size_t len = rng() % 40;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    for (size_t from = 0; from <= text.size(); ++from) {
      const char *s = text.c_str() + from;
      ASSERT_EQ(text_skip_blanks(s), skip_blanks(s)) << round << " from " << from;
      ASSERT_EQ(text_skip_space_and_comments(s), skip_space_and_comments(s)) << round << " from " << from;
    }
  }
}

TEST(TextScanTest, FindMatchesMemmem) {
  std::mt19937 rng(11);
  const std::string_view needles[] = {"\nrouter ", "-signature", "\ndirectory-signature", "ab"};
  for (int round = 0; round < 2000; ++round) {
    std::string hay;
    const size_t len = rng() % 100;
    for (size_t i = 0; i < len; ++i) hay += "\nr-sab outer"[rng() % 12];
    const std::string_view needle = needles[rng() % std::size(needles)];
    // Plant whole or cut-short copies at random places, near the ends too.
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
      const size_t at = rng() % (hay.size() + 1);
      hay.insert(at, needle.substr(0, rng() % 2 ? needle.size() : rng() % needle.size()));
    }
    const size_t n = rng() % (hay.size() + 1);
    const size_t want = std::string_view(hay.data(), n).find(needle);
    const char *got = text_find(hay.data(), n, needle);
    ASSERT_EQ(got ? static_cast<size_t>(got - hay.data()) : std::string_view::npos, want)
        << round << ": '" << hay.substr(0, n) << "'";
  }
}

}  // namespace
}  // namespace kiv
