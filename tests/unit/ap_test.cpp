// The application side up to the SOCKS handshake, through real sockets and
// the connection layer: requests in every form and in pieces, the replies
// the client sees, refusals that close only the offending connection.
#include "ap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "circuitbuild.h"
#include "circuitlist.h"
#include "circuituse.h"
#include "conn_fixture.h"
#include "connection_edge.h"
#include "connection_listener.h"
#include "connection_or.h"
#include "crypto_cipher.h"
#include "crypto_digest.h"
#include "crypto_random.h"
#include "log_capture.h"
#include "nodestate.h"
#include "relay.h"
#include "router_fixture.h"
#include "routerlist.h"
#include "util.h"

namespace kiv {
namespace {

// A client that knows one exit accepting everything but cannot launch
// circuits (its failure count is over the limit): complete requests wait
// for a circuit.
class ApSocks : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    auto exit = fixture::make_router("exit", fixture::test_key(0), fixture::test_key(1),
                                     time(nullptr), {"accept *:*"});
    ASSERT_EQ(routerlist_load_text(fixture::write_descriptor(*exit, fixture::test_key(0)).c_str(), 0),
              0);
    node_state().circuit_failures = MAX_CIRCUIT_FAILURES + 1;
  }
  void TearDown() override {
    node_state().circuit_failures = 0;
    routerlist_free_all();
    ConnTest::TearDown();
  }
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

const std::string SOCKS4_REQ = bytes({4, 1, 0, 80, 10, 0, 0, 1}) + std::string("u\0", 2);
const std::string SOCKS5_METHODS = bytes({5, 1, 0});
const std::string SOCKS5_REQ =
    bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 0xBB});  // port 443
const std::string SOCKS4_REJECT = bytes({0, 91, 0, 0, 0, 0, 0, 0});
const std::string SOCKS5_FAILURE = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});

// What the client saw, and where the connection ended up.
struct Outcome {
  std::string reply;
  bool closed = false;         // the client saw the end of the stream
  bool waiting_for_circuit = false;
};

class ApSocksRun : public ApSocks {
 protected:
  // Sends the pieces one pass apart and reports the outcome.
  Outcome run(const std::vector<std::string> &pieces) {
    int peer;
    conn_ = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, &peer);
    Outcome out;
    for (const auto &p : pieces) {
      send_all(peer, p);
      pass();
      out.reply += received(peer, &out.closed);
      if (!listed(conn_)) break;
    }
    if (listed(conn_)) out.waiting_for_circuit = conn_->state == AP_CONN_STATE_CIRCUIT_WAIT;
    return out;
  }
  connection_t *conn_ = nullptr;
};

TEST_F(ApSocksRun, RequestsAreFramedAndWaitForACircuit) {
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    std::string reply;
    const char *address;
    uint16_t port;
  };
  std::vector<std::string> one_by_one;
  for (char ch : SOCKS5_METHODS + SOCKS5_REQ) one_by_one.emplace_back(1, ch);
  const Case cases[] = {
      {"socks4", {SOCKS4_REQ}, "", "10.0.0.1", 80},
      {"socks4a",
       {bytes({4, 1, 0x1F, 0x90, 0, 0, 0, 7}) + std::string("\0", 1) + "host.example" +
        std::string("\0", 1)},
       "",
       "host.example",
       8080},
      {"socks5", {SOCKS5_METHODS, SOCKS5_REQ}, bytes({5, 0}), "example.com", 443},
      // The request right behind the method selection, in one write.
      {"socks5 pipelined", {SOCKS5_METHODS + SOCKS5_REQ}, bytes({5, 0}), "example.com", 443},
      // Method selection answered once, however the request is cut.
      {"socks5 in two pieces",
       {SOCKS5_METHODS, SOCKS5_REQ.substr(0, 6), SOCKS5_REQ.substr(6)},
       bytes({5, 0}),
       "example.com",
       443},
      {"socks5 one byte at a time", one_by_one, bytes({5, 0}), "example.com", 443},
      {"socks4 one byte at a time",
       [] {
         std::vector<std::string> v;
         for (char ch : SOCKS4_REQ) v.emplace_back(1, ch);
         return v;
       }(),
       "",
       "10.0.0.1",
       80},
  };
  for (const auto &c : cases) {
    Outcome out = run(c.pieces);
    EXPECT_EQ(out.reply, c.reply) << c.name;
    EXPECT_FALSE(out.closed) << c.name;
    ASSERT_TRUE(out.waiting_for_circuit) << c.name;
    EXPECT_STREQ(conn_->socks_request->address, c.address) << c.name;
    EXPECT_EQ(conn_->socks_request->port, c.port) << c.name;
    EXPECT_EQ(buf_datalen(conn_->inbuf.get()), 0u) << c.name;
    TearDown();
    SetUp();
  }
}

TEST_F(ApSocksRun, RefusalsReachTheClientThenClose) {
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    std::string reply;
  };
  const std::string page = std::string(SOCKS_HTTP_REFUSAL_PAGE) + std::string("\0", 1);
  const Case cases[] = {
      {"socks4 bind", {bytes({4, 2, 0, 80, 10, 0, 0, 1, 0})}, SOCKS4_REJECT},
      {"socks4 port zero", {bytes({4, 1, 0, 0, 10, 0, 0, 1, 0})}, SOCKS4_REJECT},
      {"socks5 no acceptable method", {bytes({5, 1, 2})}, bytes({5, 0xFF})},
      {"socks5 ipv6", {SOCKS5_METHODS, bytes({5, 1, 0, 4}) + std::string(18, '\1')},
       bytes({5, 0}) + SOCKS5_FAILURE},
      {"socks5 bind", {SOCKS5_METHODS, bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80})},
       bytes({5, 0}) + SOCKS5_FAILURE},
      {"http proxy request", {"GET http://example.invalid/ HTTP/1.1\r\nHost: x\r\n\r\n"}, page},
      {"garbage", {"\x16\x03\x01 not socks"}, ""},
      // Half a request, then the client stops sending: dropped, with the
      // reject of the version it started with.
      {"stalls then closes", {bytes({4, 1, 0, 80})}, SOCKS4_REJECT},
  };
  for (const auto &c : cases) {
    LogCapture log(SEVERITY_INFO);
    Outcome out;
    if (std::string(c.name) == "stalls then closes") {
      int peer;
      conn_ = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, &peer);
      send_all(peer, c.pieces[0]);
      pass();
      EXPECT_TRUE(listed(conn_));
      shutdown(peer, SHUT_WR);
      pass();
      out.reply = received(peer, &out.closed);
      EXPECT_TRUE(log.contains("reached eof. Closing."));
    } else {
      out = run(c.pieces);
    }
    EXPECT_EQ(out.reply, c.reply) << c.name;
    EXPECT_TRUE(out.closed) << c.name;
    EXPECT_TRUE(connection_table_get().empty()) << c.name;
    EXPECT_FALSE(log.contains("Losing")) << c.name;
    EXPECT_FALSE(log.contains("hasn't sent end yet")) << c.name;
    TearDown();
    SetUp();
  }
}

TEST_F(ApSocks, ARefusedClientDoesNotDisturbAnother) {
  int good_peer, bad_peer;
  connection_t *good = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, &good_peer);
  connection_t *bad = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, &bad_peer);
  send_all(good_peer, SOCKS5_METHODS);
  send_all(bad_peer, "\xff\xff\xff");
  pass();
  EXPECT_FALSE(listed(bad));
  EXPECT_EQ(received(good_peer), bytes({5, 0}));
  send_all(good_peer, SOCKS5_REQ);
  pass();
  EXPECT_EQ(good->state, AP_CONN_STATE_CIRCUIT_WAIT);
}

TEST_F(ApSocks, InputWhileWaitingForACircuitStaysBuffered) {
  int peer;
  connection_t *c = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, &peer);
  send_all(peer, SOCKS4_REQ + "GET / HTTP/1.0\r\n\r\n");
  pass();
  ASSERT_EQ(c->state, AP_CONN_STATE_CIRCUIT_WAIT);
  LogCapture log(SEVERITY_INFO);
  send_all(peer, "more");
  pass();
  EXPECT_TRUE(log.contains(
      "data from edge while in 'waiting for safe circuit' state. Leaving it on buffer."));
  EXPECT_EQ(buf_datalen(c->inbuf.get()), 22u);
}

TEST_F(ApSocks, ClosingAnUnansweredRequestSendsTheReject) {
  // A stream that was framed but never answered gets the failure reply of
  // its version when it is closed.
  for (const auto &[request, reject] :
       {std::pair{SOCKS4_REQ, SOCKS4_REJECT}, std::pair{SOCKS5_METHODS + SOCKS5_REQ,
                                                          bytes({5, 0}) + SOCKS5_FAILURE}}) {
    int peer;
    connection_t *c = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, &peer);
    send_all(peer, request);
    pass();
    ASSERT_EQ(c->state, AP_CONN_STATE_CIRCUIT_WAIT);
    LogCapture log(SEVERITY_INFO);
    c->has_sent_end = 1;
    connection_mark_for_close(c);
    pass();
    EXPECT_TRUE(log.contains("[info] Cleaning up AP -- sending socks reject.\n"));
    bool closed = false;
    EXPECT_EQ(received(peer, &closed), reject);
    EXPECT_TRUE(closed);
  }
}

TEST_F(ApSocks, ReplyTable) {
  struct Case {
    uint8_t version;
    bool success;
    std::string reply;
  };
  const Case cases[] = {
      {4, true, bytes({0, 90, 0, 0, 0, 0, 0, 0})},
      {4, false, SOCKS4_REJECT},
      {5, true, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
      {5, false, SOCKS5_FAILURE},
      {0, false, ""},
  };
  for (const auto &k : cases) {
    int peer;
    connection_t *c = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, &peer);
    c->socks_request->socks_version = k.version;
    ap_send_socks_reply(c, nullptr, 0, k.success);
    EXPECT_EQ(connection_on_writable(c), 0);
    EXPECT_EQ(received(peer), k.reply) << int(k.version) << k.success;
  }
}

TEST_F(ApSocks, EndIsRecordedOnce) {
  int peer;
  connection_t *c = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, &peer);
  LogCapture log(SEVERITY_WARN);
  EXPECT_EQ(edge_send_end(c, END_REASON_DONE, nullptr), 0);
  EXPECT_TRUE(c->has_sent_end);
  EXPECT_EQ(edge_send_end(c, END_REASON_DONE, nullptr), -1);
  EXPECT_TRUE(log.contains("It appears I've already sent the end. Are you calling me twice?"));
  EXPECT_FALSE(edge_is_rend_stream(c));
  std::strcpy(c->rend_query, "abcdefghijklmnop");
  EXPECT_TRUE(edge_is_rend_stream(c));
}

option_line_t *policy_lines(std::initializer_list<const char *> values) {
  option_line_t *head = nullptr, **tail = &head;
  for (const char *v : values) {
    *tail = new option_line_t;
    (*tail)->key = mem_strdup("SocksPolicy");
    (*tail)->value = mem_strdup(v);
    tail = &(*tail)->next;
  }
  return head;
}

TEST_F(ApSocks, SocksPolicy) {
  // No policy: everyone.
  EXPECT_TRUE(ap_socks_policy_allows(0x0A010203));
  ap_socks_policy_forget();

  // Ports in the entries are ignored: the policy is about who connects.
  options.SocksPolicy = policy_lines({"reject 10.0.0.0/8:80", "accept *:*"});
  EXPECT_FALSE(ap_socks_policy_allows(0x0A010203));  // 10.1.2.3
  EXPECT_TRUE(ap_socks_policy_allows(0xC0A80001));   // 192.168.0.1
  ap_socks_policy_forget();

  // Refused at accept: closed without a word, other clients unaffected.
  option_lines_release(options.SocksPolicy);
  options.SocksPolicy = policy_lines({"accept 127.0.0.2", "reject *:*"});
  const int port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", port, CONN_TYPE_AP_LISTENER), 0);
  connection_t *listener = connection_table_get()[0];
  int client = connect_client(port);
  LogCapture log(SEVERITY_INFO);
  ASSERT_EQ(connection_on_readable(listener), 0);
  ASSERT_EQ(connection_table_get().size(), 2u);
  EXPECT_TRUE(connection_table_get()[1]->marked_for_close);
  EXPECT_TRUE(log.contains("[warn] Denying socks connection from untrusted address 127.0.0.1.\n"));
  pass();
  EXPECT_EQ(connection_table_get().size(), 1u);
  EXPECT_FALSE(listener->marked_for_close);
  bool closed = false;
  EXPECT_EQ(received(client, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(log.contains("Bug"));
  EXPECT_FALSE(log.contains("sending socks reject"));
}

// ---- Streams on a circuit ----

std::vector<std::pair<cell_t, connection_t *>> g_queued;
void capture_cell(const cell_t *cell, connection_t *conn) { g_queued.emplace_back(*cell, conn); }

// An open application stream attached to a one-hop origin circuit whose
// outgoing cells are captured instead of reaching a link; *exit_out gets the
// keys the hop would use to read them.
class ApOnCircuit : public ApSocks {
 protected:
  void SetUp() override {
    ApSocks::SetUp();
    g_queued.clear();
    connection_or_send_seam.replace_for_tests(capture_cell);
    link_ = connection_create(CONN_TYPE_OR);
    link_->state = OR_CONN_STATE_OPEN;
    circ_ = circuit_create(0, nullptr);
    circ_->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    circ_->state = CIRCUIT_STATE_OPEN;
    circuit_set_n_circid_conn(circ_, 7, link_.get());
    ap_ = open_stream(circ_, &peer_);
  }
  // A one-hop open origin circuit on link_, with circuit ID id.
  circuit_t *another_circuit(uint16_t id) {
    circuit_t *circ = circuit_create(0, nullptr);
    circ->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    circ->state = CIRCUIT_STATE_OPEN;
    circuit_set_n_circid_conn(circ, id, link_.get());
    return circ;
  }
  // Gives circ one freshly keyed hop and an open application stream on it.
  connection_t *open_stream(circuit_t *circ, int *peer) {
    uint8_t keys[CPATH_KEY_MATERIAL_LEN];
    crypto_fast_random(sizeof keys, keys);
    auto *hop = new cpath_hop_t;
    hop->f_digest.reset(crypto_digest_new());
    crypto_digest_feed(hop->f_digest.get(), keys, DIGEST_LEN);
    hop->b_digest.reset(crypto_digest_new());
    crypto_digest_feed(hop->b_digest.get(), keys + 20, DIGEST_LEN);
    hop->f_crypto.reset(crypto_cipher_new_with_key(keys + 40, 1));
    hop->b_crypto.reset(crypto_cipher_new_with_key(keys + 56, 0));
    hop->state = CPATH_STATE_OPEN;
    hop->next = hop->prev = hop;
    circ->cpath = hop;
    connection_t *ap = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_OPEN, peer);
    ap->socks_request->has_finished = 1;
    ap->stream_id = 9;
    ap->cpath_layer = hop;
    ap->package_window = STREAM_WINDOW_START;
    ap->deliver_window = STREAM_WINDOW_START;
    circuit_link_stream(circ, &circ->p_streams, ap);
    streams_.emplace_back(circ, ap);
    return ap;
  }
  void TearDown() override {
    for (auto [circ, ap] : streams_)
      if (circ->p_streams == ap) circuit_unlink_stream(circ, ap);
    circuit_list_free_all();
    connection_or_send_seam.restore();
    link_.reset();
    ApSocks::TearDown();
  }
  connection_ptr link_;
  circuit_t *circ_ = nullptr;
  connection_t *ap_ = nullptr;
  int peer_ = -1;
  std::vector<std::pair<circuit_t *, connection_t *>> streams_;
};

TEST_F(ApOnCircuit, EndOfFileSendsEndAndFlushesFirst) {
  connection_write("still due", 9, ap_);
  shutdown(peer_, SHUT_WR);
  LogCapture log;
  ASSERT_EQ(connection_on_readable(ap_), 0);
  EXPECT_TRUE(log.contains("reached eof. Closing."));
  EXPECT_TRUE(log.contains("and sending end."));
  ASSERT_EQ(g_queued.size(), 1u);  // the END, toward the hop
  EXPECT_EQ(g_queued[0].second, link_.get());
  EXPECT_EQ(g_queued[0].first.circ_id, 7);
  EXPECT_TRUE(ap_->has_sent_end);
  EXPECT_TRUE(ap_->marked_for_close);
  EXPECT_TRUE(ap_->hold_until_flushed);
  // Sending it twice is refused.
  EXPECT_EQ(edge_send_end(ap_, END_REASON_DONE, ap_->cpath_layer), -1);
  EXPECT_EQ(g_queued.size(), 1u);
  circuit_unlink_stream(circ_, ap_);
  pass();
  EXPECT_EQ(received(peer_), "still due");
  EXPECT_FALSE(circ_->marked_for_close);
}

// An application that leaves after its end of file (resetting, say, when
// its stream's reply reaches a socket it has closed) shows up only as an
// error from poll: the stream ends at the other end too, quietly.
TEST_F(ApOnCircuit, SocketErrorAfterEndOfFileEndsTheStream) {
  // Half-closed, the stream stays open for the answer.
  const int half_close = options.HalfClose;
  options.HalfClose = 1;
  ap_->peer_half_close = 1;
  shutdown(peer_, SHUT_WR);
  ASSERT_EQ(connection_on_readable(ap_), 0);
  options.HalfClose = half_close;
  ASSERT_TRUE(ap_->done_sending);
  ASSERT_FALSE(ap_->marked_for_close);
  g_queued.clear();
  LogCapture log;
  LogCapture warnings(SEVERITY_WARN);
  connection_on_socket_error(ap_);
  EXPECT_TRUE(log.contains("App connection (fd"));
  EXPECT_EQ(warnings.text(), "");
  ASSERT_EQ(g_queued.size(), 1u);  // the END, toward the hop
  EXPECT_EQ(g_queued[0].second, link_.get());
  EXPECT_TRUE(ap_->has_sent_end);
  EXPECT_TRUE(ap_->marked_for_close);
}

TEST_F(ApOnCircuit, InputIsPackagedWhileTheWindowIsOpen) {
  send_all(peer_, std::string(600, 'd'));
  ASSERT_EQ(connection_on_readable(ap_), 0);
  EXPECT_EQ(g_queued.size(), 2u);  // 498 + 102 bytes of DATA
  EXPECT_EQ(ap_->package_window, STREAM_WINDOW_START - 2);

  ap_->package_window = 0;
  LogCapture log(SEVERITY_WARN);
  send_all(peer_, "held");
  ASSERT_EQ(connection_on_readable(ap_), 0);
  EXPECT_TRUE(log.contains("called with package_window 0. Tell Garvik."));
  EXPECT_EQ(g_queued.size(), 2u);
  EXPECT_EQ(buf_datalen(ap_->inbuf.get()), 4u);
}

// Two circuits share a link: one whose application sends far more than a
// pass moves cannot keep the other's few bytes waiting behind its backlog.
// Each pass takes a bounded batch from each stream, so the quiet circuit's
// cell is queued on the link in the first pass, and the busy one's follow
// over the next passes, none lost.
TEST_F(ApOnCircuit, BusyCircuitDoesNotStarveAnotherOnTheSameLink) {
  circuit_t *quiet_circ = another_circuit(8);
  int quiet_peer = -1;
  (void)open_stream(quiet_circ, &quiet_peer);
  const size_t busy_bytes = 2 * EDGE_CONN_READ_MAX + 1000;
  send_all(peer_, std::string(busy_bytes, 'b'));
  send_all(quiet_peer, std::string(100, 'q'));

  auto count = [](uint16_t id) {
    return std::count_if(g_queued.begin(), g_queued.end(),
                         [id](const auto &q) { return q.first.circ_id == id; });
  };
  pass();
  EXPECT_EQ(count(8), 1);
  EXPECT_EQ(count(7), static_cast<long>(READ_BATCH_CELLS));
  for (int i = 0; i < 5 && fixture::fd_readable(ap_->s); ++i) pass();
  const long busy_cells = static_cast<long>((busy_bytes + RELAY_PAYLOAD_SIZE - 1) / RELAY_PAYLOAD_SIZE);
  EXPECT_EQ(count(7), busy_cells);
  EXPECT_EQ(count(8), 1);
  for (const auto &q : g_queued) EXPECT_EQ(q.second, link_.get());
}

TEST_F(ApOnCircuit, FlushedOutputStopsWriting) {
  connection_write("to the app", 10, ap_);
  ASSERT_EQ(connection_on_writable(ap_), 0);
  EXPECT_FALSE(connection_is_writing(ap_));
  EXPECT_EQ(received(peer_), "to the app");
}

}  // namespace
}  // namespace kiv
