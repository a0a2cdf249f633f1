// Hidden-service descriptors: the signed byte format, service IDs, onion
// addresses and the descriptor cache with its age and skew rules.
#include "rendcommon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_digest.h"
#include "crypto_pk.h"
#include "log_capture.h"
#include "router_fixture.h"

namespace kiv {
namespace {

constexpr time_t NOW = 1800000000;

// Builds a descriptor that carries `key` and is signed by that same key, then encodes it. A failed
// encode is only recorded as a test failure, so callers can get back an empty vector;
// `LimitsOnCountsNamesAndSize` checks for emptiness to tell success.
std::vector<uint8_t> make_desc(crypto_pk_t *key, uint32_t published,
                               const std::vector<std::string> &intros) {
  rend_descriptor_t d;
  d.public_key.reset(crypto_pk_ref(key));
  d.published_at = published;
  d.intro_nicknames = intros;
  std::vector<uint8_t> out;
  EXPECT_EQ(0, rend_descriptor_encode(&d, key, &out));
  return out;
}

// A fresh cache is created before each test and freed after it, so no descriptor outlives the test
// that stored it.
class RendCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { rend_cache_create(); }
  void TearDown() override { rend_cache_free_all(); }
  std::string id_of(crypto_pk_t *k) {
    // One byte more than the ID length leaves room for the terminating NUL.
    char id[REND_SERVICE_ID_LEN + 1];
    EXPECT_EQ(0, rend_service_id_compute(k, id));
    return id;
  }
};

TEST(RendDescriptorTest, RoundTripKeepsEveryFieldAndHasTheDocumentedLength) {
  crypto_pk_t *key = fixture::test_key(0);
  // Two nickname lists are tried: an empty one, and three names that differ in length and case.
  for (const std::vector<std::string> &intros :
       {std::vector<std::string>{}, std::vector<std::string>{"alpha", "Beta2", "c"}}) {
    std::vector<uint8_t> enc = make_desc(key, 1234567890u, intros);
    size_t names = 0;
    // Each nickname adds its length plus one byte; for "alpha", "Beta2", "c" that is 6 + 6 + 2 =
    // 14.
    for (const auto &n : intros) names += n.size() + 1;
    // The first two bytes are a big-endian key length, checked against the key's own DER length on
    // the next line.
    const size_t kl = static_cast<size_t>(enc[0] << 8 | enc[1]);
    uint8_t der[512];
    EXPECT_EQ(static_cast<int>(kl), crypto_pk_to_der(key, der, sizeof der));
    // Length (2), key, timestamp (4), count (2), nicknames, signature.
    EXPECT_EQ(8u + kl + names + 128u, enc.size());
    rend_descriptor_ptr d = rend_descriptor_decode(enc.data(), enc.size());
    ASSERT_TRUE(d);
    EXPECT_EQ(0, crypto_pk_compare(key, d->public_key.get()));
    EXPECT_EQ(1234567890u, d->published_at);
    EXPECT_EQ(intros, d->intro_nicknames);
  }
}

// Every shortened prefix is truncated, one extra byte is a long signature,
// and every single-byte change before the signature breaks it.
TEST(RendDescriptorTest, TamperedOrTruncatedDescriptorsAreRefused) {
  // Both kinds of check use one two-nickname descriptor, so the last field before the signature is
  // "beta" and its extra byte.
  std::vector<uint8_t> enc = make_desc(fixture::test_key(0), 1234567890u, {"alpha", "beta"});
  {
    LogCapture log;
    // Every prefix from 0 bytes up to one byte short of the full descriptor must fail. The log
    // checks below show that a prefix ending inside the signature is reported as truncated, not as
    // a bad signature.
    for (size_t n = 0; n < enc.size(); ++n) {
      EXPECT_FALSE(rend_descriptor_decode(enc.data(), n)) << n;
    }
    EXPECT_FALSE(log.contains("Bad signature on service descriptor"));
    EXPECT_TRUE(log.contains("Truncated service descriptor"));
  }
  {
    LogCapture log;
    // A single trailing zero byte after a complete descriptor is read as an over-long signature.
    std::vector<uint8_t> longer = enc;
    longer.push_back(0);
    EXPECT_FALSE(rend_descriptor_decode(longer.data(), longer.size()));
    EXPECT_TRUE(log.contains("Signature too long on service descriptor"));
  }
  // Everything except the final 128 bytes is covered by the signature.
  const size_t signed_len = enc.size() - 128;
  // Every seventh signed byte is flipped. Depending on the field it lands in, the refusal may come
  // from parsing or from the signature, so only some log line is required.
  for (size_t i = 0; i < signed_len; i += 7) {
    std::vector<uint8_t> bad = enc;
    bad[i] ^= 0x01;
    LogCapture log;
    EXPECT_FALSE(rend_descriptor_decode(bad.data(), bad.size())) << i;
    EXPECT_FALSE(log.text().empty()) << i;
  }
  std::vector<uint8_t> bad = enc;
  // With "beta" plus its extra byte ending at signed_len, index signed_len - 3 is its 't', which
  // becomes 'T'. The bytes still parse, so only the signature check can catch it.
  bad[signed_len - 3] ^= 0x20;  // a nickname letter changes case: still a nickname
  LogCapture log;
  EXPECT_FALSE(rend_descriptor_decode(bad.data(), bad.size()));
  EXPECT_TRUE(log.contains("Bad signature on service descriptor"));
}

TEST(RendDescriptorTest, LimitsOnCountsNamesAndSize) {
  crypto_pk_t *key = fixture::test_key(0);
  // Exactly REND_MAX_INTRO_POINTS nicknames still encode.
  std::vector<std::string> many(REND_MAX_INTRO_POINTS, "n");
  EXPECT_FALSE(make_desc(key, 1, many).empty());

  LogCapture log;
  rend_descriptor_t d;
  d.public_key.reset(crypto_pk_ref(key));
  d.intro_nicknames.assign(REND_MAX_INTRO_POINTS + 1, "n");
  std::vector<uint8_t> out;
  EXPECT_EQ(-1, rend_descriptor_encode(&d, key, &out));
  // The hyphen makes the encoder refuse this nickname.
  d.intro_nicknames = {"bad-name"};
  EXPECT_EQ(-1, rend_descriptor_encode(&d, key, &out));

  // A descriptor that claims more introduction points than we take is
  // refused from its count, before any nickname is read; a nickname that is
  // not a router's is refused although the signature would be checked last.
  std::vector<uint8_t> enc = make_desc(key, 1, {"a"});
  const size_t kl = static_cast<size_t>(enc[0] << 8 | enc[1]);
  std::vector<uint8_t> counted = enc;
  // The count follows the 2-byte length, the key and the 4-byte timestamp, so it starts at 6 + kl.
  // Setting its high byte to 0xff over a count of 1 gives 0xff01 = 65281, the number in the log.
  counted[6 + kl] = 0xff;
  EXPECT_FALSE(rend_descriptor_decode(counted.data(), counted.size()));
  EXPECT_TRUE(log.contains("Too many introduction points (65281) in service descriptor"));
  std::vector<uint8_t> named = enc;
  // Offset 8 + kl is the first byte of the only nickname, "a".
  named[8 + kl] = '-';
  EXPECT_FALSE(rend_descriptor_decode(named.data(), named.size()));
  EXPECT_TRUE(log.contains("Malformed introduction point nickname"));

  // One byte over REND_DESC_MAX_LEN is refused on its length alone, so the all-zero contents are
  // never parsed.
  std::vector<uint8_t> huge(REND_DESC_MAX_LEN + 1, 0);
  EXPECT_FALSE(rend_descriptor_decode(huge.data(), huge.size()));
  EXPECT_TRUE(log.contains("Service descriptor too long"));
}

TEST(RendServiceIdTest, IdsAddressesAndComparison) {
  for (int i = 0; i < 3; ++i) {
    char id[REND_SERVICE_ID_LEN + 1];
    ASSERT_EQ(0, rend_service_id_compute(fixture::test_key(i), id));
    EXPECT_EQ(REND_SERVICE_ID_LEN, std::strlen(id));
    EXPECT_EQ(1, rend_service_id_is_valid(id));
    uint8_t digest[DIGEST_LEN];
    ASSERT_EQ(0, crypto_pk_key_digest(fixture::test_key(i), digest));
    char from_digest[REND_SERVICE_ID_LEN + 1];
    // Deriving the ID from the key's digest must give the same string as deriving it from the key.
    ASSERT_EQ(0, rend_service_id_from_digest(digest, from_digest));
    EXPECT_STREQ(id, from_digest);
  }
  // Validation takes only 16 lower-case base32 characters. Comparison, by contrast, ignores case.
  EXPECT_EQ(0, rend_service_id_is_valid("ABCDEFGHIJKLMNOP"));
  EXPECT_EQ(0, rend_service_id_is_valid("abcdefghijklmno1"));  // 1 is not base32
  EXPECT_EQ(0, rend_service_id_is_valid("abcdefghijklmno"));
  EXPECT_EQ(0, rend_service_id_is_valid("abcdefghijklmnopq"));
  EXPECT_EQ(0, rend_cmp_service_ids("abcdefghijklmnop", "ABCDEFGHIJKLMNOP"));
  EXPECT_NE(0, rend_cmp_service_ids("abcdefghijklmnop", "abcdefghijklmnoq"));

  // Each case gives the input, the expected return and the buffer afterwards. On success the
  // buffer is rewritten in place to the lower-case ID without the suffix; on refusal it is left as
  // given.
  struct case_t {
    const char *in;
    int result;
    const char *out;
  } cases[] = {
      {"Abcdefghijklmnop.Onion", 0, "abcdefghijklmnop"},
      {"ABCDEFGHIJKLMNOP.onion", 0, "abcdefghijklmnop"},
      {"abcdefghijklmnop.ONION", 0, "abcdefghijklmnop"},
      {"x.abcdefghijklmnop.onion", -1, "x.abcdefghijklmnop.onion"},
      {"abcdefghijklmno.onion", -1, "abcdefghijklmno.onion"},
      {"abcdefghijklmn0p.onion", -1, "abcdefghijklmn0p.onion"},
      {"abcdefghijklmnop.onions", -1, "abcdefghijklmnop.onions"},
      {"abcdefghijklmnop", -1, "abcdefghijklmnop"},
      {".onion", -1, ".onion"},
      {"www.example.com", -1, "www.example.com"},
  };
  for (const case_t &c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    EXPECT_EQ(c.result, rend_onion_address_parse(buf)) << c.in;
    EXPECT_STREQ(c.out, buf) << c.in;
  }
}

// The limits are inclusive: exactly REND_CACHE_MAX_SKEW ahead of NOW or exactly REND_CACHE_MAX_AGE
// behind it is stored, and one second further is refused.
TEST_F(RendCacheTest, AgeAndSkewBoundariesDecideWhatIsStored) {
  struct case_t {
    time_t offset;
    int result;
    const char *message;
  } cases[] = {
      {REND_CACHE_MAX_SKEW, 0, "Successfully stored rend desc"},
      {REND_CACHE_MAX_SKEW + 1, -1, "is too far in the future"},
      {-REND_CACHE_MAX_AGE, 0, "Successfully stored rend desc"},
      {-REND_CACHE_MAX_AGE - 1, -1, "is too old"},
  };
  for (const case_t &c : cases) {
    // The cache is recreated for each case. Otherwise the descriptor stored by one case would
    // still be found when a later case expects a refusal.
    rend_cache_create();
    crypto_pk_t *key = fixture::test_key(1);
    std::vector<uint8_t> enc = make_desc(key, static_cast<uint32_t>(NOW + c.offset), {"a"});
    LogCapture log;
    EXPECT_EQ(c.result, rend_cache_add(enc.data(), enc.size(), NOW)) << c.offset;
    EXPECT_TRUE(log.contains(c.message)) << c.offset;
    // `rend_cache_find` returns 1 for a stored service and 0 for an absent one.
    EXPECT_EQ(c.result == 0 ? 1 : 0, rend_cache_find(id_of(key).c_str(), nullptr));
  }
}

TEST_F(RendCacheTest, SameOlderNewerAndRefusedOffers) {
  crypto_pk_t *key = fixture::test_key(1);
  const std::string id = id_of(key);
  std::vector<uint8_t> first = make_desc(key, NOW - 100, {"a"});
  ASSERT_EQ(0, rend_cache_add(first.data(), first.size(), NOW));

  // The same bytes only refresh the time they were last seen.
  {
    LogCapture log;
    // Offering the identical bytes at NOW + 50 succeeds and only moves received_at.
    EXPECT_EQ(0, rend_cache_add(first.data(), first.size(), NOW + 50));
    EXPECT_TRUE(log.contains("We already have this service descriptor"));
    rend_cache_item_t *item = nullptr;
    ASSERT_EQ(1, rend_cache_find(id.c_str(), &item));
    EXPECT_EQ(NOW + 50, item->received_at);
  }
  // A newer one replaces it; an older one afterwards changes nothing.
  std::vector<uint8_t> newer = make_desc(key, NOW - 10, {"b", "c"});
  ASSERT_EQ(0, rend_cache_add(newer.data(), newer.size(), NOW));
  {
    LogCapture log;
    // The older descriptor is still accepted with 0, but it neither replaces the stored one nor
    // touches received_at. received_at stays NOW, from when the newer one was added, not NOW + 60.
    EXPECT_EQ(0, rend_cache_add(first.data(), first.size(), NOW + 60));
    EXPECT_TRUE(log.contains("We already have a newer service descriptor"));
  }
  const uint8_t *bytes = nullptr;
  size_t len = 0;
  ASSERT_EQ(1, rend_cache_fetch_encoded(id.c_str(), &bytes, &len));
  EXPECT_EQ(newer, std::vector<uint8_t>(bytes, bytes + len));
  rend_cache_item_t *item = nullptr;
  ASSERT_EQ(1, rend_cache_find(id.c_str(), &item));
  EXPECT_EQ(2, item->decoded->intro_count());
  EXPECT_EQ(NOW, item->received_at);

  // A refused descriptor leaves the cache as it was.
  std::vector<uint8_t> bad = newer;
  // Any single flipped bit makes the add fail, and the check below shows the stored descriptor is
  // untouched.
  bad[10] ^= 1;
  LogCapture log;
  EXPECT_EQ(-1, rend_cache_add(bad.data(), bad.size(), NOW));
  EXPECT_TRUE(log.contains("Couldn't parse service descriptor"));
  ASSERT_EQ(1, rend_cache_fetch_encoded(id.c_str(), &bytes, &len));
  EXPECT_EQ(newer, std::vector<uint8_t>(bytes, bytes + len));

  // Look-ups: malformed IDs (upper case included) and unknown services.
  EXPECT_EQ(-1, rend_cache_find("ABCDEFGHIJKLMNOP", nullptr));
  EXPECT_EQ(-1, rend_cache_fetch_encoded("short", &bytes, &len));
  EXPECT_EQ(0, rend_cache_find("abcdefghijklmnop", nullptr));
}

TEST_F(RendCacheTest, ExpiryDropsOnlyDescriptorsOlderThanADay) {
  crypto_pk_t *old_key = fixture::test_key(1), *new_key = fixture::test_key(2);
  std::vector<uint8_t> old_desc = make_desc(old_key, NOW - 1000, {});
  std::vector<uint8_t> new_desc = make_desc(new_key, NOW, {});
  ASSERT_EQ(0, rend_cache_add(old_desc.data(), old_desc.size(), NOW));
  ASSERT_EQ(0, rend_cache_add(new_desc.data(), new_desc.size(), NOW));
  // Both descriptors were received at NOW, so expiry goes by publication time. The old one,
  // published at NOW - 1000, is exactly REND_CACHE_MAX_AGE old here and is kept; one second later
  // it is dropped. At NOW + REND_CACHE_MAX_AGE + 1 the newer one goes too.
  rend_cache_expire(NOW + REND_CACHE_MAX_AGE - 1000);
  EXPECT_EQ(2, rend_cache_size());
  rend_cache_expire(NOW + REND_CACHE_MAX_AGE - 999);
  EXPECT_EQ(1, rend_cache_size());
  EXPECT_EQ(0, rend_cache_find(id_of(old_key).c_str(), nullptr));
  EXPECT_EQ(1, rend_cache_find(id_of(new_key).c_str(), nullptr));
  rend_cache_expire(NOW + REND_CACHE_MAX_AGE + 1);
  EXPECT_EQ(0, rend_cache_size());
}

}  // namespace
}  // namespace kiv
