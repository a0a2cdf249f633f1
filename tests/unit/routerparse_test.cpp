// Router descriptors read (and written back), published times, the fuzz seeds.
#include "routerparse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../fuzz/router_corpus_key.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "dirparse.h"
#include "encoding.h"
#include "log_capture.h"
#include "policies.h"
#include "router_fixture.h"
#include "routerlist.h"

namespace kiv {
namespace {

using fixture::pem;
using fixture::compose_directory;
using fixture::make_router;
using fixture::sign_descriptor_text;
using fixture::pem;
using fixture::test_key;
using fixture::write_descriptor;

// Passed to make_router as the published time, so the written descriptors contain the "published"
// line checked in DescriptorRoundTripAndLayout.
constexpr time_t T0 = 1086091200;  // 2004-06-01 12:00:00

// Takes ownership of whatever descriptor_parse returns; a rejected text gives an empty pointer, so
// the tests can use the result directly as a pass or fail flag.
std::unique_ptr<routerinfo_t> parse(const std::string &text) {
  return std::unique_ptr<routerinfo_t>(descriptor_parse(text.c_str(), nullptr));
}

// The head of a hand-made descriptor with the given router line, signed by
// key 0 with onion key 1; `extra` goes between the keys and the signature.
std::string custom_descriptor(const std::string &router_line, const std::string &extra) {
  // Fields go in a fixed order: router line, published, onion key (key 1), signing key (key 0),
  // then `extra`, then the signature keyword; ports and bandwidth lines under test therefore sit
  // after both keys.
  std::string body = router_line + "published 2004-06-01 12:00:00\nonion-key\n" + pem(test_key(1)) +
                     "signing-key\n" + pem(test_key(0)) + extra + "router-signature\n";
  // Signing with key 0, the same key named on the signing-key line, makes the signature valid, so
  // any rejection in the field tests comes from the fields themselves.
  return sign_descriptor_text(body, test_key(0));
}

// Compares the fields a descriptor carries; running, trusted_directory and the x25519 key are not
// compared here.
void expect_same_router(const routerinfo_t &a, const routerinfo_t &b) {
  EXPECT_EQ(a.nickname, b.nickname);
  EXPECT_EQ(a.address, b.address);
  EXPECT_EQ(a.or_port, b.or_port);
  EXPECT_EQ(a.socks_port, b.socks_port);
  EXPECT_EQ(a.dir_port, b.dir_port);
  EXPECT_EQ(a.published, b.published);
  EXPECT_EQ(a.platform, b.platform);
  EXPECT_EQ(a.bandwidthrate, b.bandwidthrate);
  EXPECT_EQ(a.bandwidthburst, b.bandwidthburst);
  EXPECT_EQ(crypto_pk_compare(a.identity_pkey, b.identity_pkey), 0);
  EXPECT_EQ(crypto_pk_compare(a.onion_pkey, b.onion_pkey), 0);
  const exit_policy_entry_t *x = a.exit_policy.get(), *y = b.exit_policy.get();
  // Walks both exit policies in lockstep and stops at the end of the shorter one; the two null
  // checks that follow then require equal lengths, so a policy with one extra entry fails.
  for (; x && y; x = x->next.get(), y = y->next.get()) {
    EXPECT_EQ(x->action, y->action);
    EXPECT_EQ(x->addr, y->addr);
    EXPECT_EQ(x->mask, y->mask);
    EXPECT_EQ(x->port_min, y->port_min);
    EXPECT_EQ(x->port_max, y->port_max);
  }
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(y, nullptr);
}

// Clears the global router list after each test so none of its state carries into the next test.
class RouterParseTest : public ::testing::Test {
 protected:
  void TearDown() override { routerlist_free_all(); }
};

// ---------------------------------------------------------------------------
// Descriptors

TEST_F(RouterParseTest, DescriptorRoundTripAndLayout) {
  auto r = make_router("Alice", test_key(0), test_key(1), T0, fixture::policy10(), 9030);
  r->socks_port = 9050;
  std::string text = write_descriptor(*r, test_key(0));
  ASSERT_FALSE(text.empty());
  // rfind with start position 0 can only match at offset 0, so this is a prefix test: the
  // descriptor must begin with exactly these lines.
  EXPECT_EQ(text.rfind("router Alice 18.244.0.1 9001 9050 9030\nplatform Kiv 0.0.7 on Linux\n"
                       "published 2004-06-01 12:00:00\nbandwidth 800000 10000000\nonion-key\n-----BEGIN RSA PUBLIC KEY-----\n",
                       0),
            0u);
  // The exit policy must be written in the order it was given, one rule per line.
  EXPECT_NE(text.find("\nreject 10.0.0.0/255.0.0.0:*\nreject 172.16.0.0/255.240.0.0:*\naccept *:20-22\n"
                      "accept *:80\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nreject *:*\nrouter-signature\n-----BEGIN SIGNATURE-----\n"), std::string::npos);
  // 26 characters: a line feed, the 23-character END line, its line feed, and one more line feed
  // for the closing blank line.
  EXPECT_EQ(text.substr(text.size() - 26), "\n-----END SIGNATURE-----\n\n");

  auto back = parse(text);
  ASSERT_TRUE(back);
  expect_same_router(*r, *back);
  // Parsing alone leaves both flags at 0.
  EXPECT_EQ(back->running, 0);
  EXPECT_EQ(back->trusted_directory, 0);
  EXPECT_EQ(back->exit_policy->string, "reject 0.0.0.0/255.0.0.0:*");
}

TEST_F(RouterParseTest, TamperedSignedRegionIsRejected) {
  auto r = make_router("Alice", test_key(0), test_key(1), T0, fixture::policy10());
  const std::string text = write_descriptor(*r, test_key(0));
  const size_t sig_line = text.find("router-signature\n");
  ASSERT_NE(sig_line, std::string::npos);
  const size_t region_end = sig_line + std::strlen("router-signature\n");
  LogCapture quiet(SEVERITY_ERR);
  // Flipping the low bit of any byte up to and including the "router-signature" line must make
  // parsing fail.
  for (size_t i = 0; i < region_end; ++i) {
    std::string t = text;
    t[i] = static_cast<char>(t[i] ^ 0x01);
    EXPECT_FALSE(parse(t)) << "byte " << i;
  }
  // Past the signed region a change either breaks the signature block or
  // leaves the record exactly as signed.
  for (size_t i = region_end; i < text.size(); ++i) {
    std::string t = text;
    t[i] = static_cast<char>(t[i] ^ 0x01);
    // Beyond that line, a changed byte may break the signature block; if parsing still succeeds,
    // the router must match the original exactly.
    if (auto back = parse(t)) expect_same_router(*r, *back);
  }
}

TEST_F(RouterParseTest, TruncatedDescriptorsAreRejected) {
  auto r = make_router("Alice", test_key(0), test_key(1), T0, fixture::policy10());
  const std::string text = write_descriptor(*r, test_key(0));
  LogCapture quiet(SEVERITY_ERR);
  // Only dropping the final empty line keeps a descriptor whole.
  for (size_t len = 0; len + 1 < text.size(); ++len)
    EXPECT_FALSE(parse(text.substr(0, len))) << len;
  EXPECT_TRUE(parse(text.substr(0, text.size() - 1)));
}

// Each case builds a key-0-signed descriptor, so a rejection comes from the router line or
// `extra`. The router line holds nickname, address, OR, SOCKS and directory ports, plus an
// optional bandwidth. The count in "(4)" is the number of arguments after the keyword.
TEST_F(RouterParseTest, DescriptorFieldRules) {
  struct Case {
    const char *router_line;
    const char *extra;
    const char *warning;  // null: accepted
  } cases[] = {
      {"router Bob 1.2.3.4 9001 0 0\n", "ports 1 2 3\nbandwidth 1 2\n", "Redundant ports line"},
      {"router Bob 1.2.3.4\n", "bandwidth 1 2\n", "No ports declared; failing."},
      {"router Bob 1.2.3.4 9001 0 0 100\n", "bandwidth 1 2\n", "Redundant bandwidth line"},
      {"router Bob 1.2.3.4 9001 0 0\n", "", "No bandwidth declared; failing."},
      {"router Bob 1.2.3.4\n", "ports 9001 0\nbandwidth 1 2\n", "Wrong # of arguments to \"ports\""},
      {"router Bob 1.2.3.4 9001 0 0\n", "bandwidth 1\n", "Not enough arguments to \"bandwidth\""},
      {"router Bob 1.2.3.4 9001 0\n", "bandwidth 1 2\n", "Wrong # of arguments to \"router\" (4)"},
      {"router Bob 1.2.3.4 0 0 0\n", "bandwidth 1 2\n", "or_port unreadable or 0. Failing."},
      {"router Bob 1.2.3.4 9001 0 0\n", "bandwidth x 2\n", "bandwidthrate unreadable or 0. Failing."},
      {"router Bob 1.2.3.4 70000 0 0\n", "bandwidth 1 2\n", "Port out of range in descriptor; failing."},
      {"router Bob 1.2.3.4 9001 0 0\n", "bandwidth 99999999999 2\n", "Bandwidth out of range"},
      {"router Bob 1.2.3.4 9001 0 0 999999999\n", "", "Bandwidth out of range"},
      {"router B-ob 1.2.3.4 9001 0 0\n", "bandwidth 1 2\n", "Router nickname contains illegal characters."},
      {"router Abcdefghijklmnopqrst 1.2.3.4 9001 0 0\n", "bandwidth 1 2\n", "Router nickname too long."},
      {"router Bob 1.2.3.4 9001 0 0\n", "bandwidth 1 2\nfrobnicate now\n",
       "Unrecognized keyword in \"frobnicate now\"; skipping descriptor."},
      {"router Bob 1.2.3.4 9001 0 0\n", "bandwidth 1 2\nrunning-routers a\n",
       "Found a directory-only token in a router descriptor"},
      {"router Bob 1.2.3.4 9001 0 0\n", "bandwidth 1 2\naccept *:8x\n", "Error in exit policy"},
      {"router Bob 1.2.3.4 9001 0 0\n", "bandwidth 1 2\nplatform directory-signature\n",
       "Descriptor contains \"directory-signature\"; rejecting."},
      // Accepted: the obsolete link key, an "opt" line with an object, a
      // comment and a ports line.
      {"router Bob 1.2.3.4\n",
       "ports 9001 9050 0\nbandwidth 5 6\n# a comment\nopt anything at all\n-----BEGIN FOO-----\nAAEC\n-----END FOO-----\n",
       nullptr},
  };
  // A fresh capture per case, so each case's warning is searched only in its own log.
  for (const Case &c : cases) {
    LogCapture log;
    auto r = parse(custom_descriptor(c.router_line, c.extra));
    if (!c.warning) {
      ASSERT_TRUE(r) << log.text();
      // Only the accepted case reaches here. Its ports line "9001 9050 0" and bandwidth "5 6" give
      // these values, and with no platform line the platform reads as "<unknown>".
      EXPECT_EQ(r->or_port, 9001);
      EXPECT_EQ(r->socks_port, 9050);
      EXPECT_EQ(r->bandwidthrate, 5u);
      EXPECT_EQ(r->bandwidthburst, 6u);
      EXPECT_EQ(r->platform, "<unknown>");
    } else {
      EXPECT_FALSE(r) << c.router_line << c.extra;
      EXPECT_TRUE(log.contains(c.warning)) << c.warning << "\n" << log.text();
    }
  }
  // Six arguments: the rate, and ten times it as the burst.
  auto r = parse(custom_descriptor("router Bob 1.2.3.4 9001 0 0 100\n", "link-key\n" + pem(test_key(2))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bandwidthrate, 100u);
  EXPECT_EQ(r->bandwidthburst, 1000u);
}

// The X25519 onion key travels on an "opt onion-key-x25519" line inside the
// signed part: written only for a router that has one, read back exactly.
constexpr char X25519_LINE_VALUE[] = "pOCSkrZRwni5dyxWn1+puxPZBrRqtoyd+dwrRAn4ogk=";
// The test expects writing these 32 bytes to produce exactly X25519_LINE_VALUE, and parsing that
// text to give back the same bytes.
constexpr uint8_t X25519_KEY[32] = {
    0xa4, 0xe0, 0x92, 0x92, 0xb6, 0x51, 0xc2, 0x78, 0xb9, 0x77, 0x2c, 0x56, 0x9f, 0x5f, 0xa9, 0xbb,
    0x13, 0xd9, 0x06, 0xb4, 0x6a, 0xb6, 0x8c, 0x9d, 0xf9, 0xdc, 0x2b, 0x44, 0x09, 0xf8, 0xa2, 0x09};

TEST_F(RouterParseTest, X25519KeyLineRoundTrip) {
  auto r = make_router("Alice", test_key(0), test_key(1), T0, fixture::policy10(), 9030);
  const std::string without = write_descriptor(*r, test_key(0));
  // Without the key, the word does not appear anywhere in the text, and the parsed router has no
  // key.
  EXPECT_EQ(without.find("x25519"), std::string::npos);
  EXPECT_FALSE(parse(without)->has_onion_x25519);

  r->has_onion_x25519 = true;
  std::memcpy(r->onion_x25519, X25519_KEY, sizeof X25519_KEY);
  const std::string text = write_descriptor(*r, test_key(0));
  const size_t line = text.find(std::string("\nopt onion-key-x25519 ") + X25519_LINE_VALUE + "\n");
  ASSERT_NE(line, std::string::npos) << text;
  // Appearing before the signature keyword puts the line inside the signed region, so changing it
  // would break the signature.
  EXPECT_LT(line, text.find("router-signature\n"));  // signed
  auto back = parse(text);
  ASSERT_TRUE(back);
  expect_same_router(*r, *back);
  ASSERT_TRUE(back->has_onion_x25519);
  EXPECT_EQ(0, std::memcmp(back->onion_x25519, X25519_KEY, sizeof X25519_KEY));
  // routerinfo_dup must carry over both the flag and the 32 key bytes.
  std::unique_ptr<routerinfo_t> copy(routerinfo_dup(back.get()));
  EXPECT_TRUE(copy->has_onion_x25519);
  EXPECT_EQ(0, std::memcmp(copy->onion_x25519, X25519_KEY, sizeof X25519_KEY));
}

// A malformed key line is ignored with a warning and the descriptor stays
// usable (for the 0.0.7 handshake); other "opt" lines mean nothing, as ever.
TEST_F(RouterParseTest, X25519KeyLineVariants) {
  // Every case must still parse: a bad key line only loses the key. When a second key line
  // appears, the first is kept. A keyword with extra characters is just an ignored opt line. A
  // value with a missing pad, an extra digit, an extra word, no value, spare bits set in the last
  // digit, a bad digit, or an object attached is malformed.
  const std::string good = X25519_LINE_VALUE;
  struct {
    std::string extra;
    bool has_key;
    const char *warning;  // null: none
  } cases[] = {
      {"opt onion-key-x25519 " + good + "\n", true, nullptr},
      {"opt onion-key-x25519 " + good + "\nopt onion-key-x25519 " + std::string(43, 'A') + "=\n",
       true, "has a second onion-key-x25519 line; ignoring it."},
      {"opt something else\nopt onion-key-x25519x " + good + "\n", false, nullptr},
      {"opt onion-key-x25519 " + good.substr(0, 43) + "\n", false,
       "Malformed onion-key-x25519 line"},
      {"opt onion-key-x25519 " + good + "A\n", false, "Malformed onion-key-x25519 line"},
      {"opt onion-key-x25519 " + good + " extra\n", false, "Malformed onion-key-x25519 line"},
      {"opt onion-key-x25519\n", false, "Malformed onion-key-x25519 line"},
      // Same bytes, but not the one text of them: the last digit's spare
      // bits are set.
      {"opt onion-key-x25519 " + good.substr(0, 42) + "l=\n", false,
       "Malformed onion-key-x25519 line"},
      {"opt onion-key-x25519 " + good.substr(0, 42) + "!=\n", false,
       "Malformed onion-key-x25519 line"},
      {"opt onion-key-x25519 " + good + "\n-----BEGIN FOO-----\nAAEC\n-----END FOO-----\n", false,
       "Malformed onion-key-x25519 line"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extra);
    LogCapture log;
    auto r = parse(custom_descriptor("router Bob 1.2.3.4 9001 0 0\n", "bandwidth 1 2\n" + c.extra));
    // A malformed or repeated key line never rejects the descriptor.
    ASSERT_TRUE(r) << log.text();
    EXPECT_EQ(c.has_key, r->has_onion_x25519);
    if (c.has_key) {
      EXPECT_EQ(0, std::memcmp(r->onion_x25519, X25519_KEY, sizeof X25519_KEY));
    }
    if (c.warning) {
      EXPECT_TRUE(log.contains(c.warning)) << log.text();
    } else {
      // Cases with no expected warning must log no warning at all.
      EXPECT_FALSE(log.contains("[warn]")) << log.text();
    }
  }
}

// A port range written high-to-low reads as empty, with a warning, and the
// rest of the descriptor (and of its policy) stands.
TEST_F(RouterParseTest, HighToLowPortRangeIsEmptyNotFatal) {
  LogCapture log;
  // Bandwidth comes from the router line, so `extra` holds only the policy. The 80-20 rule is
  // dropped, leaving "accept *:25" as the policy head.
  auto r = parse(custom_descriptor("router Bob 1.2.3.4 9001 0 0 100\n",
                                   "reject *:80-20\naccept *:25\nreject *:*\n"));
  ASSERT_TRUE(r) << log.text();
  EXPECT_TRUE(log.contains("Port range 80-20 in exit policy is empty (high to low); ignoring it."));
  ASSERT_TRUE(r->exit_policy);
  EXPECT_EQ(r->exit_policy->string, "accept *:25");
  // 0x01020304 is 1.2.3.4. Port 80 no longer matches the dropped range, so it falls through to the
  // final "reject *:*".
  EXPECT_EQ(exit_policy_check(0x01020304, 80, r->exit_policy.get()), EXIT_POLICY_REJECTED);
  EXPECT_EQ(exit_policy_check(0x01020304, 25, r->exit_policy.get()), EXIT_POLICY_ACCEPTED);
}

TEST_F(RouterParseTest, SignatureObjectRulesAndUnsignedContent) {
  auto r = make_router("Alice", test_key(0), test_key(1), T0);
  const std::string text = write_descriptor(*r, test_key(0));
  LogCapture log;
  // The END line without its line feed.
  EXPECT_FALSE(parse(text.substr(0, text.size() - 2)));
  EXPECT_TRUE(log.contains("Malformed object: mismatched end tag"));
  // Lines after the signature are not covered by it.
  EXPECT_FALSE(parse(text + "accept *:*\n"));
  // Without a closing line feed, the comment is not a whole line.
  EXPECT_FALSE(parse(text + "# trailing comment"));  // runs into whatever follows
  EXPECT_TRUE(log.contains("Descriptor has content outside its signed region."));
  // A whole comment line after the signature is blank text.
  EXPECT_TRUE(parse(text + "# trailing comment\n\n"));
  EXPECT_TRUE(parse(text + "  # note\n# another\n"));
  EXPECT_FALSE(parse(text + "# note\naccept *:*\n"));
  // A 127-byte signature.
  std::string body = text.substr(0, text.find("-----BEGIN SIGNATURE"));
  // Only the first three bytes are set and the rest are zero; the object is refused for its
  // decoded length, before any signature check.
  uint8_t junk[127] = {1, 2, 3};
  char b64[256];
  // b64_encode returns the number of characters written; a result greater than 0 means the
  // encoding fit in the buffer.
  int n = b64_encode(b64, sizeof(b64), junk, sizeof(junk));
  ASSERT_GT(n, 0);
  EXPECT_FALSE(parse(body + "-----BEGIN SIGNATURE-----\n" + std::string(b64, static_cast<size_t>(n)) +
                     "-----END SIGNATURE-----\n"));
  EXPECT_TRUE(log.contains("Bad object type or length on router signature"));
  // Signed by another key than the one it names.
  std::string other = sign_descriptor_text(body, test_key(2));
  EXPECT_FALSE(parse(other));
  EXPECT_TRUE(log.contains("Invalid signature -1"));
}

// ---------------------------------------------------------------------------
// Published time, versions

TEST_F(RouterParseTest, PublishedTime) {
  // Days past a month's end roll over: 2004-02-31 becomes March 2, 61 days after January 1.
  // Seconds up to 61 are accepted: 23:59:61 is 12 hours and 1 second after T0, giving 1086091200 +
  // 43201. Years must lie between 1970 and 9999.
  struct Case {
    const char *text;
    time_t expect;       // when accepted
    const char *warning;  // null: accepted
  } cases[] = {
      {"2004-06-01 12:00:00", 1086091200, nullptr},
      {"1970-01-01 00:00:00", 0, nullptr},
      {"2000-03-01 00:00:00", 951868800, nullptr},
      {"2004-02-31 00:00:00", 1078185600, nullptr},  // runs on into March
      {"2004-06-01 23:59:61", 1086134401, nullptr},
      {"9999-12-31 23:59:59", 253402300799, nullptr},
      {"2004-13-01 00:00:00", 0, "Published time was nonsensical"},
      {"1969-12-31 23:59:59", 0, "Published time was nonsensical"},
      {"2004-06-00 00:00:00", 0, "Published time was nonsensical"},
      {"2004-06-01 24:00:00", 0, "Published time was nonsensical"},
      {"2004-06-01 12:60:00", 0, "Published time was nonsensical"},
      {"2004-06-01 12:00:62", 0, "Published time was nonsensical"},
      {"2004--6-01 12:00:00", 0, "Published time was nonsensical"},
      {"2004-06-01", 0, "Published time was unparseable"},
      {"", 0, "Published time was unparseable"},
      {"10000-01-01 00:00:00", 0, "Published time was unparseable"},
      {"99999999999999999999-01-01 00:00:00", 0, "Published time was unparseable"},
  };
  for (const Case &c : cases) {
    LogCapture log;
    // Starting at -5 means a result that was never written shows up as a mismatch.
    time_t t = -5;
    if (!c.warning) {
      EXPECT_EQ(published_time_parse(c.text, &t), 0) << c.text;
      EXPECT_EQ(t, c.expect) << c.text;
    } else {
      EXPECT_EQ(published_time_parse(c.text, &t), -1) << c.text;
      EXPECT_TRUE(log.contains(c.warning)) << c.text << "\n" << log.text();
    }
  }
  // Written times read back to the same second.
  for (time_t t : {time_t{0}, time_t{1086091200}, time_t{951868799}, time_t{253402300799}}) {
    char buf[32];
    ASSERT_TRUE(published_time_format(t, buf, sizeof(buf)));
    time_t back = 0;
    EXPECT_EQ(published_time_parse(buf, &back), 0);
    EXPECT_EQ(back, t);
  }
}

// ---------------------------------------------------------------------------
// Seed corpus of the router-document fuzz targets: documents Kiv itself
// writes. Run with KIV_WRITE_FUZZ_CORPUS set to the fuzz/corpus directory to
// regenerate them; skipped otherwise.

TEST_F(RouterParseTest, WriteFuzzSeeds) {
  const char *out = std::getenv("KIV_WRITE_FUZZ_CORPUS");
  // The seeds are only written on demand, so a normal run never touches the source tree.
  if (!out) GTEST_SKIP() << "KIV_WRITE_FUZZ_CORPUS not set";
  namespace fs = std::filesystem;
  auto write = [&](const std::string &target, const std::string &name, const std::string &text) {
    fs::create_directories(fs::path(out) / target);
    std::ofstream(fs::path(out) / target / name, std::ios::binary) << text;
  };
  // The authority key is loaded from a file, so its PEM is written to a temporary path, loaded,
  // and then deleted.
  const std::string path = ::testing::TempDir() + "fuzz_authority.key";
  std::ofstream(path) << FUZZ_AUTHORITY_PRIVATE_PEM;
  crypto_pk_t *auth = crypto_pk_new();
  ASSERT_EQ(crypto_pk_load_private_file(auth, path.c_str()), 0);
  std::remove(path.c_str());

  auto a = make_router("Alice", test_key(0), test_key(1), T0, fixture::policy10(), 9030);
  auto b = make_router("bob", test_key(2), test_key(1), T0 + 1, {"accept *:80", "reject *:*"});
  b->socks_port = 9050;
  auto c = make_router("Carol7", test_key(3), test_key(4), T0 + 2, {}, 0, "host.example.com");
  const std::string da = write_descriptor(*a, test_key(0)), db = write_descriptor(*b, test_key(2)),
                    dc = write_descriptor(*c, test_key(3));
  // write_descriptor returns an empty string when it fails, and an empty seed would teach the
  // fuzzer nothing.
  ASSERT_FALSE(da.empty() || db.empty() || dc.empty());
  write("descriptor_parse", "policy10", da);
  write("descriptor_parse", "short_policy", db);
  write("descriptor_parse", "no_policy_hostname", dc);
  write("descriptor_parse", "ports_opt_linkkey",
        custom_descriptor("router Dave 1.2.3.4\n", "ports 9001 0 9030\nbandwidth 5 6\nplatform Kiv\nlink-key\n" +
                                                       pem(test_key(2)) +
                                                       "opt extra words\n-----BEGIN FOO-----\nAAEC\n-----END FOO-----\n"));
  write("descriptor_parse", "router_line_bandwidth", custom_descriptor("router Eve 1.2.3.4 9001 0 0 100\n", ""));
  a->has_onion_x25519 = true;
  std::memcpy(a->onion_x25519, X25519_KEY, sizeof X25519_KEY);
  write("descriptor_parse", "x25519_key", write_descriptor(*a, test_key(0)));
  // Three descriptors in one input, with a blank line between the first two, feed the
  // multi-descriptor reader.
  write("descriptor_parse", "sequence", da + "\n" + db + dc);

  // The directory arguments are the descriptors, the signer's nickname and key, the running-router
  // names, the recommended versions, and the published time.
  write("directory_parse", "three_routers",
        compose_directory({da, db, dc}, FUZZ_AUTHORITY_NICKNAME, auth, std::string(FUZZ_AUTHORITY_NICKNAME) + " Alice bob",
                          "0.0.6,0.0.7", T0 + 10));
  write("directory_parse", "one_router",
        compose_directory({db}, FUZZ_AUTHORITY_NICKNAME, auth, "bob", "0.0.7", T0 + 10));
  // A directory with no router descriptors at all.
  write("directory_parse", "empty",
        compose_directory({}, FUZZ_AUTHORITY_NICKNAME, auth, FUZZ_AUTHORITY_NICKNAME, "0.0.5", T0 + 10));
  crypto_pk_free(auth);
}

// The written seeds must stay documents the readers accept, or the fuzzers
// would start from the first error instead of the whole format. Inputs the
// fuzzers grew sit beside them, named by the hash of their content, and are
// mostly not documents at all.
TEST_F(RouterParseTest, FuzzSeedsStillRead) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path &f) {
    std::ifstream in(f, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto written_seeds = [](const fs::path &dir) {
    std::vector<fs::path> seeds;
    for (const auto &f : fs::directory_iterator(dir)) {
      const std::string name = f.path().filename().string();
      // A fuzzer-grown input has a 40-character lowercase hex name; only the other regular files
      // are checked as documents.
      const bool grown = name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
      if (f.is_regular_file() && !grown) seeds.push_back(f.path());
    }
    return seeds;
  };
  const fs::path corpus = fs::path(KIV_SOURCE_DIR) / "fuzz" / "corpus";
  int n = 0;
  for (const auto &f : written_seeds(corpus / "descriptor_parse")) {
    const std::string text = read(f);
    const char *p = text.c_str();
    routerlist_t *list = nullptr;
    // Each seed must parse as a whole, yield at least one router, and be consumed to its last
    // byte.
    ASSERT_EQ(descriptor_list_parse(&p, &list, -1, nullptr), 0) << f;
    EXPECT_GE(list->routers.size(), 1u) << f;
    EXPECT_EQ(*p, '\0') << f;
    delete list;
    ++n;
  }
  crypto_pk_t *key = crypto_pk_new();
  // The public half of the authority key that signed the directory seeds, needed to verify them.
  ASSERT_EQ(crypto_pk_public_from_pem(key, FUZZ_AUTHORITY_PUBLIC_PEM, std::strlen(FUZZ_AUTHORITY_PUBLIC_PEM)), 0);
  for (const auto &f : written_seeds(corpus / "directory_parse")) {
    routerlist_t *list = nullptr;
    EXPECT_EQ(directory_parse(read(f).c_str(), &list, key, nullptr), 0) << f;
    delete list;
    ++n;
  }
  crypto_pk_free(key);
  // A floor on the number of seeds read, so an empty or missing corpus directory fails instead of
  // passing vacuously.
  EXPECT_GE(n, 9);
}

}  // namespace
}  // namespace kiv
