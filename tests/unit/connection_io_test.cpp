// The connection layer's life cycle and I/O: listeners and accepting,
// outgoing connects, reads under the bandwidth buckets, writes and flushes,
// the lookups.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "circuitlist.h"
#include "conn_fixture.h"
#include "connection.h"
#include "kivtls.h"
#include "log_capture.h"
#include "main.h"
#include "platform.h"
#include "stats.h"
#include "util.h"

namespace kiv {
namespace {

using ConnectionIo = ConnTest;

std::vector<connection_t *> listeners_of(int type) {
  std::vector<connection_t *> out;
  for (connection_t *c : connection_table_get())
    if (c->type == type && !c->marked_for_close) out.push_back(c);
  return out;
}

int bound_port(const connection_t *c) {
  struct sockaddr_in sin {};
  socklen_t len = sizeof sin;
  getsockname(c->s, reinterpret_cast<sockaddr *>(&sin), &len);
  return ntohs(sin.sin_port);
}

option_line_t *lines(std::initializer_list<const char *> values) {
  option_line_t *head = nullptr, **tail = &head;
  for (const char *v : values) {
    *tail = new option_line_t;
    (*tail)->key = mem_strdup("SocksBindAddress");
    (*tail)->value = mem_strdup(v);
    tail = &(*tail)->next;
  }
  return head;
}

TEST_F(ConnectionIo, ListenersFollowBindLinesAndDefaults) {
  const int p1 = free_port(), p2 = free_port();
  const std::string line1 = "127.0.0.1:" + std::to_string(p1);
  option_line_t *bind = lines({line1.c_str(), "127.0.0.1"});
  LogCapture log;
  ASSERT_EQ(listeners_open_for_type(CONN_TYPE_OR_LISTENER, bind, p2, OR_BIND_ADDRESS_DEFAULT), 0);
  option_lines_release(bind);
  auto ls = listeners_of(CONN_TYPE_OR_LISTENER);
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(bound_port(ls[0]), p1);
  EXPECT_EQ(bound_port(ls[1]), p2);
  for (connection_t *l : ls) {
    EXPECT_EQ(l->state, LISTENER_STATE_READY);
    EXPECT_TRUE(connection_is_reading(l));
    EXPECT_FALSE(l->inbuf);
  }
  EXPECT_TRUE(log.contains("[debug] OR listener listening on port " + std::to_string(p2) + ".\n"));

  // Without lines, the default address; opening again replaces the old ones.
  ASSERT_EQ(
      listeners_open_for_type(CONN_TYPE_AP_LISTENER, nullptr, free_port(), SOCKS_BIND_ADDRESS_DEFAULT),
      0);
  connection_t *socks = listeners_of(CONN_TYPE_AP_LISTENER).at(0);
  ASSERT_EQ(listeners_open_for_type(CONN_TYPE_OR_LISTENER, nullptr, p2, "127.0.0.1"), 0);
  for (connection_t *old : ls) {
    EXPECT_TRUE(old->marked_for_close);
    EXPECT_EQ(old->s, -1);
  }
  ASSERT_EQ(listeners_of(CONN_TYPE_OR_LISTENER).size(), 1u);

  // Port 0 switches the service off and closes the open listener.
  ASSERT_EQ(listeners_open_for_type(CONN_TYPE_AP_LISTENER, nullptr, 0, SOCKS_BIND_ADDRESS_DEFAULT),
            0);
  EXPECT_TRUE(socks->marked_for_close);
  EXPECT_TRUE(listeners_of(CONN_TYPE_AP_LISTENER).empty());
}

TEST_F(ConnectionIo, ListenerFailures) {
  const int port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", port, CONN_TYPE_DIR_LISTENER), 0);
  struct Case {
    std::string line;
    const char *warning;
  };
  const Case cases[] = {
      {"127.0.0.1", "Could not bind to port "},  // taken by the first
      {"127.0.0.1:0", "BindAddress 127.0.0.1:0 has an invalid port."},
      {"127.0.0.1:65536", "BindAddress 127.0.0.1:65536 has an invalid port."},
      {"127.0.0.1:12x", "BindAddress 127.0.0.1:12x has an invalid port."},
      {"no.such.host.invalid", "Can't resolve BindAddress no.such.host.invalid"},
  };
  for (const auto &c : cases) {
    LogCapture log(SEVERITY_WARN);
    EXPECT_EQ(listener_open(c.line.c_str(), port, CONN_TYPE_DIR_LISTENER), -1) << c.line;
    EXPECT_TRUE(log.contains(c.warning)) << c.line << ": " << log.text();
  }
  EXPECT_EQ(connection_table_get().size(), 1u);
}

// A burst of clients connecting at once (a browser opening its connections,
// many streams starting together) must all be queued by the kernel until the
// loop accepts them. With a queue of only a handful, the rest have their SYN
// dropped and wait out a retransmission, or for ever while the queue stays full.
TEST_F(ConnectionIo, ListenerQueuesABurstOfConnects) {
  const int port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", port, CONN_TYPE_AP_LISTENER), 0);
  constexpr int kBurst = 32;
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<struct pollfd> pending;
  for (int i = 0; i < kBurst; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    fds_.push_back(s);
    if (connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
      ASSERT_EQ(errno, EINPROGRESS);
      pending.push_back({s, POLLOUT, 0});
    }
  }
  // Nothing accepts meanwhile: every connect must complete from the queue.
  // The deadline is generous; a dropped SYN would not be answered in it.
  for (int waited = 0; !pending.empty() && waited < 50; ++waited) {
    ASSERT_GE(poll(pending.data(), pending.size(), 100), 0);
    std::erase_if(pending, [](const struct pollfd &p) { return p.revents != 0; });
  }
  EXPECT_TRUE(pending.empty()) << pending.size() << " of " << kBurst << " connects still waiting";
}

// Out of descriptors, accept() fails with EMFILE: the listener pauses
// (logging why) instead of closing for good, and accepts the waiting
// connection once the pause is over and descriptors are free again.
TEST_F(ConnectionIo, AcceptPausesWhenOutOfDescriptors) {
  const int port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", port, CONN_TYPE_AP_LISTENER), 0);
  connection_t *l = listeners_of(CONN_TYPE_AP_LISTENER).at(0);
  connect_client(port);
  const size_t listed = connection_table_get().size();

  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  int lowest_free = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor fits
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  LogCapture log;
  const int rc = connection_on_readable(l);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));

  EXPECT_EQ(0, rc);
  EXPECT_FALSE(l->marked_for_close);
  EXPECT_FALSE(connection_is_reading(l));
  EXPECT_TRUE(log.contains("accept() failed: Too many open files. Pausing the listener"));
  EXPECT_EQ(listed, connection_table_get().size());

  const time_t now = time(nullptr);
  connection_resume_paused_listener(l, now - 1);  // not yet
  EXPECT_FALSE(connection_is_reading(l));
  connection_resume_paused_listener(l, now + ACCEPT_PAUSE_SECONDS);
  EXPECT_TRUE(connection_is_reading(l));
  ASSERT_EQ(0, connection_on_readable(l));
  EXPECT_EQ(listed + 1, connection_table_get().size());
}

TEST_F(ConnectionIo, StartupWarnsWhenMaxConnExceedsTheDescriptorLimit) {
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit tight = saved;
  tight.rlim_cur = 256;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  LogCapture log;
  const bool fits_small = max_conn_fits_fd_limit(200);
  const bool fits_large = max_conn_fits_fd_limit(900);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_TRUE(fits_small);
  EXPECT_FALSE(fits_large);
  EXPECT_TRUE(log.contains(
      "MaxConn is 900, but this process may open only 256 files (RLIMIT_NOFILE); it needs about "
      "932. Raise the limit (ulimit -n) or lower MaxConn."));
}

// Connections from outside never take the table's last slots: those stay
// for the links this node opens and for its workers.
TEST_F(ConnectionIo, AcceptKeepsAReserveOfTableSlots) {
  options.MaxConn = 16;  // 15 listed at most, of which 2 are reserved
  ASSERT_EQ(2, connection_table_reserve());
  const int port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", port, CONN_TYPE_DIR_LISTENER), 0);
  connection_t *l = connection_table_get()[0];
  LogCapture log(SEVERITY_INFO);
  for (int i = 0; i < 14; ++i) {
    connect_client(port);
    ASSERT_EQ(connection_on_readable(l), 0);
  }
  EXPECT_EQ(13u, connection_table_get().size());
  EXPECT_TRUE(log.contains("Connection table nearly full; refusing a connection from 127.0.0.1:"));
  EXPECT_FALSE(l->marked_for_close);
  int peer = -1;
  listed_pair(CONN_TYPE_CPUWORKER, CPUWORKER_STATE_IDLE, &peer);
  listed_pair(CONN_TYPE_CPUWORKER, CPUWORKER_STATE_IDLE, &peer);
  EXPECT_EQ(15u, connection_table_get().size());
}

// A blocking client socket bound to the loopback address `from` (host
// order) and connected to 127.0.0.1:port; the caller closes it.
int connect_from(uint32_t from, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(from);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  return s;
}

// One address cannot take the slots open to outsiders: it holds at most
// MaxConnPerAddress of them, and when the table is full anyway a newcomer
// from an address holding fewer takes the slot of the busiest address's
// idlest connection. (A router's proved links, and SOCKS clients, do not
// count.)
TEST_F(ConnectionIo, OneAddressCannotFillTheTable) {
  constexpr uint32_t MALLORY = 0x7F000002, ALICE = 0x7F000001, BOB = 0x7F000003;
  log_ratelim_reset_all();
  options.MaxConn = 16;  // 15 listed at most, of which 2 are reserved
  options.MaxConnPerAddress = 4;
  const int port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", port, CONN_TYPE_DIR_LISTENER), 0);
  connection_t *l = connection_table_get()[0];
  const auto accept_from = [&](uint32_t from) {
    fds_.push_back(connect_from(from, port));
    const size_t before = connection_table_get().size();
    EXPECT_EQ(connection_on_readable(l), 0);
    return connection_table_get().size() > before;
  };
  LogCapture log(SEVERITY_INFO);
  stats_reset();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(accept_from(MALLORY)) << i;
  EXPECT_FALSE(accept_from(MALLORY));
  EXPECT_TRUE(log.contains("127.0.0.2 already holds 4 connections (MaxConnPerAddress); refusing another."));
  EXPECT_EQ(1u, node_stats.connections_refused[STATS_REFUSED_PER_ADDRESS]);
  EXPECT_TRUE(accept_from(ALICE));

  // The table full of many addresses' connections (each within the limit).
  options.MaxConnPerAddress = 0;
  while (connection_table_get().size() < 13) ASSERT_TRUE(accept_from(MALLORY));
  // Mallory's idlest connection is the one that goes.
  connection_t *idlest = connection_table_get()[3];
  ASSERT_EQ(idlest->addr, MALLORY);
  idlest->last_read_time = idlest->last_write_time = time(nullptr) - 100;
  EXPECT_TRUE(accept_from(BOB));
  EXPECT_TRUE(idlest->marked_for_close);
  EXPECT_TRUE(log.contains("Connection table nearly full; 127.0.0.2 holds 11 connections, more "
                           "than any other address: closing its idlest"));
  pass();  // the close pass frees the slot the newcomer borrowed
  EXPECT_EQ(13u, connection_table_get().size());
  // The busiest address gains nothing by asking again, nor does one that
  // would hold as many as it.
  EXPECT_FALSE(accept_from(MALLORY));
  EXPECT_EQ(13u, connection_table_get().size());
  EXPECT_EQ(1u, node_stats.connections_refused[STATS_REFUSED_TABLE_FULL]);
  for (const connection_t *c : connection_table_get()) EXPECT_FALSE(c->marked_for_close);
}

// The busiest address gives up a link that carries no circuit when it has
// one, however idle its busy links are: closing a link kills every circuit
// on it. Only when all of them carry circuits does the idlest go.
TEST_F(ConnectionIo, EvictionSparesLinksThatCarryCircuits) {
  constexpr uint32_t MALLORY = 0x7F000002, BOB = 0x7F000003, CAROL = 0x7F000004;
  log_ratelim_reset_all();
  options.MaxConn = 16;  // 15 listed at most, of which 2 are reserved
  options.MaxConnPerAddress = 0;
  ASSERT_EQ(kiv_tls_context_create(nullptr, 0, nullptr, 0, 1), 0);
  const int port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", port, CONN_TYPE_OR_LISTENER), 0);
  connection_t *l = connection_table_get()[0];
  const auto accept_from = [&](uint32_t from) {
    fds_.push_back(connect_from(from, port));
    const size_t before = connection_table_get().size();
    EXPECT_EQ(connection_on_readable(l), 0);
    return connection_table_get().size() > before;
  };
  while (connection_table_get().size() < 13) ASSERT_TRUE(accept_from(MALLORY));
  // Mallory's two idlest links carry circuits; the third idlest does not.
  const time_t now = time(nullptr);
  std::vector<connection_t *> mallory;
  for (connection_t *c : connection_table_get())
    if (c->addr == MALLORY) mallory.push_back(c);
  ASSERT_EQ(mallory.size(), 12u);
  for (connection_t *c : mallory) c->last_read_time = c->last_write_time = now;
  mallory[0]->last_read_time = mallory[0]->last_write_time = now - 300;
  mallory[1]->last_read_time = mallory[1]->last_write_time = now - 200;
  mallory[2]->last_read_time = mallory[2]->last_write_time = now - 100;
  // (The circuits go before the links: a link closed under one of these
  // bare circuits would try to destroy it.)
  struct circuits_freed_t {
    ~circuits_freed_t() { circuit_list_free_all(); }
  } circuits_freed;
  circuit_t *c0 = circuit_create(1, mallory[0]);
  circuit_t *c1 = circuit_create(2, mallory[1]);
  EXPECT_EQ(mallory[0]->circuits_carried, 1);
  EXPECT_TRUE(accept_from(BOB));
  ASSERT_FALSE(mallory[0]->marked_for_close);
  ASSERT_FALSE(mallory[1]->marked_for_close);
  ASSERT_TRUE(mallory[2]->marked_for_close);
  pass();
  // With every link of Mallory's busy, the idlest of them goes.
  for (connection_t *c : connection_table_get())
    if (c->addr == MALLORY && c != mallory[0] && c != mallory[1]) (void)circuit_create(3, c);
  EXPECT_TRUE(accept_from(CAROL));
  EXPECT_TRUE(mallory[0]->marked_for_close);
  // A circuit that leaves the link no longer counts.
  EXPECT_EQ(mallory[1]->circuits_carried, 1);
  circuit_set_p_circid_conn(c1, 2, nullptr);
  EXPECT_EQ(mallory[1]->circuits_carried, 0);
  (void)c0;
}

// Before its stream opens an application connection may hold only a bounded
// amount of input; once open it reads as any other.
TEST_F(ConnectionIo, ApplicationInputIsCappedUntilItsStreamOpens) {
  int peer = -1;
  connection_t *ap = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, &peer);
  global_read_bucket = 1 << 20;
  std::vector<uint8_t> junk(AP_INBUF_MAX_BEFORE_OPEN - 100, 'x');
  ASSERT_GE(write_to_buf(junk.data(), junk.size(), ap->inbuf.get()), 0);
  EXPECT_EQ(100u, connection_read_limit(ap));
  ASSERT_GE(write_to_buf(junk.data(), 100, ap->inbuf.get()), 0);
  EXPECT_EQ(0u, connection_read_limit(ap));
  ap->state = AP_CONN_STATE_OPEN;
  EXPECT_EQ(EDGE_CONN_READ_MAX, connection_read_limit(ap));
}

// A SOCKS client that never finishes its request is closed after a minute,
// without a reply.
TEST_F(ConnectionIo, UnfinishedSocksRequestTimesOut) {
  int peer = -1;
  connection_t *ap = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, &peer);
  const time_t now = time(nullptr);
  ap->created_time = now - SOCKS_REQUEST_TIMEOUT_SECONDS + 1;
  connection_periodic_check(ap, now);
  EXPECT_FALSE(ap->marked_for_close);
  LogCapture log(SEVERITY_INFO);
  connection_periodic_check(ap, now + 1);
  EXPECT_TRUE(ap->marked_for_close);
  EXPECT_TRUE(ap->socks_request->has_finished);
  EXPECT_TRUE(log.contains("sent no complete request in 60 seconds. Closing."));
}

TEST_F(ConnectionIo, AcceptingByListenerType) {
  const int socks_port = free_port(), dir_port = free_port(), or_port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", socks_port, CONN_TYPE_AP_LISTENER), 0);
  ASSERT_EQ(listener_open("127.0.0.1", dir_port, CONN_TYPE_DIR_LISTENER), 0);
  ASSERT_EQ(listener_open("127.0.0.1", or_port, CONN_TYPE_OR_LISTENER), 0);
  connection_t *socks_l = listeners_of(CONN_TYPE_AP_LISTENER)[0];
  connection_t *dir_l = listeners_of(CONN_TYPE_DIR_LISTENER)[0];
  connection_t *or_l = listeners_of(CONN_TYPE_OR_LISTENER)[0];

  int client = connect_client(socks_port);
  LogCapture log(SEVERITY_INFO);
  ASSERT_EQ(connection_on_readable(socks_l), 0);
  ASSERT_EQ(connection_table_get().size(), 4u);
  connection_t *ap = connection_table_get()[3];
  EXPECT_EQ(ap->type, CONN_TYPE_AP);
  EXPECT_EQ(ap->state, AP_CONN_STATE_SOCKS_WAIT);
  EXPECT_TRUE(connection_is_reading(ap));
  EXPECT_FALSE(connection_is_writing(ap));
  EXPECT_EQ(ap->address, "127.0.0.1");
  EXPECT_EQ(ap->addr, 0x7F000001u);
  struct sockaddr_in me {};
  socklen_t len = sizeof me;
  getsockname(client, reinterpret_cast<sockaddr *>(&me), &len);
  EXPECT_EQ(ap->port, ntohs(me.sin_port));
  EXPECT_TRUE(log.contains("Connection accepted on socket " + std::to_string(ap->s) +
                           " (child of fd " + std::to_string(socks_l->s) + ")."));
  connection_assert_valid(ap, 0);

  // Nothing waiting: a would-block accept is not an error.
  EXPECT_EQ(connection_on_readable(socks_l), 0);
  EXPECT_FALSE(socks_l->marked_for_close);

  connect_client(dir_port);
  ASSERT_EQ(connection_on_readable(dir_l), 0);
  connection_t *dir = connection_table_get().back();
  EXPECT_EQ(dir->type, CONN_TYPE_DIR);
  EXPECT_EQ(dir->purpose, DIR_PURPOSE_SERVE);
  EXPECT_EQ(dir->state, DIR_CONN_STATE_AWAITING_COMMAND);
  connection_assert_valid(dir, 0);

  // A link from a router starts the accepting side of the TLS handshake and
  // waits for the peer's first bytes.
  ASSERT_EQ(kiv_tls_context_create(nullptr, 0, nullptr, 0, 1), 0);
  connect_client(or_port);
  ASSERT_EQ(connection_on_readable(or_l), 0);
  connection_t *link = connection_table_get().back();
  EXPECT_EQ(link->type, CONN_TYPE_OR);
  EXPECT_EQ(link->state, OR_CONN_STATE_HANDSHAKING);
  EXPECT_NE(link->tls, nullptr);
  EXPECT_TRUE(connection_is_reading(link));
  EXPECT_FALSE(link->marked_for_close);
  EXPECT_FALSE(or_l->marked_for_close);
  connection_assert_valid(link, 0);
}

TEST_F(ConnectionIo, AcceptWithAFullTableDropsOnlyTheNewcomer) {
  options.MaxConn = 2;  // room for one listed connection
  const int port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", port, CONN_TYPE_AP_LISTENER), 0);
  connection_t *l = connection_table_get()[0];
  int client = connect_client(port);
  LogCapture log(SEVERITY_INFO);
  EXPECT_EQ(connection_on_readable(l), 0);
  EXPECT_TRUE(log.contains("Connection table nearly full; refusing a connection from 127.0.0.1:"));
  EXPECT_EQ(connection_table_get().size(), 1u);
  EXPECT_FALSE(l->marked_for_close);
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    received(client, &closed);
    if (!closed) usleep(1000);
  }
  EXPECT_TRUE(closed);
}

TEST_F(ConnectionIo, OutgoingConnects) {
  // A listening socket that never accepts: the connect still completes.
  const int port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", port, CONN_TYPE_DIR_LISTENER), 0);
  connection_ptr owner = connection_create(CONN_TYPE_DIR);
  connection_t *c = owner.get();
  c->purpose = DIR_PURPOSE_FETCH_DIRECTORY;
  c->state = DIR_CONN_STATE_CONNECTING;
  int r = connection_start_connect(&owner, "127.0.0.1", 0x7F000001u, static_cast<uint16_t>(port));
  ASSERT_GE(r, 0);
  EXPECT_EQ(owner, nullptr);  // the table owns it now
  EXPECT_TRUE(listed(c));
  EXPECT_GE(c->s, 0);
  EXPECT_TRUE(connection_is_connecting(c));

  // Nobody listening: refused, either at once or when the socket reports it.
  const int closed_port = free_port();
  owner = connection_create(CONN_TYPE_DIR);
  connection_t *d = owner.get();
  d->purpose = DIR_PURPOSE_FETCH_DIRECTORY;
  d->state = DIR_CONN_STATE_CONNECTING;
  LogCapture log;
  r = connection_start_connect(&owner, "127.0.0.1", 0x7F000001u,
                               static_cast<uint16_t>(closed_port));
  if (r < 0) {
    EXPECT_FALSE(listed(d));
    EXPECT_EQ(owner.get(), d);  // still the caller's, freed with its owner
    EXPECT_TRUE(log.contains("Connect() to 127.0.0.1:" + std::to_string(closed_port) +
                             " failed: "));
    return;
  }
  ASSERT_EQ(r, 0);
  EXPECT_TRUE(log.contains("connect in progress, socket " + std::to_string(d->s) + "."));
  connection_set_poll_events(d, POLL_EVENTS_CONNECTING);
  struct pollfd p = {d->s, POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(connection_on_writable(d), -1);
  EXPECT_TRUE(d->marked_for_close);
  EXPECT_EQ(d->s, -1);
  EXPECT_TRUE(log.contains("in-progress connect failed. Removing."));
}

TEST_F(ConnectionIo, BucketsPauseAndWakeReaders) {
  options.BandwidthRate = 1000;
  options.BandwidthBurst = 5000;
  options.BandwidthConfigured = 1;  // a client limits its streams only when told to
  connection_buckets_init();
  EXPECT_EQ(global_read_bucket, 5000);
  int peer;
  connection_t *c = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, &peer);
  send_all(peer, std::string(6000, 'x'));

  LogCapture log;
  const uint64_t pauses = node_stats.read_pauses;
  ASSERT_EQ(connection_on_readable(c), 0);
  EXPECT_EQ(buf_datalen(c->inbuf.get()), 5000u);
  EXPECT_EQ(global_read_bucket, 0);
  EXPECT_EQ(node_stats.read_pauses, pauses + 1);
  EXPECT_TRUE(c->blocked_on_bucket);
  EXPECT_FALSE(connection_is_reading(c));
  EXPECT_TRUE(log.contains("[debug] global bucket exhausted. Pausing.\n"));

  struct timeval now;
  get_time_of_day(&now);
  connection_buckets_refill(&now);  // same second as the start: nothing
  EXPECT_EQ(global_read_bucket, 0);
  now.tv_sec += 1;
  connection_buckets_refill(&now);
  EXPECT_EQ(global_read_bucket, 1000);
  EXPECT_FALSE(c->blocked_on_bucket);
  EXPECT_TRUE(connection_is_reading(c));
  EXPECT_TRUE(log.contains("[debug] waking up conn (fd " + std::to_string(c->s) + ")\n"));
  connection_buckets_refill(&now);  // at most once a second
  EXPECT_EQ(global_read_bucket, 1000);

  // Not capped at the burst: one rate can land above it.
  global_read_bucket = 4999;
  now.tv_sec += 1;
  connection_buckets_refill(&now);
  EXPECT_EQ(global_read_bucket, 5999);
  now.tv_sec += 1;
  connection_buckets_refill(&now);
  EXPECT_EQ(global_read_bucket, 5999);
}

// A link's rate comes from a descriptor's burst and may be near INT_MAX:
// refilling its bucket second after second must saturate, never wrap to a
// negative bucket (which the consistency check treats as fatal).
TEST_F(ConnectionIo, LinkBucketRefillSaturatesAtLargeRates) {
  options.BandwidthRate = 1000000000;
  options.BandwidthBurst = 2000000000;
  connection_buckets_init();
  int peer;
  connection_t *link = listed_pair(CONN_TYPE_OR, OR_CONN_STATE_OPEN, &peer);
  struct timeval now;
  get_time_of_day(&now);
  for (int bandwidth : {2000000000, INT_MAX, 300000000}) {
    link->bandwidth = bandwidth;
    link->receiver_bucket = bandwidth - 100;  // nearly a full second left
    for (int second = 1; second <= RECEIVER_BUCKET_MAX_SECONDS + 2; ++second) {
      now.tv_sec += 1;
      connection_buckets_refill(&now);
      ASSERT_GT(link->receiver_bucket, 0) << bandwidth << " after " << second << " s";
    }
    const int64_t cap = int64_t{RECEIVER_BUCKET_MAX_SECONDS} * bandwidth;
    EXPECT_EQ(link->receiver_bucket, std::min<int64_t>(cap, INT_MAX)) << bandwidth;
  }
}

// Connections that read in the last second share the global bucket: one
// that read a lot cannot take the whole of the next second's bucket.
TEST_F(ConnectionIo, BusyConnectionsShareTheGlobalBucket) {
  options.BandwidthRate = 400000;
  options.BandwidthBurst = 400000;
  options.BandwidthConfigured = 1;
  connection_buckets_init();
  int pa, pb, pc;
  connection_t *hog = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_OPEN, &pa);
  connection_t *quiet = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_OPEN, &pb);
  connection_t *idle = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_OPEN, &pc);
  // Alone, a connection may take what the bucket holds, as before.
  EXPECT_EQ(EDGE_CONN_READ_MAX, connection_read_limit(hog));
  connection_bucket_charge(hog, 360000);
  connection_bucket_charge(quiet, 4000);

  struct timeval now;
  get_time_of_day(&now);
  now.tv_sec += 1;
  connection_buckets_refill(&now);
  ASSERT_EQ(436000, global_read_bucket);
  // Two read last second: each may take half of this one's bucket.
  connection_bucket_charge(hog, 217500);
  EXPECT_EQ(500u, connection_read_limit(hog));
  connection_bucket_charge(hog, 500);
  EXPECT_EQ(0u, connection_read_limit(hog));
  EXPECT_EQ(EDGE_CONN_READ_MAX, connection_read_limit(quiet));
  EXPECT_EQ(EDGE_CONN_READ_MAX, connection_read_limit(idle));

  // A second in which only one read lifts the share again.
  now.tv_sec += 1;
  connection_buckets_refill(&now);
  EXPECT_EQ(EDGE_CONN_READ_MAX, connection_read_limit(hog));
}

// The limits protect a relay operator's bandwidth: a client limits nothing
// unless its configuration sets a rate, and a relay limits what it relays
// but not its own streams.
TEST_F(ConnectionIo, OnlyRelayedTrafficIsThrottledByDefault) {
  int peer;
  connection_t *ap = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_OPEN, &peer);
  connection_t *exit = listed_pair(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, &peer);
  connection_t *service = listed_pair(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, &peer);
  std::strcpy(service->rend_query, "abcdefghijklmnop");
  connection_t *link = listed_pair(CONN_TYPE_OR, OR_CONN_STATE_OPEN, &peer);
  connection_t *dir = listed_pair(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, &peer);
  struct {
    int or_port, configured;
    connection_t *conn;
    bool throttled;
  } cases[] = {
      {0, 0, ap, false},       {0, 0, link, false},    {0, 0, dir, false},
      {0, 1, ap, true},        {0, 1, link, true},     {0, 1, dir, true},
      {9001, 0, ap, false},    {9001, 0, service, false}, {9001, 0, exit, true},
      {9001, 0, link, true},   {9001, 0, dir, true},   {9001, 1, ap, false},
  };
  for (const auto &k : cases) {
    options.ORPort = k.or_port;
    options.BandwidthConfigured = k.configured;
    EXPECT_EQ(connection_is_throttled(k.conn), k.throttled)
        << k.or_port << " " << k.configured << " " << connection_type_name(k.conn->type);
  }

  // An empty bucket stops a relay's relayed reads, not its own streams.
  options.ORPort = 9001;
  options.BandwidthConfigured = 0;
  connection_buckets_init();
  global_read_bucket = 0;
  EXPECT_EQ(connection_read_limit(ap), EDGE_CONN_READ_MAX);
  EXPECT_EQ(connection_read_limit(exit), 0u);
  connection_bucket_charge(ap, 5000);  // not charged: the bucket stays put
  EXPECT_EQ(global_read_bucket, 0);
  EXPECT_EQ(ap->read_this_second, 0);

  // A cell of the relay's own circuit is given back to the buckets, and a
  // link that paused for want of it reads again.
  global_read_bucket = CELL_WIRE_LEN;
  link->bandwidth = 100000;
  link->receiver_bucket = 100000;
  connection_bucket_charge(link, CELL_WIRE_LEN);
  EXPECT_EQ(global_read_bucket, 0);
  EXPECT_TRUE(link->blocked_on_bucket);
  EXPECT_FALSE(connection_is_reading(link));
  connection_bucket_refund(link, CELL_WIRE_LEN);
  EXPECT_EQ(global_read_bucket, static_cast<int>(CELL_WIRE_LEN));
  EXPECT_EQ(link->receiver_bucket, 100000);
  EXPECT_EQ(link->read_this_second, 0);
  EXPECT_FALSE(link->blocked_on_bucket);
  EXPECT_TRUE(connection_is_reading(link));
  // A client that sets a rate keeps what it charged.
  options.ORPort = 0;
  options.BandwidthConfigured = 1;
  connection_bucket_charge(link, CELL_WIRE_LEN);
  connection_bucket_refund(link, CELL_WIRE_LEN);
  EXPECT_EQ(global_read_bucket, 0);
}

TEST_F(ConnectionIo, ReadLimits) {
  options.BandwidthConfigured = 1;
  int peer;
  connection_t *ap = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_OPEN, &peer);
  EXPECT_EQ(connection_read_limit(ap), EDGE_CONN_READ_MAX);
  send_all(peer, std::string(EDGE_CONN_READ_MAX + 4000, 'y'));
  ASSERT_EQ(connection_on_readable(ap), 0);
  EXPECT_EQ(buf_datalen(ap->inbuf.get()), EDGE_CONN_READ_MAX);  // one read per pass is capped

  connection_ptr or_owner = connection_create(CONN_TYPE_OR);
  connection_t *or_conn = or_owner.get();
  EXPECT_EQ(connection_read_limit(or_conn), OR_CONN_READ_MAX);
  or_conn->state = OR_CONN_STATE_OPEN;
  or_conn->receiver_bucket = 700;
  EXPECT_EQ(connection_read_limit(or_conn), 700u);
  global_read_bucket = 300;
  EXPECT_EQ(connection_read_limit(or_conn), 300u);
  EXPECT_EQ(connection_read_limit(ap), 300u);
  // LinkPadding lifts the per-type caps but still bounds one read, however
  // full the buckets are.
  options.LinkPadding = 1;
  struct {
    connection_t *conn;
    int global, receiver;
    size_t limit;
  } padded[] = {
      {ap, 100000, 0, 100000u},  // above the usual cap
      {ap, 200000, 0, LINK_PADDING_READ_MAX},
      {ap, 10800000, 0, LINK_PADDING_READ_MAX},  // burst plus one refill
      {or_conn, 100000, 700, 700u},
      {or_conn, 10800000, 1000000, LINK_PADDING_READ_MAX},
  };
  for (const auto &k : padded) {
    global_read_bucket = k.global;
    or_conn->receiver_bucket = k.receiver;
    EXPECT_EQ(connection_read_limit(k.conn), k.limit) << k.global << " " << k.receiver;
  }
  // A negative configured burst reads nothing rather than everything.
  global_read_bucket = -5;
  EXPECT_EQ(connection_read_limit(ap), 0u);
  or_owner.reset();

  // A real read with a bucket of megabytes takes one bounded bite and grows
  // the input buffer only as far as that bite needs.
  int peer2;
  connection_t *padded_ap = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_OPEN, &peer2);
  send_all(peer2, std::string(LINK_PADDING_READ_MAX + 4000, 'z'));
  global_read_bucket = 10800000;
  ASSERT_EQ(connection_on_readable(padded_ap), 0);
  EXPECT_FALSE(padded_ap->marked_for_close);
  EXPECT_EQ(buf_datalen(padded_ap->inbuf.get()), LINK_PADDING_READ_MAX);
  EXPECT_LE(padded_ap->inbuf->len, 2 * LINK_PADDING_READ_MAX);
  EXPECT_EQ(global_read_bucket, 10800000 - static_cast<int>(LINK_PADDING_READ_MAX));
}

TEST_F(ConnectionIo, LinkBucketsRefillUpToTenSeconds) {
  struct Case {
    int bucket, after;
  };
  const Case cases[] = {{900, 1000}, {901, 901}, {0, 100}};
  struct timeval now;
  get_time_of_day(&now);
  for (const auto &k : cases) {
    // An open link needs no socket of its own for the refill.
    connection_ptr owner = connection_create(CONN_TYPE_OR);
    owner->s = socket(AF_INET, SOCK_STREAM, 0);
    owner->state = OR_CONN_STATE_OPEN;
    owner->bandwidth = 100;
    owner->receiver_bucket = k.bucket;
    connection_t *c = connection_add(&owner);
    ASSERT_NE(c, nullptr);
    now.tv_sec += 1;
    connection_buckets_refill(&now);
    EXPECT_EQ(c->receiver_bucket, k.after) << k.bucket;
    (void)connection_table_remove(c);
  }
}

TEST_F(ConnectionIo, WritesAndFlushes) {
  int peer;
  connection_t *c = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, &peer);
  connection_write("", 0, c);
  EXPECT_FALSE(connection_is_writing(c));
  connection_write("hello", 5, c);
  EXPECT_TRUE(connection_is_writing(c));
  EXPECT_TRUE(connection_has_pending_output(c));
  EXPECT_EQ(c->outbuf_flush_len, 5);
  EXPECT_FALSE(connection_outbuf_is_full(c));
  connection_write(std::string(5085, 'z').data(), 5085, c);
  EXPECT_FALSE(connection_outbuf_is_full(c));  // 5090 is not above the mark
  connection_write("!", 1, c);
  EXPECT_TRUE(connection_outbuf_is_full(c));

  // Everything goes; the flushed hand-off stops the writing.
  ASSERT_EQ(connection_on_writable(c), 0);
  EXPECT_EQ(c->outbuf_flush_len, 0);
  EXPECT_FALSE(connection_is_writing(c));
  EXPECT_EQ(received(peer).substr(0, 5), "hello");

  // Writing to a marked connection changes nothing.
  connection_mark_for_close(c);
  c->has_sent_end = 1;
  connection_write("late", 4, c);
  EXPECT_EQ(buf_datalen(c->outbuf.get()), 0u);
}

TEST_F(ConnectionIo, FlushToAVanishedPeerClosesOnlyThatConnection) {
  int peer_a, peer_b;
  connection_t *a = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, &peer_a);
  connection_t *b = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, &peer_b);
  close(peer_a);
  fds_.erase(std::find(fds_.begin(), fds_.end(), peer_a));
  connection_write("into the void", 13, a);
  connection_write("to b", 4, b);
  // No SIGPIPE: the process lives on to see the error.
  EXPECT_EQ(connection_on_writable(a), -1);
  EXPECT_TRUE(a->marked_for_close);
  EXPECT_EQ(a->s, -1);
  EXPECT_EQ(connection_on_writable(b), 0);
  EXPECT_EQ(received(peer_b), "to b");
}

TEST_F(ConnectionIo, Lookups) {
  int peer;
  connection_t *older = listed_pair(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, &peer);
  connection_t *newer = listed_pair(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, &peer);
  connection_t *dir = listed_pair(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, &peer);
  dir->purpose = DIR_PURPOSE_FETCH_HS_DESC;
  for (connection_t *c : {older, newer}) {
    c->addr = 0x0A000001;
    c->port = 80;
  }
  older->created_time -= 10;
  older->last_write_time -= 10;
  std::strcpy(dir->rend_query, "abcdefghijklmnop");

  EXPECT_EQ(connection_get_by_addr_port(0x0A000001, 80), newer);
  EXPECT_EQ(connection_get_by_addr_port(0x0A000001, 81), nullptr);
  EXPECT_EQ(connection_get_by_type_state(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN), older);
  EXPECT_EQ(connection_get_by_type_state_oldest(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN), older);
  EXPECT_EQ(connection_get_by_type_state(CONN_TYPE_EXIT, EXIT_CONN_STATE_CONNECTING), nullptr);
  EXPECT_EQ(connection_get_by_type_rend_query(CONN_TYPE_DIR, "ABCDEFGHIJKLMNOP"), dir);
  EXPECT_EQ(connection_get_by_type_rend_query(CONN_TYPE_AP, "abcdefghijklmnop"), nullptr);
  EXPECT_TRUE(connection_is_open(older));

  // Marked connections are never found.
  for (connection_t *c : {older, newer, dir}) c->has_sent_end = 1;
  connection_mark_for_close(newer);
  connection_mark_for_close(older);
  connection_mark_for_close(dir);
  EXPECT_EQ(connection_get_by_addr_port(0x0A000001, 80), nullptr);
  EXPECT_EQ(connection_get_by_type_state_oldest(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN), nullptr);
  EXPECT_EQ(connection_get_by_type_rend_query(CONN_TYPE_DIR, "abcdefghijklmnop"), nullptr);
  EXPECT_FALSE(connection_is_open(older));
}

}  // namespace
}  // namespace kiv
