// The directory authority: the approved set and its file, descriptor
// admission and its time rules, the store, and the signed directory as
// clients read it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connection.h"
#include "connection_or.h"
#include "dirparse.h"
#include "dispatch.h"
#include "log_capture.h"
#include "main.h"
#include "node_fixture.h"
#include "nodestate.h"
#include "rephist.h"

namespace kiv {
namespace {

using testing::fingerprint_of;
using testing::pooled_key;
using testing::read_text;
using testing::signed_descriptor;
using testing::write_text;

constexpr time_t NOW = 1700000000;

class DirservTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    become_authority();
  }
  // Approves `nick` with the identity key pooled_key(key).
  static void approve(const char *nick, int key) {
    approved_router_set(nick, fingerprint_of(pooled_key(key)).c_str());
  }
  static int admit(const std::string &text, time_t now = NOW) {
    const char *cp = text.c_str();
    return descriptor_admit_at(&cp, now);
  }
};

TEST_F(DirservTest, AdmissionByApprovedFingerprint) {
  approve("alice", 2);
  approve("bob", 3);
  struct {
    const char *name;
    std::string text;
    int expected;
    const char *message;
  } cases[] = {
      {"approved", signed_descriptor("alice", pooled_key(2), pooled_key(1), NOW), 1,
       "Dirserv adding desc for nickname alice"},
      {"approved, nickname in other case", signed_descriptor("BOB", pooled_key(3), pooled_key(1), NOW),
       1, "Dirserv adding desc for nickname BOB"},
      {"unknown nickname", signed_descriptor("carol", pooled_key(4), pooled_key(1), NOW), 0,
       "Unknown nickname carol (127.0.0.1:9001). Not adding."},
      {"known nickname, other key", signed_descriptor("alice", pooled_key(4), pooled_key(1), NOW),
       0, "Known nickname alice, wrong fingerprint. Not adding."},
      {"not a descriptor", "hello world\n", -1,
       "no 'router' line found. This is not a descriptor."},
      {"unparseable", "router x\n", -1, "Couldn't parse descriptor"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const char *cp = c.text.c_str();
    EXPECT_EQ(descriptor_admit_at(&cp, NOW), c.expected);
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    // A descriptor that was read is consumed, whatever the verdict.
    EXPECT_EQ(cp, c.expected < 0 ? c.text.c_str() : c.text.c_str() + c.text.size());
  }
  ASSERT_EQ(stored_descriptors_count(), 2);
  EXPECT_EQ(stored_descriptor_get(0)->nickname, "alice");
  EXPECT_EQ(stored_descriptor_get(1)->nickname, "BOB");
}

TEST_F(DirservTest, UnknownRouterGetsAPastableFingerprintLine) {
  LogCapture log;
  EXPECT_EQ(admit(signed_descriptor("carol", pooled_key(4), pooled_key(1), NOW)), 0);
  EXPECT_TRUE(log.contains("Fingerprint line: carol " + fingerprint_of(pooled_key(4))));
  EXPECT_EQ(stored_descriptors_count(), 0);
}

TEST_F(DirservTest, PublicationTimeLimits) {
  approve("alice", 2);
  struct {
    time_t offset;
    int expected;
    const char *message;
  } cases[] = {
      {1800, 1, "Dirserv"},
      {1801, 0, "Publication time for nickname alice is too far in the future; possible clock "
                "skew. Not adding."},
      {-86400, 1, "Dirserv"},
      {-86401, 0, "Publication time for router with nickname alice is too far in the past. Not "
                  "adding."},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.offset);
    dirserv_free_all();
    approve("alice", 2);
    LogCapture log;
    EXPECT_EQ(admit(signed_descriptor("alice", pooled_key(2), pooled_key(1), NOW + c.offset)),
              c.expected);
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    EXPECT_EQ(stored_descriptors_count(), c.expected);
  }
}

TEST_F(DirservTest, NewerEqualAndOlderUploads) {
  // Generating a directory drops descriptors older than a day by the clock.
  const time_t now = std::time(nullptr);
  auto admit = [now](const std::string &text) { return DirservTest::admit(text, now); };
  approve("alice", 2);
  approve("bob", 3);
  std::string alice = signed_descriptor("alice", pooled_key(2), pooled_key(1), now - 10);
  ASSERT_EQ(admit(alice), 1);
  ASSERT_EQ(admit(signed_descriptor("bob", pooled_key(3), pooled_key(1), now)), 1);
  const char *dir = nullptr;
  ASSERT_GT(directory_current(&dir), 0u);

  {  // the same descriptor again replaces the stored one and moves it last
    LogCapture log;
    EXPECT_EQ(admit(alice), 1);
    EXPECT_TRUE(log.contains("Dirserv updating desc for nickname alice"));
    ASSERT_EQ(stored_descriptors_count(), 2);
    EXPECT_EQ(stored_descriptor_get(1)->nickname, "alice");
    LogCapture log2;
    ASSERT_GT(directory_current(&dir), 0u);
    EXPECT_TRUE(log2.contains("New directory")) << "an equal upload marks the directory dirty";
  }
  {  // an older one changes nothing but still counts as accepted
    LogCapture log;
    EXPECT_EQ(admit(signed_descriptor("alice", pooled_key(2), pooled_key(1), now - 20)), 1);
    EXPECT_TRUE(log.contains("We already have a newer desc for nickname alice. Not adding."));
    EXPECT_EQ(stored_descriptor_get(1)->published_time, now - 10);
    LogCapture log2;
    ASSERT_GT(directory_current(&dir), 0u);
    EXPECT_TRUE(log2.contains("Directory still clean, reusing."));
  }
  {  // an OR link opening or closing changes the running routers
    directory_mark_dirty();
    LogCapture log;
    ASSERT_GT(directory_current(&dir), 0u);
    EXPECT_TRUE(log.contains("New directory"));
  }
}

// Links that open or close change the running-routers line thousands of
// times while a network forms, and a thousand routers upload in a period:
// requests shortly after a composition share it (for a hundred times as
// long as composing took, a second at most), and what changed is served
// once the window is over.
TEST_F(DirservTest, ChangesShortlyAfterACompositionShareIt) {
  const time_t now = std::time(nullptr);
  const int64_t t0 = int64_t{now} * 1000000;
  approve("alice", 2);
  const char *dir = nullptr;
  ASSERT_GT(directory_current_at(&dir, t0), 0u);
  const int64_t window = directory_share_window_usec();
  EXPECT_GT(window, 0) << "composing and signing takes some time";
  EXPECT_LE(window, DIRECTORY_SHARE_MAX_USEC);
  directory_mark_dirty();  // what a link that opens does
  {
    LogCapture log;
    ASSERT_GT(directory_current_at(&dir, t0 + window - 1), 0u);
    EXPECT_FALSE(log.contains("New directory"));
  }
  {
    LogCapture log;
    ASSERT_GT(directory_current_at(&dir, t0 + window), 0u);
    EXPECT_TRUE(log.contains("New directory")) << "the change is served once the window is over";
  }
  // An upload inside the window of the composition just made.
  const int64_t t1 = t0 + window;
  const int64_t window1 = directory_share_window_usec();
  ASSERT_EQ(admit(signed_descriptor("alice", pooled_key(2), pooled_key(1), now), now), 1);
  {
    LogCapture log;
    ASSERT_GT(directory_current_at(&dir, t1 + window1 - 1), 0u);
    EXPECT_FALSE(log.contains("New directory"));
    EXPECT_EQ(std::string(dir).find("router alice "), std::string::npos);
  }
  LogCapture log;
  ASSERT_GT(directory_current_at(&dir, t1 + window1), 0u);
  EXPECT_TRUE(log.contains("New directory"));
  EXPECT_NE(std::string(dir).find("router alice "), std::string::npos)
      << "served once the window is over";
}

// Every field of a router record, for comparing router lists.
std::string router_record(const routerinfo_t &r) {
  std::string out =
      r.nickname + " " + r.address + " " + std::to_string(r.addr) + " " +
      std::to_string(r.or_port) + " " + std::to_string(r.socks_port) + " " +
      std::to_string(r.dir_port) + " " + std::to_string(r.published) + " " + r.platform + " " +
      std::to_string(r.bandwidthrate) + " " + std::to_string(r.bandwidthburst) +
      " running=" + std::to_string(r.running) + " trusted=" + std::to_string(r.trusted_directory) +
      " " + fingerprint_of(r.identity_pkey) + " " + fingerprint_of(r.onion_pkey) + " policy:";
  for (const exit_policy_entry_t *e = r.exit_policy.get(); e; e = e->next.get()) {
    char buf[64];
    EXPECT_GT(exit_policy_entry_format(e, buf, sizeof buf), 0);
    out += std::string(" ") + buf;
  }
  return out;
}

std::vector<std::string> router_list_records() {
  std::vector<std::string> out;
  const routerlist_t *rl = routerlist_current();
  if (!rl) return out;
  for (const auto &r : rl->routers) out.push_back(router_record(*r));
  out.push_back("published " + std::to_string(rl->published) + " recommended " +
                rl->recommended_software);
  return out;
}

// The authority composes its directory from the descriptors it checked on
// admission and takes its router list from them too, where it used to read
// every directory it composed back (checking every signature again): the
// text and the router list are exactly what composing and reading back
// gave, for a store updated out of order, names in any case, running and
// stopped routers, another authority known from the router file, and
// policies and ports of every kind.
TEST_F(DirservTest, DirectoryAndRouterListAreWhatReadingItBackGave) {
  const time_t now = std::time(nullptr);
  const std::string file =
      signed_descriptor("auth2", pooled_key(9), pooled_key(8), now - 60, 9101, 9130);
  ASSERT_EQ(routerlist_load_text(file.c_str(), 1), 0);
  approve("auth", 0);
  approve("auth2", 9);
  const char *policies[] = {"reject *:*", "accept 18.0.0.0/8:80-443", "accept *:*",
                            "reject 10.0.0.0/8:*"};
  const char *names[] = {"r0", "Carol", "r2", "DAVE", "r4", "r5"};
  for (int i = 0; i < 6; ++i) {
    approve(names[i], 2 + i);
    ASSERT_EQ(admit(signed_descriptor(names[i], pooled_key(2 + i), pooled_key(1), now - 100 + i,
                                      10000 + i, i == 2 ? 10030 : 0, policies[i % 4]),
                    now),
              1);
  }
  // r0 uploads again (it moves last), r4 sends an older one (ignored).
  ASSERT_EQ(admit(signed_descriptor("r0", pooled_key(2), pooled_key(8), now - 5, 10000), now), 1);
  ASSERT_EQ(admit(signed_descriptor("r4", pooled_key(6), pooled_key(8), now - 500, 10004), now), 1);
  ASSERT_EQ(
      admit(signed_descriptor("auth2", pooled_key(9), pooled_key(8), now - 30, 9101, 9130), now),
      1);
  ASSERT_EQ(admit(my_descriptor(), now), 1);
  options.MaxConn = 9999;
  std::vector<connection_t *> links;
  for (const char *nick : {"carol", "r0", "auth2", "r5"}) {
    connection_ptr owner = connection_create(CONN_TYPE_OR);
    owner->state = OR_CONN_STATE_OPEN;
    owner->nickname = nick;
    owner->s = 1000000 + static_cast<int>(links.size());  // never polled
    links.push_back(connection_add(&owner));
    ASSERT_NE(links.back(), nullptr);
  }

  const char *text = nullptr;
  ASSERT_GT(directory_current_at_time(&text, now), 0u);
  const std::string composed = text;
  const std::vector<std::string> records = router_list_records();
  ASSERT_EQ(records.size(), 9u) << "auth, r0..r5, auth2 and the directory's time";

  // The old way, from the same router file: compose, then read back.
  routerlist_free_all();
  ASSERT_EQ(routerlist_load_text(file.c_str(), 1), 0);
  std::string old_text;
  ASSERT_EQ(directory_compose_at(&old_text, DIRECTORY_MAX_LEN, identity_key_current(), now), 0);
  ASSERT_EQ(routerlist_load_signed_directory(old_text.c_str(), identity_key_current()), 0);
  EXPECT_EQ(composed, old_text);
  EXPECT_EQ(records, router_list_records());

  for (connection_t *c : links) (void)connection_table_remove(c);
}

// A network of a thousand routers: every approved router is admitted (its
// directory is about a megabyte, far past the 500,000 bytes that once told
// the 535th router it was unapproved) and a client reads every one of them.
TEST_F(DirservTest, AThousandApprovedRoutersAreAllListedAndRead) {
  constexpr int ROUTERS = 1000;
  const time_t now = std::time(nullptr);
  approve("auth", 0);
  // The routers share keys: what matters here is the directory's size.
  for (int i = 0; i < ROUTERS; ++i) {
    const std::string nick = "r" + std::to_string(i);
    approve(nick.c_str(), 2);
    ASSERT_EQ(admit(signed_descriptor(nick.c_str(), pooled_key(2), pooled_key(1), now, 10000 + i), now), 1)
        << nick;
  }
  std::string own = my_descriptor();
  ASSERT_EQ(admit(own, now), 1);
  ASSERT_EQ(stored_descriptors_count(), ROUTERS + 1);
  const char *text = nullptr;
  const size_t len = directory_current(&text);
  ASSERT_GT(len, 500000u);
  const std::string dir(text, len);

  reset_node();
  ASSERT_EQ(routerlist_load_text(own.c_str(), 1), 0);
  ASSERT_EQ(routerlist_load_signed_directory(dir.c_str(), nullptr), 0);
  EXPECT_EQ(routerlist_current()->routers.size(), static_cast<size_t>(ROUTERS + 1));
  routerinfo_t *last = router_by_nickname("r999");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->or_port, 10999);
}

TEST_F(DirservTest, StaleDescriptorsAreDropped) {
  approve("alice", 2);
  approve("bob", 3);
  approve("carol", 4);
  ASSERT_EQ(admit(signed_descriptor("alice", pooled_key(2), pooled_key(1), NOW - 80000)), 1);
  ASSERT_EQ(admit(signed_descriptor("bob", pooled_key(3), pooled_key(1), NOW - 100)), 1);
  ASSERT_EQ(admit(signed_descriptor("carol", pooled_key(4), pooled_key(1), NOW - 86000)), 1);
  stale_descriptors_drop_at(NOW + 6401);  // alice is now more than a day old, carol too
  ASSERT_EQ(stored_descriptors_count(), 1);
  EXPECT_EQ(stored_descriptor_get(0)->nickname, "bob");
}

TEST_F(DirservTest, DirectoryIsReadByAClientThatTrustsTheAuthority) {
  time_t now = std::time(nullptr);
  approve("auth", 0);
  approve("alice", 2);
  ASSERT_EQ(admit(signed_descriptor("alice", pooled_key(2), pooled_key(1), now), now), 1);
  std::string own = my_descriptor();
  ASSERT_EQ(admit(own, now), 1);

  const char *text = nullptr;
  size_t len = directory_current(&text);
  ASSERT_GT(len, 0u);
  std::string dir(text, len);
  EXPECT_EQ(dir.rfind("signed-directory\npublished ", 0), 0u);
  EXPECT_NE(dir.find("\nrecommended-software 0.0.7\nrunning-routers auth\n\nrouter alice "),
            std::string::npos)
      << "this node is listed running even with no link open";
  EXPECT_NE(dir.find("\ndirectory-signature auth\n-----BEGIN SIGNATURE-----\n"), std::string::npos);
  EXPECT_EQ(read_text(tmpdir_ + "/cached-directory"), dir);

  // A directory signed with any other key under the same nickname.
  std::string forged_text;
  ASSERT_EQ(directory_compose(&forged_text, DIRECTORY_MAX_LEN, pooled_key(5)), 0);

  // A client that knows the authority from a trusted router file.
  reset_node();
  ASSERT_EQ(routerlist_load_text(own.c_str(), 1), 0);
  {
    LogCapture log;
    EXPECT_EQ(routerlist_load_signed_directory(forged_text.c_str(), nullptr), -1);
    EXPECT_EQ(router_by_nickname("alice"), nullptr);
  }
  ASSERT_EQ(routerlist_load_signed_directory(dir.c_str(), nullptr), 0);
  routerinfo_t *alice = router_by_nickname("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(crypto_pk_compare(alice->identity_pkey, pooled_key(2)), 0);
  EXPECT_FALSE(alice->running);
  routerinfo_t *auth = router_by_nickname("auth");
  ASSERT_NE(auth, nullptr);
  EXPECT_TRUE(auth->running);
}

// A router new to the authority (which may have refused its link as unknown
// a moment before) is linked to within seconds: the router list follows the
// store, and the authority never fetches a directory for it.
TEST_F(DirservTest, NewRouterIsLinkedToWithoutWaitingForThePeriod) {
  const time_t now = std::time(nullptr);
  approve("auth", 0);
  approve("alice", 2);
  node_directory_stale_clear();
  periodic_schedule().next_directory_fetch = now + 3600;  // the period's own work is not due
  // Port 1 on loopback: the connect is refused later, nothing listens.
  ASSERT_EQ(admit(signed_descriptor("alice", pooled_key(2), pooled_key(1), now, 1), now), 1);
  EXPECT_TRUE(node_directory_stale());
  EXPECT_EQ(router_by_nickname("alice"), nullptr);

  LogCapture log(SEVERITY_INFO);
  run_periodic_events(now);
  EXPECT_FALSE(node_directory_stale());
  EXPECT_FALSE(log.contains("fetching the directory early")) << log.text();
  routerinfo_t *alice = router_by_nickname("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_NE(connection_get_by_addr_port(alice->addr, alice->or_port), nullptr);

  // Updating a known router's descriptor is no news.
  ASSERT_EQ(admit(signed_descriptor("alice", pooled_key(2), pooled_key(1), now + 1, 1), now + 1), 1);
  EXPECT_FALSE(node_directory_stale());
  while (!connection_table_get().empty())
    (void)connection_table_remove(connection_table_get()[0]);
}

// An authority that admits hundreds of routers new to it (here at addresses
// where the connects never finish) links to them a few at a time, gives up
// an attempt that does not finish, and keeps room in its connection table
// for connections from outside: it once opened a connection to each at
// once and filled its table.
TEST_F(DirservTest, NewRoutersAreLinkedToAFewAtATime) {
  constexpr int ROUTERS = 300;
  const time_t now = std::time(nullptr);
  periodic_schedule().next_directory_fetch = now + 3600;  // the period's own work is not due
  auto admit_routers = [now](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string nick = "r" + std::to_string(i);
      approve(nick.c_str(), 2);
      auto r = fixture::make_router(
          nick, pooled_key(2), pooled_key(1), now, {"reject *:*"}, 0,
          "127.0." + std::to_string(9 + i / 250) + "." + std::to_string(i % 250 + 1));
      r->or_port = 1;
      ASSERT_EQ(admit(fixture::write_descriptor(*r, pooled_key(2)), now), 1);
    }
  };
  auto clear_table = [] {
    while (!connection_table_get().empty())
      (void)connection_table_remove(connection_table_get()[0]);
  };
  admit_routers(ROUTERS);
  node_directory_stale_clear();
  // What the loop does once the store has new routers.
  const char *text = nullptr;
  ASSERT_GT(directory_current(&text), 0u);
  router_connect_all();
  EXPECT_EQ(link_attempts_in_flight(), LINK_ATTEMPTS_MAX);
  EXPECT_EQ(connection_table_get().size(), static_cast<size_t>(LINK_ATTEMPTS_MAX));
  EXPECT_EQ(router_connect_waiting(), static_cast<size_t>(ROUTERS - LINK_ATTEMPTS_MAX));
  // A link whose peer's host vanishes is ended by the kernel once nothing
  // it sent has been acknowledged for a while.
  unsigned int user_timeout = 0;
  socklen_t len = sizeof user_timeout;
  ASSERT_EQ(
      getsockopt(connection_table_get()[0]->s, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &len),
      0);
  EXPECT_EQ(user_timeout, LINK_UNACKNOWLEDGED_SECONDS * 1000);

  // Ten attempts end: ten more start within a second.
  for (int i = 0; i < 10; ++i) (void)connection_table_remove(connection_table_get()[0]);
  run_periodic_events(now + 1);
  EXPECT_EQ(link_attempts_in_flight(), LINK_ATTEMPTS_MAX);
  EXPECT_EQ(router_connect_waiting(), static_cast<size_t>(ROUTERS - LINK_ATTEMPTS_MAX - 10));

  // Attempts still not open after LINK_ATTEMPT_SECONDS are given up, their
  // routers marked down, and the next ones start.
  const std::string first = connection_table_get()[0]->nickname;
  {
    LogCapture log(SEVERITY_INFO);
    run_periodic_events(now + LINK_ATTEMPT_SECONDS + 1);
    EXPECT_TRUE(log.contains("Giving up the link to " + first)) << log.text();
  }
  ASSERT_NE(router_by_nickname(first.c_str()), nullptr);
  EXPECT_FALSE(router_by_nickname(first.c_str())->running);
  EXPECT_EQ(link_attempts_in_flight(), LINK_ATTEMPTS_MAX);
  clear_table();

  // A small table: a round stops short of the last 2 * reserve slots, so
  // that connections from outside (let in up to MaxConn - 1 - reserve)
  // still find room.
  options.MaxConn = 40;
  ASSERT_EQ(connection_table_reserve(), 5);
  {
    LogCapture log;
    router_connect_all();
    EXPECT_TRUE(log.contains("Connection table nearly full (MaxConn 40): not linking to"))
        << log.text();
  }
  EXPECT_EQ(connection_table_get().size(), 29u);
  EXPECT_EQ(router_connect_waiting(), 0u);
  clear_table();
}

// Links to approved routers make them running; this node comes first.
TEST_F(DirservTest, RunningRoutersFollowOpenApprovedLinks) {
  approve("alice", 2);
  approve("bob", 3);
  options.MaxConn = 9999;
  std::vector<connection_t *> conns;
  auto link = [&conns](const char *nick, uint8_t type, uint8_t state) {
    connection_ptr owner = connection_create(type);
    owner->state = state;
    owner->nickname = nick;
    // Never polled: any non-negative number serves as the socket here.
    owner->s = 1000000 + static_cast<int>(conns.size());
    connection_t *c = connection_add(&owner);
    kiv_assert(c != nullptr);
    conns.push_back(c);
  };
  link("alice", CONN_TYPE_OR, OR_CONN_STATE_OPEN);
  link("carol", CONN_TYPE_OR, OR_CONN_STATE_OPEN);   // not approved
  link("bob", CONN_TYPE_OR, OR_CONN_STATE_OPEN - 1);  // still handshaking
  link("", CONN_TYPE_OR, OR_CONN_STATE_OPEN);        // no nickname
  link("bob", CONN_TYPE_DIR, OR_CONN_STATE_OPEN);     // not an OR link
  link("ALICE", CONN_TYPE_OR, OR_CONN_STATE_OPEN);   // a second link
  EXPECT_EQ(running_routers_text(), "auth alice ALICE");

  // More running routers than a 0.0.7 reader takes (1024) are all listed:
  // a network of a thousand routers and more stays running everywhere.
  for (int i = 0; i < 1030; ++i) link("bob", CONN_TYPE_OR, OR_CONN_STATE_OPEN);
  {
    LogCapture log;
    std::string names = running_routers_text();
    EXPECT_EQ(std::count(names.begin(), names.end(), ' ') + 1, 1033);
    EXPECT_FALSE(log.contains("listing only the first"));
  }
  const char *dir = nullptr;
  ASSERT_GT(directory_current(&dir), 0u);
  // The links close as the loop closes them (marked, told, unlisted).
  for (connection_t *c : conns) {
    c->marked_for_close = 1;
    connection_about_to_close(c);
    c->s = -1;
    (void)connection_table_remove(c);
  }
  reputation_free_all();  // the closed links' history
  // Closing OR links changed the running routers: the next request regenerates.
  LogCapture log;
  ASSERT_GT(directory_current(&dir), 0u);
  EXPECT_TRUE(log.contains("New directory"));
  EXPECT_NE(std::string(dir).find("\nrunning-routers auth\n"), std::string::npos);
}

TEST_F(DirservTest, EmptyStoreStillMakesAReadableDirectory) {
  const char *text = nullptr;
  size_t len = directory_current(&text);
  ASSERT_GT(len, 0u);
  EXPECT_NE(std::string(text, len).find("running-routers auth\n\ndirectory-signature auth\n"),
            std::string::npos);
}

// An authority whose own recommended versions leave this version out
// serves nothing and asks to end once the loop's pass is over, without
// calling its directory unreadable.
TEST_F(DirservTest, OwnVersionNotRecommendedEndsTheNode) {
  testing::set_option(&options.RecommendedVersions, "0.0.5");
  node_exit_request_clear();
  LogCapture log;
  const char *text = "unset";
  EXPECT_EQ(directory_current(&text), 0u);
  EXPECT_EQ(text, nullptr);
  EXPECT_TRUE(node_exit_requested());
  EXPECT_EQ(node_exit_status(), 0);
  EXPECT_TRUE(log.contains("[err] You are running Kiv version 0.0.7")) << log.text();
  EXPECT_FALSE(log.contains("can't parse"));
  text = "unset";
  EXPECT_EQ(directory_current(&text), 0u) << "the refused directory is not served later in the pass";
  EXPECT_EQ(text, nullptr);
  node_exit_request_clear();
}

TEST_F(DirservTest, CachedDirectoryIsAdmittedAgain) {
  time_t now = std::time(nullptr);
  approve("alice", 2);
  approve("bob", 3);
  ASSERT_EQ(admit(signed_descriptor("alice", pooled_key(2), pooled_key(1), now), now), 1);
  ASSERT_EQ(admit(signed_descriptor("bob", pooled_key(3), pooled_key(1), now), now), 1);
  const char *text = nullptr;
  ASSERT_GT(directory_current(&text), 0u);
  std::string dir = text;

  dirserv_free_all();
  approve("bob", 3);  // alice is no longer approved: skipped, not an error
  EXPECT_EQ(directory_load_cached(dir.c_str()), 0);
  ASSERT_EQ(stored_descriptors_count(), 1);
  EXPECT_EQ(stored_descriptor_get(0)->nickname, "bob");

  // A descriptor that cannot be read at all makes the cache corrupt.
  std::string broken = dir;
  size_t sig = broken.find("router-signature\n");
  broken.replace(sig, 6, "rooter");
  dirserv_free_all();
  approve("bob", 3);
  EXPECT_EQ(directory_load_cached(broken.c_str()), -1);
}

TEST_F(DirservTest, FullDirectoryRefusesNewRoutersButStaysServable) {
  approve("alice", 2);
  approve("bob", 3);
  std::string alice = signed_descriptor("alice", pooled_key(2), pooled_key(1), NOW);
  std::string bob = signed_descriptor("bob", pooled_key(3), pooled_key(1), NOW);
  // Room for the overhead and one descriptor, not two.
  dirserv_set_directory_size_limit(DIR_MAX_RUNNING_ROUTERS * 20 + 1000 + alice.size() + 100);
  ASSERT_EQ(admit(alice), 1);
  LogCapture log;
  EXPECT_EQ(admit(bob), DESCRIPTOR_STORE_FULL);
  EXPECT_TRUE(log.contains("Directory is full")) << log.text();
  EXPECT_EQ(admit(alice), 1) << "a listed router may still update";
  EXPECT_EQ(stored_descriptors_count(), 1);
}

TEST_F(DirservTest, ComposeRefusesToOverflowItsBuffer) {
  approve("alice", 2);
  ASSERT_EQ(admit(signed_descriptor("alice", pooled_key(2), pooled_key(1), std::time(nullptr)),
                  std::time(nullptr)),
            1);
  std::string small;
  LogCapture log;
  EXPECT_EQ(directory_compose(&small, 600, pooled_key(0)), -1);
  EXPECT_TRUE(log.contains("tried to exceed string length."));
}

class ApprovedRoutersFileTest : public DirservTest {
 protected:
  std::string path() const { return tmpdir_ + "/approved-routers"; }
};

TEST_F(ApprovedRoutersFileTest, BadLinesAreSkipped) {
  std::string alice_fp = fingerprint_of(pooled_key(2));
  std::string bob_fp = fingerprint_of(pooled_key(3));
  std::string file =
      "# approved routers\n"
      "\n"
      "  alice   " + alice_fp + "   # the first one\n"
      // Too long: would spill into a second line with a short line buffer.
      "longline " + bob_fp + " " + std::string(40, 'x') + "\n"
      "ALICE " + bob_fp + "\n"  // duplicate nickname: the first line wins
      "bob " + bob_fp.substr(0, 48) + "\n"  // 48-character fingerprint
      "abcdefghijklmnopqrst " + bob_fp + "\n"  // 20-character nickname
      "bob\t" + bob_fp + "\n";
  write_text(path(), file);
  LogCapture log;
  ASSERT_EQ(approved_routers_load(path().c_str()), 0);
  EXPECT_EQ(approved_routers_count(), 2);
  EXPECT_TRUE(log.contains("is longer than 88 characters. Skipping."));
  EXPECT_TRUE(log.contains("Duplicate nickname ALICE. Skipping."));
  EXPECT_TRUE(log.contains("Invalid fingerprint (nickname bob, fingerprint " + bob_fp.substr(0, 48)));
  EXPECT_TRUE(log.contains("Nickname abcdefghijklmnopqrst too long in fingerprint file. Skipping."));
  EXPECT_EQ(admit(signed_descriptor("alice", pooled_key(2), pooled_key(1), NOW)), 1);
  EXPECT_EQ(admit(signed_descriptor("bob", pooled_key(3), pooled_key(1), NOW)), 1);
  EXPECT_FALSE(nickname_is_approved("longline"));
}

TEST_F(ApprovedRoutersFileTest, LongLineDoesNotSpillIntoTheNext) {
  // A line of exactly 89 characters followed by a valid entry: only the long
  // line is lost.
  std::string bob_fp = fingerprint_of(pooled_key(3));
  std::string long_line = "x " + std::string(87, 'A');
  ASSERT_EQ(long_line.size(), 89u);
  write_text(path(), long_line + "\nbob " + bob_fp + "\n");
  ASSERT_EQ(approved_routers_load(path().c_str()), 0);
  EXPECT_EQ(approved_routers_count(), 1);
  EXPECT_TRUE(nickname_is_approved("BOB"));
}

TEST_F(ApprovedRoutersFileTest, KeywordWithoutValueKeepsTheOldSet) {
  approve("alice", 2);
  write_text(path(), "bob " + fingerprint_of(pooled_key(3)) + "\ncarol\n");
  LogCapture log;
  EXPECT_EQ(approved_routers_load(path().c_str()), -1);
  EXPECT_TRUE(log.contains("Error reading from fingerprint file"));
  EXPECT_TRUE(nickname_is_approved("alice"));
  EXPECT_FALSE(nickname_is_approved("bob"));
  EXPECT_EQ(approved_routers_load((tmpdir_ + "/missing").c_str()), -1);
  EXPECT_TRUE(log.contains("Cannot open fingerprint file"));
}

TEST_F(ApprovedRoutersFileTest, LoadingDropsDescriptorsNoLongerApproved) {
  approve("alice", 2);
  approve("bob", 3);
  ASSERT_EQ(admit(signed_descriptor("alice", pooled_key(2), pooled_key(1), NOW)), 1);
  ASSERT_EQ(admit(signed_descriptor("bob", pooled_key(3), pooled_key(1), NOW)), 1);
  write_text(path(), "bob " + fingerprint_of(pooled_key(3)) + "\n");
  LogCapture log;
  ASSERT_EQ(approved_routers_load(path().c_str()), 0);
  EXPECT_TRUE(log.contains("Router alice is no longer recognized"));
  ASSERT_EQ(stored_descriptors_count(), 1);
  EXPECT_EQ(stored_descriptor_get(0)->nickname, "bob");
}

}  // namespace
}  // namespace kiv
