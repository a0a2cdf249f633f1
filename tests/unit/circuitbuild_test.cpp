// Circuit construction and path selection: circuit-ID halves and choice on
// a link, the split of hop key material, the origin and router halves of a
// hop handshake agreeing on keys, and path selection's exclusions and twins.
#include "circuitbuild.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto_cipher.h"
#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "crypto_x25519.h"
#include "dispatch.h"
#include "log_capture.h"
#include "nodestate.h"
#include "onion.h"
#include "platform.h"
#include "router_fixture.h"
#include "routerlist.h"
#include "stats.h"
#include "util.h"

namespace kiv {
namespace {

connection_ptr new_or_conn(uint32_t addr, uint16_t port) {
  connection_ptr c = connection_create(CONN_TYPE_OR);
  c->addr = addr;
  c->port = port;
  c->address = "127.0.0.1";
  c->state = OR_CONN_STATE_OPEN;
  return c;
}

// ---------------------------------------------------------------------------
// Circuit IDs

TEST(CircIdTest, HalvesAreDisjointAcrossALink) {
  struct {
    const char *mine, *peer;
    int half;
  } cases[] = {
      {"beta", "alpha", CIRC_ID_HIGH_HALF},  // sorts after the peer
      {"alpha", "beta", CIRC_ID_LOW_HALF},
      {"Beta", "ALPHA", CIRC_ID_HIGH_HALF},  // compared ignoring case
      {nullptr, "alpha", CIRC_ID_LOW_HALF},  // a client without a nickname
      {"", "alpha", CIRC_ID_LOW_HALF},
      {"alpha", "", CIRC_ID_HIGH_HALF},      // a client's link: it picks low
      {"alpha", "ALPHA", CIRC_ID_LOW_HALF},  // cannot happen; must not stop
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.half, circ_id_half_for_link(c.mine, c.peer))
        << (c.mine ? c.mine : "(null)") << " vs " << c.peer;
  }
}

class CircIdPickTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The circuits let go of their links before the links go.
    circuit_list_free_all();
    links_.clear();
  }
  // An open link, kept until the test's circuits are gone.
  connection_t *link_to(uint32_t addr, uint16_t port) {
    return links_.emplace_back(new_or_conn(addr, port)).get();
  }
  std::vector<connection_ptr> links_;
};

TEST_F(CircIdPickTest, WrapsSkipsZeroAndIdsInUse) {
  connection_t *link = link_to(0x7f000001, 9001);
  link->circ_id_counter = 0x7FFE;
  EXPECT_EQ(0x7FFE, or_conn_pick_circ_id(link, CIRC_ID_LOW_HALF));
  EXPECT_EQ(0x7FFF, or_conn_pick_circ_id(link, CIRC_ID_LOW_HALF));
  // 0x8000 is out of the low range: the search restarts at 1, never 0.
  EXPECT_EQ(1, or_conn_pick_circ_id(link, CIRC_ID_LOW_HALF));
  EXPECT_EQ(2, link->circ_id_counter);

  // IDs already used on this link, from either side, are skipped; the same
  // number on another link is no obstacle.
  circuit_t *a = circuit_create(2, link);
  a->purpose = CIRCUIT_PURPOSE_RELAY;
  connection_t *other = link_to(0x7f000002, 9002);
  circuit_t *b = circuit_create(3, other);
  b->purpose = CIRCUIT_PURPOSE_RELAY;
  circuit_set_n_circid_conn(b, 3, link);
  EXPECT_EQ(4, or_conn_pick_circ_id(link, CIRC_ID_LOW_HALF));
  other->circ_id_counter = 2;
  EXPECT_EQ(2, or_conn_pick_circ_id(other, CIRC_ID_LOW_HALF));

  // The high half sets the top bit on the same counter.
  link->circ_id_counter = 0x7FFF;
  EXPECT_EQ(0xFFFF, or_conn_pick_circ_id(link, CIRC_ID_HIGH_HALF));
  EXPECT_EQ(0x8001, or_conn_pick_circ_id(link, CIRC_ID_HIGH_HALF));
}

// A half of the ID space taken up by the peer's circuits is refused at
// once, without a search; the other half is still free.
TEST_F(CircIdPickTest, FullHalfFailsAtOnce) {
  connection_t *link = link_to(0x7f000001, 9001);
  for (uint16_t id = 1; id < CIRC_ID_HIGH_BIT; ++id) {
    circuit_create(static_cast<uint16_t>(id | CIRC_ID_HIGH_BIT), link)->purpose =
        CIRCUIT_PURPOSE_RELAY;
  }
  LogCapture log;
  EXPECT_EQ(0, or_conn_pick_circ_id(link, CIRC_ID_HIGH_HALF));
  EXPECT_TRUE(log.contains("No unused circ IDs. Failing."));
  EXPECT_NE(0, or_conn_pick_circ_id(link, CIRC_ID_LOW_HALF));
  // One circuit gone frees its ID for the next pick.
  circuit_t *gone = circuit_find_by_id_on_conn(0x8123, link);
  ASSERT_NE(nullptr, gone);
  circuit_set_p_circid_conn(gone, gone->p_circ_id, nullptr);
  EXPECT_EQ(0, circuit_mark_for_close(gone));
  EXPECT_EQ(0x8123, or_conn_pick_circ_id(link, CIRC_ID_HIGH_HALF));
}

// ---------------------------------------------------------------------------
// Keys

std::vector<uint8_t> numbered_material() {
  std::vector<uint8_t> m(CPATH_KEY_MATERIAL_LEN);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i + 1);
  return m;
}

// The digest a running digest seeded with `seed` gives after `data`.
std::vector<uint8_t> seeded_digest(const uint8_t *seed, const char *data) {
  std::vector<uint8_t> in(seed, seed + DIGEST_LEN);
  in.insert(in.end(), data, data + std::strlen(data));
  std::vector<uint8_t> out(DIGEST_LEN);
  EXPECT_EQ(0, crypto_sha1(in.data(), in.size(), out.data()));
  return out;
}
std::vector<uint8_t> peek_after(crypto_digest_t *d, const char *data) {
  crypto_digest_feed(d, reinterpret_cast<const uint8_t *>(data), std::strlen(data));
  std::vector<uint8_t> out(DIGEST_LEN);
  crypto_digest_peek(d, out.data(), out.size());
  return out;
}

TEST(HopKeysTest, SplitsMaterialIntoDigestsAndCiphers) {
  std::vector<uint8_t> m = numbered_material();
  for (int reverse : {0, 1}) {
    SCOPED_TRACE(reverse);
    cpath_hop_t hop;
    ASSERT_EQ(0, cpath_hop_init_keys(&hop, key_material_view_t(m.data(), m.size()), reverse));
    const uint8_t *fwd_seed = m.data() + (reverse ? 20 : 0);
    const uint8_t *bwd_seed = m.data() + (reverse ? 0 : 20);
    const uint8_t *fwd_key = m.data() + (reverse ? 56 : 40);
    const uint8_t *bwd_key = m.data() + (reverse ? 40 : 56);
    EXPECT_EQ(seeded_digest(fwd_seed, "cell"), peek_after(hop.f_digest.get(), "cell"));
    EXPECT_EQ(seeded_digest(bwd_seed, "cell"), peek_after(hop.b_digest.get(), "cell"));
    EXPECT_EQ(0, std::memcmp(hop.f_crypto->key, fwd_key, CIPHER_KEY_LEN));
    EXPECT_EQ(0, std::memcmp(hop.b_crypto->key, bwd_key, CIPHER_KEY_LEN));
  }
}

// ---------------------------------------------------------------------------
// Path selection over a router list built here.

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_reset(&options);
    routerlist_free_all();  // whatever an earlier test loaded
    routerlist = new routerlist_t();
  }
  void TearDown() override {
    circuit_list_free_all();
    routerlist_free_all();
    options_release(&options);
  }
  // Adds a running router with its own identity; onion key index `onion`
  // (two routers with the same index are twins).
  routerinfo_t *add(const std::string &nick, int onion, uint32_t addr,
                    const std::vector<std::string> &policy = {"accept *:*"}) {
    auto r = fixture::make_router(nick, fixture::test_key(0), fixture::test_key(onion), time(nullptr),
                                  policy);
    r->addr = addr;
    r->running = 1;
    return routerlist->routers.emplace_back(std::move(r)).get();
  }
  // Every router of the list, as path selection is handed them.
  const slist_t *routers() {
    slist_clear(all_.get());
    all_routers_collect(all_.get());
    return all_.get();
  }
  static void set(option_string_t *field, const char *value) { *field = value; }
  std::unique_ptr<slist_t, void (*)(slist_t *)> all_{slist_new(), slist_free};
};

TEST_F(PathTest, TwinsCountOnceAndShortNetworksCutTheRoute) {
  add("alpha", 1, 0x0a000001);
  add("beta", 1, 0x0a000002);  // twin of alpha: same onion key
  LogCapture log;
  EXPECT_EQ(1, routers_count_usable(routers()));
  EXPECT_TRUE(log.contains("Nope, 1 is a twin of 0."));
  const time_t now = 1000000;
  EXPECT_EQ(-1, route_length_for_purpose(0.0, CIRCUIT_PURPOSE_C_GENERAL, routers(), now));
  EXPECT_TRUE(log.contains("Not enough acceptable routers (1). Discarding this circuit."));

  add("gamma", 2, 0x0a000003);
  EXPECT_EQ(2, route_length_for_purpose(0.0, CIRCUIT_PURPOSE_C_GENERAL, routers(), now));
  EXPECT_TRUE(log.contains("Not enough routers: cutting routelen from 3 to 2."));
  add("delta", 3, 0x0a000004);
  EXPECT_EQ(3, route_length_for_purpose(0.0, CIRCUIT_PURPOSE_C_GENERAL, routers(), now));
  add("eps", 4, 0x0a000005);
  EXPECT_EQ(4, route_length_for_purpose(0.0, CIRCUIT_PURPOSE_C_INTRODUCING, routers(), now));
  EXPECT_EQ(-1, route_length_for_purpose(0.0, CIRCUIT_PURPOSE_RELAY, routers(), now));
  EXPECT_TRUE(log.contains("Unhandled purpose 1"));

  slist_t *sl = slist_new();
  slist_add_all(sl, routers());
  router_list_drop_twins(sl, static_cast<routerinfo_t *>(slist_get(sl, 0)));
  EXPECT_EQ(3, slist_len(sl));  // alpha and beta both gone
  slist_free(sl);
}

// A route cut below three hops is said at notice once a minute at most (the
// next line that gets out says how many were held back), and every one is
// counted for the metrics; a route of four cut to three is not short.
TEST_F(PathTest, TwoHopCircuitsAreSaidOnceAMinuteAndCounted) {
  add("alpha", 1, 0x0a000001);
  add("beta", 2, 0x0a000002);
  stats_reset();
  LogCapture log(SEVERITY_NOTICE);  // (every rate limit starts afresh)
  const time_t t0 = 2000000;
  const std::string said =
      "[notice] Only 2 usable routers known: building circuits of 2 hops instead of 3 until more "
      "are known.";
  for (time_t t : {t0, t0 + 1, t0 + 59})
    EXPECT_EQ(2, route_length_for_purpose(0.0, CIRCUIT_PURPOSE_C_GENERAL, routers(), t));
  EXPECT_EQ(1u, log.count(said));
  EXPECT_EQ(2, route_length_for_purpose(0.0, CIRCUIT_PURPOSE_C_INTRODUCING, routers(), t0 + 60));
  EXPECT_TRUE(log.contains("[notice] Only 2 usable routers known: building circuits of 2 hops "
                           "instead of 4 until more are known. [2 similar messages suppressed]\n"));
  EXPECT_EQ(4u, node_stats.circuits_short);

  add("gamma", 3, 0x0a000003);
  EXPECT_EQ(3, route_length_for_purpose(0.0, CIRCUIT_PURPOSE_C_INTRODUCING, routers(), t0 + 200));
  EXPECT_EQ(3, route_length_for_purpose(0.0, CIRCUIT_PURPOSE_C_GENERAL, routers(), t0 + 200));
  EXPECT_EQ(4u, node_stats.circuits_short);
  EXPECT_EQ(2u, log.count("[notice] Only"));
}

TEST_F(PathTest, HopsNeverRepeatARouterOrItsTwin) {
  add("exit", 1, 0x0a000001);
  add("exittwin", 1, 0x0a000002);
  add("mid1", 2, 0x0a000003);
  add("mid1twin", 2, 0x0a000004);
  add("mid2", 3, 0x0a000005);
  add("mid3", 4, 0x0a000006);
  LogCapture log(SEVERITY_WARN);
  for (int round = 0; round < 40; ++round) {
    build_state_t state;
    state.desired_len = 3;
    state.chosen_exit = "exit";
    cpath_hop_t *ring = nullptr;
    std::vector<routerinfo_t *> chosen;
    for (int i = 0; i < 3; ++i) {
      routerinfo_t *r = nullptr;
      ASSERT_EQ(0, cpath_extend_by_one(&ring, &state, &r));
      chosen.push_back(r);
    }
    routerinfo_t *r = nullptr;
    EXPECT_EQ(1, cpath_extend_by_one(&ring, &state, &r));
    EXPECT_EQ("exit", chosen[2]->nickname);
    for (int i = 0; i < 3; ++i)
      for (int j = i + 1; j < 3; ++j) EXPECT_FALSE(routers_are_twins(chosen[i], chosen[j]));
    // The ring holds the hops in order, closed both ways.
    EXPECT_EQ(chosen[0]->addr, ring->addr);
    EXPECT_EQ(ring, ring->next->next->next);
    EXPECT_EQ(ring->prev, ring->next->next);
    cpath_hop_t *h = ring;
    do {
      cpath_hop_t *next = h->next;
      cpath_hop_release(h);
      h = next;
    } while (h != ring);
  }
  EXPECT_EQ("", log.text());
}

TEST_F(PathTest, NodeListsAndAVanishedExit) {
  add("exit", 1, 0x0a000001);
  add("a", 2, 0x0a000002);
  add("b", 3, 0x0a000003);
  add("c", 4, 0x0a000004);
  set(&options.EntryNodes, "c");
  set(&options.ExcludeNodes, "a");
  for (int round = 0; round < 20; ++round) {
    build_state_t state;
    state.desired_len = 3;
    state.chosen_exit = "exit";
    cpath_hop_t *ring = nullptr;
    routerinfo_t *first = nullptr, *middle = nullptr;
    ASSERT_EQ(0, cpath_extend_by_one(&ring, &state, &first));
    ASSERT_EQ(0, cpath_extend_by_one(&ring, &state, &middle));
    EXPECT_EQ("c", first->nickname);   // preferred entry
    EXPECT_EQ("b", middle->nickname);  // a is excluded, c and exit are taken
    cpath_hop_release(ring->next);
    cpath_hop_release(ring);
  }

  // Entry preferences that cannot be met fall back to every usable router;
  // exclusions still apply. Nothing is left here, so the choice fails.
  set(&options.EntryNodes, "exit");
  set(&options.ExcludeNodes, "a b c");
  build_state_t state;
  state.desired_len = 3;
  state.chosen_exit = "exit";
  cpath_hop_t *ring = nullptr;
  routerinfo_t *r = nullptr;
  LogCapture log(SEVERITY_WARN);
  EXPECT_EQ(-1, cpath_extend_by_one(&ring, &state, &r));
  EXPECT_TRUE(log.contains("No acceptable routers while picking entry node."));

  // A named exit that left the directory fails when the last hop is due.
  set(&options.ExcludeNodes, "");
  state.desired_len = 1;
  state.chosen_exit = "gone";
  EXPECT_EQ(-1, cpath_extend_by_one(&ring, &state, &r));
  EXPECT_TRUE(log.contains("Our chosen exit gone is no longer in the directory?"));
  EXPECT_EQ(nullptr, ring);
}

TEST_F(PathTest, GeneralExitSkipsSelfDownAndRejectAll) {
  set(&options.Nickname, "me");
  add("me", 1, 0x0a000001);
  add("down", 2, 0x0a000002)->running = 0;
  add("closed", 3, 0x0a000003, {"reject *:*"});
  add("open1", 4, 0x0a000004);
  add("open2", 5, 0x0a000005);
  std::set<std::string> seen;
  for (int i = 0; i < 60; ++i) {
    routerinfo_t *r = exit_choose_general(routers());
    ASSERT_NE(nullptr, r);
    seen.insert(r->nickname);
  }
  EXPECT_EQ((std::set<std::string>{"open1", "open2"}), seen);

  // ExitNodes narrows only where it overlaps the candidates; ExcludeNodes
  // always applies.
  set(&options.ExitNodes, "closed open2");
  for (int i = 0; i < 10; ++i) EXPECT_EQ("open2", exit_choose_general(routers())->nickname);
  set(&options.ExcludeNodes, "open1 open2");
  LogCapture log(SEVERITY_WARN);
  EXPECT_EQ(nullptr, exit_choose_general(routers()));
  EXPECT_TRUE(log.contains("No exit routers seem to be running; can't choose an exit."));
}

TEST_F(PathTest, FailedBuildsStopLaunchesUntilReset) {
  circuit_failures_reset();
  // Closing one of our circuits before it opened counts a failure; one that
  // opened does not.
  for (int i = 0; i < 6; ++i) {
    circuit_t *c = circuit_create(0, nullptr);
    c->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    c->state = CIRCUIT_STATE_OR_WAIT;
    circuit_mark_for_close(c);
  }
  // The build accounting hears of each close once the events run.
  EXPECT_EQ(0, node_state().circuit_failures);
  dispatch_circuit_events();
  EXPECT_EQ(6, node_state().circuit_failures);
  // Six failures: nothing is launched, not even a plan is tried.
  LogCapture log;
  EXPECT_EQ(nullptr, circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, nullptr));
  EXPECT_FALSE(log.contains("Chosen route length"));
  circuit_failures_reset();
  // A launch without enough routers fails, and counts.
  EXPECT_EQ(nullptr, circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, nullptr));
  EXPECT_TRUE(log.contains("Generating cpath failed."));
  dispatch_circuit_events();
  EXPECT_EQ(1, node_state().circuit_failures);
  circuit_failures_reset();
}

// ---------------------------------------------------------------------------
// The origin picks each hop's handshake kind when it makes the hop's skin.

std::vector<cell_t> g_sent;
void capture_cell(const cell_t *cell, connection_t *) { g_sent.push_back(*cell); }

// Three routers (entry, middle, exit) whose private keys the test holds,
// so that it can play each router's part. The middle publishes no X25519
// key, as a router with ModernCrypto 0.
class OriginKindsTest : public PathTest {
 protected:
  struct router_keys_t {
    routerinfo_t *info = nullptr;
    onion_server_keys_t keys;
  };
  void SetUp() override {
    PathTest::SetUp();
    const char *names[3] = {"entry", "middle", "exit"};
    for (int i = 0; i < 3; ++i) {
      routers_[i].info = add(names[i], i + 1, 0x7f000001u + static_cast<uint32_t>(i));
      routerinfo_t *r = routers_[i].info;
      crypto_pk_free(r->identity_pkey);
      r->identity_pkey = crypto_pk_ref(fixture::test_key(i + 4));
      onion_server_keys_t &k = routers_[i].keys;
      k.onion_key.reset(crypto_pk_ref(r->onion_pkey));
      ASSERT_EQ(0, crypto_pk_key_digest(r->identity_pkey, k.identity_digest));
      auto x = std::make_shared<crypto_x25519_t>();
      ASSERT_EQ(0, crypto_x25519_generate(x.get()));
      k.x25519 = x;
      if (i != 1) {
        r->has_onion_x25519 = true;
        std::memcpy(r->onion_x25519, x->public_key, X25519_KEY_LEN);
      }
    }
    set(&options.EntryNodes, "entry");
    connection_ptr link = new_or_conn(routers_[0].info->addr, routers_[0].info->or_port);
    link->nickname = "entry";
    ASSERT_EQ(0, make_socket_pair(AF_UNIX, SOCK_STREAM, 0, link_fds_));
    link->s = link_fds_[0];
    link_ = connection_add(&link);
    connection_or_send_seam.replace_for_tests(capture_cell);
    g_sent.clear();
    stats_reset();
  }
  void TearDown() override {
    connection_or_send_seam.restore();
    circuit_list_free_all();
    while (!connection_table_get().empty())
      (void)connection_table_remove(connection_table_get()[0]);
    close(link_fds_[1]);
    PathTest::TearDown();
  }

  // Plays router i: reads the skin the origin sent (a CREATE, or the EXTEND
  // under the layers of the hops before it), answers it and keeps the
  // router's side of the hop's keys for the next hop's layers.
  void answer_as(int i, circuit_t *circ) {
    ASSERT_FALSE(g_sent.empty());
    cell_t cell = g_sent.back();
    g_sent.clear();
    const uint8_t *skin = cell.payload;
    if (i > 0) {
      ASSERT_EQ(CELL_CMD_RELAY, cell.command);
      for (int j = 0; j < i; ++j)
        (void)crypto_cipher_crypt(forward_[j].get(), cell.payload, CELL_PAYLOAD_LEN, cell.payload);
      skin = cell.payload + RELAY_HEADER_LEN + 4 + 2;  // after the address and port
    } else {
      ASSERT_EQ(CELL_CMD_CREATE, cell.command);
    }
    kinds_.push_back(onion_skin_kind(onion_skin_view_t(skin, ONIONSKIN_REQUEST_LEN)));
    onion_prepared_t prepared;
    uint8_t answer[ONIONSKIN_ANSWER_LEN], keys[CPATH_KEY_MATERIAL_LEN], key_hash[DIGEST_LEN];
    ASSERT_EQ(0, onion_skin_answer(onion_skin_view_t(skin, ONIONSKIN_REQUEST_LEN), routers_[i].keys,
                                   &prepared, answer, keys, key_hash));
    forward_[i].reset(crypto_cipher_new_with_key(keys + 2 * DIGEST_LEN, 1));
    ASSERT_EQ(0, circuit_finish_handshake(circ, answer));
    cpath_hop_t *hop = circ->cpath;
    for (int j = 0; j < i; ++j) hop = hop->next;
    EXPECT_EQ(0, std::memcmp(hop->handshake_digest, key_hash, DIGEST_LEN));
    ASSERT_EQ(0, circuit_send_next_onion_skin(circ));
  }

  router_keys_t routers_[3];
  crypto_cipher_ptr forward_[3];
  std::vector<onion_kind_t> kinds_;
  connection_t *link_ = nullptr;
  int link_fds_[2] = {-1, -1};
};

// Every hop whose descriptor publishes an X25519 key is keyed by the X25519
// handshake, the others by the 0.0.7 one; the exit's X25519 skin passes
// through the 0.0.7 middle inside its EXTEND. ModernCrypto 0, read when each
// skin is made, gives 0.0.7 skins only.
TEST_F(OriginKindsTest, EachHopUsesTheKindItsRouterOffers) {
  for (int modern : {1, 0}) {
    SCOPED_TRACE(modern);
    options.ModernCrypto = modern;
    kinds_.clear();
    stats_reset();
    LogCapture log(SEVERITY_INFO);
    circuit_t *circ = circuit_start_build(CIRCUIT_PURPOSE_C_GENERAL, "exit");
    ASSERT_NE(nullptr, circ);
    EXPECT_EQ(modern ? ONION_KIND_X25519 : ONION_KIND_TAP, circ->cpath->handshake_kind);
    for (int i = 0; i < 3; ++i) answer_as(i, circ);
    ASSERT_EQ(CIRCUIT_STATE_OPEN, circ->state);
    const std::vector<onion_kind_t> want =
        modern ? std::vector<onion_kind_t>{ONION_KIND_X25519, ONION_KIND_TAP, ONION_KIND_X25519}
               : std::vector<onion_kind_t>{ONION_KIND_TAP, ONION_KIND_TAP, ONION_KIND_TAP};
    EXPECT_EQ(want, kinds_);
    EXPECT_EQ(modern ? "x25519 tap x25519" : "tap tap tap", circuit_hop_kinds(circ));
    EXPECT_TRUE(log.contains(std::string("entry(open) middle(open) exit(open) handshakes: ") +
                             (modern ? "x25519 tap x25519" : "tap tap tap")))
        << log.text();
    EXPECT_EQ(modern ? 2u : 0u,
              node_stats.circuit_handshakes[STATS_HANDSHAKE_X25519][STATS_SIDE_CLIENT][0]);
    EXPECT_EQ(modern ? 1u : 3u,
              node_stats.circuit_handshakes[STATS_HANDSHAKE_TAP][STATS_SIDE_CLIENT][0]);
    circuit_mark_for_close(circ);
    circuit_list_free_all();
  }
}

// A bad answer to an X25519 skin fails the hop like a bad 0.0.7 one, and
// is counted as a failed client handshake of its kind.
TEST_F(OriginKindsTest, BadX25519AnswerFailsTheHop) {
  circuit_t *circ = circuit_start_build(CIRCUIT_PURPOSE_C_GENERAL, "exit");
  ASSERT_NE(nullptr, circ);
  ASSERT_EQ(1u, g_sent.size());
  onion_prepared_t prepared;
  uint8_t answer[ONIONSKIN_ANSWER_LEN], keys[CPATH_KEY_MATERIAL_LEN], key_hash[DIGEST_LEN];
  ASSERT_EQ(0, onion_skin_answer(onion_skin_view_t(g_sent[0].payload, ONIONSKIN_REQUEST_LEN),
                                 routers_[0].keys, &prepared, answer, keys, key_hash));
  answer[40] ^= 0x01;  // the tag
  LogCapture log(SEVERITY_WARN);
  EXPECT_EQ(-1, circuit_finish_handshake(circ, answer));
  EXPECT_TRUE(log.contains("onion_skin_client_handshake failed."));
  EXPECT_EQ(CPATH_STATE_AWAITING_KEYS, circ->cpath->state);
  EXPECT_EQ(1u, node_stats.circuit_handshakes[STATS_HANDSHAKE_X25519][STATS_SIDE_CLIENT][1]);
  EXPECT_EQ(0u, node_stats.circuit_handshakes[STATS_HANDSHAKE_X25519][STATS_SIDE_CLIENT][0]);
}

// ---------------------------------------------------------------------------
// Both halves of a hop handshake, through this module's entry points.

class HandshakeTest : public ::testing::Test {
 protected:
  void TearDown() override { circuit_list_free_all(); }
};

TEST_F(HandshakeTest, OriginAndRouterAgreeOnKeysAndBitFlipsFail) {
  crypto_pk_t *onion_key = fixture::test_key(1);
  for (int flip = -1; flip < static_cast<int>(ONIONSKIN_ANSWER_LEN); flip += 37) {
    SCOPED_TRACE(flip);
    circuit_t *origin = circuit_create(0, nullptr);
    origin->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    origin->state = CIRCUIT_STATE_BUILDING;
    auto *hop = new cpath_hop_t();
    cpath_append_hop(&origin->cpath, hop);
    uint8_t skin[ONIONSKIN_REQUEST_LEN];
    crypto_dh_t *dh = nullptr;
    ASSERT_EQ(0, onion_skin_create(onion_key, &dh, onion_skin_t(skin, sizeof skin)));
    hop->handshake_state.reset(dh);
    hop->state = CPATH_STATE_AWAITING_KEYS;

    uint8_t answer[ONIONSKIN_ANSWER_LEN], keys[CPATH_KEY_MATERIAL_LEN];
    ASSERT_EQ(0, onion_skin_server_handshake(onion_skin_view_t(skin, sizeof skin), onion_key,
                                             nullptr, onion_answer_t(answer, sizeof answer),
                                             std::span<uint8_t>(keys, sizeof keys)));
    // The router's side of the split, as onionskin_answer makes it.
    cpath_hop_t router_side;
    ASSERT_EQ(0, cpath_hop_init_keys(&router_side, keys, 0));
    if (flip < 0) {
      // A circuit already answered is never keyed again.
      circuit_t *answered = circuit_create(9, nullptr);
      answered->purpose = CIRCUIT_PURPOSE_RELAY;
      answered->state = CIRCUIT_STATE_OPEN;
      LogCapture warn(SEVERITY_WARN);
      EXPECT_EQ(-1, onionskin_answer(answered, answer, keys,
                                     key_hash_view_t(answer + DH_KEY_LEN, DIGEST_LEN)));
      EXPECT_TRUE(warn.contains("Onion-skin answer for a circuit not waiting for one."));
      EXPECT_EQ(nullptr, answered->n_crypto);
    }

    if (flip >= 0) answer[flip] ^= 0x10;
    LogCapture log(SEVERITY_WARN);
    int r = circuit_finish_handshake(origin, answer);
    if (flip >= 0) {
      EXPECT_EQ(-1, r);
      EXPECT_TRUE(log.contains("onion_skin_client_handshake failed."));
      EXPECT_EQ(CPATH_STATE_AWAITING_KEYS, hop->state);
    } else {
      ASSERT_EQ(0, r);
      EXPECT_EQ(CPATH_STATE_OPEN, hop->state);
      EXPECT_EQ(nullptr, hop->handshake_state);
      EXPECT_EQ(0, std::memcmp(hop->handshake_digest, answer + DH_KEY_LEN, DIGEST_LEN));
      EXPECT_EQ(0, std::memcmp(hop->f_crypto->key, router_side.f_crypto->key, CIPHER_KEY_LEN));
      EXPECT_EQ(0, std::memcmp(hop->b_crypto->key, router_side.b_crypto->key, CIPHER_KEY_LEN));
      EXPECT_EQ(peek_after(router_side.f_digest.get(), "x"), peek_after(hop->f_digest.get(), "x"));
      // A second answer names no hop awaiting keys.
      EXPECT_EQ(-1, circuit_finish_handshake(origin, answer));
      EXPECT_TRUE(log.contains("got extended when circ already built? Closing."));
    }
  }
}

}  // namespace
}  // namespace kiv
