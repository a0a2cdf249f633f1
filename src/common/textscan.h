// Fast scanners for the line-oriented text documents routers and directories
// exchange. A directory of a thousand routers is a megabyte of text that a
// node reads again with every fetch, so its scans look at several bytes per
// step wherever the end of the readable text is known. Also the hash the
// readers' lookup tables key their texts by.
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

// The first position at or after s that is not a blank or a tab.
inline const char *text_skip_blanks(const char *s) {
  while (text_char_class(*s) & TEXT_BLANK) ++s;
  return s;
}

// The first position at or after s that is neither white space nor inside a
// "#" comment (which runs to the next line feed); the terminating NUL at the
// latest.
inline const char *text_skip_space_and_comments(const char *s) {
  for (;;) {
    while (text_char_class(*s) & TEXT_SPACE) ++s;
    if (*s != '#') return s;
    const char *eol = std::strchr(s, '\n');
    if (!eol) return s + std::strlen(s);
    s = eol + 1;
  }
}

// A 64-bit hash of a text under a seed: four independent multiply-mix lanes
// over 8-byte words, so that hashing a 250-byte key block is a few dozen
// cycles. Not a cryptographic hash: tables that use it compare the text
// itself before trusting a match, and a table that hostile input fills picks
// its seed at random.
inline uint64_t seeded_text_hash(std::string_view s, uint64_t seed) {
  constexpr uint64_t M = 0x9E3779B97F4A7C15ull;
  uint64_t lane[4] = {seed, seed ^ 0x6A09E667F3BCC909ull, seed ^ 0xBB67AE8584CAA73Bull, seed ^ 0x3C6EF372FE94F82Bull};
  const char *p = s.data();
  size_t n = s.size();
  for (; n >= 32; p += 32, n -= 32) {
    for (int j = 0; j < 4; ++j) {
      uint64_t w;
      std::memcpy(&w, p + 8 * j, 8);
      lane[j] = (lane[j] ^ w) * M;
      lane[j] ^= lane[j] >> 29;
    }
  }
  uint8_t tail[32] = {};
  if (n > 0) std::memcpy(tail, p, n);
  for (int j = 0; j < 4; ++j) {
    uint64_t w;
    std::memcpy(&w, tail + 8 * j, 8);
    lane[j] = (lane[j] ^ w) * M;
    lane[j] ^= lane[j] >> 29;
  }
  uint64_t h = s.size() * M;
  for (uint64_t l : lane) h = (h ^ l) * 0xFF51AFD7ED558CCDull, h ^= h >> 32;
  return h;
}

}  // namespace kiv
