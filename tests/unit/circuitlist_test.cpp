// Circuit records: the list and its lookups, marking for close, reaping, and
// the invariant checks.
#include "circuitlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config.h"
#include "circuituse.h"
#include "connection.h"
#include "connection_or.h"
#include "dispatch.h"
#include "expect_assert.h"
#include "log_capture.h"
#include "main.h"
#include "onion.h"
#include "routerlist.h"

namespace kiv {
namespace {

class CircuitListTest : public ::testing::Test {
 protected:
  void TearDown() override {
    connection_or_send_seam.restore();
    // The circuits let go of their links before the links go.
    circuit_list_free_all();
    links_.clear();
  }

  // An open link, kept until the test's circuits are gone.
  connection_t *new_or_conn(uint32_t addr, uint16_t port) {
    connection_ptr c = connection_create(CONN_TYPE_OR);
    c->addr = addr;
    c->port = port;
    c->address = "127.0.0.1";
    c->state = OR_CONN_STATE_OPEN;
    return links_.emplace_back(std::move(c)).get();
  }
  std::vector<connection_ptr> links_;
  circuit_t *relay_circ(uint16_t p_id, connection_t *p_conn) {
    circuit_t *c = circuit_create(p_id, p_conn);
    c->purpose = CIRCUIT_PURPOSE_RELAY;
    return c;
  }
  // A stream in a state the connection checks accept, on no circuit yet.
  connection_ptr new_stream(uint8_t type) {
    connection_ptr c = connection_create(type);
    c->state = type == CONN_TYPE_AP ? AP_CONN_STATE_CIRCUIT_WAIT : EXIT_CONN_STATE_CONNECTING;
    return c;
  }
  circuit_t *origin_circ(uint8_t purpose) {
    circuit_t *c = circuit_create(0, nullptr);
    c->purpose = purpose;
    c->state = CIRCUIT_STATE_OR_WAIT;
    return c;
  }
};

int list_length() {
  int n = 0;
  for (circuit_t *c = circuit_list_get_head(); c; c = c->next) ++n;
  return n;
}

TEST_F(CircuitListTest, CreateLinksNewestFirst) {
  connection_t *link = new_or_conn(0x7f000001, 9001);
  circuit_t *a = relay_circ(5, link);
  circuit_t *b = relay_circ(6, link);
  EXPECT_EQ(b, circuit_list_get_head());
  EXPECT_EQ(a, b->next);
  EXPECT_EQ(CIRCUIT_MAGIC, a->magic);
  EXPECT_EQ(CIRCUIT_STATE_PROCESSING_ONION, a->state);
  EXPECT_EQ(CIRCUIT_WINDOW_START, a->package_window);
  EXPECT_EQ(CIRCUIT_WINDOW_START, a->deliver_window);
  EXPECT_NE(0, a->timestamp_born);
  EXPECT_FALSE(CIRCUIT_IS_ORIGIN(a));
  EXPECT_TRUE(CIRCUIT_IS_ORIGIN(origin_circ(CIRCUIT_PURPOSE_C_GENERAL)));
}

TEST_F(CircuitListTest, FindByIdOnConnHonoursLinkAndSide) {
  connection_t *left = new_or_conn(0x7f000001, 9001);
  connection_t *right = new_or_conn(0x7f000002, 9002);
  circuit_t *a = relay_circ(7, left);
  // IDs are per link: the same number on both sides is fine.
  circuit_set_n_circid_conn(a, 7, right);
  circuit_t *b = relay_circ(8, right);

  EXPECT_EQ(a, circuit_find_by_id_on_conn(7, left));
  EXPECT_EQ(a, circuit_find_by_id_on_conn(7, right));
  EXPECT_EQ(b, circuit_find_by_id_on_conn(8, right));
  EXPECT_EQ(nullptr, circuit_find_by_id_on_conn(8, left));
  // n_circ_id 9 on the p_conn is not a match.
  circuit_set_n_circid_conn(a, 9, right);
  EXPECT_EQ(nullptr, circuit_find_by_id_on_conn(9, left));
  EXPECT_EQ(a, circuit_find_by_id_on_conn(9, right));

  // A newer circuit with the same ID on the same link wins.
  circuit_t *c = relay_circ(7, left);
  EXPECT_EQ(c, circuit_find_by_id_on_conn(7, left));
  EXPECT_EQ(c, circuit_find_by_conn(left));

  // A circuit found a moment ago is gone from lookups once it is marked
  // (its DESTROY is captured rather than sent).
  connection_or_send_seam.replace_for_tests([](const cell_t *, connection_t *) {});
  ASSERT_EQ(0, circuit_mark_for_close(c));
  connection_or_send_seam.restore();
  EXPECT_EQ(nullptr, circuit_find_by_id_on_conn(7, left));
  EXPECT_EQ(b, circuit_find_by_id_on_conn(8, right));
}

TEST_F(CircuitListTest, MarkedCircuitInvisibleButKeptUntilTheEndOfThePass) {
  connection_t *link = new_or_conn(0x7f000001, 9001);
  circuit_t *a = relay_circ(3, link);
  circuit_t *b = relay_circ(4, link);
  circuit_t *c = relay_circ(5, link);
  for (circuit_t *x : {a, b, c}) {
    circuit_set_p_circid_conn(x, 3, nullptr);  // no links to send DESTROY on
  }

  LogCapture log;
  EXPECT_EQ(0, circuit_mark_for_close(c));
  EXPECT_NE(0, c->marked_for_close);
  EXPECT_NE(nullptr, std::strstr(c->marked_at_file, "circuitlist_test.cpp"));
  EXPECT_EQ(3, list_length());
  EXPECT_EQ(nullptr, circuit_find_by_conn(link));

  EXPECT_EQ(-1, circuit_mark_for_close(c));
  EXPECT_TRUE(log.contains("Duplicate call to circuit_mark_for_close at"));

  // The pass of the loop that marked it frees it at its end.
  ASSERT_EQ(0, main_loop_poll_pass(0));
  EXPECT_EQ(2, list_length());
  EXPECT_EQ(b, circuit_list_get_head());

  EXPECT_EQ(0, circuit_mark_for_close(a));
  periodic_schedule().next_directory_fetch = time(nullptr) + 3600;  // no directory work in this pass
  run_periodic_events(time(nullptr));  // and so do the once-per-second events
  EXPECT_EQ(1, list_length());
  EXPECT_EQ(b, circuit_list_get_head());
  EXPECT_EQ(nullptr, b->next);
}

TEST_F(CircuitListTest, OriginLookups) {
  circuit_t *old = origin_circ(CIRCUIT_PURPOSE_C_GENERAL);
  circuit_t *mid = origin_circ(CIRCUIT_PURPOSE_C_GENERAL);
  circuit_t *dirty = origin_circ(CIRCUIT_PURPOSE_C_GENERAL);
  circuit_t *building = origin_circ(CIRCUIT_PURPOSE_C_GENERAL);
  circuit_t *other = origin_circ(CIRCUIT_PURPOSE_C_INTRODUCING);
  for (circuit_t *c : {old, mid, dirty}) {
    c->state = CIRCUIT_STATE_OPEN;
  }
  old->timestamp_born = 1000;
  mid->timestamp_born = 1000;  // born in the same second, created later
  dirty->timestamp_born = 2000;
  dirty->timestamp_dirty = 2001;

  EXPECT_EQ(mid, circuit_newest_clean_open(CIRCUIT_PURPOSE_C_GENERAL));
  EXPECT_EQ(nullptr, circuit_newest_clean_open(CIRCUIT_PURPOSE_C_INTRODUCING));
  EXPECT_EQ(1, circuit_count_pending(CIRCUIT_PURPOSE_C_GENERAL));
  EXPECT_EQ(1, circuit_count_pending(CIRCUIT_PURPOSE_C_INTRODUCING));
  (void)building;

  std::strcpy(other->rend_query, "abcdefghijklmnop");
  EXPECT_EQ(other, circuit_find_by_rend_query("ABCDEFGHIJKLMNOP", CIRCUIT_PURPOSE_C_INTRODUCING));
  EXPECT_EQ(nullptr, circuit_find_by_rend_query("abcdefghijklmnop", CIRCUIT_PURPOSE_C_GENERAL));

  uint8_t digest[DIGEST_LEN];
  std::memset(digest, 0x5a, sizeof digest);
  std::memcpy(old->rend_pk_digest, digest, DIGEST_LEN);
  std::memcpy(dirty->rend_pk_digest, digest, DIGEST_LEN);
  circuit_t *first = circuit_find_next_by_service_key(nullptr, digest, CIRCUIT_PURPOSE_C_GENERAL);
  EXPECT_EQ(dirty, first);
  EXPECT_EQ(old, circuit_find_next_by_service_key(first, digest, CIRCUIT_PURPOSE_C_GENERAL));
  EXPECT_EQ(nullptr, circuit_find_next_by_service_key(old, digest, CIRCUIT_PURPOSE_C_GENERAL));
}

TEST_F(CircuitListTest, RendPointByCookieAndSplicedPairMarking) {
  circuit_t *client = relay_circ(1, nullptr);
  circuit_t *service = relay_circ(2, nullptr);
  uint8_t cookie[DIGEST_LEN];
  std::memset(cookie, 0x33, sizeof cookie);
  client->purpose = CIRCUIT_PURPOSE_REND_AWAITING_SERVICE;
  std::memcpy(client->rend_cookie, cookie, DIGEST_LEN);
  EXPECT_EQ(client, circuit_find_rend_point_by_cookie(cookie));

  client->purpose = service->purpose = CIRCUIT_PURPOSE_REND_ESTABLISHED;
  client->rend_splice = service;
  service->rend_splice = client;
  EXPECT_EQ(nullptr, circuit_find_rend_point_by_cookie(cookie));

  LogCapture log;
  EXPECT_EQ(0, circuit_mark_for_close(service));
  EXPECT_NE(0, client->marked_for_close);
  EXPECT_EQ(nullptr, client->rend_splice);
  EXPECT_EQ(nullptr, service->rend_splice);
  EXPECT_EQ(-1, circuit_mark_for_close(client));
  EXPECT_EQ(1u, log.count("Duplicate call to circuit_mark_for_close"));
  // Reaping waits until the circuit users have heard of both closes.
  EXPECT_KIV_ASSERT(circuit_list_reap_marked(), "Assertion .*pending_events");
  dispatch_circuit_events();
  circuit_list_reap_marked();
  EXPECT_EQ(0, list_length());
}

struct sent_t {
  cell_t cell;
  connection_t *conn;
};
std::vector<sent_t> g_sent;
void capture(const cell_t *cell, connection_t *conn) { g_sent.push_back({*cell, conn}); }

TEST_F(CircuitListTest, MarkSendsDestroyOnBothLinks) {
  connection_or_send_seam.replace_for_tests(capture);
  g_sent.clear();
  connection_t *left = new_or_conn(0x7f000001, 9001);
  connection_t *right = new_or_conn(0x7f000002, 9002);
  circuit_t *c = relay_circ(0x11, left);
  circuit_set_n_circid_conn(c, 0x8022, right);
  LogCapture log;
  EXPECT_EQ(0, circuit_mark_for_close(c));
  connection_or_send_seam.restore();
  ASSERT_EQ(2u, g_sent.size());
  EXPECT_EQ(right, g_sent[0].conn);
  EXPECT_EQ(0x8022, g_sent[0].cell.circ_id);
  EXPECT_EQ(left, g_sent[1].conn);
  EXPECT_EQ(0x11, g_sent[1].cell.circ_id);
  const uint8_t zero[CELL_PAYLOAD_LEN] = {};
  for (const sent_t &s : g_sent) {
    EXPECT_EQ(CELL_CMD_DESTROY, s.cell.command);
    EXPECT_EQ(0, std::memcmp(zero, s.cell.payload, sizeof zero));
  }
  EXPECT_TRUE(log.contains("Sending destroy (circID 32802)."));
}

// Closing a link: every circuit on it, whichever side, is marked; DESTROY
// goes only to the other links; the index forgets the link, and an ID freed
// by a mark can be taken again at once.
TEST_F(CircuitListTest, LinkTeardownMarksEveryCircuitAndFreesItsIds) {
  connection_or_send_seam.replace_for_tests(capture);
  g_sent.clear();
  connection_t *link = new_or_conn(0x7f000001, 9001);
  connection_t *other = new_or_conn(0x7f000002, 9002);
  circuit_t *from_peer = relay_circ(0x10, link);
  circuit_t *onward = relay_circ(0x20, other);
  circuit_set_n_circid_conn(onward, 0x8001, link);
  circuit_t *loop = relay_circ(0x30, link);  // back over the link it came on
  circuit_set_n_circid_conn(loop, 0x8030, link);
  circuit_t *elsewhere = relay_circ(0x10, other);

  EXPECT_EQ(2, circuit_count_opened_by_peer(link));
  EXPECT_EQ(2, circuit_ids_in_use(link, false));
  EXPECT_EQ(2, circuit_ids_in_use(link, true));
  EXPECT_EQ(4, circuit_count_live());
  EXPECT_EQ(loop, circuit_find_by_id_on_conn(0x8030, link));

  LogCapture log;
  circuit_unlink_all_from_or_conn(link);
  connection_or_send_seam.restore();
  for (circuit_t *c : {from_peer, onward, loop}) EXPECT_NE(0, c->marked_for_close);
  EXPECT_EQ(0, elsewhere->marked_for_close);
  ASSERT_EQ(1u, g_sent.size());
  EXPECT_EQ(other, g_sent[0].conn);
  EXPECT_EQ(0x20, g_sent[0].cell.circ_id);
  EXPECT_EQ(nullptr, circuit_find_by_conn(link));
  EXPECT_EQ(0, circuit_count_opened_by_peer(link));
  EXPECT_EQ(0, circuit_ids_in_use(link, true) + circuit_ids_in_use(link, false));
  EXPECT_EQ(1, circuit_count_live());

  circuit_t *again = relay_circ(0x10, link);
  EXPECT_EQ(again, circuit_find_by_id_on_conn(0x10, link));
  EXPECT_EQ(elsewhere, circuit_find_by_id_on_conn(0x10, other));
}

TEST_F(CircuitListTest, MarkRemovesQueuedOnion) {
  circuit_t *a = relay_circ(3, nullptr);
  circuit_t *b = relay_circ(4, nullptr);
  const int saved = options.MaxOnionsPending;
  options.MaxOnionsPending = 10;
  ASSERT_EQ(0, onion_queue_push(a));
  ASSERT_EQ(0, onion_queue_push(b));
  EXPECT_EQ(0, circuit_mark_for_close(a));
  // The queue is left once the close is handed on.
  dispatch_circuit_events();
  EXPECT_EQ(1, onion_queue_length());
  EXPECT_EQ(b, onion_queue_pop());
  options.MaxOnionsPending = saved;
}

TEST_F(CircuitListTest, RouteLogNamesKnownHops) {
  routerlist = new routerlist_t;
  auto *known = new routerinfo_t;
  known->nickname = "alpha";
  known->address = "10.0.0.1";
  known->addr = 0x0a000001;
  known->or_port = 9001;
  routerlist_insert(known);

  circuit_t *c = origin_circ(CIRCUIT_PURPOSE_C_GENERAL);
  c->build_state = std::make_unique<build_state_t>();
  c->build_state->desired_len = 3;
  c->build_state->chosen_exit = "omega";
  auto *h1 = new cpath_hop_t;
  auto *h2 = new cpath_hop_t;
  h1->addr = 0x0a000001;
  h1->port = 9001;
  h1->next = h2;
  h1->prev = h2;
  h2->next = h1;
  h2->prev = h1;
  h2->addr = 0x0a000002;
  h2->port = 9001;
  c->cpath = h1;
  h1->handshake_kind = ONION_KIND_X25519;

  // The handshake kinds follow the hops, in their order; the hops read as
  // they always have.
  LogCapture log;
  circuit_log_route(SEVERITY_INFO, c);
  EXPECT_TRUE(
      log.contains("circ (length 3, exit omega): alpha(closed) UNKNOWN handshakes: x25519 -\n"));
  c->purpose = CIRCUIT_PURPOSE_C_REND_JOINED;
  h2->handshake_kind = ONION_KIND_REND;
  circuit_log_route(SEVERITY_INFO, c);
  EXPECT_TRUE(log.contains(
      "circ (length 3, exit omega): alpha(closed) (rendjoin hop) handshakes: x25519 rend\n"));
  routerlist_free_all();
}

// A stream's circuit is found through the stream's own back-pointer, for each
// of the three lists: the right circuit among several on the same links, the
// right side for an ID, nothing once unlinked, and nothing once the circuit is
// marked, which leaves no stream pointing at it.
TEST_F(CircuitListTest, StreamLookupsFollowLinkUnlinkAndMark) {
  struct stream_case_t {
    const char *name;
    uint8_t type;
    connection_t *circuit_t::*list;
    bool p_side;  // the stream's circuit ID is p_circ_id
  };
  const stream_case_t cases[] = {
      {"p_streams", CONN_TYPE_AP, &circuit_t::p_streams, true},
      {"n_streams", CONN_TYPE_EXIT, &circuit_t::n_streams, false},
      {"resolving_streams", CONN_TYPE_EXIT, &circuit_t::resolving_streams, false},
  };
  connection_or_send_seam.replace_for_tests(capture);
  for (const stream_case_t &c : cases) {
    connection_t *left = new_or_conn(0x7f000001, 9001);
    connection_t *right = new_or_conn(0x7f000002, 9002);
    std::vector<circuit_t *> circs;
    for (uint16_t i = 0; i < 3; ++i) {
      circuit_t *circ = relay_circ(static_cast<uint16_t>(0x10 + i), left);
      circuit_set_n_circid_conn(circ, static_cast<uint16_t>(0x20 + i), right);
      circs.push_back(circ);
    }
    circuit_t *target = circs[1];
    const uint16_t own_id = c.p_side ? target->p_circ_id : target->n_circ_id;
    const uint16_t other_side_id = c.p_side ? target->n_circ_id : target->p_circ_id;
    connection_ptr stream = new_stream(c.type);
    connection_t **list = &(target->*c.list);

    EXPECT_EQ(nullptr, circuit_find_by_conn(stream.get())) << c.name;
    circuit_link_stream(target, list, stream.get());
    EXPECT_EQ(target, stream->on_circuit) << c.name;
    EXPECT_EQ(target, circuit_find_by_conn(stream.get())) << c.name;
    EXPECT_EQ(target, circuit_find_by_id_on_conn(own_id, stream.get())) << c.name;
    EXPECT_EQ(nullptr, circuit_find_by_id_on_conn(other_side_id, stream.get())) << c.name;
    EXPECT_EQ(nullptr, circuit_find_by_id_on_conn(c.p_side ? 0x10 : 0x20, stream.get())) << c.name;
    for (circuit_t *circ : circs) circuit_check_invariants(circ);

    circuit_unlink_stream(target, stream.get());
    EXPECT_EQ(nullptr, *list) << c.name;
    EXPECT_EQ(nullptr, stream->on_circuit) << c.name;
    EXPECT_EQ(nullptr, circuit_find_by_conn(stream.get())) << c.name;
    EXPECT_EQ(nullptr, circuit_find_by_id_on_conn(own_id, stream.get())) << c.name;

    circuit_link_stream(target, list, stream.get());
    // Marking destroys a stream still waiting for its name (once the close
    // is handed on); the others are only told, and stay ours to free.
    connection_t *raw = c.list == &circuit_t::resolving_streams ? stream.release() : stream.get();
    {
      LogCapture quiet;
      EXPECT_EQ(0, circuit_mark_for_close(target));
      dispatch_circuit_events();
    }
    EXPECT_EQ(nullptr, *list) << c.name;
    circuit_check_invariants(target);
    if (stream) {
      EXPECT_EQ(nullptr, raw->on_circuit) << c.name;
      EXPECT_EQ(nullptr, raw->next_stream) << c.name;
      EXPECT_EQ(nullptr, circuit_find_by_conn(raw)) << c.name;
      EXPECT_EQ(nullptr, circuit_find_by_id_on_conn(own_id, raw)) << c.name;
    }
    // Freed without a mark: a listed stream is let go as well.
    connection_ptr survivor = new_stream(c.type);
    circuit_link_stream(circs[0], &(circs[0]->*c.list), survivor.get());
    circuit_list_free_all();
    EXPECT_EQ(nullptr, survivor->on_circuit) << c.name;
    EXPECT_EQ(nullptr, circuit_find_by_conn(survivor.get())) << c.name;
  }
  connection_or_send_seam.restore();
  g_sent.clear();
}

TEST_F(CircuitListTest, InvariantViolationsAbort) {
  circuit_t *c = relay_circ(1, nullptr);
  c->purpose = 0;
  EXPECT_KIV_ASSERT(circuit_check_invariants(c), "Assertion .*purpose");
  c->purpose = CIRCUIT_PURPOSE_RELAY;
  c->state = CIRCUIT_STATE_OPEN;  // a relayed open circuit needs its keys
  EXPECT_KIV_ASSERT(circuit_check_invariants(c), "Assertion .*n_crypto");
  c->state = CIRCUIT_STATE_PROCESSING_ONION;
  c->rend_splice = c;
  EXPECT_KIV_ASSERT(circuit_check_invariants(c), "Assertion .*rend_splice");
  c->rend_splice = nullptr;
  // A stream put on a list by hand, without its back-pointer, or pointing at
  // another circuit: lookups would miss it.
  connection_ptr stray = connection_create(CONN_TYPE_EXIT);
  c->n_streams = stray.get();
  EXPECT_KIV_ASSERT(circuit_check_invariants(c), "Assertion .*on_circuit");
  circuit_t *other = relay_circ(2, nullptr);
  stray->on_circuit = other;
  EXPECT_KIV_ASSERT(circuit_check_invariants(c), "Assertion .*on_circuit");
  stray->on_circuit = c;
  circuit_check_invariants(c);
  circuit_unlink_stream(c, stray.get());
  // Linking a stream that is already on a list would cut that list short.
  circuit_link_stream(other, &other->n_streams, stray.get());
  EXPECT_KIV_ASSERT(circuit_link_stream(c, &c->resolving_streams, stray.get()),
                    "Assertion .*on_circuit");
  EXPECT_KIV_ASSERT(circuit_link_stream(c, &other->p_streams, stray.get()), "Assertion .*list");
  circuit_unlink_stream(other, stray.get());

  auto *hop = new cpath_hop_t;
  hop->next = hop->prev = hop;
  hop->state = CPATH_STATE_AWAITING_KEYS;  // but no handshake state
  EXPECT_KIV_ASSERT(cpath_check_invariants(hop), "Assertion .*handshake_state");
  hop->state = CPATH_STATE_CLOSED;
  cpath_check_invariants(hop);
  cpath_hop_release(hop);
}

}  // namespace
}  // namespace kiv
