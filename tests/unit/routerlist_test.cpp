// The router list: merging, expiry, resolution, lookups, node choice, and
// what a directory's recommended versions make the node do.
#include "routerlist.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "crypto_pk.h"
#include "expect_assert.h"
#include "log_capture.h"
#include "nodestate.h"
#include "router.h"
#include "router_fixture.h"

namespace kiv {
namespace {

using fixture::compose_directory;
using fixture::make_router;
using fixture::test_key;
using fixture::write_descriptor;

uint32_t ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

class RouterListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routerlist_free_all();
    saved_ = options;
    options.Nickname = nullptr;
    options.Address = nullptr;
    options.ORPort = 0;
    options.RouterFile = nullptr;
    options.IgnoreVersion = 1;
  }
  void TearDown() override {
    routerlist_free_all();
    node_exit_request_clear();
    options = saved_;
  }

  // A descriptor of `name` signed with key `k`.
  static std::string desc(const std::string &name, int k, time_t published, uint16_t dir_port = 0,
                          const std::string &address = "18.244.0.1") {
    auto r = make_router(name, test_key(k), test_key(9), published, {"accept *:80", "reject *:*"}, dir_port,
                         address);
    return write_descriptor(*r, test_key(k));
  }
  static std::vector<std::string> names() {
    std::vector<std::string> v;
    for (const std::unique_ptr<routerinfo_t> &r : routerlist->routers) v.push_back(r->nickname);
    return v;
  }

  options_t saved_;
  const time_t now_ = time(nullptr);
};

TEST_F(RouterListTest, LoadLookupAndRelease) {
  EXPECT_EQ(routerlist_current(), nullptr);
  EXPECT_EQ(router_by_nickname("alice"), nullptr);
  EXPECT_EQ(router_by_addr_port(1, 1), nullptr);
  EXPECT_EQ(no_router_allows(ip(18, 1, 1, 1), 80), 1);
  EXPECT_KIV_ASSERT(router_by_nickname(nullptr), "Assertion nickname failed");

  std::string text = desc("Alice", 0, now_, 9030) + desc("Bob", 1, now_, 0, "18.244.0.2");
  {
    LogCapture log;
    EXPECT_EQ(routerlist_load_text("router junk\n", 1), -1);
    EXPECT_EQ(routerlist_current(), nullptr);
  }
  ASSERT_EQ(routerlist_load_text(text.c_str(), 1), 0);
  ASSERT_EQ(names(), (std::vector<std::string>{"Alice", "Bob"}));
  routerinfo_t *alice = router_by_nickname("aLiCe");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->addr, ip(18, 244, 0, 1));
  EXPECT_EQ(alice->running, 1);
  EXPECT_EQ(alice->trusted_directory, 1);
  EXPECT_EQ(router_by_nickname("Bob")->trusted_directory, 0);  // no directory port
  EXPECT_EQ(router_by_addr_port(ip(18, 244, 0, 2), 9001), router_by_nickname("Bob"));
  EXPECT_EQ(router_by_addr_port(ip(18, 244, 0, 2), 9002), nullptr);
  EXPECT_EQ(no_router_allows(ip(18, 1, 1, 1), 80), 0);
  EXPECT_EQ(no_router_allows(ip(18, 1, 1, 1), 81), 1);

  // A deep copy outlives its original.
  std::unique_ptr<routerinfo_t> copy(routerinfo_dup(alice));
  router_set_down("ALICE");
  EXPECT_EQ(alice->running, 0);
  EXPECT_EQ(copy->running, 1);
  routerlist_free_all();
  EXPECT_EQ(copy->nickname, "Alice");
  EXPECT_EQ(exit_policy_len(copy->exit_policy.get()), 2);
  EXPECT_EQ(crypto_pk_compare(copy->identity_pkey, test_key(0)), 0);
  router_set_down("nobody");  // no list: nothing happens
  routerinfo_release(nullptr);
}

TEST_F(RouterListTest, MergePinsIdentityAndKeepsNewest) {
  ASSERT_EQ(routerlist_load_text((desc("Auth", 0, now_ - 100, 9030) + desc("Bob", 1, now_ - 100)).c_str(), 1), 0);
  router_by_nickname("Auth")->addr = ip(18, 244, 0, 99);  // as if resolved from a name

  LogCapture log;
  // Same nickname, another key: the old entry stays.
  ASSERT_EQ(routerlist_load_text(desc("bob", 2, now_).c_str(), 0), 0);
  EXPECT_TRUE(log.contains("Identity key mismatch for router 'bob'"));
  EXPECT_EQ(router_by_nickname("Bob")->published, now_ - 100);
  EXPECT_EQ(crypto_pk_compare(router_by_nickname("Bob")->identity_pkey, test_key(1)), 0);

  // An older or equally old descriptor keeps the entry but takes the
  // directory's running flag; a newer one replaces it, keeping the trusted
  // flag and, with the same address text, the resolved address.
  std::vector<std::string> d = {desc("Auth", 0, now_ - 100, 9030), desc("Bob", 1, now_ - 200)};
  std::string dir = compose_directory(d, "Auth", test_key(0), "Auth");
  ASSERT_EQ(routerlist_load_signed_directory(dir.c_str(), nullptr), 0);
  EXPECT_EQ(router_by_nickname("Bob")->running, 0);
  EXPECT_EQ(router_by_nickname("Bob")->published, now_ - 100);
  EXPECT_EQ(router_by_nickname("Auth")->addr, ip(18, 244, 0, 99));

  d = {desc("Auth", 0, now_, 9030), desc("Bob", 1, now_ - 50, 0, "18.244.0.7")};
  dir = compose_directory(d, "Auth", test_key(0), "Auth Bob", "0.0.7", now_);
  ASSERT_EQ(routerlist_load_signed_directory(dir.c_str(), nullptr), 0);
  routerinfo_t *auth = router_by_nickname("Auth");
  EXPECT_EQ(auth->published, now_);
  EXPECT_EQ(auth->trusted_directory, 1);
  EXPECT_EQ(auth->addr, ip(18, 244, 0, 99));
  routerinfo_t *bob = router_by_nickname("Bob");
  EXPECT_EQ(bob->published, now_ - 50);
  EXPECT_EQ(bob->running, 1);
  EXPECT_EQ(bob->addr, ip(18, 244, 0, 7));  // new address text: resolved anew
  EXPECT_EQ(routerlist->published, now_);
  EXPECT_EQ(routerlist->recommended_software, "0.0.7");
  EXPECT_EQ(names(), (std::vector<std::string>{"Auth", "Bob"}));

  // A directory that fails leaves the list alone.
  std::string forged = compose_directory(d, "Auth", test_key(1), "");
  EXPECT_EQ(routerlist_load_signed_directory(forged.c_str(), nullptr), -1);
  EXPECT_TRUE(log.contains("Couldn't parse directory."));
  EXPECT_EQ(router_by_nickname("Bob")->running, 1);
}

// Only a directory whose signature verified may end the node: one that
// leaves this version out makes the node ask to exit (status 0) and is not
// used, unless IgnoreVersion is set; a forged one is refused before its
// versions are looked at.
TEST_F(RouterListTest, RecommendedVersionsOfVerifiedDirectoriesOnly) {
  options.IgnoreVersion = 0;
  node_exit_request_clear();
  ASSERT_EQ(routerlist_load_text(desc("Auth", 0, now_ - 100, 9030).c_str(), 1), 0);
  const std::vector<std::string> d = {desc("Auth", 0, now_, 9030), desc("Bob", 1, now_)};
  const std::string forged = compose_directory(d, "Auth", test_key(1), "Auth Bob", "0.0.5");
  const std::string old_only = compose_directory(d, "Auth", test_key(0), "Auth Bob", "0.0.5");
  {
    LogCapture log;
    EXPECT_EQ(routerlist_load_signed_directory(forged.c_str(), nullptr), -1);
    EXPECT_FALSE(node_exit_requested());
    EXPECT_FALSE(log.contains("You are running Kiv version")) << log.text();

    EXPECT_EQ(routerlist_load_signed_directory(old_only.c_str(), nullptr), -1);
    EXPECT_TRUE(node_exit_requested());
    EXPECT_EQ(node_exit_status(), 0);
    EXPECT_TRUE(log.contains("[err] You are running Kiv version 0.0.7, which will not work with this network."));
    EXPECT_EQ(router_by_nickname("Bob"), nullptr);
    EXPECT_EQ(router_by_nickname("Auth")->published, now_ - 100);
  }
  node_exit_request_clear();

  options.IgnoreVersion = 1;
  ASSERT_EQ(routerlist_load_signed_directory(old_only.c_str(), nullptr), 0);
  EXPECT_FALSE(node_exit_requested());
  EXPECT_NE(router_by_nickname("Bob"), nullptr);
  options.IgnoreVersion = 0;
  const std::string current = compose_directory(d, "Auth", test_key(0), "Auth", "0.0.7", now_ + 1);
  ASSERT_EQ(routerlist_load_signed_directory(current.c_str(), nullptr), 0);
  EXPECT_FALSE(node_exit_requested());
  EXPECT_EQ(router_by_nickname("Bob")->running, 0);
}

TEST_F(RouterListTest, ResolutionDropsSelfAndUnresolvable) {
  options.Nickname = "Me";
  ASSERT_EQ(routerlist_load_text((desc("A", 0, now_) + desc("Me", 1, now_) + desc("B", 2, now_)).c_str(), 0), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
  // An address that does not resolve removes the router, keeping the order.
  auto bad = make_router("C", test_key(3), test_key(9), now_, {}, 0, "");
  routerlist_insert(bad.release());
  ASSERT_EQ(routerlist_load_text(desc("D", 4, now_).c_str(), 0), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "D"}));
}

TEST_F(RouterListTest, RouterKeepsItsOwnRouterinfoFirst) {
  identity_key_install(crypto_pk_ref(test_key(5)));
  onion_key_install(crypto_pk_ref(test_key(6)));
  options.ORPort = 9001;
  options.DirPort = 9030;
  options.SocksPort = 0;
  options.Nickname = "Me";
  options.Address = "18.244.0.50";
  options.BandwidthRate = 800000;
  options.BandwidthBurst = 10000000;
  options.ExitPolicy = nullptr;
  // Once the node has built its own routerinfo, an older descriptor of this
  // node (another key even) is replaced by it at the head of the list.
  ASSERT_NE(my_routerinfo(), nullptr);
  ASSERT_EQ(routerlist_load_text((desc("A", 0, now_) + desc("Me", 1, now_)).c_str(), 0), 0);
  ASSERT_EQ(routerlist_load_text(desc("B", 2, now_).c_str(), 0), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"Me", "A", "B"}));
  routerinfo_t *me = router_by_nickname("me");
  EXPECT_EQ(crypto_pk_compare(me->identity_pkey, test_key(5)), 0);
  EXPECT_NE(me, my_routerinfo());  // a copy, owned by the list
  EXPECT_EQ(me->running, 0);
  EXPECT_EQ(me->trusted_directory, 1);
  EXPECT_EQ(me->addr, ip(18, 244, 0, 50));
  routerlist_free_all();
  router_free_all();
}

TEST_F(RouterListTest, DropStaleKeepsDirectoryServers) {
  ASSERT_EQ(routerlist_load_text((desc("Old", 0, now_ - 2 * 86400) + desc("OldDir", 1, now_ - 2 * 86400, 9030) +
                                  desc("Fresh", 2, now_ - 3600) + desc("Edge", 3, now_ - 86400 + 60))
                                     .c_str(),
                                 0),
            0);
  routerlist_drop_stale();
  // The last entry moved into the vacated slot.
  EXPECT_EQ(names(), (std::vector<std::string>{"Edge", "OldDir", "Fresh"}));
}

TEST_F(RouterListTest, NicknameListsAndRandomChoice) {
  ASSERT_EQ(routerlist_load_text((desc("alice", 0, now_) + desc("bob", 1, now_) + desc("dave", 2, now_)).c_str(), 0),
            0);
  router_set_down("bob");
  slist_t *sl = slist_new();
  {
    LogCapture log;
    nicknames_to_routers(sl, ",alice  bob,,carol");
    EXPECT_TRUE(log.contains("Nickname list includes 'bob' which is known but down."));
    EXPECT_TRUE(log.contains("Nickname list includes 'carol' which isn't a known router."));
    nicknames_to_routers(sl, "\tALICE,abcdefghijklmnopqrstuvwxyz ");
  }
  ASSERT_EQ(slist_len(sl), 2);
  EXPECT_EQ(slist_get(sl, 0), router_by_nickname("alice"));
  EXPECT_EQ(slist_get(sl, 1), router_by_nickname("alice"));
  EXPECT_KIV_ASSERT(nicknames_to_routers(nullptr, "a"), "Assertion sl failed");
  EXPECT_KIV_ASSERT(nicknames_to_routers(sl, nullptr), "Assertion list failed");

  slist_clear(sl);
  usable_routers_collect(sl);
  EXPECT_EQ(slist_len(sl), 2);  // bob is down

  // Preferred routers win while one is available.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(router_pick_random("dave bob", "", nullptr), router_by_nickname("dave"));
  // All preferred ones excluded: any usable router but the excluded ones.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(router_pick_random("dave", "dave", nullptr), router_by_nickname("alice"));
  std::set<routerinfo_t *> seen;
  for (int i = 0; i < 50; ++i) seen.insert(router_pick_random("", "", nullptr));
  EXPECT_EQ(seen.size(), 2u);
  slist_clear(sl);
  slist_add(sl, router_by_nickname("alice"));
  LogCapture log;
  EXPECT_EQ(router_pick_random("alice", "dave", sl), nullptr);
  EXPECT_TRUE(log.contains("No available nodes when trying to choose node. Failing."));
  slist_free(sl);
}

TEST_F(RouterListTest, DirectoryServerChoice) {
  EXPECT_EQ(dirserver_choose_once(), nullptr);
  ASSERT_EQ(routerlist_load_text((desc("D1", 0, now_, 9030) + desc("Plain", 1, now_) + desc("D2", 2, now_, 9030))
                                     .c_str(),
                                 1),
            0);
  std::set<routerinfo_t *> seen;
  for (int i = 0; i < 40; ++i) seen.insert(dirserver_choose_once());
  EXPECT_EQ(seen, (std::set<routerinfo_t *>{router_by_nickname("D1"), router_by_nickname("D2")}));

  // Every trusted server down: all marked running again, the last returned.
  router_set_down("D1");
  router_set_down("D2");
  {
    LogCapture log;
    EXPECT_EQ(dirserver_choose_once(), router_by_nickname("D2"));
    EXPECT_TRUE(log.contains("No dirservers are reachable. Trying them all again."));
  }
  EXPECT_EQ(router_by_nickname("D1")->running, 1);

  // No trusted server at all: reload the router file.
  trusted_dirs_reset();
  {
    LogCapture log;
    EXPECT_EQ(dirserver_choose_once(), nullptr);
    EXPECT_TRUE(log.contains("No dirservers in directory! Returning NULL."));
  }
  std::string path = ::testing::TempDir() + "routerfile_test";
  FILE *f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  std::string file = desc("D2", 2, now_, 9030);
  std::fputs(file.c_str(), f);
  std::fclose(f);
  options.RouterFile = path.data();
  LogCapture log;
  EXPECT_EQ(dirserver_choose(), router_by_nickname("D2"));
  EXPECT_TRUE(log.contains("No dirservers known. Reloading and trying again."));
  EXPECT_EQ(router_by_nickname("D1")->trusted_directory, 0);
  std::remove(path.c_str());
  trusted_dirs_reset();
  EXPECT_EQ(dirserver_choose(), nullptr);
  EXPECT_TRUE(log.contains("Failed to load routerfile"));
}

}  // namespace
}  // namespace kiv
