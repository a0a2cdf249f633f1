// Signed directories and the sequences of descriptors they carry; the
// recommended-version check.
#include "dirparse.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "crypto_pk.h"
#include "log_capture.h"
#include "router_fixture.h"
#include "routerlist.h"
#include "routerparse.h"

namespace kiv {
namespace {

using fixture::compose_directory;
using fixture::make_router;
using fixture::test_key;
using fixture::write_descriptor;

std::unique_ptr<routerinfo_t> parse(const std::string &text) {
  return std::unique_ptr<routerinfo_t>(descriptor_parse(text.c_str(), nullptr));
}

class DirectoryTest : public ::testing::Test {
 protected:
  void TearDown() override { routerlist_free_all(); }
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      auto r = make_router(names[i], test_key(i), test_key(3), time(nullptr), fixture::policy10(), i == 0 ? 9030 : 0);
      descs.push_back(write_descriptor(*r, test_key(i)));
    }
  }
  const char *names[3] = {"Auth", "Bob", "Carol"};
  std::vector<std::string> descs;
};

TEST_F(DirectoryTest, SequenceSkipsBadDescriptors) {
  std::string seq = descs[0] + "\n\n" + "router Broken 1.2.3.4 1 0 0\n\n" + descs[1] + descs[2];
  const char *p = seq.c_str();
  routerlist_t *list = new routerlist_t;  // replaced and freed by the reader
  LogCapture log;
  ASSERT_EQ(descriptor_list_parse(&p, &list, -1, nullptr), 0);
  std::unique_ptr<routerlist_t> owner(list);
  ASSERT_EQ(list->routers.size(), 3u);
  EXPECT_EQ(list->routers[2]->nickname, "Carol");
  EXPECT_EQ(list->routers[1]->running, 1);
  EXPECT_TRUE(log.contains("Error reading router; skipping"));
  EXPECT_EQ(*p, '\0');
  EXPECT_TRUE(list->recommended_software.empty());

  const char *empty = "";
  ASSERT_EQ(descriptor_list_parse(&empty, &list, -1, nullptr), 0);
  owner.release();
  owner.reset(list);
  EXPECT_TRUE(list->routers.empty());
}

TEST_F(DirectoryTest, SignedDirectoryReadsAndVerifies) {
  const time_t published = time(nullptr) - 10;
  std::string dir = compose_directory(descs, "Auth", test_key(0), "Auth carol", "0.0.6,0.0.7", published);
  routerlist_t *list = nullptr;
  ASSERT_EQ(directory_parse(dir.c_str(), &list, test_key(0), nullptr), 0);
  std::unique_ptr<routerlist_t> owner(list);
  ASSERT_EQ(list->routers.size(), 3u);
  EXPECT_EQ(list->recommended_software, "0.0.6,0.0.7");
  EXPECT_EQ(list->published, published);
  int running[3];
  for (int i = 0; i < 3; ++i) running[i] = list->routers[static_cast<size_t>(i)]->running;
  EXPECT_EQ(running[0], 1);
  EXPECT_EQ(running[1], 0);
  EXPECT_EQ(running[2], 1);  // names compare ignoring case

  // An empty directory (a fresh authority) reads too.
  std::string empty = compose_directory({}, "Auth", test_key(0), "Auth");
  ASSERT_EQ(directory_parse(empty.c_str(), &list, test_key(0), nullptr), 0);
  owner.release();
  owner.reset(list);
  EXPECT_TRUE(list->routers.empty());
}

TEST_F(DirectoryTest, RunningRoutersBeyondTheLimitAreIgnored) {
  std::string running;
  for (int i = 0; i < DIR_MAX_RUNNING_ROUTERS; ++i) running += "x" + std::to_string(i) + " ";
  running += "Bob";  // one name past the limit
  std::string dir = compose_directory(descs, "Auth", test_key(0), "Auth " + running);
  routerlist_t *list = nullptr;
  LogCapture log;
  ASSERT_EQ(directory_parse(dir.c_str(), &list, test_key(0), nullptr), 0);
  std::unique_ptr<routerlist_t> owner(list);
  const std::string n = std::to_string(DIR_MAX_RUNNING_ROUTERS);
  EXPECT_TRUE(log.contains("running-routers lists " + std::to_string(DIR_MAX_RUNNING_ROUTERS + 2) +
                           " routers; using the first " + n + "."))
      << log.text();
  EXPECT_EQ(list->routers[0]->running, 1);
  EXPECT_EQ(list->routers[1]->running, 0);
}

TEST_F(DirectoryTest, UntrustedSignersAreRefused) {
  std::string by_bob = compose_directory(descs, "Bob", test_key(1), "Auth");
  routerlist_t *list = nullptr;
  LogCapture log;
  // Unknown signer, no key to check against.
  EXPECT_EQ(directory_parse(by_bob.c_str(), &list, nullptr, nullptr), -1);
  EXPECT_TRUE(log.contains("Directory was signed by unrecognized server Bob"));
  // Unknown signer, the caller's key is another one.
  EXPECT_EQ(directory_parse(by_bob.c_str(), &list, test_key(0), nullptr), -1);
  EXPECT_TRUE(log.contains("Error reading directory: invalid signature."));
  // A signature line that names nobody is refused when no key is given.
  std::string anonymous = by_bob;
  anonymous.replace(anonymous.find("directory-signature Bob"), 23, "directory-signature");
  EXPECT_EQ(directory_parse(anonymous.c_str(), &list, nullptr, nullptr), -1);
  EXPECT_TRUE(log.contains("Directory signature names no trusted signer; rejecting."));

  // Bob becomes known, but not as a trusted directory server: refused even
  // with the right key in hand.
  routerlist_t known;
  known.routers.push_back(parse(descs[1]));
  ASSERT_TRUE(known.routers[0]);
  EXPECT_EQ(directory_parse(by_bob.c_str(), &list, test_key(1), &known), -1);
  EXPECT_TRUE(log.contains("Directory was signed by non-trusted server Bob"));
  // Only the list handed in counts: the node's own router list plays no
  // part (here it would know Bob, untrusted, too).
  ASSERT_EQ(routerlist_load_text(descs[1].c_str(), 0), 0);
  ASSERT_EQ(directory_parse(by_bob.c_str(), &list, test_key(1), nullptr), 0);
  std::unique_ptr<routerlist_t> owner(list);
  // A trusted directory server's key is used even when the caller gives
  // none, whatever the case of the name on the signature line.
  known.routers.push_back(parse(descs[0]));
  ASSERT_TRUE(known.routers[1]);
  known.routers[1]->trusted_directory = 1;
  for (const char *signer : {"Auth", "aUTH"}) {
    std::string by_auth = compose_directory(descs, signer, test_key(0), "Auth");
    routerlist_t *read = nullptr;
    ASSERT_EQ(directory_parse(by_auth.c_str(), &read, nullptr, &known), 0) << signer;
    owner.reset(read);
  }
  // And only that key: the caller's key does not stand in for it.
  list = owner.get();
  std::string forged = compose_directory(descs, "Auth", test_key(1), "Auth");
  EXPECT_EQ(directory_parse(forged.c_str(), &list, test_key(1), &known), -1);
  EXPECT_EQ(list, owner.get());  // unchanged on failure
}

TEST_F(DirectoryTest, DirectoryStructureErrors) {
  std::string good = compose_directory(descs, "Auth", test_key(0), "Auth");
  auto resign = [](std::string d) {
    d = d.substr(0, d.rfind("-----BEGIN SIGNATURE"));
    uint8_t digest[DIGEST_LEN];
    if (directory_digest(d.c_str(), digest) < 0) return d;
    return d + fixture::signature_block(digest, test_key(0));
  };
  auto replace = [](std::string d, const std::string &from, const std::string &to) {
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  struct Case {
    std::string text;
    const char *warning;
  } cases[] = {
      {resign(replace(good, "running-routers Auth\n", "running-routers Auth\nreject *:*\n")),
       "Found a router-only token in a directory section"},
      {resign(replace(good, "running-routers Auth\n", "")), "Missing running-routers line from directory."},
      {resign(replace(good, "recommended-software 0.0.6,0.0.7\n", "recommended-software a b\n")),
       "Invalid recommended-software line"},
      {resign(replace(good, "recommended-software 0.0.6,0.0.7\n", "")),
       "Missing recommended-software line from directory."},
      {resign(replace(good, "published ", "published 2004-13")), "Published time was"},
      {resign(replace(good, "signed-directory\n", "signed-directory\nfoo\n")), "Unrecognized keyword in \"foo\""},
      {resign(replace(good, "signed-directory\n", "signed-directory\n").insert(0, "opt x\n")),
       "Directory doesn't start with signed-directory."},
      {good + "opt trailing\n", "Expected a single directory signature"},
      {good + "directory-signature Auth\n", "parse error"},
      {replace(good, "running-routers Auth", "running-routers Bob"), "signature does not match"},
      {good.substr(0, good.size() - 1), "Malformed object: mismatched end tag"},
      {"", "Unable to compute digest of directory"},
  };
  for (const Case &c : cases) {
    routerlist_t *list = nullptr;
    LogCapture log;
    EXPECT_EQ(directory_parse(c.text.c_str(), &list, test_key(0), nullptr), -1) << c.warning;
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(log.contains(c.warning)) << c.warning << "\n" << log.text();
  }
  // A line feed after the signature block is fine.
  routerlist_t *list = nullptr;
  ASSERT_EQ(directory_parse((good + "\n\n").c_str(), &list, test_key(0), nullptr), 0);
  delete list;
}

TEST_F(DirectoryTest, TruncatedAndTamperedDirectoriesAreRejected) {
  std::string good = compose_directory(descs, "Auth", test_key(0), "Auth Bob");
  LogCapture quiet(SEVERITY_ERR);
  // Every proper prefix fails; step over the text in strides that still land
  // on every line boundary of the header and of the signature block.
  for (size_t len = 0; len < good.size(); len += (len < 200 || len + 300 > good.size()) ? 1 : 13) {
    routerlist_t *list = nullptr;
    EXPECT_EQ(directory_parse(good.substr(0, len).c_str(), &list, test_key(0), nullptr), -1) << len;
    EXPECT_EQ(list, nullptr);
  }
  // Any flipped byte in the header fails the signature.
  const size_t header_end = good.find("\nrouter ");
  for (size_t i = 0; i < header_end; ++i) {
    std::string t = good;
    t[i] = static_cast<char>(t[i] ^ 0x01);
    routerlist_t *list = nullptr;
    EXPECT_EQ(directory_parse(t.c_str(), &list, test_key(0), nullptr), -1) << i;
  }
}

TEST(SoftwareVersionTest, VersionCheck) {
  EXPECT_EQ(version_list_contains("0.0.7", "0.0.6,0.0.7"), 1);
  EXPECT_EQ(version_list_contains("0.0.7", "0.0.6, 0.0.7"), 0);
  EXPECT_EQ(version_list_contains("0.0.7", "0.0.77,0.0.7x"), 0);
  EXPECT_EQ(version_list_contains("0.0.7", ""), 0);
  const char *const IGNORED = "IgnoreVersion is set. If it breaks, we told you so.";
  struct Case {
    const char *text;
    int ignore_version;
    version_check_t expect;
    const char *message;  // null: nothing above debug
  } cases[] = {
      {"recommended-software 0.0.6,0.0.7\n", 0, version_check_t::recommended, nullptr},
      {"signed-directory\nrecommended-software Kiv 0.0.7\n", 0, version_check_t::recommended, nullptr},
      {"\nrecommended-software 0.0.7\n", 0, version_check_t::recommended, nullptr},
      {"signed-directory\n", 0, version_check_t::no_line, "[warn] No recommended-versions string found in directory"},
      {"recommended-software 0.0.7", 0, version_check_t::no_line, "No recommended-versions string found"},
      {"x\nrecommended-software 0.0.6, 0.0.7\n", 1, version_check_t::not_recommended,
       "[warn] You are running Kiv version 0.0.7, which will not work with this network.\n"
       "Please use one of 0.0.6, 0.0.7."},
      // Left out and not ignored: logged as an error; ending the process is
      // the caller's decision.
      {"recommended-software 0.0.5\n", 0, version_check_t::not_recommended,
       "[err] You are running Kiv version 0.0.7, which will not work with this network.\nPlease use 0.0.5."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log(SEVERITY_INFO);
    EXPECT_EQ(software_version_check(c.text, c.ignore_version), c.expect);
    if (c.message)
      EXPECT_TRUE(log.contains(c.message)) << log.text();
    else
      EXPECT_EQ(log.text(), "");
    EXPECT_EQ(log.contains(IGNORED), c.expect == version_check_t::not_recommended && c.ignore_version);
  }
}

}  // namespace
}  // namespace kiv
