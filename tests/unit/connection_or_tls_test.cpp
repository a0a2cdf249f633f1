// OR links over real TLS sessions on a socket pair: the handshake steps and
// peer verification in its fixed order (certificate present, nickname,
// known router, certificate signed by the listed identity key, expected
// nickname, no duplicate incoming link).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto.h"
#include "kivtls.h"
#include "log_capture.h"
#include "main.h"
#include "router_fixture.h"
#include "routerlist.h"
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
  }
  void TearDown() override {
    for (connection_t *c : conns_) {
      if (connection_in_array(c)) (void)connection_table_remove(c);
      connection_destroy(c);
    }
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
    routerinfo_t *raw = r.release();
    slist_add(routerlist->routers, raw);
    return raw;
  }

  // One end of a fresh socket pair as a listed OR connection.
  connection_t *make_end(int fd, uint32_t addr, uint16_t port) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    connection_t *c = connection_create(CONN_TYPE_OR);
    c->s = fd;
    c->addr = addr;
    c->port = port;
    c->address = "127.0.0.1";
    c->state = OR_CONN_STATE_CONNECTING;
    EXPECT_EQ(0, connection_add(c));
    conns_.push_back(c);
    return c;
  }

  // A link whose accepting end runs under a router context (identity
  // `server_key`, nickname `server_nick`) and whose connecting end runs
  // under a router context of its own (`client_nick`) or, when that is
  // null, under a client context without certificates. The connecting end
  // believes it reached `expect` (copied from the router list when named).
  void link(crypto_pk_t *server_key, const char *server_nick, crypto_pk_t *client_key,
            const char *client_nick, routerinfo_t *expect) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    in_ = make_end(fds[0], 0x7f000009, 40000);
    out_ = make_end(fds[1], ALPHA_ADDR, ALPHA_PORT);
    if (expect) connection_or_copy_router_info(out_, expect);

    ASSERT_EQ(0, kiv_tls_context_create(server_key, 1, server_nick, KIV_TLS_LINK_KEY_LIFETIME));
    ASSERT_EQ(0, connection_or_start_tls(in_, 1));
    if (client_nick) {
      ASSERT_EQ(0, kiv_tls_context_create(client_key, 1, client_nick, KIV_TLS_LINK_KEY_LIFETIME));
    } else {
      ASSERT_EQ(0, kiv_tls_context_create(nullptr, 0, nullptr, 0));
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
        if (connection_or_step_handshake(c) < 0) connection_mark_for_close(c);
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
    pump();
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    EXPECT_TRUE(c.in_refuses ? in_->marked_for_close : out_->marked_for_close);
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

TEST_F(OrTlsTest, NineteenCharacterNickname) {
  const std::string nick = "abcdefghijklmnopqrs";
  ASSERT_EQ(19u, nick.size());
  routerinfo_t *r = add_router(nick, fixture::test_key(0), ALPHA_ADDR, ALPHA_PORT);
  link(fixture::test_key(0), nick.c_str(), nullptr, nullptr, r);
  pump();
  EXPECT_TRUE(accepted(out_));
  EXPECT_EQ(nick, out_->nickname);
}

}  // namespace
}  // namespace kiv
