// Base64 and base32.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_fixture.h"
#include "crypto_pk.h"
#include "encoding.h"
#include "ossl_ptr.h"

namespace kiv {
namespace {

using crypto_fixture::bytes;
using crypto_fixture::unhex;
using crypto_fixture::str_bytes;

// The encoder ends every line with a line feed, the last one included, and writes nothing for
// empty input; each encoding must decode back to its input.
TEST(CryptoEncodingTest, Base64Rfc4648AndLines) {
  struct {
    const char *in, *out;
  } cases[] = {{"", ""},           {"f", "Zg==\n"},         {"fo", "Zm8=\n"},
               {"foo", "Zm9v\n"},  {"foob", "Zm9vYg==\n"}, {"fooba", "Zm9vYmE=\n"},
               {"foobar", "Zm9vYmFy\n"}};
  for (const auto &c : cases) {
    char enc[200];
    bytes in = str_bytes(c.in);
    int n = b64_encode(enc, sizeof enc, in.data(), in.size());
    ASSERT_EQ(n, static_cast<int>(std::strlen(c.out))) << c.in;
    EXPECT_EQ(std::string(enc, n), c.out);
    uint8_t dec[200];
    EXPECT_EQ(b64_decode(dec, sizeof dec, enc, static_cast<size_t>(n)), static_cast<int>(in.size()));
    EXPECT_EQ(bytes(dec, dec + in.size()), in);
  }
  // 48 bytes make one full line; without its final line feed it still decodes.
  bytes in(48);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  char enc[132];
  // 48 bytes fill one 64-character line, 65 with its line feed, yet the encoder wants more room
  // than that: 131 bytes is refused with -1 and 132 is accepted.
  EXPECT_EQ(b64_encode(enc, 131, in.data(), in.size()), -1);
  ASSERT_EQ(b64_encode(enc, sizeof enc, in.data(), in.size()), 65);
  EXPECT_EQ(enc[64], '\n');
  uint8_t dec[98];
  // Likewise the decoder refuses 97 bytes of room for 48 decoded bytes and takes 98.
  EXPECT_EQ(b64_decode(dec, 97, enc, 64), -1);
  ASSERT_EQ(b64_decode(dec, sizeof dec, enc, 64), 48);
  EXPECT_EQ(bytes(dec, dec + 48), in);
  // Several lines, the last one without a line end.
  bytes big(200, 0xa5);
  char text[400];
  int n = b64_encode(text, sizeof text, big.data(), big.size());
  // 200 bytes are four 48-byte lines of 65 characters each plus 8 bytes, which make 12 padded
  // characters and a line feed: 4 * 65 + 13 = 273.
  ASSERT_EQ(n, 4 * 65 + 13);  // four full lines, then 8 bytes
  uint8_t back[400];
  // n - 1 drops the final line feed, so the last line ends at the end of the text.
  EXPECT_EQ(b64_decode(back, sizeof back, text, static_cast<size_t>(n - 1)), 200);
  EXPECT_EQ(bytes(back, back + 200), big);
  // One character outside the base64 alphabet fails the whole decode with -1.
  EXPECT_EQ(b64_decode(back, sizeof back, "Zm9v!mFy", 8), -1);
}

// b64_decode reads the common plain form itself and leaves the rest to the
// library; on every text the result must be the library's.
TEST(CryptoEncodingTest, Base64DecodeAgreesWithTheLibrary) {
  // Cases cover padding in and out of place, line feeds at the start, middle and end, CR LF,
  // spaces, tabs, a stray -, lengths not a multiple of four and all-padding text.
  const char *cases[] = {"",          "Zg==",       "Zm8=",       "Zm9v",        "Zm9vYmFy\n",
                         "Zm9v\nYmFy", "\nZm9v\n",   "Zm9v\n\n",   "QQ==",        "QQ=A",
                         "Q===",      "QUJD=",      "QQ==QUJD",   "QQ=\n=",      "Zm9vYg",
                         "Zm9v\r\nYmFy", "Zm9v YmFy", "Zm9v\tYmFy", "Zm9-YmFy",  "Zm9v-",
                         "Zm9vYmF",   "====",       "Zm9v====",   "+/+/",        "QR==",
                         "Zm9\nvYg==\n", "Zm9v!mFy"};
  for (const char *text : cases) {
    const size_t len = std::strlen(text);
    uint8_t ours[128], theirs[128];
    const int n = b64_decode(ours, sizeof ours, text, len);
    ossl_ptr<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
    ASSERT_TRUE(ctx);
    EVP_DecodeInit(ctx.get());
    int m = 0, fin = 0;
    int expect = -1;
    // The library's answer is EVP_DecodeUpdate followed by EVP_DecodeFinal; a negative result from
    // either means -1 is expected, otherwise the total of both outputs.
    if (EVP_DecodeUpdate(ctx.get(), theirs, &m, reinterpret_cast<const unsigned char *>(text),
                         static_cast<int>(len)) >= 0 &&
        EVP_DecodeFinal(ctx.get(), theirs + m, &fin) >= 0)
      expect = m + fin;
    ASSERT_EQ(n, expect) << text;
    // Bytes are compared only when some were decoded; on -1 only the failure has to agree.
    if (n > 0) {
      EXPECT_EQ(bytes(ours, ours + n), bytes(theirs, theirs + n)) << text;
    }
  }
  // A signature block as descriptors carry it, and every single-bit change of
  // its characters.
  bytes sig(PK_BYTES);
  // Filler bytes i * 37 + 11, reduced mod 256 by the cast; the block must first encode and decode
  // back unchanged.
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<uint8_t>(i * 37 + 11);
  char text[256];
  const int tn = b64_encode(text, sizeof text, sig.data(), sig.size());
  ASSERT_GT(tn, 0);
  uint8_t back[256];
  ASSERT_EQ(b64_decode(back, sizeof back, text, static_cast<size_t>(tn)), PK_BYTES);
  EXPECT_EQ(bytes(back, back + PK_BYTES), sig);
  // Each bit of each encoded character, line feeds included, is flipped in turn, and both decoders
  // must agree on the result; a flip that yields a NUL character is skipped.
  for (int pos = 0; pos < tn; ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string t(text, static_cast<size_t>(tn));
      t[static_cast<size_t>(pos)] = static_cast<char>(t[static_cast<size_t>(pos)] ^ (1 << bit));
      if (t[static_cast<size_t>(pos)] == '\0') continue;
      uint8_t ours[256], theirs[256];
      const int n = b64_decode(ours, sizeof ours, t.data(), t.size());
      ossl_ptr<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
      EVP_DecodeInit(ctx.get());
      int m = 0, fin = 0, expect = -1;
      if (EVP_DecodeUpdate(ctx.get(), theirs, &m, reinterpret_cast<const unsigned char *>(t.data()),
                           static_cast<int>(t.size())) >= 0 &&
          EVP_DecodeFinal(ctx.get(), theirs + m, &fin) >= 0)
        expect = m + fin;
      ASSERT_EQ(n, expect) << pos << " " << bit;
      if (n > 0) {
        ASSERT_EQ(bytes(ours, ours + n), bytes(theirs, theirs + n)) << pos << " " << bit;
      }
    }
  }
}

// Base32 output is lower case, unpadded and NUL-terminated; 5 input bytes give 8 characters.
TEST(CryptoEncodingTest, Base32) {
  char out[40];
  const bytes letters = unhex("00443214c7");
  EXPECT_EQ(b32_encode(out, sizeof out, letters.data(), letters.size()), 8);
  EXPECT_STREQ(out, "abcdefgh");
  const bytes fooba = str_bytes("fooba");  // RFC 4648, lower case, unpadded
  EXPECT_EQ(b32_encode(out, sizeof out, fooba.data(), fooba.size()), 8);
  EXPECT_STREQ(out, "mzxw6ytb");
  const bytes ten = unhex("ffffffffff0000000000");
  // 10 bytes give 16 characters, and with the terminating NUL 17 bytes of room is accepted while
  // 16 is refused with -1.
  EXPECT_EQ(b32_encode(out, 17, ten.data(), ten.size()), 16);
  EXPECT_STREQ(out, "77777777aaaaaaaa");
  EXPECT_EQ(b32_encode(out, 16, ten.data(), ten.size()), -1);
  // 4 input bytes, not a multiple of 5, are refused with -1.
  EXPECT_EQ(b32_encode(out, sizeof out, ten.data(), 4), -1);
  // Empty input needs only the byte for the NUL and returns 0.
  EXPECT_EQ(b32_encode(out, 1, ten.data(), 0), 0);
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace kiv
