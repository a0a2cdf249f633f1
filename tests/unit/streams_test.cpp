// Streams across a whole circuit held in memory: an origin with three open
// hops and the three routers' circuits, keyed alike, whose cells are
// captured and carried by hand (each direction of each link is its own
// connection record, so a captured cell says where it goes). The exit is a
// real router of this process (keys, descriptor, exit policy "reject
// 10.0.0.0/8, accept *:*"); edge sockets and destinations are real loopback
// sockets driven one loop pass at a time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "addrcache.h"
#include "ap.h"
#include "buffers.h"
#include "bytes.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "circuituse.h"
#include "command.h"
#include "config.h"
#include "conn_fixture.h"
#include "connection.h"
#include "connection_edge.h"
#include "connection_or.h"
#include "crypto_random.h"
#include "dns.h"
#include "exit.h"
#include "log_capture.h"
#include "main.h"
#include "node_fixture.h"
#include "nodestate.h"
#include "relay.h"
#include "router.h"
#include "routerlist.h"

namespace kiv {
namespace {

struct sent_t {
  cell_t cell;
  connection_t *conn;
};
std::deque<sent_t> g_cells;
void capture(const cell_t *cell, connection_t *conn) { g_cells.push_back({*cell, conn}); }

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The blocking lookup the DNS workers run in these tests: names are known
// or not by their first letter, and every call is counted.
std::atomic<int> g_lookups{0};
int fake_lookup(const char *name, uint32_t *addr_out) {
  ++g_lookups;
  switch (name[0]) {
    case 't': *addr_out = 0; return 1;   // "transient..."
    case 'n': *addr_out = 0; return -1;  // "nowhere..."
    default: *addr_out = htonl(INADDR_LOOPBACK); return 0;
  }
}

// The loop pass and the socket helpers are the shared connection fixture's.
bool readable(int fd) { return fixture::fd_readable(fd); }
void pass() { fixture::loop_pass(); }
using fixture::received;
using fixture::send_all;

class StreamTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    configure_router("exit", tmpdir_ + "/data");
    testing::add_exit_policy_line("reject 10.0.0.0/8");
    testing::add_exit_policy_line("accept *:*");
    options.SocksPort = 9050;
    options.MaxConn = 200;
    ASSERT_EQ(keys_init(), 0);
    connection_buckets_init();
    // The client's view: a router "farexit" that accepts everything (this
    // node, "exit", is in the list too, with its own policy).
    auto exit = fixture::make_router("farexit", fixture::test_key(0), fixture::test_key(1),
                                     time(nullptr), {"accept *:*"});
    ASSERT_EQ(routerlist_load_text(fixture::write_descriptor(*exit, fixture::test_key(0)).c_str(), 0), 0);
    // No circuit is ever launched: streams wait when the given one won't do.
    node_state().circuit_failures = MAX_CIRCUIT_FAILURES + 1;
    addr_cache_init();
    resolve_cache_clear();
    dns_lookup_seam.replace_for_tests(fake_lookup);
    g_lookups = 0;
    g_cells.clear();
    connection_or_send_seam.replace_for_tests(capture);
    circuit_period_reset();

    for (auto &l : links_) {
      l = connection_create(CONN_TYPE_OR);
      l->state = OR_CONN_STATE_OPEN;
    }
    origin_ = circuit_create(0, nullptr);
    origin_->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    origin_->state = CIRCUIT_STATE_OPEN;
    origin_->build_state = std::make_unique<build_state_t>();
    origin_->build_state->desired_len = 3;
    origin_->build_state->chosen_exit = "farexit";
    circuit_set_n_circid_conn(origin_, 0x101, links_[0].get());
    uint8_t keys[3][CPATH_KEY_MATERIAL_LEN];
    for (int i = 0; i < 3; ++i) {
      crypto_fast_random(sizeof keys[i], keys[i]);
      auto *hop = new cpath_hop_t;
      ASSERT_EQ(cpath_hop_init_keys(hop, keys[i], 0), 0);
      hop->state = CPATH_STATE_OPEN;
      cpath_append_hop(&origin_->cpath, hop);
      hops_[i] = hop;
    }
    // links_: 0 origin->r0, 1 r0->r1, 2 r1->r2 (forward); 3 r0->origin,
    // 4 r1->r0, 5 r2->r1 (backward).
    const uint16_t ids[3] = {0x101, 0x202, 0x303};
    for (int i = 0; i < 3; ++i) {
      circuit_t *r = circuit_create(ids[i], links_[3 + i].get());
      r->purpose = CIRCUIT_PURPOSE_RELAY;
      r->state = CIRCUIT_STATE_OPEN;
      // The same keys as the origin's hop: what the origin sends forward
      // this router reads forward.
      auto *tmp = new cpath_hop_t;
      ASSERT_EQ(cpath_hop_init_keys(tmp, keys[i], 0), 0);
      r->n_digest = std::move(tmp->f_digest);
      r->p_digest = std::move(tmp->b_digest);
      r->n_crypto = std::move(tmp->f_crypto);
      r->p_crypto = std::move(tmp->b_crypto);
      cpath_hop_release(tmp);
      if (i < 2) circuit_set_n_circid_conn(r, ids[i + 1], links_[1 + i].get());
      routers_[i] = r;
    }
  }

  void TearDown() override {
    circuit_list_free_all();
    fixture::free_listed_connections();
    for (connection_ptr &l : links_) l.reset();
    for (int fd : fds_) close(fd);
    connection_or_send_seam.restore();
    dns_lookup_seam.restore();
    resolve_cache_clear();
    addr_cache_free_all();
    node_state().circuit_failures = 0;
    NodeTest::TearDown();
  }

  // Carries every captured cell to where its link leads, until none is
  // left, handling each as a link's read handler would (the circuit events
  // it causes included). Returns how many cells made a circuit fail.
  int pump() {
    int failures = 0;
    while (!g_cells.empty()) {
      sent_t s = g_cells.front();
      g_cells.pop_front();
      if (s.cell.command != CELL_CMD_RELAY) continue;  // DESTROY: nothing to carry
      circuit_t *to = nullptr;
      int direction = CELL_DIRECTION_OUT;
      if (s.conn == links_[0].get()) to = routers_[0];
      if (s.conn == links_[1].get()) to = routers_[1];
      if (s.conn == links_[2].get()) to = routers_[2];
      if (s.conn == links_[3].get()) to = origin_, direction = CELL_DIRECTION_IN;
      if (s.conn == links_[4].get()) to = routers_[0], direction = CELL_DIRECTION_IN;
      if (s.conn == links_[5].get()) to = routers_[1], direction = CELL_DIRECTION_IN;
      if (!to) continue;
      cpath_hop_t *hint = nullptr;
      int r = circuit_receive_relay_cell(&s.cell, to, direction, &hint);
      if (r == 1) r = command_process_relay_cell(&s.cell, to, direction, hint);
      if (r < 0) {
        ++failures;
        if (!to->marked_for_close) circuit_mark_for_close(to);
      }
      dispatch_circuit_events();
    }
    return failures;
  }

  // One loop pass over the listed connections, then the cells it made.
  void pass_and_pump() {
    pass();
    pump();
  }

  // An application stream on a socket pair (or, with tcp, a loopback TCP
  // connection, whose peer can tell a reset from an end of file), SOCKS
  // request not yet read.
  connection_t *ap_stream(int *peer, bool tcp = false) {
    int sp[2];
    if (tcp) {
      uint16_t port = 0;
      const int lst = fixture::loopback_listener(&port);
      sp[1] = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in sin {};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sin.sin_port = htons(port);
      EXPECT_EQ(connect(sp[1], reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
      sp[0] = accept(lst, nullptr, nullptr);
      close(lst);
    } else {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    }
    set_socket_nonblocking(sp[0]);
    connection_ptr owner = connection_create(CONN_TYPE_AP);
    owner->s = sp[0];
    owner->state = AP_CONN_STATE_SOCKS_WAIT;
    connection_t *c = fixture::list_conn(std::move(owner));
    connection_start_reading(c);
    fds_.push_back(sp[1]);
    *peer = sp[1];
    return c;
  }
  // A stream already in connect-wait on the origin circuit, as though it
  // had asked for address:port, with its BEGIN data as given.
  connection_t *begin_raw(const std::string &address, uint16_t port, const std::string &begin) {
    int peer;
    connection_t *c = ap_stream(&peer);
    c->socks_request->socks_version = 5;
    strlcpy(c->socks_request->address, address.c_str(), SOCKS_ADDRESS_MAX);
    c->socks_request->port = port;
    c->state = AP_CONN_STATE_CONNECT_WAIT;
    ap_link_to_circuit(c, origin_);
    origin_->timestamp_dirty = time(nullptr);
    c->stream_id = ap_pick_stream_id(origin_);
    c->package_window = c->deliver_window = STREAM_WINDOW_START;
    EXPECT_EQ(relay_send_command(origin_, c->cpath_layer, c->stream_id, RELAY_BEGIN,
                                 reinterpret_cast<const uint8_t *>(begin.data()), begin.size()),
              0);
    return c;
  }
  // A stream opened by a SOCKS 4 request for 127.0.0.1:port (where lst
  // listens) from a TCP application connection (*app), up to the SOCKS
  // success reply; *dest is the destination's end, accepted from lst.
  connection_t *open_stream(int lst, int port, int *app, int *dest) {
    connection_t *ap = ap_stream(app, true);
    send_all(*app, bytes({4, 1, port >> 8, port & 0xff, 127, 0, 0, 1}) + std::string("u\0", 2));
    pass_and_pump();
    EXPECT_TRUE(until([&] { return ap->state == AP_CONN_STATE_OPEN && readable(*app); }));
    EXPECT_EQ(received(*app), bytes({0, 90, 0, 0, 0, 0, 0, 0}));
    *dest = accept(lst, nullptr, nullptr);
    EXPECT_GE(*dest, 0);
    fds_.push_back(*dest);
    return ap;
  }
  // How the byte stream into fd has ended by now (its data read and
  // dropped): "open", "eof" (an orderly close) or "reset".
  static std::string stream_end(int fd) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) return "eof";
      return errno == ECONNRESET ? "reset" : "open";
    }
  }
  // Runs passes until the stream into fd has ended; how it ended. (A reset
  // is reported by one read only.)
  std::string wait_end(int fd) {
    std::string end = "open";
    (void)until([&] {
      if (end == "open") end = stream_end(fd);
      return end != "open";
    });
    return end;
  }
  // A listening socket on 127.0.0.1; its port.
  int listener(int *port_out) {
    uint16_t port = 0;
    int s = fixture::loopback_listener(&port);
    fds_.push_back(s);
    *port_out = port;
    return s;
  }
  static bool stream_on(const connection_t *head, const connection_t *c) {
    for (; head; head = head->next_stream)
      if (head == c) return true;
    return false;
  }
  // Runs passes until cond holds (at most about ten seconds).
  template <typename F>
  bool until(F cond) {
    for (int i = 0; i < 1000 && !cond(); ++i) {
      struct pollfd none;
      (void)poll(&none, 0, 10);
      pass_and_pump();
    }
    return cond();
  }

  connection_ptr links_[6];
  cpath_hop_t *hops_[3] = {};
  circuit_t *origin_ = nullptr;
  circuit_t *routers_[3] = {};
  std::vector<int> fds_;
};

// The whole road: SOCKS request, BEGIN through three hops, the exit's
// connection, CONNECTED with the address, the SOCKS success reply, data both
// ways, and END when the application leaves.
TEST_F(StreamTest, SocksRequestReachesTheDestinationThroughThreeHops) {
  int port;
  int lst = listener(&port);
  int app;
  connection_t *ap = ap_stream(&app);
  send_all(app, bytes({4, 1, port >> 8, port & 0xff, 127, 0, 0, 1}) + std::string("u\0", 2));
  pass();
  ASSERT_EQ(ap->state, AP_CONN_STATE_CONNECT_WAIT);
  EXPECT_TRUE(stream_on(origin_->p_streams, ap));
  EXPECT_NE(origin_->timestamp_dirty, 0);
  EXPECT_EQ(ap->cpath_layer, hops_[2]);
  ASSERT_EQ(pump(), 0);
  ASSERT_TRUE(until([&] { return ap->state == AP_CONN_STATE_OPEN && readable(app); }));
  EXPECT_EQ(received(app), bytes({0, 90, 0, 0, 0, 0, 0, 0}));
  int dest = accept(lst, nullptr, nullptr);
  ASSERT_GE(dest, 0);
  fds_.push_back(dest);
  connection_t *exit = routers_[2]->n_streams;
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->state, EXIT_CONN_STATE_OPEN);
  EXPECT_EQ(exit->addr, INADDR_LOOPBACK);
  // While the stream is open, both its sockets reset if this process dies
  // (every close of Kiv's own clears that first: the ends below are
  // orderly).
  for (const connection_t *edge : {ap, exit}) {
    struct linger lg {};
    socklen_t len = sizeof lg;
    ASSERT_EQ(getsockopt(edge->s, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 0);
  }

  send_all(app, "ping");
  ASSERT_TRUE(until([&] { return readable(dest); }));
  EXPECT_EQ(received(dest), "ping");
  send_all(dest, "pong");
  ASSERT_TRUE(until([&] { return readable(app); }));
  EXPECT_EQ(received(app), "pong");

  // The application shuts down its sending side: the exit shuts down its
  // side toward the destination, and the answer still comes back.
  send_all(app, "last words");
  shutdown(app, SHUT_WR);
  bool closed = false;
  std::string got;
  ASSERT_TRUE(until([&] {
    got += received(dest, &closed);
    return closed;
  }));
  EXPECT_EQ(got, "last words");
  EXPECT_TRUE(ap->done_sending);
  ASSERT_EQ(routers_[2]->n_streams, exit);
  EXPECT_TRUE(exit->done_receiving);
  send_all(dest, "the answer");
  ASSERT_TRUE(until([&] { return readable(app); }));
  EXPECT_EQ(received(app, &closed), "the answer");
  EXPECT_FALSE(closed);

  // Then the destination closes: END "closed normally", and the application
  // reads its end of file after everything else.
  shutdown(dest, SHUT_WR);
  got.clear();
  ASSERT_TRUE(until([&] {
    got += received(app, &closed);
    return closed;
  }));
  EXPECT_EQ(got, "");
  EXPECT_EQ(routers_[2]->n_streams, nullptr);
  EXPECT_EQ(origin_->p_streams, nullptr);
  EXPECT_EQ(origin_->marked_for_close, 0);
  EXPECT_EQ(routers_[2]->marked_for_close, 0);
}

// An END says how the stream ended, and each side passes that on: a normal
// close ends the socket at the far side with an end of file, any other
// reason with a reset, so that an application or a destination never takes
// a broken transfer for a whole one.
TEST_F(StreamTest, OnlyANormalEndClosesTheFarSocketInOrder) {
  int port;
  const int lst = listener(&port);
  const struct {
    uint8_t reason;
    const char *end;
  } cases[] = {{END_REASON_DONE, "eof"},
               {END_REASON_MISC, "reset"},
               {END_REASON_DESTROYED, "reset"},
               {END_REASON_TIMEOUT, "reset"},
               {0x80, "reset"}};  // a reason nobody knows
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    // The client ends the stream: the destination learns.
    int app, dest;
    connection_t *ap = open_stream(lst, port, &app, &dest);
    ASSERT_EQ(relay_send_end(origin_, ap->cpath_layer, ap->stream_id, c.reason, 0), 0);
    ap->has_sent_end = 1;
    connection_mark_for_close(ap);
    pump();
    EXPECT_STREQ(c.end, wait_end(dest).c_str());

    // The exit ends it: the application learns.
    ap = open_stream(lst, port, &app, &dest);
    connection_t *exit = routers_[2]->n_streams;
    ASSERT_NE(exit, nullptr);
    send_all(dest, "partial");
    ASSERT_TRUE(until([&] { return readable(app); }));
    ASSERT_EQ(relay_send_end(routers_[2], nullptr, exit->stream_id, c.reason, 0), 0);
    exit->has_sent_end = 1;
    connection_mark_for_close(exit);
    pump();
    EXPECT_EQ(received(app), "partial");  // what came first still arrives
    EXPECT_STREQ(c.end, wait_end(app).c_str());
    EXPECT_EQ(origin_->marked_for_close, 0);
  }
}

// Half-close between nodes that have it and nodes that behave as version
// 0.0.7 does (HalfClose 0): only when the exit offered it in CONNECTED and
// the client uses it does the answer come back after the application's end
// of file; otherwise the stream ends as it always did, the request reaching
// the destination whole, in order. An application that sends its request
// and end of file before the stream opens is served the same way.
TEST_F(StreamTest, HalfCloseOnlyWithExitsThatOfferIt) {
  int port;
  const int lst = listener(&port);
  const struct {
    const char *what;
    bool exit_half_close, client_half_close, early, answered;
  } cases[] = {
      {"both have it", true, true, false, true},
      {"both have it, request and end of file before the stream opens", true, true, true, true},
      {"an exit without it", false, true, false, false},
      {"a client without it", true, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    options.HalfClose = c.exit_half_close;  // while the exit answers CONNECTED
    int app, dest;
    connection_t *ap;
    if (c.early) {
      ap = ap_stream(&app, true);
      send_all(app, bytes({4, 1, port >> 8, port & 0xff, 127, 0, 0, 1}) + std::string("u\0", 2) +
                        "request");
      shutdown(app, SHUT_WR);
      pass();
      pass();  // the end of file, before CONNECTED
      EXPECT_EQ(ap->state, AP_CONN_STATE_CONNECT_WAIT);
      EXPECT_FALSE(ap->marked_for_close);
      pump();
      ASSERT_TRUE(until([&] { return ap->state == AP_CONN_STATE_OPEN; }));
      dest = accept(lst, nullptr, nullptr);
      fds_.push_back(dest);
    } else {
      ap = open_stream(lst, port, &app, &dest);
      options.HalfClose = c.client_half_close;
      send_all(app, "request");
      shutdown(app, SHUT_WR);
    }
    options.HalfClose = c.client_half_close;
    EXPECT_EQ(c.exit_half_close, ap->peer_half_close != 0);
    bool closed = false;
    std::string got;
    ASSERT_TRUE(until([&] {
      got += received(dest, &closed);
      return closed;
    }));
    EXPECT_EQ(got, "request");  // whole, then an end of file (no reset)
    (void)send(dest, "answer", 6, MSG_NOSIGNAL);
    shutdown(dest, SHUT_WR);
    got.clear();
    ASSERT_TRUE(until([&] {
      got += received(app, &closed);
      return closed;
    }));
    // (The early application reads its SOCKS reply only now.)
    EXPECT_EQ(got, (c.early ? bytes({0, 90, 0, 0, 0, 0, 0, 0}) : "") + (c.answered ? "answer" : ""));
    pass();
    EXPECT_EQ(routers_[2]->n_streams, nullptr);
    EXPECT_EQ(origin_->p_streams, nullptr);
    EXPECT_EQ(routers_[2]->marked_for_close, 0);
  }
  options.HalfClose = 1;

  // Data for a stream whose sender said it was done is a broken stream.
  int app, dest;
  connection_t *ap = open_stream(lst, port, &app, &dest);
  shutdown(app, SHUT_WR);
  ASSERT_TRUE(until([&] { return ap->done_sending != 0 && routers_[2]->n_streams &&
                                 routers_[2]->n_streams->done_receiving; }));
  ASSERT_EQ(relay_send_command(origin_, ap->cpath_layer, ap->stream_id, RELAY_DATA,
                               reinterpret_cast<const uint8_t *>("x"), 1),
            0);
  LogCapture log(SEVERITY_WARN);
  pump();
  EXPECT_TRUE(log.contains("after its sender was done sending. Closing the stream."));
  EXPECT_EQ("reset", wait_end(app));
  // The destination read its end of file already; what it sends now fails.
  EXPECT_TRUE(until([&] { return send(dest, "x", 1, MSG_NOSIGNAL) < 0; }));
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno;

  // Only clients half-close: the signal from an exit ends the stream in
  // order, as a node without the extension takes it.
  ap = open_stream(lst, port, &app, &dest);
  connection_t *exit = routers_[2]->n_streams;
  ASSERT_NE(exit, nullptr);
  send_all(dest, "the rest");
  ASSERT_TRUE(until([&] { return readable(app); }));
  ASSERT_EQ(relay_send_end(routers_[2], nullptr, exit->stream_id, END_REASON_DONE_SENDING, 0), 0);
  exit->has_sent_end = 1;
  connection_mark_for_close(exit);
  pump();
  EXPECT_EQ(received(app), "the rest");
  EXPECT_EQ("eof", wait_end(app));
  EXPECT_EQ(origin_->p_streams, nullptr);  // not left half-open
}

// A relay is not charged for its own circuits' data (its own streams): the
// DATA cells its windows let in are given back to the buckets, and nothing
// else is, so that a hop sending padding or other cells cannot make it read
// past its buckets for nothing.
TEST_F(StreamTest, OnlyOwnDataCellsAreGivenBackToTheBuckets) {
  int port;
  const int lst = listener(&port);
  int app, dest;
  connection_t *ap = open_stream(lst, port, &app, &dest);
  connection_t *exit = routers_[2]->n_streams;
  ASSERT_NE(exit, nullptr);
  const int before = read_buckets().global_read_bucket;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(relay_send_command(routers_[2], nullptr, 0, RELAY_PADDING, nullptr, 0), 0);
  ASSERT_EQ(relay_send_end(routers_[2], nullptr, 0x7777, END_REASON_DONE, 0), 0);  // no such stream
  ASSERT_EQ(pump(), 0);
  EXPECT_EQ(before, read_buckets().global_read_bucket);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(relay_send_command(routers_[2], nullptr, exit->stream_id, RELAY_DATA,
                                 reinterpret_cast<const uint8_t *>("data"), 4),
              0);
  ASSERT_EQ(pump(), 0);
  EXPECT_EQ(before + 2 * static_cast<int>(CELL_WIRE_LEN), read_buckets().global_read_bucket);
  EXPECT_FALSE(ap->marked_for_close);
}

// The exit's offer holds for the stream's life: a reload that turns
// HalfClose off after CONNECTED still lets the client's half-close through,
// and the answer comes back (taken for an END, it would leave the client
// waiting for ever: no END comes back).
TEST_F(StreamTest, AnOfferedHalfCloseHoldsAcrossAReload) {
  int port;
  const int lst = listener(&port);
  int app, dest;
  connection_t *ap = open_stream(lst, port, &app, &dest);
  ASSERT_TRUE(ap->peer_half_close);
  send_all(app, "request");
  shutdown(app, SHUT_WR);
  for (int i = 0; i < 1000 && !ap->done_sending; ++i) {
    struct pollfd none;
    (void)poll(&none, 0, 10);
    pass();  // the client's cells stay captured
  }
  ASSERT_TRUE(ap->done_sending);
  options.HalfClose = 0;  // the exit's reload, before the half-close reaches it
  bool closed = false;
  std::string got;
  ASSERT_TRUE(until([&] {
    got += received(dest, &closed);
    return closed;
  }));
  EXPECT_EQ(got, "request");
  send_all(dest, "answer");
  shutdown(dest, SHUT_WR);
  got.clear();
  ASSERT_TRUE(until([&] {
    got += received(app, &closed);
    return closed;
  }));
  EXPECT_EQ(got, "answer");
  options.HalfClose = 1;
}

// A half-closed stream whose destination stays silent is given up after
// HALF_CLOSED_SILENCE_SECONDS, as a stream that times out: END "timeout",
// and both the application and the destination read a reset. Seconds in
// which the stream was held back from reading (its windows, the buckets)
// are no silence of the destination's.
TEST_F(StreamTest, AHalfClosedStreamWithASilentDestinationTimesOut) {
  int port;
  const int lst = listener(&port);
  int app, dest;
  connection_t *ap = open_stream(lst, port, &app, &dest);
  shutdown(app, SHUT_WR);
  ASSERT_TRUE(until([&] { return ap->done_sending && routers_[2]->n_streams &&
                                 routers_[2]->n_streams->done_receiving; }));
  connection_t *exit = routers_[2]->n_streams;
  EXPECT_EQ("eof", wait_end(dest));
  const time_t t0 = std::max(exit->silent_since, exit->last_read_time);
  ASSERT_NE(exit->silent_since, 0);
  exit_check_half_closed_silence(exit, t0 + HALF_CLOSED_SILENCE_SECONDS - 1);
  EXPECT_FALSE(exit->marked_for_close);
  connection_stop_reading(exit);  // held back for a long while
  exit_check_half_closed_silence(exit, t0 + 2 * HALF_CLOSED_SILENCE_SECONDS);
  EXPECT_FALSE(exit->marked_for_close);
  connection_start_reading(exit);
  exit_check_half_closed_silence(exit, t0 + 3 * HALF_CLOSED_SILENCE_SECONDS - 1);
  EXPECT_FALSE(exit->marked_for_close);
  LogCapture log(SEVERITY_INFO);
  exit_check_half_closed_silence(exit, t0 + 3 * HALF_CLOSED_SILENCE_SECONDS);
  EXPECT_TRUE(exit->marked_for_close);
  EXPECT_TRUE(log.contains("has heard nothing from its destination for 600 seconds. Giving up."));
  pump();
  EXPECT_EQ("reset", wait_end(app));
  EXPECT_TRUE(until([&] { return send(dest, "x", 1, MSG_NOSIGNAL) < 0; }));
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno;
  EXPECT_EQ(routers_[2]->n_streams, nullptr);
  EXPECT_EQ(origin_->p_streams, nullptr);
  EXPECT_EQ(origin_->marked_for_close, 0);
}

// An END for a stream whose name is still being resolved ends it at once:
// the answer, when it comes, opens no connection for a client that has
// gone (and still fills the cache).
TEST_F(StreamTest, AnEndWhileTheNameResolvesOpensNoConnection) {
  int port;
  const int lst = listener(&port);
  resolve_init();
  connection_t *ap = begin_raw("late.example", static_cast<uint16_t>(port),
                               "late.example:" + std::to_string(port) + std::string("\0", 1));
  pump();  // delivered; the worker's answer is not read yet
  ASSERT_NE(routers_[2]->resolving_streams, nullptr);
  ASSERT_EQ(relay_send_end(origin_, ap->cpath_layer, ap->stream_id, END_REASON_MISC, 0), 0);
  ap->has_sent_end = 1;
  connection_mark_for_close(ap);
  pump();
  EXPECT_EQ(routers_[2]->resolving_streams, nullptr);
  EXPECT_EQ(routers_[2]->n_streams, nullptr);
  resolve_check_all();
  ASSERT_TRUE(until([&] { return dnsworkers_count_busy() == 0; }));
  pass_and_pump();
  EXPECT_FALSE(readable(lst)) << "the exit connected to the destination";
  EXPECT_EQ(routers_[2]->n_streams, nullptr);
  connection_t probe;
  probe.type = CONN_TYPE_EXIT;
  probe.address = "late.example";
  EXPECT_EQ(exit_resolve(&probe), 1);  // the answer was kept
}

// A name in the .onion domain that is not a hidden-service address never
// leaves this node: the application gets a SOCKS rejection and no BEGIN is
// sent, while an ordinary name beside it still goes out.
TEST_F(StreamTest, MalformedOnionNamesAreRefusedLocally) {
  struct case_t {
    const char *name;
    bool onion_domain;
  } cases[] = {
      {"abcdefghijklmnop.onion", true},  // well-formed ones too
      {"abc.onion", true},
      {"x.abcdefghijklmnop.onion", true},
      {"abcdefghijklmn0p.onion", true},   // 0 is not base32
      {"abcdefghijklmnopq.onion", true},  // 17 characters
      {"ABC.ONION.", true},
      {"onion", true},
      {"abcdefghijklmnop.onions", false},
      {"bigonion", false},
      {"onion.example", false},
  };
  for (const case_t &c : cases) {
    EXPECT_EQ(c.onion_domain, ap_names_onion_domain(c.name)) << c.name;
  }

  LogCapture log;
  const size_t cells_before = g_cells.size();
  for (const char *name : {"abc.onion", "x.abcdefghijklmnop.onion", "ABC.ONION."}) {
    int app;
    connection_t *ap = ap_stream(&app);
    // SOCKS 4a: the name follows the user ID.
    send_all(app, bytes({4, 1, 0, 80, 0, 0, 0, 1}) + std::string("u\0", 2) + name +
                      std::string("\0", 1));
    pass();  // read, refused, and closed after the refusal is flushed
    EXPECT_FALSE(stream_on(origin_->p_streams, ap)) << name;
    bool closed = false;
    EXPECT_EQ(received(app, &closed), bytes({0, 91, 0, 0, 0, 0, 0, 0})) << name;
    EXPECT_TRUE(closed) << name;
    EXPECT_TRUE(log.contains(std::string("Refusing request for '") + name +
                             "': not a valid hidden-service address"))
        << name;
  }
  EXPECT_EQ(g_cells.size(), cells_before);  // not a cell for any of them
  int app;
  connection_t *ap = ap_stream(&app);
  send_all(app, bytes({4, 1, 0, 80, 0, 0, 0, 1}) + std::string("u\0", 2) + "localhost" +
                    std::string("\0", 1));
  pass();
  EXPECT_EQ(ap->state, AP_CONN_STATE_CONNECT_WAIT);
  EXPECT_TRUE(stream_on(origin_->p_streams, ap));
}

// Whatever an exit cannot serve is answered with an END for that stream
// alone; the circuit carries on.
TEST_F(StreamTest, ExitAnswersBeginsItCannotServeWithEnd) {
  int closed_port;
  close(listener(&closed_port));
  fds_.pop_back();
  struct Case {
    const char *name;
    std::string begin;
    const char *log;
  };
  const Case cases[] = {
      {"no NUL", std::string(RELAY_PAYLOAD_SIZE, 'a'), "relay begin cell has no \\0. Dropping."},
      {"no colon", std::string("10.0.0.5\0", 9), "relay begin cell has no colon. Dropping."},
      {"port 0", std::string("127.0.0.1:0\0", 12), "relay begin cell has invalid port. Dropping."},
      {"port above 65535", std::string("127.0.0.1:65536\0", 16),
       "relay begin cell has invalid port. Dropping."},
      {"port with junk", std::string("127.0.0.1:80x\0", 14),
       "relay begin cell has invalid port. Dropping."},
      {"empty host", std::string(":80\0", 4), "Resolve failed ()."},
      {"name too long", std::string(300, 'h') + std::string(":80\0", 4), "Refusing to resolve a name of 300 bytes."},
      {"address 0.0.0.0", std::string("0.0.0.0:80\0", 11), "0.0.0.0:80 failed exit policy. Closing."},
      {"refused by policy", std::string("10.0.0.5:80\0", 12), "10.0.0.5:80 failed exit policy. Closing."},
      {"nothing listening", "127.0.0.1:" + std::to_string(closed_port) + std::string("\0", 1),
       "connect failed"},
  };
  for (const Case &c : cases) {
    LogCapture log(SEVERITY_INFO);
    connection_t *ap = begin_raw("somewhere.example", 80, c.begin);
    pump();
    until([&] { return ap->marked_for_close || ap->state != AP_CONN_STATE_CONNECT_WAIT; });
    EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.text();
    EXPECT_TRUE(ap->marked_for_close || ap->state == AP_CONN_STATE_CIRCUIT_WAIT) << c.name;
    EXPECT_EQ(routers_[2]->n_streams, nullptr) << c.name;
    EXPECT_EQ(routers_[2]->resolving_streams, nullptr) << c.name;
    EXPECT_EQ(routers_[2]->marked_for_close, 0) << c.name;
    EXPECT_FALSE(log.contains("Edge connection hasn't sent end yet")) << c.name;
    pass();  // the ended stream goes
    origin_->timestamp_dirty = time(nullptr);  // an END may have aged it
  }
  EXPECT_EQ(origin_->marked_for_close, 0);
}

// An exit-policy END names the refused address: the client remembers it for
// the name and tries elsewhere; the refusing circuit takes no new streams.
TEST_F(StreamTest, ExitPolicyEndMovesTheStreamAndRemembersTheAddress) {
  LogCapture log(SEVERITY_INFO);
  connection_t *ap = begin_raw("intranet.example", 80, std::string("10.0.0.5:80\0", 12));
  pump();
  EXPECT_TRUE(log.contains("Address intranet.example refused due to exit policy. Retrying."));
  EXPECT_EQ(addr_cache_lookup("intranet.example"), 0x0A000005u);
  EXPECT_EQ(ap->marked_for_close, 0);
  EXPECT_EQ(ap->state, AP_CONN_STATE_CIRCUIT_WAIT);
  EXPECT_FALSE(stream_on(origin_->p_streams, ap));
  EXPECT_EQ(ap->cpath_layer, nullptr);
  // The directory says "farexit" accepts 10.0.0.5, but its circuit was just
  // refused and takes no new streams: the stream waits for another.
  EXPECT_FALSE(ap_circuit_suits(origin_, ap, true, CIRCUIT_PURPOSE_C_GENERAL, time(nullptr)));
}

// A name that does not resolve: the stream waiting for the lookup is ended;
// later streams get a resolve-failed END from the remembered failure and are
// retried on other circuits, until three exits have failed them.
TEST_F(StreamTest, FailedResolvesAreRememberedAndRetriedElsewhere) {
  resolve_init();
  LogCapture log(SEVERITY_INFO);
  const std::string begin("nowhere.example:80\0", 19);
  connection_t *first = begin_raw("nowhere.example", 80, begin);
  pump();
  ASSERT_TRUE(until([&] { return first->marked_for_close != 0; }));
  EXPECT_TRUE(log.contains("Edge got end (misc error) before we're connected."));
  for (int round = 1; round <= 3; ++round) {
    origin_->timestamp_dirty = time(nullptr);
    connection_t *ap = begin_raw("nowhere.example", 80, begin);
    pump();
    if (round < 3) {
      EXPECT_EQ(ap->state, AP_CONN_STATE_CIRCUIT_WAIT) << round;
      EXPECT_EQ(ap->marked_for_close, 0) << round;
      // The circuit that failed it takes no new streams.
      EXPECT_FALSE(ap_circuit_suits(origin_, nullptr, true, CIRCUIT_PURPOSE_C_GENERAL,
                                    time(nullptr)))
          << round;
      ap->has_sent_end = 1;
      connection_mark_for_close(ap);
    } else {
      EXPECT_NE(ap->marked_for_close, 0);
      EXPECT_TRUE(log.contains(
          "Have tried resolving address nowhere.example at 3 different places. Giving up."));
    }
    pass();
  }
  EXPECT_EQ(g_lookups.load(), 1);
  EXPECT_EQ(log.count("Resolve failed (nowhere.example)."), 3u);
}

// Closing a circuit ends every stream on it: attached streams are marked
// without an END (there is no circuit to carry one) at once, a stream still
// waiting for its name is freed once the close is handed on, and the name's
// answer still fills the cache.
TEST_F(StreamTest, ClosingACircuitEndsItsStreams) {
  int port;
  (void)listener(&port);
  resolve_init();
  connection_t *ap = begin_raw("x", 80, "127.0.0.1:" + std::to_string(port) + std::string("\0", 1));
  pump();
  ASSERT_TRUE(until([&] { return ap->state == AP_CONN_STATE_OPEN; }));
  connection_t *exit = routers_[2]->n_streams;
  ASSERT_NE(exit, nullptr);
  (void)begin_raw("y", 80, std::string("pending.example:80\0", 19));
  // Delivered, but the worker's answer is not read yet.
  pump();
  ASSERT_NE(routers_[2]->resolving_streams, nullptr);

  LogCapture log(SEVERITY_INFO);
  circuit_mark_for_close(routers_[2]);
  EXPECT_NE(exit->marked_for_close, 0);
  EXPECT_TRUE(exit->has_sent_end);
  // What it holds still goes, then the destination is reset: the transfer
  // broke, and an end of file would pass what came for all there was.
  EXPECT_TRUE(exit->hold_until_flushed);
  EXPECT_TRUE(exit->reset_on_close);
  EXPECT_FALSE(log.contains("Freeing resolving-conn."));
  dispatch_circuit_events();
  EXPECT_TRUE(log.contains("Freeing resolving-conn."));
  EXPECT_EQ(routers_[2]->resolving_streams, nullptr);
  resolve_check_all();

  circuit_mark_for_close(origin_);
  EXPECT_NE(ap->marked_for_close, 0);
  EXPECT_TRUE(ap->has_sent_end);
  EXPECT_TRUE(ap->reset_on_close);
  pass();
  EXPECT_FALSE(log.contains("Edge connection hasn't sent end yet"));
  // The late answer fills the entry: the next stream needs no lookup.
  ASSERT_TRUE(until([&] { return dnsworkers_count_busy() == 0; }));
  const int lookups = g_lookups.load();
  EXPECT_EQ(lookups, 1);
  connection_t probe;
  probe.type = CONN_TYPE_EXIT;
  probe.address = "PENDING.example";
  EXPECT_EQ(exit_resolve(&probe), 1);
  EXPECT_EQ(probe.addr, INADDR_LOOPBACK);
  EXPECT_EQ(g_lookups.load(), lookups);
}

// Names share one lookup while it is under way; a transient failure is
// forgotten, a permanent one remembered.
TEST_F(StreamTest, DnsWorkersShareLookupsAndRememberAnswers) {
  resolve_init();
  EXPECT_EQ(dnsworkers_count_total(), DNSWORKERS_MIN);
  connection_t a, b;
  a.type = b.type = CONN_TYPE_EXIT;
  a.address = "shared.example";
  b.address = "SHARED.example";
  // Streams on no circuit are enough for the cache; both stop waiting
  // before the answer comes.
  EXPECT_EQ(exit_resolve(&a), 0);
  EXPECT_EQ(exit_resolve(&b), 0);
  EXPECT_EQ(dnsworkers_count_busy(), 1);
  EXPECT_EQ(dnsworkers_count_total(), DNSWORKERS_MIN);
  resolve_cancel_for_conn(&a);
  resolve_cancel_for_conn(&b);
  ASSERT_TRUE(until([&] { return dnsworkers_count_busy() == 0; }));
  EXPECT_EQ(g_lookups.load(), 1);
  connection_t c;
  c.type = CONN_TYPE_EXIT;
  c.address = "Shared.Example";
  EXPECT_EQ(exit_resolve(&c), 1);
  c.address = "10.1.2.3";
  EXPECT_EQ(exit_resolve(&c), 1);
  EXPECT_EQ(c.addr, 0x0A010203u);
  EXPECT_EQ(g_lookups.load(), 1);
  c.address = std::string(256, 'z');
  EXPECT_EQ(exit_resolve(&c), -1);
  EXPECT_EQ(g_lookups.load(), 1);
}

// Running out of descriptors for a worker's socket pair fails the lookup
// that needed a worker, not the process, and the pool grows again once
// descriptors are back.
TEST_F(StreamTest, WorkerSocketPairFailureFailsTheLookupNotTheProcess) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t was = lim.rlim_cur;
    lim.rlim_cur = 3;  // every descriptor above stderr is refused
    setrlimit(RLIMIT_NOFILE, &lim);
    resolve_init();
    connection_t a, b;
    a.type = b.type = CONN_TYPE_EXIT;
    a.address = b.address = "first.example";
    if (exit_resolve(&a) != -1) _exit(10);
    if (dnsworkers_count_total() != 0) _exit(11);
    lim.rlim_cur = was;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (exit_resolve(&b) != 0) _exit(12);  // asked afresh, not a remembered failure
    resolve_cancel_for_conn(&b);
    _exit(dnsworkers_count_total() == DNSWORKERS_MIN ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// A client whose first link fails closes the circuits waiting for it.
TEST_F(StreamTest, CircuitWaitingForAFailedFirstLinkIsClosed) {
  routerinfo_t *r = router_by_nickname("farexit");
  ASSERT_NE(r, nullptr);
  circuit_t *waiting = circuit_create(0, nullptr);
  waiting->purpose = CIRCUIT_PURPOSE_C_GENERAL;
  waiting->state = CIRCUIT_STATE_OR_WAIT;
  waiting->n_addr = r->addr;
  waiting->n_port = r->or_port;
  connection_ptr link = connection_create(CONN_TYPE_OR);
  link->addr = r->addr;
  link->port = r->or_port;
  link->state = OR_CONN_STATE_CONNECTING;
  link->marked_for_close = 1;
  circuit_or_conn_closing(link.get());
  EXPECT_NE(waiting->marked_for_close, 0);
  EXPECT_EQ(origin_->marked_for_close, 0);
}

TEST_F(StreamTest, CircuitChoiceAndUpkeep) {
  const time_t now = time(nullptr);
  circuit_t *dirty = origin_;
  circuit_t *clean = circuit_create(0, nullptr);
  clean->purpose = CIRCUIT_PURPOSE_C_GENERAL;
  // Circuits already in use first, the most recently used one; then the
  // newest clean one.
  dirty->timestamp_dirty = now - 10;
  clean->timestamp_born = now;
  EXPECT_TRUE(ap_circuit_preferred(dirty, clean, CIRCUIT_PURPOSE_C_GENERAL));
  EXPECT_FALSE(ap_circuit_preferred(clean, dirty, CIRCUIT_PURPOSE_C_GENERAL));
  circuit_t older_clean;
  older_clean.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  older_clean.timestamp_born = now - 5;
  EXPECT_TRUE(ap_circuit_preferred(clean, &older_clean, CIRCUIT_PURPOSE_C_GENERAL));
  circuit_t rend_a, rend_b;
  rend_a.purpose = CIRCUIT_PURPOSE_C_REND_READY;
  rend_b.purpose = CIRCUIT_PURPOSE_C_ESTABLISH_REND;
  EXPECT_TRUE(ap_circuit_preferred(&rend_a, &rend_b, CIRCUIT_PURPOSE_C_REND_JOINED));

  // Dirty for exactly NewCircuitPeriod: no new streams; a second less: yes.
  dirty->timestamp_dirty = now - options.NewCircuitPeriod;
  EXPECT_FALSE(ap_circuit_suits(dirty, nullptr, true, CIRCUIT_PURPOSE_C_GENERAL, now));
  dirty->timestamp_dirty = now - options.NewCircuitPeriod + 1;
  EXPECT_TRUE(ap_circuit_suits(dirty, nullptr, true, CIRCUIT_PURPOSE_C_GENERAL, now));
  // The clean one has no link: not open for streams.
  EXPECT_FALSE(ap_circuit_suits(clean, nullptr, true, CIRCUIT_PURPOSE_C_GENERAL, now));
  circuit_mark_for_close(clean);

  // Twelve clean open circuits at a period boundary: the two oldest go; a
  // used one with no streams left goes once its period is over.
  std::vector<circuit_t *> stock;
  for (int i = 0; i < 12; ++i) {
    circuit_t *c = circuit_create(0, nullptr);  // each newer than the last
    c->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    c->state = CIRCUIT_STATE_OPEN;
    cpath_append_hop(&c->cpath, new cpath_hop_t);
    stock.push_back(c);
  }
  dirty->timestamp_dirty = now - options.NewCircuitPeriod - 1;
  circuit_expire_dirty(now);
  EXPECT_NE(stock[0]->marked_for_close, 0);
  EXPECT_NE(stock[1]->marked_for_close, 0);
  for (int i = 2; i < 12; ++i) EXPECT_EQ(stock[i]->marked_for_close, 0) << i;
  EXPECT_NE(dirty->marked_for_close, 0);
}

TEST_F(StreamTest, StaleBuildsAreAbandoned) {
  circuit_t *building = circuit_create(0, nullptr);
  building->purpose = CIRCUIT_PURPOSE_C_GENERAL;
  building->state = CIRCUIT_STATE_OR_WAIT;
  const time_t born = building->timestamp_born;
  circuit_abandon_stale_builds(born + CIRCUIT_BUILD_STALE_SECONDS - 1);
  EXPECT_EQ(building->marked_for_close, 0);
  EXPECT_EQ(origin_->marked_for_close, 0);
  LogCapture log(SEVERITY_INFO);
  circuit_abandon_stale_builds(born + CIRCUIT_BUILD_STALE_SECONDS);
  EXPECT_NE(building->marked_for_close, 0);
  EXPECT_TRUE(log.contains("Abandoning circ 0 (state 2:connecting to firsthop, purpose 5)"));
  EXPECT_EQ(origin_->marked_for_close, 0);  // open general circuits stay
}

// A stream whose exit does not answer is moved after 15 seconds, and given
// up at its fourth time-out. The application's own reads (a client that
// gives up and closes its socket first) do not restart that wait: the
// circuit would keep taking every new stream while its exit is unreachable.
TEST_F(StreamTest, UnansweredBeginIsRetriedThenGivenUp) {
  LogCapture log(SEVERITY_INFO);
  connection_t *ap = begin_raw("slow.example", 80, std::string("slow.example:80\0", 16));
  g_cells.clear();  // the exit never hears of it
  const time_t sent = ap->begin_sent_time;
  ap->last_read_time = sent + 10;  // what reading the application's end of file stamps
  ap_expire_connect_waits(sent + AP_CONNECT_WAIT_SECONDS - 1);
  EXPECT_EQ(ap->state, AP_CONN_STATE_CONNECT_WAIT);
  ap_expire_connect_waits(sent + AP_CONNECT_WAIT_SECONDS);
  EXPECT_TRUE(log.contains("Stream is 15 seconds late. Retrying."));
  EXPECT_EQ(ap->state, AP_CONN_STATE_CIRCUIT_WAIT);
  EXPECT_EQ(ap->marked_for_close, 0);
  EXPECT_FALSE(ap->has_sent_end);
  EXPECT_FALSE(stream_on(origin_->p_streams, ap));
  // The END (reason timeout) went to the exit.
  ASSERT_EQ(g_cells.size(), 1u);

  // The fourth time-out gives up.
  ap->state = AP_CONN_STATE_CONNECT_WAIT;
  ap_link_to_circuit(ap, origin_);
  ap->retry_count = AP_MAX_RETRIES;
  ap_expire_connect_waits(ap->begin_sent_time + AP_CONNECT_WAIT_SECONDS);
  EXPECT_TRUE(log.contains("Stream is 60 seconds late. Giving up."));
  EXPECT_NE(ap->marked_for_close, 0);
}

// The client's address cache: fed by CONNECTED, used in later BEGINs for the
// name while fresh.
TEST_F(StreamTest, ConnectedAddressIsUsedForLaterBegins) {
  addr_cache_set("cached.example", 0x0A000002);
  EXPECT_EQ(addr_cache_lookup("cached.example"), 0x0A000002u);
  EXPECT_EQ(addr_cache_lookup("10.9.8.7"), 0x0A090807u);
  addr_cache_set("10.9.8.7", 0x01020304);  // a dotted quad is never stored
  EXPECT_EQ(addr_cache_size(), 1);
  EXPECT_EQ(addr_cache_note_failure("bad.example"), 1);
  EXPECT_EQ(addr_cache_note_failure("bad.example"), 2);
  EXPECT_EQ(addr_cache_lookup("bad.example"), 0u);

  int app;
  connection_t *ap = ap_stream(&app);
  send_all(app, bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 14}) + "cached.example" + bytes({0, 80}));
  pass();
  ASSERT_EQ(ap->state, AP_CONN_STATE_CONNECT_WAIT);
  ASSERT_EQ(g_cells.size(), 1u);
  // Decrypt it as the exit would: the BEGIN names the cached address.
  cell_t cell = g_cells.front().cell;
  for (int i = 0; i < 3; ++i) {
    cpath_hop_t *hint = nullptr;
    bool recognized = false;
    ASSERT_EQ(relay_crypt(routers_[i], &cell, CELL_DIRECTION_OUT, &hint, &recognized), 0);
    if (i == 2) {
      ASSERT_TRUE(recognized);
    }
  }
  relay_header_t rh;
  relay_header_read(&rh, cell.payload);
  EXPECT_EQ(rh.command, RELAY_BEGIN);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(cell.payload + RELAY_HEADER_LEN), rh.length),
            std::string("10.0.0.2:80\0", 12));

  addr_cache_expire(time(nullptr) + ADDR_CACHE_TTL + 1);
  EXPECT_EQ(addr_cache_size(), 0);
}

// A local bridge is an anonymous stream with no SOCKS dialogue: the caller's
// end of the pair carries the destination's bytes.
TEST_F(StreamTest, LocalBridgeCarriesBytesWithoutSocks) {
  int port;
  int lst = listener(&port);
  const int fd = ap_make_local_bridge("127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_GE(fd, 0);
  fds_.push_back(fd);
  ASSERT_EQ(origin_->p_streams != nullptr, true);
  connection_t *bridge = origin_->p_streams;
  EXPECT_EQ(bridge->address, "(local bridge)");
  EXPECT_EQ(bridge->state, AP_CONN_STATE_CONNECT_WAIT);
  pump();
  ASSERT_TRUE(until([&] { return bridge->state == AP_CONN_STATE_OPEN; }));
  int dest = accept(lst, nullptr, nullptr);
  ASSERT_GE(dest, 0);
  fds_.push_back(dest);
  EXPECT_FALSE(readable(fd));  // no SOCKS reply
  send_all(fd, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(until([&] { return readable(dest); }));
  EXPECT_EQ(received(dest), "GET / HTTP/1.0\r\n\r\n");

  // Without any usable circuit the bridge waits for one.
  origin_->timestamp_dirty = time(nullptr) - options.NewCircuitPeriod;
  const int fd2 = ap_make_local_bridge("127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_GE(fd2, 0);
  fds_.push_back(fd2);
  bool waiting = false;
  for (connection_t *c : connection_table_get()) {
    if (c->type == CONN_TYPE_AP && c->state == AP_CONN_STATE_CIRCUIT_WAIT) waiting = true;
  }
  EXPECT_TRUE(waiting);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Lookups of names starting with 'b' block until released, so that workers
// stay busy as long as a test wants.
std::atomic<bool> g_release{false};
int blocking_lookup(const char *name, uint32_t *addr_out) {
  if (name[0] == 'b') {
    while (!g_release) usleep(1000);
  }
  *addr_out = htonl(INADDR_LOOPBACK);
  return 0;
}

// With DNSWORKERS_MAX lookups under way, a new name retires the worker that
// has been busy longest (failing what waited on its name) and starts afresh.
TEST_F(StreamTest, FiftyBusyWorkersRetireTheOldest) {
  dns_lookup_seam.replace_for_tests(blocking_lookup);
  g_release = false;
  resolve_init();
  std::vector<std::unique_ptr<connection_t>> streams;
  for (int i = 0; i <= DNSWORKERS_MAX; ++i) {
    auto c = std::make_unique<connection_t>();
    c->type = CONN_TYPE_EXIT;
    c->address = "b" + std::to_string(i) + ".example";
    streams.push_back(std::move(c));
  }
  for (int i = 0; i < DNSWORKERS_MAX; ++i) {
    ASSERT_EQ(exit_resolve(streams[i].get()), 0) << i;
    // Written in order: the first is the one busy longest.
    for (connection_t *w : connection_table_get()) {
      if (w->type == CONN_TYPE_DNSWORKER && w->address == streams[i]->address) {
        w->last_write_time = time(nullptr) - 1000 + i;
      }
    }
    resolve_cancel_for_conn(streams[i].get());  // nothing to deliver to
  }
  EXPECT_EQ(dnsworkers_count_busy(), DNSWORKERS_MAX);
  EXPECT_LE(dnsworkers_count_total(), DNSWORKERS_MAX + 1);
  LogCapture log(SEVERITY_WARN);
  ASSERT_EQ(exit_resolve(streams[DNSWORKERS_MAX].get()), 0);
  resolve_cancel_for_conn(streams[DNSWORKERS_MAX].get());
  EXPECT_TRUE(log.contains("50 DNS workers are spawned; all are busy. Killing one."));
  EXPECT_EQ(dnsworkers_count_busy(), DNSWORKERS_MAX);
  // The retired worker's name was forgotten: asking again starts a lookup.
  bool b0_busy = false;
  for (connection_t *w : connection_table_get()) {
    if (w->type == CONN_TYPE_DNSWORKER && !w->marked_for_close && w->address == "b0.example") {
      b0_busy = true;
    }
  }
  EXPECT_FALSE(b0_busy);
  g_release = true;
  ASSERT_TRUE(until([&] { return dnsworkers_count_busy() == 0; }));
}

}  // namespace
}  // namespace kiv
