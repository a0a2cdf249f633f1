// Fast scanners for the line-oriented text documents routers and directories
// exchange. A directory of a thousand routers is a megabyte of text that a
// node reads again with every fetch, so its scans look at several bytes per
// step wherever the end of the readable text is known.
//
// White space is space, tab, line feed, carriage return, vertical tab and
// form feed; "#" starts a comment; a word ends at white space, "#" or the
// terminating NUL (the rules of util's skip_space_and_comments and
// find_space_or_comment).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string.h>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv {

enum text_char_class_t : uint8_t {
  TEXT_SPACE = 1,     // white space
  TEXT_BLANK = 2,     // space or tab: separates the words of a line
  TEXT_WORD_END = 4,  // white space, "#" or the terminating NUL
};

constexpr std::array<uint8_t, 256> make_text_char_classes() {
  std::array<uint8_t, 256> t{};
  for (int c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[static_cast<size_t>(c)] = TEXT_SPACE | TEXT_WORD_END;
  t[' '] |= TEXT_BLANK;
  t['\t'] |= TEXT_BLANK;
  t['#'] = TEXT_WORD_END;
  t[0] = TEXT_WORD_END;
  return t;
}
inline constexpr std::array<uint8_t, 256> TEXT_CHAR_CLASSES = make_text_char_classes();
inline uint8_t text_char_class(char c) { return TEXT_CHAR_CLASSES[static_cast<unsigned char>(c)]; }

// The first position at or after s holding white space, "#" or the NUL.
// While eight bytes before text_end (the position of the NUL ending the
// text; null when unknown) remain, they are examined at once.
inline const char *text_find_word_end(const char *s, const char *text_end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
    while (text_end && text_end - s >= 8) {
      uint64_t x;
      std::memcpy(&x, s, sizeof x);
      // The lowest byte below 0x21 (white space, the NUL, other control
      // characters) or equal to "#" is flagged exactly; flags above it may
      // be spurious and are never looked at.
      const uint64_t low = (x - ONES * 0x21) & ~x & HIGHS;
      const uint64_t y = x ^ (ONES * '#');
      const uint64_t hash = (y - ONES) & ~y & HIGHS;
      if (const uint64_t m = low | hash) {
        s += std::countr_zero(m) / 8;
        if (text_char_class(*s) & TEXT_WORD_END) return s;
        ++s;  // a control character that is not white space belongs to the word
        continue;
      }
      s += sizeof x;
    }
  }
  while (!(text_char_class(*s) & TEXT_WORD_END)) ++s;
  return s;
}

// The first occurrence of needle (at least two characters) in the n bytes
// at s, or null; memmem's answer. Candidates are found sixteen positions at
// a time by their first two characters: the keywords a directory is
// searched for start with pairs ("\nr", "-s") that are rare in its text.
inline const char *text_find(const char *s, size_t n, std::string_view needle) {
  if (needle.size() < 2 || n < needle.size())
    return needle.empty() ? s : static_cast<const char *>(memmem(s, n, needle.data(), needle.size()));
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]), second = _mm_set1_epi8(needle[1]);
  // Loads at i and i + 1 must both lie inside the n bytes.
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    while (mask) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(mask));
      if (at + needle.size() <= n && std::memcmp(s + at, needle.data(), needle.size()) == 0) return s + at;
      mask &= mask - 1;
    }
  }
#endif
  return static_cast<const char *>(memmem(s + i, n - i, needle.data(), needle.size()));
}

}  // namespace kiv
