// The rendezvous client's protocol steps on circuits held in memory: the
// introduction it seals, the service's answer it checks, the handshake hop it
// joins, and what it does with acknowledgements and refusals.
#include "nodestate.h"
#include "rendclient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "circuitbuild.h"
#include "circuitlist.h"
#include "conn_fixture.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto_cipher.h"
#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "crypto_random.h"
#include "log_capture.h"
#include "relay.h"
#include "rendcommon.h"
#include "rendmid.h"
#include "rendservice.h"
#include "router_fixture.h"
#include "routerlist.h"

namespace kiv {
namespace {

std::vector<cell_t> g_sent;
void capture_cell(const cell_t *cell, connection_t *) { g_sent.push_back(*cell); }

class RendClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    connection_or_send_seam.replace_for_tests(capture_cell);
    rend_cache_create();
    link_ = connection_create(CONN_TYPE_OR);
    link_->state = OR_CONN_STATE_OPEN;
    service_key_ = fixture::test_key(0);
    ASSERT_EQ(0, rend_service_id_compute(service_key_, service_id_));
  }
  void TearDown() override {
    circuit_list_free_all();
    // The descriptor fetches that failed introduction points started.
    fixture::free_listed_connections();
    rend_cache_free_all();
    connection_or_send_seam.restore();
  }

  void cache_descriptor(const std::vector<std::string> &intros) {
    rend_descriptor_t d;
    d.public_key.reset(crypto_pk_ref(service_key_));
    d.published_at = static_cast<uint32_t>(time(nullptr));
    d.intro_nicknames = intros;
    std::vector<uint8_t> enc;
    ASSERT_EQ(0, rend_descriptor_encode(&d, service_key_, &enc));
    ASSERT_EQ(0, rend_cache_add(enc.data(), enc.size()));
  }

  // An open one-hop origin circuit of `purpose` for the service, whose
  // router end (sharing its keys) is returned in *router_out.
  circuit_t *origin(uint8_t purpose, const char *exit, circuit_t **router_out) {
    uint8_t m[CPATH_KEY_MATERIAL_LEN];
    crypto_fast_random(sizeof m, m);
    const uint16_t id = next_id_++;
    circuit_t *c = circuit_create(0, nullptr);
    c->purpose = purpose;
    c->state = CIRCUIT_STATE_OPEN;
    circuit_set_n_circid_conn(c, id, link_.get());
    c->build_state = std::make_unique<build_state_t>();
    c->build_state->chosen_exit = exit;
    c->build_state->desired_len = 1;
    auto *hop = new cpath_hop_t;
    EXPECT_EQ(0, cpath_hop_init_keys(hop, m, 0));
    hop->state = CPATH_STATE_OPEN;
    cpath_append_hop(&c->cpath, hop);
    strlcpy(c->rend_query, service_id_, sizeof c->rend_query);
    circuit_t *r = circuit_create(id, link_.get());
    r->purpose = CIRCUIT_PURPOSE_RELAY;
    r->state = CIRCUIT_STATE_OPEN;
    r->n_digest.reset(crypto_digest_new());
    crypto_digest_feed(r->n_digest.get(), m, DIGEST_LEN);
    r->p_digest.reset(crypto_digest_new());
    crypto_digest_feed(r->p_digest.get(), m + 20, DIGEST_LEN);
    r->n_crypto.reset(crypto_cipher_new_with_key(m + 40, 1));
    r->p_crypto.reset(crypto_cipher_new_with_key(m + 56, 0));
    *router_out = r;
    return c;
  }

  // The last cell sent, as the router end of the circuit reads it.
  std::pair<uint8_t, std::vector<uint8_t>> read_at(circuit_t *router) {
    EXPECT_FALSE(g_sent.empty());
    cell_t cell = g_sent.back();
    g_sent.clear();
    cpath_hop_t *hint = nullptr;
    bool recognized = false;
    EXPECT_EQ(0, relay_crypt(router, &cell, CELL_DIRECTION_OUT, &hint, &recognized));
    EXPECT_TRUE(recognized);
    relay_header_t rh;
    relay_header_read(&rh, cell.payload);
    const uint8_t *d = cell.payload + RELAY_HEADER_LEN;
    return {rh.command, std::vector<uint8_t>(d, d + rh.length)};
  }

  connection_ptr link_;
  crypto_pk_t *service_key_ = nullptr;
  char service_id_[REND_SERVICE_ID_LEN + 1] = {};
  uint16_t next_id_ = 0x200;
};

// The whole client side of one rendezvous, with the service's side played
// by its own functions: both ends must end up with the same hop keys.
TEST_F(RendClientTest, IntroductionAndRendezvousAgreeWithTheService) {
  cache_descriptor({"intro1"});
  circuit_t *rp_router = nullptr, *ip_router = nullptr;
  circuit_t *rend = origin(CIRCUIT_PURPOSE_C_ESTABLISH_REND, "rendpt", &rp_router);
  circuit_t *intro = origin(CIRCUIT_PURPOSE_C_INTRODUCING, "intro1", &ip_router);

  ASSERT_EQ(0, rend_client_establish_rendezvous(rend));
  auto [cmd, cookie] = read_at(rp_router);
  EXPECT_EQ(RELAY_ESTABLISH_RENDEZVOUS, cmd);
  ASSERT_EQ(REND_COOKIE_LEN, cookie.size());
  EXPECT_EQ(0, std::memcmp(cookie.data(), rend->rend_cookie, REND_COOKIE_LEN));
  EXPECT_EQ(0, rend_client_handle_rendezvous_established(rend, nullptr, 0));
  EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_READY, rend->purpose);

  ASSERT_EQ(0, rend_client_send_introduce1(intro, rend));
  EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, intro->purpose);
  auto [icmd, intro1] = read_at(ip_router);
  EXPECT_EQ(RELAY_INTRODUCE1, icmd);
  ASSERT_EQ(REND_INTRODUCE1_MIN_LEN, intro1.size());  // 20 + 226 under a 1024-bit key
  uint8_t pk_id[DIGEST_LEN];
  ASSERT_EQ(0, crypto_pk_key_digest(service_key_, pk_id));
  EXPECT_EQ(0, std::memcmp(intro1.data(), pk_id, DIGEST_LEN));

  // The service opens it and finds the rendezvous point, cookie and g^x.
  uint8_t plain[RELAY_PAYLOAD_SIZE];
  int n = crypto_pk_hybrid_open(service_key_, intro1.data() + DIGEST_LEN,
                                intro1.size() - DIGEST_LEN, plain, sizeof plain,
                                PK_PADDING_PKCS1_OAEP, 1);
  ASSERT_EQ(static_cast<int>(REND_INTRODUCE_PLAINTEXT_LEN), n);
  EXPECT_STREQ("rendpt", reinterpret_cast<const char *>(plain));
  EXPECT_EQ(0, std::memcmp(plain + 20, rend->rend_cookie, REND_COOKIE_LEN));
  cpath_hop_t *service_hop = hidden_service_prepare_rend_hop(plain + 40, 128);
  ASSERT_TRUE(service_hop);

  // The introduction point says yes: the rendezvous circuit waits for the
  // service, the introduction circuit is done.
  EXPECT_EQ(0, rend_client_handle_introduce_ack(intro, nullptr, 0));
  EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRO_FINISHED, intro->purpose);
  EXPECT_TRUE(intro->marked_for_close);
  EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_PENDING_JOIN, rend->purpose);

  std::vector<uint8_t> answer(128);
  ASSERT_EQ(0, crypto_dh_export_public(service_hop->handshake_state.get(), answer.data(), 128));
  answer.insert(answer.end(), service_hop->handshake_digest,
                service_hop->handshake_digest + DIGEST_LEN);
  cpath_hop_t *pending = rend->build_state->pending_final_cpath;
  ASSERT_EQ(0, rend_client_handle_rendezvous2(rend, answer.data(), answer.size()));
  EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_JOINED, rend->purpose);
  EXPECT_EQ(pending, rend->cpath->prev);
  EXPECT_EQ(CPATH_STATE_OPEN, pending->state);
  EXPECT_EQ(nullptr, rend->build_state->pending_final_cpath);
  // What the client sends forward the service reads backward, and the
  // other way round.
  EXPECT_EQ(0, std::memcmp(pending->f_crypto->key, service_hop->b_crypto->key, CIPHER_KEY_LEN));
  EXPECT_EQ(0, std::memcmp(pending->b_crypto->key, service_hop->f_crypto->key, CIPHER_KEY_LEN));
  uint8_t a[DIGEST_LEN], b[DIGEST_LEN];
  crypto_digest_peek(pending->f_digest.get(), a, sizeof a);
  crypto_digest_peek(service_hop->b_digest.get(), b, sizeof b);
  EXPECT_EQ(0, std::memcmp(a, b, DIGEST_LEN));
  cpath_hop_release(service_hop);
}

TEST_F(RendClientTest, UnexpectedOrWrongRendezvousAnswersCloseTheCircuit) {
  circuit_t *router = nullptr;
  std::vector<uint8_t> answer(REND_RENDEZVOUS2_LEN, 0x11);
  struct case_t {
    uint8_t purpose;
    bool with_hop;
    size_t len;
    const char *message;
  } cases[] = {
      {CIRCUIT_PURPOSE_C_ESTABLISH_REND, true, REND_RENDEZVOUS2_LEN, "but not expecting it"},
      {CIRCUIT_PURPOSE_C_REND_READY, false, REND_RENDEZVOUS2_LEN, "but not expecting it"},
      {CIRCUIT_PURPOSE_C_REND_READY, true, REND_RENDEZVOUS2_LEN - 1,
       "Incorrect length (147) on RENDEZVOUS2 cell."},
      {CIRCUIT_PURPOSE_C_REND_PENDING_JOIN, true, REND_RENDEZVOUS2_LEN + 1,
       "Incorrect length (149) on RENDEZVOUS2 cell."},
  };
  for (const case_t &c : cases) {
    circuit_t *rend = origin(c.purpose, "rendpt", &router);
    if (c.with_hop) {
      auto *hop = new cpath_hop_t;
      hop->handshake_state.reset(crypto_dh_create());
      rend->build_state->pending_final_cpath = hop;
    }
    answer.resize(c.len, 0x11);
    LogCapture log;
    EXPECT_EQ(-1, rend_client_handle_rendezvous2(rend, answer.data(), answer.size()));
    EXPECT_TRUE(log.contains(c.message)) << c.message;
    EXPECT_TRUE(rend->marked_for_close) << c.message;
  }

  // A service that does not know our g^x cannot produce the key hash.
  circuit_t *rend = origin(CIRCUIT_PURPOSE_C_REND_PENDING_JOIN, "rendpt", &router);
  auto *hop = new cpath_hop_t;
  hop->handshake_state.reset(crypto_dh_create());
  ASSERT_EQ(0, crypto_dh_make_public(hop->handshake_state.get()));
  rend->build_state->pending_final_cpath = hop;
  crypto_dh_ptr impostor(crypto_dh_create());
  ASSERT_EQ(0, crypto_dh_make_public(impostor.get()));
  std::vector<uint8_t> forged(128);
  ASSERT_EQ(0, crypto_dh_export_public(impostor.get(), forged.data(), 128));
  forged.resize(REND_RENDEZVOUS2_LEN, 0x22);
  LogCapture log;
  EXPECT_EQ(-1, rend_client_handle_rendezvous2(rend, forged.data(), forged.size()));
  EXPECT_TRUE(log.contains("Incorrect digest of key material"));
  EXPECT_TRUE(rend->marked_for_close);
  EXPECT_FALSE(hop->f_crypto);  // no keys were installed

  // Acknowledgements on circuits that did not ask for them.
  circuit_t *general = origin(CIRCUIT_PURPOSE_C_GENERAL, "x", &router);
  EXPECT_EQ(-1, rend_client_handle_rendezvous_established(general, nullptr, 0));
  EXPECT_TRUE(general->marked_for_close);
  circuit_t *other = origin(CIRCUIT_PURPOSE_C_INTRODUCING, "x", &router);
  EXPECT_EQ(-1, rend_client_handle_introduce_ack(other, nullptr, 0));
  EXPECT_TRUE(other->marked_for_close);
}

TEST_F(RendClientTest, RefusedIntroductionDropsThatIntroPoint) {
  cache_descriptor({"intro1", "intro2", "intro3"});
  circuit_t *router = nullptr;
  circuit_t *intro = origin(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, "INTRO2", &router);
  const uint8_t nack = 1;
  LogCapture log;
  // The remaining introduction points are not in our router list, so the
  // circuit cannot be lengthened to one of them.
  EXPECT_EQ(-1, rend_client_handle_introduce_ack(intro, &nack, 1));
  EXPECT_TRUE(log.contains("2 options left for"));
  EXPECT_TRUE(log.contains("is not known. Closing."));
  // The descriptor stays as signed; the failure is kept beside it.
  rend_cache_item_t *item = nullptr;
  ASSERT_EQ(1, rend_cache_find(service_id_, &item));
  EXPECT_EQ(3, item->decoded->intro_count());
  EXPECT_EQ(2, rend_client_usable_intro_points(service_id_));

  for (int i = 0; i < 20; ++i) {
    std::string pick = rend_client_pick_intro_point(service_id_);
    EXPECT_TRUE(pick == "intro1" || pick == "intro3") << pick;
  }
  EXPECT_EQ(1, rend_client_drop_intro_point("INTRO1", service_id_));
  EXPECT_EQ(-1, rend_client_drop_intro_point("intro3", "NOT-AN-ID"));
  EXPECT_EQ("", rend_client_pick_intro_point("aaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(log.contains("didn't have valid rend desc in cache"));
}

// Introduction points that failed are skipped until the descriptor is
// fetched again (the same bytes included) or their failure has aged out:
// a service whose points all failed once is never cut off until it
// publishes anew.
TEST_F(RendClientTest, FailedIntroPointsComeBackWithARefetchOrWithTime) {
  rend_descriptor_t d;
  d.public_key.reset(crypto_pk_ref(service_key_));
  d.published_at = static_cast<uint32_t>(time(nullptr));
  d.intro_nicknames = {"intro1", "intro2"};
  std::vector<uint8_t> enc;
  ASSERT_EQ(0, rend_descriptor_encode(&d, service_key_, &enc));
  const time_t t = time(nullptr);
  ASSERT_EQ(0, rend_cache_add(enc.data(), enc.size(), t));

  const auto fail_both = [&](time_t when) {
    EXPECT_EQ(1, rend_client_drop_intro_point("intro1", service_id_, when));
    EXPECT_EQ(0, rend_client_drop_intro_point("INTRO2", service_id_, when));
    EXPECT_EQ(0, rend_client_usable_intro_points(service_id_, when));
    EXPECT_EQ("", rend_client_pick_intro_point(service_id_, when));
  };
  struct {
    const char *what;
    time_t refetched_at;  // 0: not refetched
    time_t asked_at;
    int usable;
  } cases[] = {
      {"the same descriptor fetched again", t + 1, t + 1, 2},
      {"nothing fetched, a moment later", 0, t + 1, 0},
      {"nothing fetched, once the failures aged out", 0, t + REND_INTRO_FAILURE_TTL, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fail_both(t);
    if (c.refetched_at) {
      ASSERT_EQ(0, rend_cache_add(enc.data(), enc.size(), c.refetched_at));
    }
    EXPECT_EQ(c.usable, rend_client_usable_intro_points(service_id_, c.asked_at));
    if (c.usable) {
      EXPECT_NE("", rend_client_pick_intro_point(service_id_, c.asked_at));
    }
    ASSERT_EQ(0, rend_cache_add(enc.data(), enc.size(), t));  // a clean record again
  }
}

// A descriptor fetch tells the streams waiting for it when its directory
// connection closes (not while the answer is being read): with a
// descriptor cached they go on to attachment (and wait for a circuit here,
// where none can be launched), without one they are refused.
class RendFetchCloseTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    rend_cache_create();
    node_state().circuit_failures = MAX_CIRCUIT_FAILURES + 1;
    ASSERT_EQ(0, rend_service_id_compute(fixture::test_key(0), service_id_));
  }
  void TearDown() override {
    node_state().circuit_failures = 0;
    rend_cache_free_all();
    ConnTest::TearDown();
  }
  char service_id_[REND_SERVICE_ID_LEN + 1] = {};
};

TEST_F(RendFetchCloseTest, WaitingStreamsHearOfTheFetchWhenItsConnectionCloses) {
  struct case_t {
    const char *what;
    uint8_t purpose;
    bool cached, refused;
    bool other_server;  // a trusted directory server not asked yet
  } cases[] = {
      {"descriptor stored", DIR_PURPOSE_HS_DESC_FETCHED, true, false, false},
      {"fetch failed, an older copy cached", DIR_PURPOSE_FETCH_HS_DESC, true, false, false},
      {"fetch failed, nothing cached", DIR_PURPOSE_FETCH_HS_DESC, false, true, false},
      {"fetch failed, another directory server to ask", DIR_PURPOSE_FETCH_HS_DESC, false, false,
       true},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    rend_cache_free_all();
    rend_cache_create();
    routerlist_free_all();
    if (c.other_server) {
      auto r = fixture::make_router("dirsrv2", fixture::test_key(5), fixture::test_key(1),
                                    time(nullptr), {}, 9030, "127.0.0.1");
      ASSERT_EQ(
          routerlist_load_text(fixture::write_descriptor(*r, fixture::test_key(5)).c_str(), 1), 0);
    }
    if (c.cached) {
      rend_descriptor_t d;
      d.public_key.reset(crypto_pk_ref(fixture::test_key(0)));
      d.published_at = static_cast<uint32_t>(time(nullptr));
      d.intro_nicknames = {"intro1"};
      std::vector<uint8_t> enc;
      ASSERT_EQ(0, rend_descriptor_encode(&d, fixture::test_key(0), &enc));
      ASSERT_EQ(0, rend_cache_add(enc.data(), enc.size()));
    }
    int ap_peer, dir_peer;
    connection_t *ap = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_REND_DESC_WAIT, &ap_peer);
    strlcpy(ap->rend_query, service_id_, sizeof ap->rend_query);
    connection_t *dir = listed_pair(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, &dir_peer);
    dir->purpose = c.purpose;
    dir->nickname = "dirsrv1";
    strlcpy(dir->rend_query, service_id_, sizeof dir->rend_query);

    pass();
    EXPECT_EQ(AP_CONN_STATE_REND_DESC_WAIT, ap->state);
    connection_mark_for_close(dir);
    pass();
    EXPECT_FALSE(listed(dir));
    EXPECT_EQ(c.refused, ap->marked_for_close != 0);
    if (c.other_server) {
      // The fetch goes on to the next server; the stream waits for it.
      EXPECT_EQ(AP_CONN_STATE_REND_DESC_WAIT, ap->state);
      connection_t *next = connection_get_by_type_rend_query(CONN_TYPE_DIR, service_id_);
      ASSERT_NE(next, nullptr);
      EXPECT_EQ(next->nickname, "dirsrv2");
    } else if (!c.refused) {
      EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, ap->state);
    }
    fixture::free_listed_connections();
  }
  routerlist_free_all();
}

// A stream waiting for a descriptor is never left without an answer: with
// no fetch possible at all it is refused at once, and one whose fetch never
// reports back is given up with the SOCKS failure reply once it has waited
// as long as a stream may wait for a circuit.
TEST_F(RendFetchCloseTest, AStreamNeverWaitsForADescriptorForEver) {
  int peer;
  connection_t *ap = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, &peer);
  ap->socks_request->socks_version = 5;
  strlcpy(ap->rend_query, service_id_, sizeof ap->rend_query);
  {
    LogCapture log;
    // A full table: no stream to a directory server can be opened.
    options.MaxConn = static_cast<int>(connection_table_get().size()) + 1;
    EXPECT_EQ(-1, rend_client_handle_onion_request(ap));
    EXPECT_TRUE(log.contains("Couldn't fetch the descriptor for " + std::string(service_id_)));
    options.MaxConn = 900;
  }

  // A fetch under way that never ends (its connection wedged, say).
  ap->state = AP_CONN_STATE_REND_DESC_WAIT;
  const time_t now = time(nullptr);
  ap->created_time = now - AP_CIRCUIT_WAIT_MAX_SECONDS;
  connection_periodic_check(ap, now);
  EXPECT_FALSE(ap->marked_for_close);
  LogCapture log;
  connection_periodic_check(ap, now + 1);
  ASSERT_TRUE(ap->marked_for_close);
  EXPECT_TRUE(log.contains("Giving up on hidden-service conn waiting for its service descriptor"));
  pass();
  EXPECT_FALSE(listed(ap));
  EXPECT_EQ(std::string("\x05\x01\x00\x01\0\0\0\0\0\0", 10), received(peer));
}

}  // namespace
}  // namespace kiv
