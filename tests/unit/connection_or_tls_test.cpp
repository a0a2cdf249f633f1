// OR links over real TLS sessions on a socket pair: the handshake steps and
// peer verification in its fixed order (certificate present, nickname,
// known router, certificate signed by the listed identity key, expected
// nickname, no duplicate incoming link), and the tie-break between two
// routers that link to each other at the same moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "circuitbuild.h"
#include "circuitlist.h"
#include "circuituse.h"
#include "config.h"
#include "connection.h"
#include "connection_bucket.h"
#include "connection_io.h"
#include "connection_or.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "dispatch.h"
#include "kivtls.h"
#include "log_capture.h"
#include "main.h"
#include "nodestate.h"
#include "rephist.h"
#include "router.h"
#include "router_fixture.h"
#include "routerlist.h"
#include "stats.h"
#include "tls12_records.h"
#include "util.h"

namespace kiv {
namespace {

constexpr uint32_t ALPHA_ADDR = 0x7f000002;
constexpr uint16_t ALPHA_PORT = 9101;
constexpr uint32_t BETA_ADDR = 0x7f000003;
constexpr uint16_t BETA_PORT = 9102;

class OrTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_reset(&options);
    routerlist_free_all();  // whatever an earlier test loaded
    routerlist = new routerlist_t();
    reputation_init();
    node_unknown_routers_clear();
  }
  void TearDown() override {
    reputation_free_all();
    drop_links();
    circuit_list_free_all();
    routerlist_free_all();
    options_release(&options);
  }

  routerinfo_t *add_router(const std::string &nick, crypto_pk_t *identity, uint32_t addr,
                           uint16_t port) {
    auto r = fixture::make_router(nick, identity, fixture::test_key(9), time(nullptr));
    r->addr = addr;
    r->or_port = port;
    r->address = "127.0.0.1";
    r->running = 1;
    return routerlist->routers.emplace_back(std::move(r)).get();
  }

  // One end of a fresh socket pair as a listed OR connection.
  connection_t *make_end(int fd, uint32_t addr, uint16_t port) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    connection_ptr owner = connection_create(CONN_TYPE_OR);
    owner->s = fd;
    owner->addr = addr;
    owner->port = port;
    owner->address = "127.0.0.1";
    owner->state = OR_CONN_STATE_CONNECTING;
    connection_t *c = connection_add(&owner);
    EXPECT_NE(nullptr, c);
    conns_.push_back(c);
    return c;
  }

  // Unlists (and so frees) every end made so far.
  void drop_links() {
    for (connection_t *c : conns_)
      if (connection_in_array(c)) (void)connection_table_remove(c);
    conns_.clear();
  }

  // One handshake step of an end, as the loop runs it: an end that fails
  // is marked, and the node hears of a link the step opened.
  static void run_step(connection_t *c) {
    if (connection_or_step_handshake(c) < 0) {
      connection_mark_for_close(c);
    } else if (c->state == OR_CONN_STATE_OPEN && !c->marked_for_close) {
      circuit_first_hop_link_open(c);
    }
  }

  // A link whose accepting end runs under a router context (identity
  // `server_key`, nickname `server_nick`) and whose connecting end runs
  // under a router context of its own (`client_nick`) or, when that is
  // null, under a client context without certificates. The connecting end
  // believes it reached `expect` (copied from the router list when named).
  // Each end offers TLS 1.3 unless its *_modern is 0 (a 0.0.7 node).
  void link(crypto_pk_t *server_key, const char *server_nick, crypto_pk_t *client_key,
            const char *client_nick, routerinfo_t *expect, int server_modern = 1,
            int client_modern = 1) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    in_ = make_end(fds[0], 0x7f000009, 40000);
    out_ = make_end(fds[1], ALPHA_ADDR, ALPHA_PORT);
    if (expect) connection_or_copy_router_info(out_, expect);

    ASSERT_EQ(0, kiv_tls_context_create(server_key, 1, server_nick, KIV_TLS_LINK_KEY_LIFETIME,
                                        server_modern));
    ASSERT_EQ(0, connection_or_start_tls(in_, 1));
    if (client_nick) {
      ASSERT_EQ(0, kiv_tls_context_create(client_key, 1, client_nick, KIV_TLS_LINK_KEY_LIFETIME,
                                          client_modern));
    } else {
      ASSERT_EQ(0, kiv_tls_context_create(nullptr, 0, nullptr, 0, client_modern));
    }
    ASSERT_EQ(0, connection_or_start_tls(out_, 0));
  }

  // Runs both handshakes until neither end is handshaking; an end that
  // fails is marked, as the connection layer would.
  void pump() {
    for (int i = 0; i < 200; ++i) {
      bool busy = false;
      for (connection_t *c : {in_, out_}) {
        if (c->marked_for_close || c->state != OR_CONN_STATE_HANDSHAKING) continue;
        busy = true;
        run_step(c);
      }
      if (!busy) return;
    }
    ADD_FAILURE() << "handshake did not finish";
  }

  bool accepted(connection_t *c) { return !c->marked_for_close && c->state == OR_CONN_STATE_OPEN; }

  std::vector<connection_t *> conns_;
  connection_t *in_ = nullptr;
  connection_t *out_ = nullptr;
};

TEST_F(OrTlsTest, VerifiedRouterLinkAndClientLink) {
  crypto_pk_t *alpha = fixture::test_key(0), *beta = fixture::test_key(1);
  routerinfo_t *ra = add_router("alpha", alpha, ALPHA_ADDR, ALPHA_PORT);
  add_router("beta", beta, BETA_ADDR, BETA_PORT);
  options.ORPort = 9100;

  // beta links to alpha: both ends learn who the other is.
  link(alpha, "alpha", beta, "beta", ra);
  pump();
  ASSERT_TRUE(accepted(out_));
  ASSERT_TRUE(accepted(in_));
  EXPECT_EQ("beta", in_->nickname);
  EXPECT_EQ(BETA_ADDR, in_->addr);
  EXPECT_EQ(BETA_PORT, in_->port);
  EXPECT_EQ(0, crypto_pk_compare(in_->identity_pkey.get(), beta));
  EXPECT_EQ("alpha", out_->nickname);
  // A link that opened and then closes counts as up, then dropped.
  connection_mark_for_close(out_);
  connection_about_to_close(out_);
  const or_reputation_t *hist = reputation_get("alpha", 0);
  EXPECT_EQ(1u, hist->n_conn_ok);
  EXPECT_EQ(0u, hist->n_conn_fail);
  EXPECT_NE(0, hist->down_since);

  // A certificate-less client linking to a router is taken as a client.
  link(alpha, "alpha", nullptr, nullptr, ra);
  pump();
  ASSERT_TRUE(accepted(in_));
  ASSERT_TRUE(accepted(out_));
  EXPECT_EQ("", in_->nickname);
  EXPECT_EQ(nullptr, in_->identity_pkey);
  EXPECT_EQ(CLIENT_LINK_BANDWIDTH, in_->bandwidth);
  EXPECT_EQ(CLIENT_LINK_BANDWIDTH, in_->receiver_bucket);
}

TEST_F(OrTlsTest, RefusalsInOrder) {
  crypto_pk_t *alpha = fixture::test_key(0), *beta = fixture::test_key(1),
              *other = fixture::test_key(2);
  routerinfo_t *ra = add_router("alpha", alpha, ALPHA_ADDR, ALPHA_PORT);
  routerinfo_t *rb = add_router("beta", beta, BETA_ADDR, BETA_PORT);

  struct {
    const char *what;
    const char *server_nick;
    crypto_pk_t *server_key;
    const char *expect_nick;  // the nickname the connecting end expects
    int or_port;
    const char *message;  // logged by the end that refuses
    bool in_refuses;      // the accepting end refuses (else the connecting end)
  } cases[] = {
      {"no certificate at a client", "alpha", alpha, nullptr, 0,
       "Neither peer sent a cert! Closing.", true},
      {"unknown nickname", "gamma", other, "gamma", 0,
       "Unrecognized router with nickname 'gamma' at 127.0.0.1:9101", false},
      {"certificate not signed by the listed key", "alpha", other, "alpha", 0,
       "Other side 'alpha' (127.0.0.1:9101) has a cert but it's invalid. Closing.", false},
      {"someone else answered", "beta", beta, "alpha", 0,
       "Other side (127.0.0.1:9101) is 'beta', but we tried to connect to 'alpha'", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    options.ORPort = c.or_port;
    LogCapture log(SEVERITY_INFO);
    // The connecting end is a client without certificates.
    link(c.server_key, c.server_nick, nullptr, nullptr, nullptr);
    out_->nickname = c.expect_nick ? c.expect_nick : "";
    out_->address = "127.0.0.1";
    node_directory_stale_clear();
    pump();
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    // Only a router the directory does not name makes the directory look
    // old (and so fetched again early).
    EXPECT_EQ(std::strstr(c.message, "Unrecognized") != nullptr, node_directory_stale());
    connection_t *refuser = c.in_refuses ? in_ : out_;
    EXPECT_TRUE(refuser->marked_for_close);
    // A refused peer never had an open link: closing it records a failed
    // connect for the router the connecting end expected, not a drop.
    EXPECT_NE(OR_CONN_STATE_OPEN, refuser->state);
    reputation_init();
    connection_about_to_close(refuser);
    if (c.expect_nick && !c.in_refuses) {
      const or_reputation_t *hist = reputation_get(c.expect_nick, 0);
      EXPECT_EQ(1u, hist->n_conn_fail);
      EXPECT_EQ(0u, hist->n_conn_ok);
      EXPECT_NE(0, hist->down_since);
    }
  }

  // A nickname in another letter case is the same router.
  options.ORPort = 0;
  link(alpha, "alpha", nullptr, nullptr, ra);
  out_->nickname = "ALPHA";
  pump();
  EXPECT_TRUE(accepted(out_));

  // A second incoming link from a router that already has one is refused;
  // the first stays.
  options.ORPort = 9100;
  link(alpha, "alpha", beta, "beta", ra);
  pump();
  ASSERT_TRUE(accepted(in_));
  connection_t *first = in_;
  LogCapture log(SEVERITY_INFO);
  link(alpha, "alpha", beta, "beta", ra);
  pump();
  EXPECT_TRUE(in_->marked_for_close);
  EXPECT_TRUE(log.contains("Router beta is already connected on fd " + std::to_string(first->s) +
                           ". Dropping fd " + std::to_string(in_->s) + "."));
  EXPECT_TRUE(accepted(first));
  (void)rb;
}

// A router the directory lacks makes it look stale (and so fetched early)
// only when the peer proves the identity its chain presents, and only once
// a name: a certificate with a name in it costs nothing to make, and one
// cheap handshake every ten seconds once made every relay fetch sixty
// times as often.
TEST_F(OrTlsTest, OnlyAProvenNewIdentityMakesTheDirectoryLookStale) {
  crypto_pk_t *other = fixture::test_key(2), *third = fixture::test_key(3);
  ossl_ptr<X509> foreign_identity = kiv_tls_make_certificate(
      third, third, "x <identity>", "x <identity>", KIV_TLS_IDENTITY_CERT_LIFETIME);
  ASSERT_TRUE(foreign_identity);
  enum chain_t { PROVES, NO_IDENTITY, FOREIGN_IDENTITY };
  struct {
    const char *what;
    const char *nick;
    chain_t chain;
    bool stale;
  } cases[] = {
      {"link certificate without the identity certificate", "gamma1", NO_IDENTITY, false},
      {"identity certificate of another key", "gamma2", FOREIGN_IDENTITY, false},
      {"a chain that proves its identity", "gamma3", PROVES, true},
      {"the same name again", "gamma3", PROVES, false},
      {"another name", "gamma4", PROVES, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    options.ORPort = 0;
    link(other, c.nick, nullptr, nullptr, nullptr);
    out_->nickname = c.nick;
    out_->address = "127.0.0.1";
    SSL *server = in_->tls->ssl.get();
    if (c.chain != PROVES) {
      ASSERT_EQ(SSL_clear_chain_certs(server), 1);
    }
    if (c.chain == FOREIGN_IDENTITY) {
      ASSERT_EQ(SSL_add1_chain_cert(server, foreign_identity.get()), 1);
    }
    node_directory_stale_clear();
    LogCapture log(SEVERITY_INFO);
    pump();
    EXPECT_TRUE(log.contains(std::string("Unrecognized router with nickname '") + c.nick))
        << log.text();
    EXPECT_TRUE(out_->marked_for_close);
    EXPECT_EQ(c.stale, node_directory_stale());
  }
}

TEST_F(OrTlsTest, NineteenCharacterNickname) {
  const std::string nick = "abcdefghijklmnopqrs";
  ASSERT_EQ(19u, nick.size());
  routerinfo_t *r = add_router(nick, fixture::test_key(0), ALPHA_ADDR, ALPHA_PORT);
  link(fixture::test_key(0), nick.c_str(), nullptr, nullptr, r);
  pump();
  EXPECT_TRUE(accepted(out_));
  EXPECT_EQ(nick, out_->nickname);
}

// Links count as opened by the TLS version they agreed on: TLS 1.3 between
// modern nodes, 1.2 when either end is a 0.0.7 node.
TEST_F(OrTlsTest, OpenedLinksCountedByTlsVersion) {
  crypto_pk_t *alpha = fixture::test_key(0), *beta = fixture::test_key(1);
  routerinfo_t *ra = add_router("alpha", alpha, ALPHA_ADDR, ALPHA_PORT);
  add_router("beta", beta, BETA_ADDR, BETA_PORT);
  options.ORPort = 9100;
  const struct {
    int server_modern, client_modern, version_index;
  } cases[] = {{1, 1, 3}, {0, 1, 2}, {1, 0, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.server_modern * 10 + c.client_modern);
    stats_reset();
    LogCapture log(SEVERITY_INFO);
    link(alpha, "alpha", beta, "beta", ra, c.server_modern, c.client_modern);
    pump();
    ASSERT_TRUE(accepted(in_) && accepted(out_));
    for (int v = 0; v < STATS_TLS_VERSIONS; ++v)
      EXPECT_EQ(v == c.version_index ? 2u : 0u, node_stats.links_opened[v]) << v;
    EXPECT_TRUE(log.contains(std::string("Link with beta (127.0.0.1:9102) open under TLS ") +
                             stats_tls_version_name(c.version_index)))
        << log.text();
    drop_links();
  }
}

// Counts the key updates a session sends and receives.
struct key_updates_t {
  int sent = 0, received = 0;
};
void count_key_updates(int write_p, int /*version*/, int content_type, const void *buf, size_t len,
                       SSL * /*ssl*/, void *arg) {
  if (content_type != SSL3_RT_HANDSHAKE || len < 1 ||
      static_cast<const uint8_t *>(buf)[0] != SSL3_MT_KEY_UPDATE)
    return;
  auto *n = static_cast<key_updates_t *>(arg);
  ++(write_p ? n->sent : n->received);
}

// Under TLS 1.3 either end may ask the other for new keys at any time: the
// library reads the request and sends its own new keys before its next
// record of data. With cells flowing both ways and each end asking in turn,
// the main loop carries every cell and every key update.
TEST_F(OrTlsTest, KeyUpdatesBothWaysWhileCellsFlow) {
  crypto_pk_t *alpha = fixture::test_key(0), *beta = fixture::test_key(1);
  routerinfo_t *ra = add_router("alpha", alpha, ALPHA_ADDR, ALPHA_PORT);
  add_router("beta", beta, BETA_ADDR, BETA_PORT);
  options.ORPort = 9100;
  connection_buckets_init();  // a full bandwidth bucket, so that links read
  link(alpha, "alpha", beta, "beta", ra);
  pump();
  ASSERT_TRUE(accepted(in_) && accepted(out_));
  ASSERT_STREQ("TLSv1.3", SSL_get_version(in_->tls->ssl.get()));
  in_->receiver_bucket = out_->receiver_bucket = 1 << 30;
  key_updates_t at_in, at_out;
  SSL_set_msg_callback(in_->tls->ssl.get(), count_key_updates);
  SSL_set_msg_callback_arg(in_->tls->ssl.get(), &at_in);
  SSL_set_msg_callback(out_->tls->ssl.get(), count_key_updates);
  SSL_set_msg_callback_arg(out_->tls->ssl.get(), &at_out);

  stats_reset();
  cell_t padding;
  padding.command = CELL_CMD_PADDING;
  constexpr int REQUESTS = 6, CELLS = 300;
  uint64_t expected = 0;
  // A request every other round, from each end in turn; the round after
  // carries the answer (a request made while an answer waits would stand
  // for both).
  for (int round = 0; round < 2 * REQUESTS; ++round) {
    if (round % 2 == 0) {
      connection_t *asking = round % 4 ? in_ : out_;
      ASSERT_EQ(1, SSL_key_update(asking->tls->ssl.get(), SSL_KEY_UPDATE_REQUESTED));
    }
    for (int i = 0; i < CELLS; ++i) {
      connection_or_queue_cell(&padding, in_);
      connection_or_queue_cell(&padding, out_);
    }
    expected += 2 * CELLS;
    for (int pass = 0; pass < 200 && node_stats.cells_received[0] < expected; ++pass)
      ASSERT_EQ(0, main_loop_poll_pass(10));
    ASSERT_EQ(expected, node_stats.cells_received[0]) << "round " << round;
  }
  // Each request went out and was answered once.
  EXPECT_EQ(REQUESTS, at_in.sent);
  EXPECT_EQ(REQUESTS, at_out.sent);
  EXPECT_EQ(at_in.sent, at_out.received);
  EXPECT_EQ(at_out.sent, at_in.received);
  EXPECT_TRUE(accepted(in_) && accepted(out_));
  for (connection_t *c : {in_, out_}) {
    EXPECT_EQ(0, c->outbuf_flush_len);
    EXPECT_EQ(0u, kiv_tls_pending_output(c->tls.get()));
  }
}

// A TLS 1.2 server may ask its client to renegotiate (a HelloRequest). The
// client sends its hello, and until the server answers the session cannot
// write data: the link then waits for input, not for a writable socket
// (which would wake every pass for nothing), and tries again once it has
// read.
TEST_F(OrTlsTest, WriteThatNeedsThePeerWaitsForInput) {
  crypto_pk_t *alpha = fixture::test_key(0), *beta = fixture::test_key(1);
  routerinfo_t *ra = add_router("alpha", alpha, ALPHA_ADDR, ALPHA_PORT);
  add_router("beta", beta, BETA_ADDR, BETA_PORT);
  options.ORPort = 9100;
  connection_buckets_init();  // a full bandwidth bucket, so that links read
  link(alpha, "alpha", beta, "beta", ra, 0, 0);
  pump();
  ASSERT_TRUE(accepted(in_) && accepted(out_));
  ASSERT_STREQ("TLSv1.2", SSL_get_version(out_->tls->ssl.get()));
  // The test speaks for the server: its end leaves the loop.
  connection_stop_reading(in_);
  fixture::Tls12Records server(out_->tls->ssl.get(), true);
  const std::string hello_request = server.seal(SSL3_RT_HANDSHAKE, std::string(4, '\0'));
  ASSERT_EQ(static_cast<ssize_t>(hello_request.size()),
            send(in_->s, hello_request.data(), hello_request.size(), 0));
  auto server_readable = [this] {
    struct pollfd p = {in_->s, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };
  for (int pass = 0; pass < 20 && !server_readable(); ++pass) ASSERT_EQ(0, main_loop_poll_pass(10));
  ASSERT_TRUE(server_readable()) << "the client sent no hello";

  cell_t padding;
  padding.command = CELL_CMD_PADDING;
  connection_or_queue_cell(&padding, out_);
  ASSERT_EQ(0, main_loop_poll_pass(10));
  EXPECT_EQ(static_cast<int>(CELL_WIRE_LEN), out_->outbuf_flush_len);
  EXPECT_FALSE(connection_is_writing(out_));
  EXPECT_TRUE(out_->wants_to_write);
  EXPECT_TRUE(connection_is_reading(out_));
  EXPECT_FALSE(out_->marked_for_close);

  // A record from the server (an empty one of data) is read: the write is
  // tried again.
  const std::string empty = server.seal(SSL3_RT_APPLICATION_DATA, "");
  ASSERT_EQ(static_cast<ssize_t>(empty.size()), send(in_->s, empty.data(), empty.size(), 0));
  ASSERT_EQ(0, connection_read_into_inbuf(out_));
  EXPECT_TRUE(connection_is_writing(out_));
  EXPECT_FALSE(out_->wants_to_write);
}

// A burst of handshakes readable at once: each pass of the loop runs at most
// HANDSHAKE_STEPS_PER_PASS of their steps, the next pass goes on with the
// ones left waiting, and every handshake still completes.
TEST_F(OrTlsTest, BurstOfHandshakesIsServedAFewStepsAPass) {
  options.ORPort = 9100;
  connection_buckets_init();  // a full bandwidth bucket, so that links read
  const int count = 2 * HANDSHAKE_STEPS_PER_PASS + 3;
  ASSERT_EQ(0,
            kiv_tls_context_create(fixture::test_key(0), 1, "alpha", KIV_TLS_LINK_KEY_LIFETIME, 1));
  std::vector<connection_t *> servers;
  std::vector<int> client_fds;
  for (int i = 0; i < count; ++i) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    servers.push_back(make_end(fds[0], 0x7f000009, static_cast<uint16_t>(40000 + i)));
    ASSERT_EQ(0, connection_or_start_tls(servers.back(), 1));
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    client_fds.push_back(fds[1]);
  }
  ASSERT_EQ(0, kiv_tls_context_create(nullptr, 0, nullptr, 0, 1));
  std::vector<kiv_tls_t *> clients;
  for (int fd : client_fds) {
    clients.push_back(kiv_tls_new(fd, 0));
    ASSERT_NE(nullptr, clients.back());
    EXPECT_EQ(KIV_TLS_NEED_READ, kiv_tls_run_handshake(clients.back()));  // hello sent
  }
  auto answered = [&] {
    int n = 0;
    for (int fd : client_fds) {
      struct pollfd p = {fd, POLLIN, 0};
      n += poll(&p, 1, 0) > 0;
    }
    return n;
  };
  ASSERT_EQ(0, main_loop_poll_pass(0));
  EXPECT_EQ(HANDSHAKE_STEPS_PER_PASS, answered());
  ASSERT_EQ(0, main_loop_poll_pass(0));
  EXPECT_EQ(2 * HANDSHAKE_STEPS_PER_PASS, answered());
  ASSERT_EQ(0, main_loop_poll_pass(0));
  EXPECT_EQ(count, answered());

  auto all_open = [&] {
    for (connection_t *c : servers)
      if (c->state != OR_CONN_STATE_OPEN) return false;
    return true;
  };
  std::vector<bool> client_done(clients.size(), false);
  for (int round = 0; round < 20 && !all_open(); ++round) {
    for (size_t i = 0; i < clients.size(); ++i)
      if (!client_done[i]) client_done[i] = kiv_tls_run_handshake(clients[i]) == KIV_TLS_DONE;
    ASSERT_EQ(0, main_loop_poll_pass(0));
  }
  EXPECT_TRUE(all_open());
  for (connection_t *c : servers) EXPECT_FALSE(c->marked_for_close);
  for (kiv_tls_t *t : clients) kiv_tls_release(t);
  for (int fd : client_fds) close(fd);
}

// ---------------------------------------------------------------------------
// Two routers that link to each other at the same moment. Both live in this
// process: each end of each link runs under its own router's TLS context,
// and while an end runs, its router's identity is the installed one. Their
// addresses differ, so each router's lookups see only its own ends.

class MutualLinkTest : public OrTlsTest {
 protected:
  struct Node {
    crypto_pk_t *key;
    routerinfo_t *router;
  };
  struct Link {
    Node *from, *to;
    connection_t *out = nullptr, *in = nullptr;
  };

  void SetUp() override {
    OrTlsTest::SetUp();
    options.ORPort = 9100;
    // Put back afterwards whatever identity an earlier test installed.
    saved_identity_ = identity_key_is_set() ? crypto_pk_ref(identity_key_current()) : nullptr;
  }
  void TearDown() override {
    identity_key_install(saved_identity_);
    OrTlsTest::TearDown();
  }

  static void become(const Node *node) { identity_key_install(crypto_pk_ref(node->key)); }

  // from connects to to: the accepting end under to's context, the
  // connecting end (which sends its hello at once) under from's.
  Link start_link(Node *from, Node *to) {
    Link l{from, to};
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    l.in = make_end(fds[0], 0x7f000009, 40000);
    l.out = make_end(fds[1], to->router->addr, to->router->or_port);
    connection_or_copy_router_info(l.out, to->router);
    become(to);
    EXPECT_EQ(0, kiv_tls_context_create(to->key, 1, to->router->nickname.c_str(),
                                        KIV_TLS_LINK_KEY_LIFETIME, modern_));
    EXPECT_EQ(0, connection_or_start_tls(l.in, 1));
    become(from);
    EXPECT_EQ(0, kiv_tls_context_create(from->key, 1, from->router->nickname.c_str(),
                                        KIV_TLS_LINK_KEY_LIFETIME, modern_));
    EXPECT_EQ(0, connection_or_start_tls(l.out, 0));
    return l;
  }

  // One handshake step of one end, as its router's main loop would run it;
  // a marked end is never run again, and its socket is closed as the close
  // pass would.
  static bool step(const Link &l, bool in_end) {
    connection_t *c = in_end ? l.in : l.out;
    if (c->marked_for_close || c->state != OR_CONN_STATE_HANDSHAKING) return false;
    become(in_end ? l.to : l.from);
    run_step(c);
    return true;
  }
  static void close_marked(const Link &l) {
    for (connection_t *c : {l.in, l.out})
      if (c->marked_for_close && c->s >= 0) connection_close_now(c);
  }
  // Runs both ends of one link until the chosen end has finished its
  // handshake (or failed), leaving the other end where it is.
  static void run_until_done(const Link &l, bool in_end) {
    const connection_t *c = in_end ? l.in : l.out;
    // A refused end stays in the handshaking state, marked.
    auto done = [c] { return c->marked_for_close || c->state != OR_CONN_STATE_HANDSHAKING; };
    for (int i = 0; i < 100; ++i) {
      if (done()) return;
      (void)step(l, in_end);
      if (done()) return;
      (void)step(l, !in_end);
    }
    ADD_FAILURE() << "end did not finish its handshake";
  }

  static bool accepted(const connection_t *c) {
    return !c->marked_for_close && c->state == OR_CONN_STATE_OPEN;
  }

  // An origin circuit waiting for its first link to `to`.
  static circuit_t *waiting_circuit(const Node *to) {
    circuit_t *c = circuit_create(0, nullptr);
    c->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    c->state = CIRCUIT_STATE_OR_WAIT;
    c->build_state = std::make_unique<build_state_t>();
    c->build_state->desired_len = 1;
    cpath_append_hop(&c->cpath, new cpath_hop_t());
    c->n_addr = to->router->addr;
    c->n_port = to->router->or_port;
    return c;
  }

  crypto_pk_t *saved_identity_ = nullptr;
  int modern_ = 1;  // the routers offer TLS 1.3
};

TEST_F(MutualLinkTest, TieBreakIsTheLowerIdentityDigest) {
  crypto_pk_t *a = fixture::test_key(0), *b = fixture::test_key(1);
  uint8_t da[DIGEST_LEN], db[DIGEST_LEN];
  ASSERT_EQ(0, crypto_pk_key_digest(a, da));
  ASSERT_EQ(0, crypto_pk_key_digest(b, db));
  const bool b_lower = memcmp(db, da, DIGEST_LEN) < 0;

  identity_key_install(nullptr);
  EXPECT_FALSE(connection_or_peer_link_wins(b));  // no identity of our own
  identity_key_install(crypto_pk_ref(a));
  EXPECT_EQ(b_lower, connection_or_peer_link_wins(b));
  EXPECT_FALSE(connection_or_peer_link_wins(a));  // equal digests: keep what is there
  EXPECT_FALSE(connection_or_peer_link_wins(nullptr));
  identity_key_install(crypto_pk_ref(b));
  EXPECT_EQ(!b_lower, connection_or_peer_link_wins(a));  // the other end agrees
}

TEST_F(MutualLinkTest, ExactlyOneLinkSurvives) {
  // The two routers, named by which has the lower identity digest.
  crypto_pk_t *k0 = fixture::test_key(0), *k1 = fixture::test_key(1);
  uint8_t d0[DIGEST_LEN], d1[DIGEST_LEN];
  ASSERT_EQ(0, crypto_pk_key_digest(k0, d0));
  ASSERT_EQ(0, crypto_pk_key_digest(k1, d1));
  if (memcmp(d1, d0, DIGEST_LEN) < 0) std::swap(k0, k1);
  Node low{k0, add_router("low", k0, ALPHA_ADDR, ALPHA_PORT)};
  Node high{k1, add_router("high", k1, BETA_ADDR, BETA_PORT)};

  enum Step { LOW_LINK_IN, LOW_LINK_OUT, HIGH_LINK_IN, HIGH_LINK_OUT };
  struct {
    const char *what;
    int modern;
    std::vector<Step> schedule;
    bool high_circuit_moves;  // high's waiting circuit goes to low's link
  } cases[] = {
      // Under TLS 1.2 the accepting end finishes first, so each accepting
      // end can decide while the router's own attempt is still handshaking.
      {"both attempts still handshaking", 0, {HIGH_LINK_IN, LOW_LINK_IN}, true},
      // low refuses high's link first, but high's end of it finishes (low
      // sent its last handshake message before refusing) and opens before
      // high judges low's link: high must still give its own up.
      {"high's refused attempt already open at high",
       0,
       {HIGH_LINK_IN, HIGH_LINK_OUT, LOW_LINK_IN},
       false},
      // Under TLS 1.3 the connecting end finishes first: high's attempt is
      // always open at high by the time low has judged it.
      {"TLS 1.3: accepting ends judge first", 1, {HIGH_LINK_IN, LOW_LINK_IN}, false},
      {"TLS 1.3: connecting ends open first", 1, {HIGH_LINK_OUT, LOW_LINK_OUT, LOW_LINK_IN}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    modern_ = c.modern;
    reputation_init();
    // Each router has a circuit waiting for its first link to the other.
    circuit_t *at_high = waiting_circuit(&low);
    circuit_t *at_low = waiting_circuit(&high);
    LogCapture log(SEVERITY_INFO);
    Link low_link = start_link(&low, &high);
    Link high_link = start_link(&high, &low);
    for (Step s : c.schedule) {
      const Link &l = (s == LOW_LINK_IN || s == LOW_LINK_OUT) ? low_link : high_link;
      run_until_done(l, s == LOW_LINK_IN || s == HIGH_LINK_IN);
    }
    // Then both routers' loops run on: closed sockets reach their peers.
    for (int round = 0; round < 100; ++round) {
      close_marked(low_link);
      close_marked(high_link);
      bool busy = false;
      for (const Link *l : {&low_link, &high_link})
        for (bool in_end : {false, true}) busy |= step(*l, in_end);
      if (!busy) break;
    }

    // The link low opened survives at both ends; high's is gone at both.
    EXPECT_TRUE(accepted(low_link.out));
    EXPECT_TRUE(accepted(low_link.in));
    EXPECT_TRUE(high_link.out->marked_for_close);
    EXPECT_TRUE(high_link.in->marked_for_close);
    EXPECT_EQ(low_link.in, connection_get_by_addr_port(low.router->addr, low.router->or_port));
    EXPECT_EQ(low_link.out, connection_get_by_addr_port(high.router->addr, high.router->or_port));
    EXPECT_TRUE(log.contains("Router low and this node connected to each other at once; keeping "
                             "its link (fd " +
                             std::to_string(low_link.in->s) + ") and closing ours (fd "))
        << log.text();
    EXPECT_TRUE(log.contains("Router high is already connected on fd " +
                             std::to_string(low_link.out->s) + ". Dropping fd "))
        << log.text();

    // low's circuit went out on its own link. high's circuit waited for
    // low's address, not for high's attempt, so low's link takes it over;
    // only a circuit whose CREATE already went out on high's attempt (which
    // opened at high first) fails with that link, as any circuit on a
    // closing link does.
    EXPECT_EQ(low_link.out, at_low->n_conn);
    EXPECT_EQ(CIRCUIT_STATE_BUILDING, at_low->state);
    EXPECT_EQ(c.high_circuit_moves ? low_link.in : high_link.out, at_high->n_conn);
    EXPECT_EQ(CIRCUIT_STATE_BUILDING, at_high->state);
    for (const Link *l : {&low_link, &high_link})
      for (connection_t *end : {l->in, l->out})
        if (end->marked_for_close) connection_about_to_close(end);
    // Giving up a duplicate is no failure of either router: neither is
    // recorded as down, whatever state the attempt given up had reached.
    for (const char *nick : {"low", "high"}) {
      const or_reputation_t *hist = reputation_get(nick, 0);
      EXPECT_EQ(0u, hist->n_conn_fail) << nick;
      EXPECT_EQ(0, hist->down_since) << nick;
    }
    EXPECT_FALSE(at_low->marked_for_close);
    EXPECT_EQ(!c.high_circuit_moves, at_high->marked_for_close != 0);
    if (c.high_circuit_moves) {
      buf_t *b = low_link.in->outbuf.get();
      ASSERT_EQ(CELL_WIRE_LEN, buf_datalen(b));
      cell_t create;
      cell_from_wire(&create, buf_data(b).first<CELL_WIRE_LEN>());
      EXPECT_EQ(CELL_CMD_CREATE, create.command);
      EXPECT_EQ(at_high->n_circ_id, create.circ_id);
    }
    circuit_list_free_all();
    circuit_failures_reset();
    drop_links();
  }
}

}  // namespace
}  // namespace kiv
