#include "encoding.h"

#include <array>
#include <climits>

#include "ossl_ptr.h"
#include "util.h"

namespace kiv {

namespace {

// Base64 line: 48 input bytes become 64 characters and a line feed.
constexpr size_t B64_LINE_INPUT = 48;
constexpr size_t B64_LINE_OUTPUT = 66;
constexpr size_t B64_DECODE_LINE_INPUT = 64;
constexpr size_t B64_DECODE_LINE_OUTPUT = 49;
constexpr char BASE32_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";

}  // namespace

int b64_encode(char *dest, size_t dest_len, const uint8_t *src, size_t src_len) {
  kiv_assert(dest && (src || src_len == 0));
  if (src_len > INT_MAX / 2 || dest_len < (src_len / B64_LINE_INPUT + 1) * B64_LINE_OUTPUT)
    return -1;
  if (src_len == 0) return 0;  // the library calls an empty update an error
  ossl_ptr<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) out_of_memory();
  EVP_EncodeInit(ctx.get());
  auto *out = reinterpret_cast<unsigned char *>(dest);
  int len = 0, final_len = 0;
  if (EVP_EncodeUpdate(ctx.get(), out, &len, src, static_cast<int>(src_len)) != 1) return -1;
  EVP_EncodeFinal(ctx.get(), out + len, &final_len);
  return len + final_len;
}

namespace {

// Value of each base64 character, B64_NOT_ALPHABET for the others.
constexpr uint8_t B64_NOT_ALPHABET = 0xFF;
constexpr std::array<uint8_t, 256> b64_values() {
  std::array<uint8_t, 256> t{};
  for (auto &v : t) v = B64_NOT_ALPHABET;
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> B64_VALUES = b64_values();

// Decodes the plain form b64_encode writes: groups of four alphabet
// characters, line feeds anywhere between them, and "=" padding only at the
// very end. Returns false, writing nothing that counts, for any other text;
// the library's decoder (which tolerates more) then has the last word. On
// text of the plain form both give the same bytes: this only spares the
// library's general machinery on the common case (a directory has a
// thousand signatures).
bool b64_decode_plain(uint8_t *dest, const char *src, size_t src_len, size_t *out_len) {
  uint32_t acc = 0;
  int in_group = 0, padding = 0;
  size_t n = 0;
  size_t i = 0;
  // Whole groups of four alphabet characters, the bulk of every line, a
  // group at a time; a line feed between groups is skipped. Anything else
  // (padding, a line feed inside a group, a stray character) is left to the
  // character-by-character loop below, which starts at a group boundary.
  while (i + 4 <= src_len) {
    if (src[i] == '\n') {
      ++i;
      continue;
    }
    const uint32_t a = B64_VALUES[static_cast<unsigned char>(src[i])];
    const uint32_t b = B64_VALUES[static_cast<unsigned char>(src[i + 1])];
    const uint32_t c = B64_VALUES[static_cast<unsigned char>(src[i + 2])];
    const uint32_t d = B64_VALUES[static_cast<unsigned char>(src[i + 3])];
    if (((a | b | c | d) & 0xC0) != 0) break;
    const uint32_t v = a << 18 | b << 12 | c << 6 | d;
    dest[n] = static_cast<uint8_t>(v >> 16);
    dest[n + 1] = static_cast<uint8_t>(v >> 8);
    dest[n + 2] = static_cast<uint8_t>(v);
    n += 3;
    i += 4;
  }
  for (; i < src_len; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c == '\n') continue;
    if (c == '=') {
      // At most two, and only in the last two places of a group.
      if (in_group < 2 || ++padding > 2) return false;
      acc <<= 6;
      if (++in_group == 4) {
        dest[n++] = static_cast<uint8_t>(acc >> 16);
        if (padding == 1) dest[n++] = static_cast<uint8_t>(acc >> 8);
        in_group = 0;
      }
      continue;
    }
    const uint8_t v = B64_VALUES[c];
    if (v == B64_NOT_ALPHABET || padding > 0) return false;
    acc = acc << 6 | v;
    if (++in_group == 4) {
      dest[n++] = static_cast<uint8_t>(acc >> 16);
      dest[n++] = static_cast<uint8_t>(acc >> 8);
      dest[n++] = static_cast<uint8_t>(acc);
      in_group = 0;
      acc = 0;
    }
  }
  if (in_group != 0) return false;
  *out_len = n;
  return true;
}

}  // namespace

int b64_decode(uint8_t *dest, size_t dest_len, const char *src, size_t src_len) {
  kiv_assert(dest && (src || src_len == 0));
  if (src_len > INT_MAX / 2 ||
      dest_len < (src_len / B64_DECODE_LINE_INPUT + 1) * B64_DECODE_LINE_OUTPUT)
    return -1;
  // The room checked above holds three bytes for every four characters.
  size_t plain_len = 0;
  if (b64_decode_plain(dest, src, src_len, &plain_len)) return static_cast<int>(plain_len);
  ossl_ptr<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) out_of_memory();
  EVP_DecodeInit(ctx.get());
  int len = 0, final_len = 0;
  if (EVP_DecodeUpdate(ctx.get(), dest, &len, reinterpret_cast<const unsigned char *>(src),
                       static_cast<int>(src_len)) < 0 ||
      EVP_DecodeFinal(ctx.get(), dest + len, &final_len) < 0)
    return -1;
  return len + final_len;
}

int b32_encode(char *dest, size_t dest_len, const uint8_t *src, size_t src_len) {
  kiv_assert(dest && (src || src_len == 0));
  if (src_len % 5 != 0 || src_len > INT_MAX / 8) return -1;
  const size_t nbits = src_len * 8;
  if (dest_len < nbits / 5 + 1) return -1;
  size_t n = 0;
  for (size_t bit = 0; bit < nbits; bit += 5, ++n) {
    // The 5-bit group lies within two adjacent bytes.
    size_t idx = bit / 8;
    unsigned window = static_cast<unsigned>(src[idx]) << 8;
    if (idx + 1 < src_len) window |= src[idx + 1];
    dest[n] = BASE32_ALPHABET[(window >> (11 - bit % 8)) & 0x1f];
  }
  dest[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace kiv
