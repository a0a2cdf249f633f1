// Listeners and accepting: bind lines and defaults, failures to bind,
// bursts of clients, running out of descriptors, the table's reserve, the
// limits per outside address and eviction, the first state of each type.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "circuitlist.h"
#include "conn_fixture.h"
#include "connection.h"
#include "connection_listener.h"
#include "kivtls.h"
#include "log_capture.h"
#include "main.h"
#include "stats.h"
#include "util.h"

namespace kiv {
namespace {

using ConnectionListener = ConnTest;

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

TEST_F(ConnectionListener, ListenersFollowBindLinesAndDefaults) {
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

TEST_F(ConnectionListener, ListenerFailures) {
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
TEST_F(ConnectionListener, ListenerQueuesABurstOfConnects) {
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
TEST_F(ConnectionListener, AcceptPausesWhenOutOfDescriptors) {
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

TEST_F(ConnectionListener, StartupWarnsWhenMaxConnExceedsTheDescriptorLimit) {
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
TEST_F(ConnectionListener, AcceptKeepsAReserveOfTableSlots) {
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

// Connects from `from` to the listener l on `port` (the socket kept in
// *fds) and lets l accept: whether the table gained a connection.
bool accepted_from(connection_t *l, uint32_t from, int port, std::vector<int> *fds) {
  fds->push_back(connect_from(from, port));
  const size_t before = connection_table_get().size();
  EXPECT_EQ(connection_on_readable(l), 0);
  return connection_table_get().size() > before;
}

// One address cannot take the slots open to outsiders: it holds at most
// MaxConnPerAddress of them, and when the table is full anyway a newcomer
// from an address holding fewer takes the slot of the busiest address's
// idlest connection. (A router's proved links, and SOCKS clients, do not
// count.)
TEST_F(ConnectionListener, OneAddressCannotFillTheTable) {
  constexpr uint32_t MALLORY = 0x7F000002, ALICE = 0x7F000001, BOB = 0x7F000003;
  log_ratelim_reset_all();
  options.MaxConn = 16;  // 15 listed at most, of which 2 are reserved
  options.MaxConnPerAddress = 4;
  const int port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", port, CONN_TYPE_DIR_LISTENER), 0);
  connection_t *l = connection_table_get()[0];
  const auto accept_from = [&](uint32_t from) { return accepted_from(l, from, port, &fds_); };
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
TEST_F(ConnectionListener, EvictionSparesLinksThatCarryCircuits) {
  constexpr uint32_t MALLORY = 0x7F000002, BOB = 0x7F000003, CAROL = 0x7F000004;
  log_ratelim_reset_all();
  options.MaxConn = 16;  // 15 listed at most, of which 2 are reserved
  options.MaxConnPerAddress = 0;
  ASSERT_EQ(kiv_tls_context_create(nullptr, 0, nullptr, 0, 1), 0);
  const int port = free_port();
  ASSERT_EQ(listener_open("127.0.0.1", port, CONN_TYPE_OR_LISTENER), 0);
  connection_t *l = connection_table_get()[0];
  const auto accept_from = [&](uint32_t from) { return accepted_from(l, from, port, &fds_); };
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

TEST_F(ConnectionListener, AcceptingByListenerType) {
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

TEST_F(ConnectionListener, AcceptWithAFullTableDropsOnlyTheNewcomer) {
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

}  // namespace
}  // namespace kiv
