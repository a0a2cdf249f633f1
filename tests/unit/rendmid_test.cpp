// Introduction and rendezvous points: each test drives a router's circuits
// with relay cells built by their origins (through the real crypting and
// dispatch path) and reads back what the router sent toward each origin.
#include "rendmid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cell_capture_fixture.h"
#include "circuitlist.h"
#include "command.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "crypto_random.h"
#include "log_capture.h"
#include "relay.h"
#include "rendcommon.h"
#include "router_fixture.h"

namespace kiv {
namespace {

using fixture::capture_cell;
// SetUp routes the OR send seam to capture_cell, so cells the router sends go into this vector
// instead of onto a connection.
std::vector<fixture::sent_cell_t> &g_sent = fixture::sent_cells;

// One client of the router: its one-hop origin circuit and the router's end
// of it, sharing keys and the key hash as a real handshake leaves them.
struct pair_t {
  // The open OR link that both ends of the pair share.
  connection_ptr link;
  circuit_t *origin = nullptr;
  circuit_t *router = nullptr;
  // The origin's single path hop, holding the keys that mirror the router end's.
  cpath_hop_t *hop = nullptr;
};

// One relay cell read back by an origin: its relay command and body.
struct answer_t {
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

class RendMidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cells left over from an earlier test are dropped first. TearDown frees the circuits before
    // it restores the real send seam.
    g_sent.clear();
    connection_or_send_seam.replace_for_tests(capture_cell);
  }
  void TearDown() override {
    circuit_list_free_all();
    connection_or_send_seam.restore();
  }

  pair_t *make_pair() {
    auto p = std::make_unique<pair_t>();
    p->link = connection_create(CONN_TYPE_OR);
    p->link->state = OR_CONN_STATE_OPEN;
    // Each pair gets its own circuit ID, 0x100 plus the number of earlier pairs; the third pair
    // gets 0x102.
    const uint16_t id = static_cast<uint16_t>(0x100 + pairs_.size());
    uint8_t m[CPATH_KEY_MATERIAL_LEN], kh[DIGEST_LEN];
    // The same random key material and key hash go to both ends, as a completed handshake would
    // leave them.
    crypto_fast_random(sizeof m, m);
    crypto_fast_random(sizeof kh, kh);

    p->origin = circuit_create(0, nullptr);
    p->origin->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    p->origin->state = CIRCUIT_STATE_OPEN;
    circuit_set_n_circid_conn(p->origin, id, p->link.get());
    p->hop = new cpath_hop_t;
    // The origin's forward digest and cipher come from the same material as the router's n-side
    // pair, and the backward ones match the p-side pair. Each end can therefore decrypt what the
    // other encrypts.
    fixture::hop_keys_from_material(m, &p->hop->f_digest, &p->hop->b_digest, &p->hop->f_crypto,
                                    &p->hop->b_crypto);
    p->hop->state = CPATH_STATE_OPEN;
    // The hop links to itself, making a circular path of one hop.
    p->hop->next = p->hop->prev = p->hop;
    std::memcpy(p->hop->handshake_digest, kh, DIGEST_LEN);
    p->origin->cpath = p->hop;

    // The router's end is keyed by the same circuit ID on the same link, as its p side.
    p->router = circuit_create(id, p->link.get());
    p->router->purpose = CIRCUIT_PURPOSE_RELAY;
    p->router->state = CIRCUIT_STATE_OPEN;
    fixture::hop_keys_from_material(m, &p->router->n_digest, &p->router->p_digest,
                                    &p->router->n_crypto, &p->router->p_crypto);
    std::memcpy(p->router->handshake_digest, kh, DIGEST_LEN);
    // pairs_ owns the pair structs. The circuits themselves are released by
    // `circuit_list_free_all` in TearDown.
    pairs_.push_back(std::move(p));
    return pairs_.back().get();
  }

  // A relay cell in the clear.
  static cell_t plain_cell(uint8_t command, const std::vector<uint8_t> &data) {
    cell_t cell;
    cell.command = CELL_CMD_RELAY;
    relay_header_t rh;
    rh.command = command;
    rh.length = static_cast<uint16_t>(data.size());
    // The relay header goes at the start of the payload, and the body follows it.
    relay_header_write(rh, cell.payload);
    if (!data.empty()) std::memcpy(cell.payload + RELAY_HEADER_LEN, data.data(), data.size());
    return cell;
  }

  // The origin of p sends one relay cell to the router, which handles it
  // (or, on a joined circuit, passes it across).
  void send(pair_t *p, uint8_t command, const std::vector<uint8_t> &data) {
    cell_t cell = plain_cell(command, data);
    // The cell is encrypted with the origin's forward keys through its one hop.
    ASSERT_EQ(0, relay_encrypt_outgoing(&cell, p->origin, CELL_DIRECTION_OUT, p->hop));
    // The cell carries the router's p circuit ID, as if it had arrived on the link.
    cell.circ_id = p->router->p_circ_id;
    cpath_hop_t *hint = nullptr;
    // A return of 1 means the router recognized the cell for itself, so it is dispatched.
    // Otherwise the cell was passed across a splice and the return from receiving must already be
    // 0.
    int r = circuit_receive_relay_cell(&cell, p->router, CELL_DIRECTION_OUT, &hint);
    if (r == 1) r = command_process_relay_cell(&cell, p->router, CELL_DIRECTION_OUT, hint);
    ASSERT_EQ(0, r);
  }

  // The relay cells the router sent back toward p's origin since the last
  // call, as that origin reads them.
  std::vector<answer_t> answers(pair_t *p) {
    std::vector<answer_t> out;
    for (fixture::sent_cell_t &s : g_sent) {
      // Cells sent on other links and non-relay cells are skipped.
      if (s.conn != p->link.get() || s.cell.command != CELL_CMD_RELAY) continue;
      cpath_hop_t *hint = nullptr;
      bool recognized = false;
      // The cell is decrypted backward as the origin would, and the origin must recognize it.
      EXPECT_EQ(0, relay_crypt(p->origin, &s.cell, CELL_DIRECTION_IN, &hint, &recognized));
      EXPECT_TRUE(recognized);
      relay_header_t rh;
      relay_header_read(&rh, s.cell.payload);
      const uint8_t *d = s.cell.payload + RELAY_HEADER_LEN;
      out.push_back({rh.command, std::vector<uint8_t>(d, d + rh.length)});
      // Clearing conn means a later call will skip this cell.
      s.conn = nullptr;  // read once
    }
    return out;
  }

  std::vector<uint8_t> establish_intro_for(crypto_pk_t *key, const pair_t *p) {
    std::vector<uint8_t> out;
    // The payload is signed by `key` and bound to this router end's handshake digest. It is
    // therefore accepted only on p's own circuit; the "other circuit" case below relies on this.
    EXPECT_EQ(0, rend_establish_intro_build(key, p->router->handshake_digest, &out));
    return out;
  }

  // The key digest is what the router records as rend_pk_digest, and it is how an INTRODUCE1 names
  // its service.
  static std::vector<uint8_t> digest_of(crypto_pk_t *key) {
    std::vector<uint8_t> d(DIGEST_LEN);
    EXPECT_EQ(0, crypto_pk_key_digest(key, d.data()));
    return d;
  }

  std::vector<std::unique_ptr<pair_t>> pairs_;
};

TEST_F(RendMidTest, ServiceRegistersAndClientIsIntroduced) {
  crypto_pk_t *service_key = fixture::test_key(0);
  pair_t *service = make_pair(), *client = make_pair();
  // A good registration gets an empty INTRO_ESTABLISHED and turns the circuit into a listening
  // introduction circuit.
  send(service, RELAY_ESTABLISH_INTRO, establish_intro_for(service_key, service));
  auto a = answers(service);
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(RELAY_INTRO_ESTABLISHED, a[0].command);
  EXPECT_TRUE(a[0].data.empty());
  EXPECT_EQ(CIRCUIT_PURPOSE_INTRO_LISTENING, service->router->purpose);
  EXPECT_EQ(digest_of(service_key),
            std::vector<uint8_t>(service->router->rend_pk_digest,
                                 service->router->rend_pk_digest + DIGEST_LEN));

  // The introduction travels unread, byte for byte; the client is told yes.
  std::vector<uint8_t> intro = digest_of(service_key);
  // After the service digest come 226 bytes counting 0 to 225; all of it must reach the service
  // unchanged as INTRODUCE2.
  for (int i = 0; i < 226; ++i) intro.push_back(static_cast<uint8_t>(i));
  send(client, RELAY_INTRODUCE1, intro);
  a = answers(service);
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(RELAY_INTRODUCE2, a[0].command);
  EXPECT_EQ(intro, a[0].data);
  a = answers(client);
  ASSERT_EQ(1u, a.size());
  // A successful introduction is acknowledged with an empty body.
  EXPECT_EQ(RELAY_INTRODUCE_ACK, a[0].command);
  EXPECT_TRUE(a[0].data.empty());
}

TEST_F(RendMidTest, NewerRegistrationReplacesTheOldCircuit) {
  crypto_pk_t *service_key = fixture::test_key(0);
  pair_t *first = make_pair(), *second = make_pair(), *client = make_pair();
  send(first, RELAY_ESTABLISH_INTRO, establish_intro_for(service_key, first));
  LogCapture log;
  // A second registration for the same key on another circuit marks the first circuit for close.
  send(second, RELAY_ESTABLISH_INTRO, establish_intro_for(service_key, second));
  EXPECT_TRUE(first->router->marked_for_close);
  EXPECT_FALSE(second->router->marked_for_close);
  EXPECT_TRUE(log.contains("Replacing old circuit"));
  (void)answers(first);
  (void)answers(second);

  std::vector<uint8_t> intro = digest_of(service_key);
  // The introduction is padded with 7s to exactly the minimum length. It reaches only the second
  // circuit.
  intro.resize(REND_INTRODUCE1_MIN_LEN, 7);
  send(client, RELAY_INTRODUCE1, intro);
  EXPECT_TRUE(answers(first).empty());
  auto a = answers(second);
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(RELAY_INTRODUCE2, a[0].command);
}

// Each bad registration closes only the circuit it came on; a correct one
// on another circuit is unaffected.
TEST_F(RendMidTest, BadRegistrationsCloseOnlyTheirCircuit) {
  crypto_pk_t *service_key = fixture::test_key(0), *other_key = fixture::test_key(1);
  pair_t *bystander = make_pair();
  // The bystander is registered under a different key, to show that the failures below leave it
  // alone.
  send(bystander, RELAY_ESTABLISH_INTRO, establish_intro_for(other_key, bystander));
  ASSERT_EQ(CIRCUIT_PURPOSE_INTRO_LISTENING, bystander->router->purpose);

  pair_t *elsewhere = make_pair();
  // This payload is bound to elsewhere's handshake digest, so sending it on any other pair fails
  // the session-hash check.
  std::vector<uint8_t> good = establish_intro_for(service_key, elsewhere);
  struct case_t {
    const char *name;
    std::vector<uint8_t> payload;
    const char *message;
  };
  std::vector<uint8_t> bad_key = good, short_key = good;
  bad_key[5] ^= 0xff;
  short_key[0] = 0x01;  // claims a key longer than the payload
  pair_t *signed_here = make_pair();
  std::vector<uint8_t> bad_sig = establish_intro_for(service_key, signed_here);
  // Flipping the last byte damages only the signature.
  bad_sig.back() ^= 1;
  std::vector<case_t> cases = {
      {"empty", {}, "Rejecting truncated ESTABLISH_INTRO cell"},
      {"21 bytes", std::vector<uint8_t>(21, 0), "Rejecting truncated ESTABLISH_INTRO cell"},
      {"key past end", short_key, "Rejecting truncated ESTABLISH_INTRO cell"},
      {"bad key", bad_key, "Couldn't decode public key"},
      {"other circuit", good, "Hash of session info was not as expected"},
  };
  auto expect_closed = [&](pair_t *p, const std::vector<uint8_t> &payload, const case_t &c) {
    LogCapture log;
    send(p, RELAY_ESTABLISH_INTRO, payload);
    EXPECT_TRUE(log.contains(c.message)) << c.name;
    EXPECT_TRUE(p->router->marked_for_close) << c.name;
    EXPECT_NE(CIRCUIT_PURPOSE_INTRO_LISTENING, p->router->purpose) << c.name;
  };
  // Each bad case is sent on a new pair, so each closure can only be its own.
  for (const case_t &c : cases) expect_closed(make_pair(), c.payload, c);
  // bad_sig goes on the pair it was built for, so the session hash matches and only the signature
  // fails.
  expect_closed(signed_here, bad_sig,
                {"bad signature", {}, "Incorrect signature on ESTABLISH_INTRO cell; rejecting"});
  // A router in the middle of a circuit is no introduction point.
  pair_t *middle = make_pair();
  connection_ptr next = connection_create(CONN_TYPE_OR);
  // Giving the router circuit a next hop makes it a middle circuit, not an edge.
  circuit_set_n_circid_conn(middle->router, 99, next.get());
  {
    LogCapture log;
    send(middle, RELAY_ESTABLISH_INTRO, establish_intro_for(service_key, middle));
    EXPECT_TRUE(log.contains("Rejecting ESTABLISH_INTRO on non-OR or non-edge circuit"));
    EXPECT_TRUE(middle->router->marked_for_close);
  }
  EXPECT_FALSE(bystander->router->marked_for_close);
  EXPECT_FALSE(elsewhere->router->marked_for_close);
  EXPECT_EQ(CIRCUIT_PURPOSE_INTRO_LISTENING, bystander->router->purpose);
}

TEST_F(RendMidTest, UnservableIntroductionsAreRefusedWithTheCircuitKept) {
  crypto_pk_t *service_key = fixture::test_key(0);
  pair_t *service = make_pair(), *client = make_pair();
  send(service, RELAY_ESTABLISH_INTRO, establish_intro_for(service_key, service));
  (void)answers(service);

  std::vector<uint8_t> short_intro = digest_of(service_key);
  // One byte shorter than REND_INTRODUCE1_MIN_LEN.
  short_intro.resize(REND_INTRODUCE1_MIN_LEN - 1, 0);
  // No service ever registered with key 1's digest.
  std::vector<uint8_t> unknown = digest_of(fixture::test_key(1));
  unknown.resize(REND_INTRODUCE1_MIN_LEN, 0);
  struct case_t {
    std::vector<uint8_t> payload;
    const char *message;
  } cases[] = {
      {short_intro, "Impossibly short INTRODUCE1 cell"},
      {unknown, "No intro circ found for INTRODUCE1 cell"},
  };
  for (const case_t &c : cases) {
    LogCapture log;
    send(client, RELAY_INTRODUCE1, c.payload);
    EXPECT_TRUE(log.contains(c.message));
    auto a = answers(client);
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(RELAY_INTRODUCE_ACK, a[0].command);
    // A refusal is an ACK whose body is the single byte 1, where a success has an empty body. The
    // client's circuit stays open as a plain relay.
    EXPECT_EQ(std::vector<uint8_t>{1}, a[0].data);
    EXPECT_FALSE(client->router->marked_for_close);
    EXPECT_EQ(CIRCUIT_PURPOSE_RELAY, client->router->purpose);
  }
  EXPECT_TRUE(answers(service).empty());
}

TEST_F(RendMidTest, RendezvousJoinsTheTwoCircuitsOnce) {
  pair_t *client = make_pair(), *service = make_pair(), *late = make_pair();
  std::vector<uint8_t> cookie(REND_COOKIE_LEN);
  crypto_fast_random(cookie.size(), cookie.data());
  // Registering a cookie puts the circuit into the awaiting-service state and is answered with
  // RENDEZVOUS_ESTABLISHED.
  send(client, RELAY_ESTABLISH_RENDEZVOUS, cookie);
  auto a = answers(client);
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(RELAY_RENDEZVOUS_ESTABLISHED, a[0].command);
  EXPECT_EQ(CIRCUIT_PURPOSE_REND_AWAITING_SERVICE, client->router->purpose);

  std::vector<uint8_t> join = cookie;
  // RENDEZVOUS1 is the cookie followed by REND_RENDEZVOUS2_LEN bytes. Only those trailing bytes
  // reach the client, as RENDEZVOUS2.
  for (size_t i = 0; i < REND_RENDEZVOUS2_LEN; ++i) join.push_back(static_cast<uint8_t>(i * 3));
  send(service, RELAY_RENDEZVOUS1, join);
  a = answers(client);
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(RELAY_RENDEZVOUS2, a[0].command);
  EXPECT_EQ(std::vector<uint8_t>(join.begin() + REND_COOKIE_LEN, join.end()), a[0].data);
  EXPECT_EQ(CIRCUIT_PURPOSE_REND_ESTABLISHED, client->router->purpose);
  EXPECT_EQ(CIRCUIT_PURPOSE_REND_ESTABLISHED, service->router->purpose);
  // The two router ends now point to each other through rend_splice.
  EXPECT_EQ(service->router, client->router->rend_splice);
  EXPECT_EQ(client->router, service->router->rend_splice);
  circuit_check_invariants(client->router);
  circuit_check_invariants(service->router);

  // The cookie is used up: a third circuit cannot join with it.
  LogCapture log;
  // The cookie was used up by the join, so the late circuit is refused and closed, and the client
  // is unaffected.
  send(late, RELAY_RENDEZVOUS1, join);
  EXPECT_TRUE(log.contains("Rejecting RENDEZVOUS1 cell with unrecognized rendezvous cookie"));
  EXPECT_TRUE(late->router->marked_for_close);
  EXPECT_FALSE(client->router->marked_for_close);

  // Closing one side of a joined pair takes the other with it.
  circuit_mark_for_close(service->router);
  EXPECT_TRUE(client->router->marked_for_close);
}

TEST_F(RendMidTest, MalformedRendezvousCellsCloseOnlyTheirCircuit) {
  pair_t *waiting = make_pair();
  std::vector<uint8_t> cookie(REND_COOKIE_LEN, 0x42);
  send(waiting, RELAY_ESTABLISH_RENDEZVOUS, cookie);
  (void)answers(waiting);

  struct case_t {
    uint8_t command;
    std::vector<uint8_t> payload;
    const char *message;
  };
  std::vector<uint8_t> join_short = cookie, join_long = cookie;
  // The logged lengths 167 and 169, one either side, put REND_RENDEZVOUS1_LEN at 168.
  join_short.resize(REND_RENDEZVOUS1_LEN - 1, 0);
  join_long.resize(REND_RENDEZVOUS1_LEN + 1, 0);
  std::vector<case_t> cases = {
      {RELAY_ESTABLISH_RENDEZVOUS, std::vector<uint8_t>(19, 1),
       "Invalid length on ESTABLISH_RENDEZVOUS"},
      {RELAY_ESTABLISH_RENDEZVOUS, std::vector<uint8_t>(21, 1),
       "Invalid length on ESTABLISH_RENDEZVOUS"},
      {RELAY_ESTABLISH_RENDEZVOUS, cookie, "Duplicate rendezvous cookie in ESTABLISH_RENDEZVOUS"},
      {RELAY_RENDEZVOUS1, join_short, "Rejecting RENDEZVOUS1 cell with bad length (167)"},
      {RELAY_RENDEZVOUS1, join_long, "Rejecting RENDEZVOUS1 cell with bad length (169)"},
      {RELAY_RENDEZVOUS1, {}, "Rejecting RENDEZVOUS1 cell with bad length (0)"},
  };
  for (const case_t &c : cases) {
    pair_t *p = make_pair();
    LogCapture log;
    send(p, c.command, c.payload);
    EXPECT_TRUE(log.contains(c.message)) << c.message;
    EXPECT_TRUE(p->router->marked_for_close) << c.message;
  }
  EXPECT_FALSE(waiting->router->marked_for_close);
  EXPECT_EQ(CIRCUIT_PURPOSE_REND_AWAITING_SERVICE, waiting->router->purpose);

  // The router-side commands are never served on our own circuits.
  pair_t *p = make_pair();
  LogCapture log;
  // The cell is handed straight to dispatch on the origin circuit, so it is never encrypted.
  cell_t at_origin = plain_cell(RELAY_ESTABLISH_RENDEZVOUS, cookie);
  EXPECT_EQ(0, command_process_relay_cell(&at_origin, p->origin, CELL_DIRECTION_IN, p->hop));
  EXPECT_TRUE(log.contains("Tried to establish rendezvous on non-OR or non-edge circuit"));
  // The origin circuit that received the command is marked for close, even though dispatch
  // returned 0.
  EXPECT_TRUE(p->origin->marked_for_close);
}

}  // namespace
}  // namespace kiv
