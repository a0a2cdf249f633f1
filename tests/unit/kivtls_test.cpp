#include "kivtls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto_dh.h"
#include "crypto_pk.h"
#include "expect_assert.h"
#include "log_capture.h"
#include "tls12_records.h"

extern char **environ;

namespace kiv {
namespace {

using clock_type = std::chrono::steady_clock;
// Every loop below gives up after this long.
constexpr auto TEST_DEADLINE = std::chrono::seconds(20);

crypto_pk_t *identity_a() {
  static crypto_pk_t *pk = [] {
    crypto_pk_t *k = crypto_pk_new();
    EXPECT_EQ(crypto_pk_generate(k), 0);
    return k;
  }();
  return pk;
}

crypto_pk_t *identity_b() {
  static crypto_pk_t *pk = [] {
    crypto_pk_t *k = crypto_pk_new();
    EXPECT_EQ(crypto_pk_generate(k), 0);
    return k;
  }();
  return pk;
}

// Writing to a peer that has gone must fail with EPIPE, as in the process
// (start-up ignores the signal), rather than end the test run.
const bool sigpipe_ignored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

void set_nonblocking(int fd) { ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0); }

// A connected pair of non-blocking local sockets, closed at scope end.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    set_nonblocking(fd[0]);
    set_nonblocking(fd[1]);
  }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// Drives the handshake of every session until all are done; false if one
// fails or time runs out.
bool pump_handshakes(const std::vector<kiv_tls_t *> &sessions) {
  const auto deadline = clock_type::now() + TEST_DEADLINE;
  while (clock_type::now() < deadline) {
    bool all_done = true;
    std::vector<pollfd> waits;
    for (kiv_tls_t *t : sessions) {
      if (t->state == KIV_TLS_ST_OPEN) continue;
      int r = kiv_tls_run_handshake(t);
      if (r == KIV_TLS_FAILED) return false;
      if (r == KIV_TLS_DONE) continue;
      all_done = false;
      waits.push_back({t->sock, static_cast<short>(r == KIV_TLS_NEED_READ ? POLLIN : POLLOUT), 0});
    }
    if (all_done) return true;
    poll(waits.data(), waits.size(), 20);
  }
  return false;
}

// Reads exactly n bytes from an open session, or fewer if time runs out.
std::string recv_exactly(kiv_tls_t *t, size_t n) {
  std::string out;
  const auto deadline = clock_type::now() + TEST_DEADLINE;
  while (out.size() < n && clock_type::now() < deadline) {
    char buf[4096];
    int r = kiv_tls_recv(t, buf, std::min(sizeof buf, n - out.size()));
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
    } else if (r == KIV_TLS_NEED_READ || r == KIV_TLS_NEED_WRITE) {
      pollfd p = {t->sock, static_cast<short>(r == KIV_TLS_NEED_READ ? POLLIN : POLLOUT), 0};
      poll(&p, 1, 20);
    } else {
      break;
    }
  }
  return out;
}

// Whatever an open session can read now, without waiting.
std::string recv_available(kiv_tls_t *t) {
  std::string out;
  char buf[4096];
  int r;
  while ((r = kiv_tls_recv(t, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  return out;
}

// Writes all of data, waiting for the socket as needed, until it has left
// the session.
bool send_all(kiv_tls_t *t, const std::string &data) {
  size_t done = 0;
  const auto deadline = clock_type::now() + TEST_DEADLINE;
  while ((done < data.size() || kiv_tls_pending_output(t)) && clock_type::now() < deadline) {
    int r = kiv_tls_send(t, data.data() + done, data.size() - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
    } else if (r == KIV_TLS_NEED_READ || r == KIV_TLS_NEED_WRITE) {
      pollfd p = {t->sock, static_cast<short>(r == KIV_TLS_NEED_READ ? POLLIN : POLLOUT), 0};
      poll(&p, 1, 20);
    } else {
      return false;
    }
  }
  return done == data.size() && !kiv_tls_pending_output(t);
}

ossl_ptr<EVP_PKEY> peer_public_key(const kiv_tls_t *t) {
  X509 *cert = SSL_get0_peer_certificate(t->ssl.get());
  if (!cert) return nullptr;
  return ossl_ptr<EVP_PKEY>(X509_get_pubkey(cert));
}

// The entries of a name in order, as "SN=value" joined by "/".
std::string name_text(const X509_NAME *name) {
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
    const ASN1_STRING *v = X509_NAME_ENTRY_get_data(e);
    if (i) out += "/";
    out += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    out += "=";
    out.append(reinterpret_cast<const char *>(ASN1_STRING_get0_data(v)),
               static_cast<size_t>(ASN1_STRING_length(v)));
  }
  return out;
}

long asn1_time_to_unix(const ASN1_TIME *t) {
  struct tm tm = {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return static_cast<long>(timegm(&tm));
}

// Checks one certificate as Kiv builds them.
void expect_kiv_certificate(X509 *cert, const std::string &subject_cn,
                            const std::string &issuer_cn, long lifetime, crypto_pk_t *signer,
                            crypto_pk_t *subject_key) {
  SCOPED_TRACE(subject_cn);
  EXPECT_EQ(X509_get_version(cert), 2);  // version 3
  EXPECT_EQ(name_text(X509_get_subject_name(cert)), "O=KIV/CN=" + subject_cn);
  EXPECT_EQ(name_text(X509_get_issuer_name(cert)), "O=KIV/CN=" + issuer_cn);
  long not_before = asn1_time_to_unix(X509_get0_notBefore(cert));
  EXPECT_EQ(asn1_time_to_unix(X509_get0_notAfter(cert)) - not_before, lifetime);
  EXPECT_LE(std::labs(not_before - static_cast<long>(time(nullptr))), 60);
  int64_t serial = 0;
  EXPECT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert)), 1);
  EXPECT_EQ(serial, not_before);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha1WithRSAEncryption);
  EXPECT_EQ(X509_verify(cert, signer->key.get()), 1);
  if (subject_key) {
    ossl_ptr<EVP_PKEY> pub(X509_get_pubkey(cert));
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), subject_key->key.get()), 1);
  }
}

// ---------------------------------------------------------------- certificates

TEST(KivTlsCertTest, ValidityAllowanceAndSigner) {
  crypto_pk_t *id = identity_a();
  crypto_pk_ptr link(crypto_pk_new());
  ASSERT_EQ(crypto_pk_generate(link.get()), 0);
  ossl_ptr<X509> cert =
      kiv_tls_make_certificate(link.get(), id, "router1", "router1 <identity>", 7200);
  ASSERT_TRUE(cert);
  expect_kiv_certificate(cert.get(), "router1", "router1 <identity>", 7200, id, link.get());

  const time_t start = asn1_time_to_unix(X509_get0_notBefore(cert.get()));
  const time_t end = start + 7200;
  struct {
    time_t now;
    int result;
    const char *message;
  } cases[] = {
      {start - 80 * 60, 0, nullptr},  // starts 80 minutes ahead of our clock
      {start - 100 * 60, -1, "Certificate becomes valid in the future: possible clock skew."},
      {end + 80 * 60, 0, nullptr},  // expired 80 minutes ago
      {end + 100 * 60, -1, "Certificate already expired; possible clock skew."},
      {start + 10, 0, nullptr},
  };
  for (const auto &c : cases) {
    LogCapture log;
    EXPECT_EQ(kiv_tls_check_certificate(cert.get(), id, c.now), c.result) << c.now - start;
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
  }
  // Signed by another key than the listed identity key.
  LogCapture log;
  EXPECT_EQ(kiv_tls_check_certificate(cert.get(), identity_b(), start), -1);
  EXPECT_TRUE(log.contains("X509_verify on cert and pkey returned <= 0"));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(KivTlsDeathTest, LeftoverLibraryErrorsAreFatal) {
  ERR_clear_error();
  kiv_tls_assert_no_errors(__FILE__, __LINE__);  // empty queue: nothing happens
  EXPECT_KIV_ASSERT(
      {
        ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
        kiv_tls_assert_no_errors("conn.cpp", 12);
      },
      "Unhandled OpenSSL errors found at conn.cpp:12");
}

// ---------------------------------------------------------------- Kiv to Kiv

TEST(KivTlsLinkTest, RouterAndClientContexts) {
  LogCapture log;
  SocketPair sp;
  ASSERT_EQ(kiv_tls_context_create(identity_a(), 1, "kivrouter", KIV_TLS_LINK_KEY_LIFETIME, 1), 0);
  kiv_tls_ptr server(kiv_tls_new(sp.fd[0], 1));
  ASSERT_EQ(kiv_tls_context_create(nullptr, 0, nullptr, 0, 1), 0);
  kiv_tls_ptr client(kiv_tls_new(sp.fd[1], 0));
  ASSERT_TRUE(server && client);
  EXPECT_EQ(server->state, KIV_TLS_ST_HANDSHAKE);
  ASSERT_TRUE(pump_handshakes({server.get(), client.get()})) << log.text();

  EXPECT_STREQ(SSL_get_version(client->ssl.get()), "TLSv1.3");
  EXPECT_STREQ(SSL_get_cipher_name(client->ssl.get()), "TLS_AES_128_GCM_SHA256");
  // The client sees the router's link certificate and its identity
  // certificate behind it; the client presented nothing.
  EXPECT_EQ(kiv_tls_peer_sent_cert(client.get()), 1);
  EXPECT_EQ(kiv_tls_peer_sent_cert(server.get()), 0);
  STACK_OF(X509) *chain = SSL_get_peer_cert_chain(client->ssl.get());
  ASSERT_EQ(sk_X509_num(chain), 2);
  expect_kiv_certificate(sk_X509_value(chain, 0), "kivrouter", "kivrouter <identity>",
                         KIV_TLS_LINK_KEY_LIFETIME, identity_a(), nullptr);
  expect_kiv_certificate(sk_X509_value(chain, 1), "kivrouter <identity>", "kivrouter <identity>",
                         KIV_TLS_IDENTITY_CERT_LIFETIME, identity_a(), identity_a());
  char nick[20];
  ASSERT_EQ(kiv_tls_peer_nickname(client.get(), nick, sizeof nick), 0);
  EXPECT_STREQ(nick, "kivrouter");
  EXPECT_EQ(kiv_tls_verify(client.get(), identity_a()), 0);
  EXPECT_EQ(kiv_tls_verify(client.get(), identity_b()), -1);
  EXPECT_EQ(kiv_tls_verify(server.get(), identity_a()), -1);
  EXPECT_EQ(kiv_tls_peer_nickname(server.get(), nick, sizeof nick), -1);
  EXPECT_TRUE(log.contains("Peer has no certificate"));

  // Bytes both ways; one record read in part leaves the rest pending.
  std::string msg(1000, 'x');
  ASSERT_EQ(kiv_tls_send(client.get(), msg.data(), msg.size()), 1000);
  EXPECT_EQ(kiv_tls_send(client.get(), msg.data(), 0), 0);
  EXPECT_EQ(recv_exactly(server.get(), 10), std::string(10, 'x'));
  EXPECT_EQ(kiv_tls_pending_input(server.get()), 990);
  EXPECT_EQ(recv_exactly(server.get(), 990), std::string(990, 'x'));
  EXPECT_EQ(kiv_tls_pending_input(server.get()), 0);
  ASSERT_TRUE(send_all(server.get(), "answer"));
  EXPECT_EQ(recv_exactly(client.get(), 6), "answer");

  // A new router context: the existing link goes on working, a new link
  // gets the new link certificate under the same identity.
  ossl_ptr<EVP_PKEY> first_link_key = peer_public_key(client.get());
  SocketPair sp2;
  ASSERT_EQ(kiv_tls_context_create(identity_a(), 1, "kivrouter", KIV_TLS_LINK_KEY_LIFETIME, 1), 0);
  kiv_tls_ptr server2(kiv_tls_new(sp2.fd[0], 1));
  ASSERT_EQ(kiv_tls_context_create(nullptr, 0, nullptr, 0, 1), 0);
  kiv_tls_ptr client2(kiv_tls_new(sp2.fd[1], 0));
  ASSERT_TRUE(pump_handshakes({server2.get(), client2.get()}));
  ossl_ptr<EVP_PKEY> second_link_key = peer_public_key(client2.get());
  EXPECT_NE(EVP_PKEY_eq(first_link_key.get(), second_link_key.get()), 1);
  EXPECT_EQ(kiv_tls_verify(client2.get(), identity_a()), 0);
  ASSERT_TRUE(send_all(client.get(), "still here"));
  EXPECT_EQ(recv_exactly(server.get(), 10), "still here");

  // The router closes the first link cleanly (its alert leaves with the
  // next send, as everything the session writes does).
  SSL_shutdown(server->ssl.get());
  ASSERT_EQ(kiv_tls_send(server.get(), nullptr, 0), 0);
  char buf[16];
  int r = KIV_TLS_NEED_READ;
  const auto deadline = clock_type::now() + TEST_DEADLINE;
  while (r == KIV_TLS_NEED_READ && clock_type::now() < deadline) {
    r = kiv_tls_recv(client.get(), buf, sizeof buf);
    if (r == KIV_TLS_NEED_READ) {
      pollfd p = {client->sock, POLLIN, 0};
      poll(&p, 1, 20);
    }
  }
  EXPECT_EQ(r, KIV_TLS_CLOSED);
  EXPECT_EQ(client->state, KIV_TLS_ST_CLOSED);
}

TEST(KivTlsLinkTest, RoutersVerifyEachOther) {
  SocketPair sp;
  ASSERT_EQ(kiv_tls_context_create(identity_a(), 1, "alpha", KIV_TLS_LINK_KEY_LIFETIME, 1), 0);
  kiv_tls_ptr server(kiv_tls_new(sp.fd[0], 1));
  ASSERT_EQ(kiv_tls_context_create(identity_b(), 1, "bravo", KIV_TLS_LINK_KEY_LIFETIME, 1), 0);
  kiv_tls_ptr client(kiv_tls_new(sp.fd[1], 0));
  ASSERT_TRUE(pump_handshakes({server.get(), client.get()}));
  char nick[20];
  ASSERT_EQ(kiv_tls_peer_nickname(server.get(), nick, sizeof nick), 0);
  EXPECT_STREQ(nick, "bravo");
  ASSERT_EQ(kiv_tls_peer_nickname(client.get(), nick, sizeof nick), 0);
  EXPECT_STREQ(nick, "alpha");
  // The accepting side judges the leaf (the link certificate), not the
  // identity certificate that is all its chain shows.
  EXPECT_EQ(kiv_tls_verify(server.get(), identity_b()), 0);
  EXPECT_EQ(kiv_tls_verify(server.get(), identity_a()), -1);
  EXPECT_EQ(kiv_tls_verify(client.get(), identity_a()), 0);
  // As a router learns it: the identity key decoded from a descriptor.
  uint8_t der[512];
  int len = crypto_pk_to_der(identity_a(), der, sizeof der);
  ASSERT_GT(len, 0);
  crypto_pk_ptr listed(crypto_pk_from_der(der, static_cast<size_t>(len)));
  ASSERT_TRUE(listed);
  EXPECT_EQ(kiv_tls_verify(client.get(), listed.get()), 0);
}

// What two routers agree on, by whether each offers TLS 1.3: between
// modern nodes TLS 1.3 with AES-128-GCM over X25519; whenever one side is
// a 0.0.7 node (ModernCrypto 0), exactly the 0.0.7 handshake, TLS 1.2 with
// DHE-RSA-AES128-SHA on the 1024-bit group, whichever side it is. Either
// way each side sees the other's certificates as before and judges them
// against the right identity key, and nothing is left to resume.
TEST(KivTlsVersionTest, ModernNodesAgreeOnTls13AndServeLegacyPeersAsBefore) {
  const struct {
    const char *what;
    int server_modern, client_modern;
    const char *version, *cipher;
    int key_exchange;  // the server's ephemeral key as the client saw it
    int key_bits;
    // The one thing a 0.0.7 client sees differently from a modern router:
    // the marker a server able to speak TLS 1.3 puts at the end of its
    // random when it settles on TLS 1.2.
    bool downgrade_marker;
  } cases[] = {
      {"modern to modern", 1, 1, "TLSv1.3", "TLS_AES_128_GCM_SHA256", EVP_PKEY_X25519, 253, false},
      {"0.0.7 client to modern router", 1, 0, "TLSv1.2", "DHE-RSA-AES128-SHA", EVP_PKEY_DH, 1024,
       true},
      {"modern client to 0.0.7 router", 0, 1, "TLSv1.2", "DHE-RSA-AES128-SHA", EVP_PKEY_DH, 1024,
       false},
      {"0.0.7 to 0.0.7", 0, 0, "TLSv1.2", "DHE-RSA-AES128-SHA", EVP_PKEY_DH, 1024, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair sp;
    ASSERT_EQ(kiv_tls_context_create(identity_a(), 1, "alpha", KIV_TLS_LINK_KEY_LIFETIME,
                                     c.server_modern),
              0);
    kiv_tls_ptr server(kiv_tls_new(sp.fd[0], 1));
    ASSERT_EQ(kiv_tls_context_create(identity_b(), 1, "bravo", KIV_TLS_LINK_KEY_LIFETIME,
                                     c.client_modern),
              0);
    kiv_tls_ptr client(kiv_tls_new(sp.fd[1], 0));
    ASSERT_TRUE(pump_handshakes({server.get(), client.get()}));

    for (kiv_tls_t *t : {server.get(), client.get()}) {
      EXPECT_STREQ(SSL_get_version(t->ssl.get()), c.version);
      EXPECT_STREQ(SSL_get_cipher_name(t->ssl.get()), c.cipher);
      EXPECT_EQ(kiv_tls_protocol_version(t), SSL_version(t->ssl.get()));
      EXPECT_EQ(SSL_session_reused(t->ssl.get()), 0);
      EXPECT_EQ(SSL_SESSION_has_ticket(SSL_get0_session(t->ssl.get())), 0);
    }
    EVP_PKEY *kx = nullptr;
    ASSERT_EQ(SSL_get_peer_tmp_key(client->ssl.get(), &kx), 1);
    ossl_ptr<EVP_PKEY> kx_owner(kx);
    EXPECT_EQ(EVP_PKEY_get_base_id(kx), c.key_exchange);
    EXPECT_EQ(EVP_PKEY_get_bits(kx), c.key_bits);
    uint8_t server_random[32];
    ASSERT_EQ(SSL_get_server_random(client->ssl.get(), server_random, 32), 32u);
    EXPECT_EQ(std::memcmp(server_random + 24, "DOWNGRD\x01", 8) == 0, c.downgrade_marker);

    // Under TLS 1.3 the client's certificate arrives after the server's
    // Finished: the accepting side still holds the same view of it, the
    // leaf apart and the identity certificate as the chain.
    EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(client->ssl.get())), 2);
    STACK_OF(X509) *client_chain = SSL_get_peer_cert_chain(server->ssl.get());
    ASSERT_EQ(sk_X509_num(client_chain), 1);
    expect_kiv_certificate(sk_X509_value(client_chain, 0), "bravo <identity>", "bravo <identity>",
                           KIV_TLS_IDENTITY_CERT_LIFETIME, identity_b(), identity_b());
    char nick[20];
    ASSERT_EQ(kiv_tls_peer_nickname(server.get(), nick, sizeof nick), 0);
    EXPECT_STREQ(nick, "bravo");
    ASSERT_EQ(kiv_tls_peer_nickname(client.get(), nick, sizeof nick), 0);
    EXPECT_STREQ(nick, "alpha");
    EXPECT_EQ(kiv_tls_verify(server.get(), identity_b()), 0);
    EXPECT_EQ(kiv_tls_verify(server.get(), identity_a()), -1);
    EXPECT_EQ(kiv_tls_verify(client.get(), identity_a()), 0);
    EXPECT_EQ(kiv_tls_verify(client.get(), identity_b()), -1);

    ASSERT_TRUE(send_all(client.get(), "to alpha"));
    EXPECT_EQ(recv_exactly(server.get(), 8), "to alpha");
    ASSERT_TRUE(send_all(server.get(), "to bravo"));
    EXPECT_EQ(recv_exactly(client.get(), 8), "to bravo");
  }
}

TEST(KivTlsLinkTest, PeerNicknameCharactersAndLength) {
  struct {
    const char *nickname;
    size_t buf_len;
    int result;
    const char *expect;
  } cases[] = {
      {"abcdefghijklmnopqrs", 20, 0, "abcdefghijklmnopqrs"},
      {"abcdefghijklmnopqrs", 10, 0, "abcdefghi"},
      {"bad-name", 20, -1, ""},
  };
  for (const auto &c : cases) {
    LogCapture log;
    SocketPair sp;
    ASSERT_EQ(kiv_tls_context_create(identity_a(), 1, c.nickname, KIV_TLS_LINK_KEY_LIFETIME, 1), 0);
    kiv_tls_ptr server(kiv_tls_new(sp.fd[0], 1));
    ASSERT_EQ(kiv_tls_context_create(nullptr, 0, nullptr, 0, 1), 0);
    kiv_tls_ptr client(kiv_tls_new(sp.fd[1], 0));
    ASSERT_TRUE(pump_handshakes({server.get(), client.get()}));
    char buf[32] = "junk";
    EXPECT_EQ(kiv_tls_peer_nickname(client.get(), buf, c.buf_len), c.result) << c.nickname;
    EXPECT_STREQ(buf, c.expect);
    if (c.result < 0) {
      EXPECT_TRUE(log.contains("Peer certificate nickname has illegal characters."));
    }
  }
}

TEST(KivTlsLinkTest, GarbageFromThePeerFailsTheHandshake) {
  LogCapture log;
  SocketPair sp;
  ASSERT_EQ(kiv_tls_context_create(identity_a(), 1, "kivrouter", KIV_TLS_LINK_KEY_LIFETIME, 1), 0);
  kiv_tls_ptr server(kiv_tls_new(sp.fd[0], 1));
  const char junk[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(sp.fd[1], junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
  EXPECT_EQ(kiv_tls_run_handshake(server.get()), KIV_TLS_FAILED);
  EXPECT_TRUE(log.contains("TLS error while handshaking")) << log.text();
  // A peer that hangs up in the middle: the other side fails as well.
  SocketPair sp2;
  kiv_tls_ptr server2(kiv_tls_new(sp2.fd[0], 1));
  close(sp2.fd[1]);
  sp2.fd[1] = -1;
  EXPECT_EQ(kiv_tls_run_handshake(server2.get()), KIV_TLS_FAILED);
  // The alert for it could not be sent and is not kept: a link closed for
  // the failure must hold no output.
  EXPECT_EQ(kiv_tls_pending_output(server2.get()), 0u);
}

// Part of a record held by the session is not input a read could return:
// reporting it would make the loop poll without waiting until the rest
// arrives. Decrypted bytes left over are input.
TEST(KivTlsLinkTest, PartOfARecordIsNotPendingInput) {
  SocketPair sp;
  ASSERT_EQ(kiv_tls_context_create(identity_a(), 1, "kivrouter", KIV_TLS_LINK_KEY_LIFETIME, 1), 0);
  kiv_tls_ptr server(kiv_tls_new(sp.fd[0], 1));
  ASSERT_EQ(kiv_tls_context_create(nullptr, 0, nullptr, 0, 1), 0);
  kiv_tls_ptr client(kiv_tls_new(sp.fd[1], 0));
  ASSERT_TRUE(pump_handshakes({server.get(), client.get()}));

  // The client's records go to a socket of the test's, which hands them on
  // to the server piece by piece.
  SocketPair diverted;
  client->sock = diverted.fd[0];
  const std::string text(3000, 'r');
  ASSERT_TRUE(send_all(client.get(), text));
  std::string records(20000, '\0');
  const ssize_t n = recv(diverted.fd[1], records.data(), records.size(), 0);
  ASSERT_GT(n, 100);
  records.resize(static_cast<size_t>(n));
  ASSERT_EQ(send(sp.fd[1], records.data(), 100, 0), 100);

  char buf[4096];
  EXPECT_EQ(kiv_tls_recv(server.get(), buf, sizeof buf), KIV_TLS_NEED_READ);
  EXPECT_EQ(kiv_tls_pending_input(server.get()), 0);
  ASSERT_EQ(send(sp.fd[1], records.data() + 100, records.size() - 100, 0),
            static_cast<ssize_t>(records.size() - 100));
  EXPECT_EQ(recv_exactly(server.get(), 1000), text.substr(0, 1000));
  EXPECT_GT(kiv_tls_pending_input(server.get()), 0);
  EXPECT_EQ(recv_exactly(server.get(), 2000), text.substr(1000));
  EXPECT_EQ(kiv_tls_pending_input(server.get()), 0);
  client->sock = sp.fd[1];
}

// ---------------------------------------------------------------- pending writes

// Records leave in one send per write; when the socket is full they wait in
// the session, which takes nothing new until they are out, and the stream
// arrives whole and in order.
TEST(KivTlsLinkTest, FullSocketHoldsBackNewBytes) {
  SocketPair sp;
  int small = 4096;
  ASSERT_EQ(setsockopt(sp.fd[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(sp.fd[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(kiv_tls_context_create(identity_a(), 1, "kivrouter", KIV_TLS_LINK_KEY_LIFETIME, 1), 0);
  kiv_tls_ptr server(kiv_tls_new(sp.fd[0], 1));
  ASSERT_EQ(kiv_tls_context_create(nullptr, 0, nullptr, 0, 1), 0);
  kiv_tls_ptr client(kiv_tls_new(sp.fd[1], 0));
  ASSERT_TRUE(pump_handshakes({server.get(), client.get()}));

  // Write 4000-byte pieces of a counting stream until the socket is full.
  std::string stream;
  for (int i = 0; stream.size() < 2000000; ++i) stream += std::to_string(i) + ",";
  size_t sent = 0;
  int r = 0;
  while (sent + 6000 <= stream.size()) {
    r = kiv_tls_send(client.get(), stream.data() + sent, 4000);
    if (r < 0) break;
    ASSERT_EQ(r, 4000);
    sent += 4000;
  }
  ASSERT_EQ(r, KIV_TLS_NEED_WRITE);
  // What waits is the last write's records, no more; asking again, even
  // with nothing new, neither takes bytes nor claims the link is flushed.
  const size_t waiting = kiv_tls_pending_output(client.get());
  EXPECT_GT(waiting, 0u);
  EXPECT_LT(waiting, 4000u + 2 * 64);
  EXPECT_EQ(kiv_tls_send(client.get(), stream.data() + sent, 4000), KIV_TLS_NEED_WRITE);
  EXPECT_EQ(kiv_tls_send(client.get(), nullptr, 0), KIV_TLS_NEED_WRITE);
  EXPECT_EQ(kiv_tls_pending_output(client.get()), waiting);

  // The reader makes room; the next write, from another address, is taken
  // whole once the waiting records have left, and nothing is lost or
  // repeated on the way.
  std::string got = recv_exactly(server.get(), sent - 8000);
  std::string moved = stream.substr(sent, 6000);
  r = KIV_TLS_NEED_WRITE;
  const auto deadline = clock_type::now() + TEST_DEADLINE;
  while (r == KIV_TLS_NEED_WRITE && clock_type::now() < deadline) {
    r = kiv_tls_send(client.get(), moved.data(), moved.size());
    if (r < 0) {
      got += recv_available(server.get());
      pollfd p = {client->sock, POLLOUT, 0};
      poll(&p, 1, 20);
    }
  }
  ASSERT_EQ(r, 6000);
  sent += 6000;
  while (got.size() < sent && clock_type::now() < deadline) {
    (void)kiv_tls_send(client.get(), nullptr, 0);
    got += recv_available(server.get());
    pollfd p = {server->sock, POLLIN, 0};
    poll(&p, 1, 5);
  }
  EXPECT_EQ(kiv_tls_pending_output(client.get()), 0u);
  EXPECT_EQ(got, stream.substr(0, sent));

  // Fewer bytes than the deferred write is our own bug.
  client->wantwrite_n = 4000;
  EXPECT_KIV_ASSERT((void)kiv_tls_send(client.get(), stream.data(), 1000),
                    "n >= tls->wantwrite_n");
  client->wantwrite_n = 0;
}

// A ClientHello asking to renegotiate, as a record of the client's.
std::string renegotiating_hello(fixture::Tls12Records *client) {
  std::string body =
      "\x03\x03" + std::string(32, 'r') + std::string("\x00\x00\x02\x00\x33\x01\x00", 7);
  const std::string reneg = std::string("\xff\x01\x00\x0d\x0c", 5) + client->finished();
  body += std::string{0, static_cast<char>(reneg.size())} + reneg;
  const std::string message = std::string{1, 0, 0, static_cast<char>(body.size())} + body;
  return client->seal(SSL3_RT_HANDSHAKE, message);
}

// A peer that keeps asking to renegotiate and never reads: the library
// answers each hello with an alert, and the answers wait in the link's
// output. The link fails once they pass KIV_TLS_ANSWERS_MAX, instead of
// growing for ever; a large write of our own waiting meanwhile is not held
// against the peer.
TEST(KivTlsLinkTest, PeerThatNeverReadsTheAnswersLosesTheLink) {
  LogCapture log;
  SocketPair sp;
  int small = 4096;
  for (int fd : sp.fd) {
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  }
  ASSERT_EQ(kiv_tls_context_create(identity_a(), 1, "kivrouter", KIV_TLS_LINK_KEY_LIFETIME, 1), 0);
  kiv_tls_ptr victim(kiv_tls_new(sp.fd[0], 1));
  ASSERT_EQ(kiv_tls_context_create(nullptr, 0, nullptr, 0, 0), 0);
  kiv_tls_ptr peer(kiv_tls_new(sp.fd[1], 0));
  ASSERT_TRUE(pump_handshakes({victim.get(), peer.get()}));
  ASSERT_STREQ(SSL_get_version(victim->ssl.get()), "TLSv1.2");
  fixture::Tls12Records records(peer->ssl.get(), false);

  // A megabyte of cells that the peer does not take waits whole.
  const std::string batch(1 << 20, 'c');
  ASSERT_EQ(kiv_tls_send(victim.get(), batch.data(), batch.size()), static_cast<int>(batch.size()));
  const size_t batch_waiting = kiv_tls_pending_output(victim.get());
  ASSERT_GT(batch_waiting, batch.size() / 2);

  // One hello at a time, read (and answered) at once.
  auto renegotiate = [&]() -> int {
    const std::string record = renegotiating_hello(&records);
    EXPECT_EQ(send(sp.fd[1], record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    char buf[64];
    const int r = kiv_tls_recv(victim.get(), buf, sizeof buf);
    (void)kiv_tls_send(victim.get(), nullptr, 0);
    return r;
  };
  EXPECT_EQ(renegotiate(), KIV_TLS_NEED_READ);
  const size_t one_answer = kiv_tls_pending_output(victim.get()) - batch_waiting;
  EXPECT_GT(one_answer, 0u);
  EXPECT_LT(one_answer, 100u);

  int r = KIV_TLS_NEED_READ;
  size_t most_waiting = 0;
  int hellos = 1;
  while (r == KIV_TLS_NEED_READ && hellos < 10000) {
    r = renegotiate();
    ++hellos;
    most_waiting = std::max(most_waiting, kiv_tls_pending_output(victim.get()));
  }
  EXPECT_EQ(r, KIV_TLS_FAILED) << hellos << " hellos, " << most_waiting << " bytes waiting";
  EXPECT_LE(most_waiting, batch_waiting + KIV_TLS_ANSWERS_MAX + one_answer);
  EXPECT_GE(static_cast<size_t>(hellos) * one_answer, KIV_TLS_ANSWERS_MAX);
  EXPECT_TRUE(log.contains("A TLS peer keeps sending records that need an answer")) << log.text();
}

// ---------------------------------------------------------------- the openssl tool as peer

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kiv-tls-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string &name) const { return path + "/" + name; }
};

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (boundedly) until the file holds `text`, as a tool prints what it
// received.
void wait_for_text(const std::string &path, const char *text) {
  const auto deadline = clock_type::now() + TEST_DEADLINE;
  while (read_text(path).find(text) == std::string::npos && clock_type::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void write_cert(const std::string &path, X509 *cert) {
  ossl_ptr<BIO> out(BIO_new_file(path.c_str(), "w"));
  ASSERT_TRUE(out);
  ASSERT_EQ(PEM_write_bio_X509(out.get(), cert), 1);
}

// A child process with stdin from `stdin_fd` and stdout and stderr into
// files; killed by its pid if it outlives the test.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void start(const std::vector<std::string> &args, int stdin_fd, const std::string &out,
             const std::string &err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // The exit status, or -1 if it had to be killed at the deadline.
  int wait_exit() {
    const auto deadline = clock_type::now() + TEST_DEADLINE;
    int status = 0;
    while (clock_type::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
};

struct Pipe {
  int fd[2] = {-1, -1};
  // Close-on-exec, so that the child holds no copy of the write end and
  // sees the end of its input when ours closes.
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() { close_all(); }
  void close_write() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
  void close_all() {
    for (int &f : fd) {
      if (f >= 0) close(f);
      f = -1;
    }
  }
};

int listen_loopback(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Writes a Kiv router's certificate files for the openssl tool: link
// certificate, link key (PKCS#1 PEM) and identity certificate.
void write_router_files(const TempDir &dir, crypto_pk_t *identity, const char *nickname) {
  crypto_pk_ptr link(crypto_pk_new());
  ASSERT_EQ(crypto_pk_generate(link.get()), 0);
  std::string id_name = std::string(nickname) + " <identity>";
  ossl_ptr<X509> link_cert = kiv_tls_make_certificate(link.get(), identity, nickname,
                                                      id_name.c_str(), KIV_TLS_LINK_KEY_LIFETIME);
  ossl_ptr<X509> id_cert = kiv_tls_make_certificate(identity, identity, id_name.c_str(),
                                                    id_name.c_str(), KIV_TLS_IDENTITY_CERT_LIFETIME);
  ASSERT_TRUE(link_cert && id_cert);
  write_cert(dir.file("link.pem"), link_cert.get());
  write_cert(dir.file("identity.pem"), id_cert.get());
  ASSERT_EQ(crypto_pk_private_to_file(link.get(), dir.file("link.key").c_str()), 0);
}

std::vector<ossl_ptr<X509>> certs_in(const std::string &text) {
  std::vector<ossl_ptr<X509>> out;
  ossl_ptr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (X509 *c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(c);
  ERR_clear_error();  // the end of the text
  return out;
}

// The tool as a router linking to us, presenting a Kiv-style chain of its
// own: by default it gets TLS 1.3 (its certificate arriving after our
// Finished); held to TLS 1.2 it gets the 0.0.7 handshake.
TEST(KivTlsInteropTest, OpensslClientAgainstKivRouter) {
  const struct {
    std::vector<std::string> args;
    const char *protocol;  // as the tool prints it (its session block waits
                           // for a ticket under TLS 1.3, and none comes)
    const char *cipher, *temp_key;
  } cases[] = {
      {{"-tls1_2", "-cipher", "DHE-RSA-AES128-SHA:@SECLEVEL=0"},
       "Protocol  : TLSv1.2",
       "DHE-RSA-AES128-SHA",
       "DH, 1024 bits"},
      // Level 0 only so that the tool may use its 1024-bit key.
      {{"-cipher", "DEFAULT:@SECLEVEL=0"},
       "New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256",
       "TLS_AES_128_GCM_SHA256",
       "X25519, 253 bits"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.protocol);
    TempDir dir;
    write_router_files(dir, identity_b(), "sclient");
    ASSERT_EQ(kiv_tls_context_create(identity_a(), 1, "kivrouter", KIV_TLS_LINK_KEY_LIFETIME, 1),
              0);
    uint16_t port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    set_nonblocking(lfd);

    Pipe in;
    Child client;
    std::vector<std::string> args = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-showcerts", "-cert", dir.file("link.pem"), "-key",
                             dir.file("link.key"), "-cert_chain", dir.file("identity.pem")});
    client.start(args, in.fd[0], dir.file("out"), dir.file("err"));
    int fd = -1;
    const auto deadline = clock_type::now() + TEST_DEADLINE;
    while (fd < 0 && clock_type::now() < deadline) {
      fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(lfd);
    ASSERT_GE(fd, 0) << read_text(dir.file("err"));
    set_nonblocking(fd);
    kiv_tls_ptr tls(kiv_tls_new(fd, 1));
    ASSERT_TRUE(pump_handshakes({tls.get()})) << read_text(dir.file("err"));

    // We see the tool's link certificate and judge it against its
    // identity key.
    char nick[20];
    ASSERT_EQ(kiv_tls_peer_nickname(tls.get(), nick, sizeof nick), 0);
    EXPECT_STREQ(nick, "sclient");
    EXPECT_EQ(kiv_tls_verify(tls.get(), identity_b()), 0);
    EXPECT_EQ(kiv_tls_verify(tls.get(), identity_a()), -1);
    EXPECT_TRUE(send_all(tls.get(), "hello from kiv\n"));
    // Wait for the tool to print what it received, then let it finish.
    wait_for_text(dir.file("out"), "hello from kiv");
    in.close_write();
    EXPECT_EQ(client.wait_exit(), 0);
    close(fd);
    std::string out = read_text(dir.file("out"));
    SCOPED_TRACE(out);

    EXPECT_NE(out.find("hello from kiv"), std::string::npos);
    EXPECT_NE(out.find(c.protocol), std::string::npos);
    EXPECT_NE(out.find(std::string("Cipher is ") + c.cipher), std::string::npos);
    EXPECT_NE(out.find(std::string("Server Temp Key: ") + c.temp_key), std::string::npos);
    EXPECT_NE(out.find(" 0 s:O = KIV, CN = kivrouter\n"), std::string::npos);
    EXPECT_NE(out.find("   i:O = KIV, CN = \"kivrouter <identity>\"\n"), std::string::npos);
    EXPECT_NE(out.find(" 1 s:O = KIV, CN = \"kivrouter <identity>\"\n"), std::string::npos);
    std::vector<ossl_ptr<X509>> chain = certs_in(out);
    ASSERT_EQ(chain.size(), 2u);
    expect_kiv_certificate(chain[0].get(), "kivrouter", "kivrouter <identity>",
                           KIV_TLS_LINK_KEY_LIFETIME, identity_a(), nullptr);
    expect_kiv_certificate(chain[1].get(), "kivrouter <identity>", "kivrouter <identity>",
                           KIV_TLS_IDENTITY_CERT_LIFETIME, identity_a(), identity_a());
  }
}

// We link, as a router, to the tool presenting a Kiv-style chain: a server
// held to TLS 1.2 (as a 0.0.7 node) gets the 0.0.7 handshake, one that
// allows TLS 1.3 gets TLS 1.3 and our certificates after its Finished.
TEST(KivTlsInteropTest, KivRouterAgainstOpensslServer) {
  const struct {
    std::vector<std::string> args;
    const char *protocol, *cipher;
  } cases[] = {
      {{"-tls1_2", "-cipher", "DHE-RSA-AES128-SHA:@SECLEVEL=0"}, "TLSv1.2", "DHE-RSA-AES128-SHA"},
      {{"-cipher", "DEFAULT:@SECLEVEL=0"}, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.protocol);
    TempDir dir;
    write_router_files(dir, identity_b(), "sserver");
    {
      crypto_dh_ptr dh(crypto_dh_create());
      ossl_ptr<BIO> out(BIO_new_file(dir.file("dh.pem").c_str(), "w"));
      ASSERT_EQ(PEM_write_bio_Parameters(out.get(), dh->key.get()), 1);
    }
    // A free port: bound, read back, released for the tool.
    uint16_t port = 0;
    int probe = listen_loopback(&port);
    ASSERT_GE(probe, 0);
    close(probe);

    Pipe in;
    Child server;
    std::vector<std::string> args = {"openssl",     "s_server",
                                     "-accept",     "127.0.0.1:" + std::to_string(port),
                                     "-cert",       dir.file("link.pem"),
                                     "-key",        dir.file("link.key"),
                                     "-cert_chain", dir.file("identity.pem"),
                                     "-dhparam",    dir.file("dh.pem")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-verify", "1", "-naccept", "1"});
    server.start(args, in.fd[0], dir.file("out"), dir.file("err"));

    // Connect once the tool listens.
    int fd = -1;
    const auto deadline = clock_type::now() + TEST_DEADLINE;
    while (fd < 0 && clock_type::now() < deadline) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_GE(fd, 0) << read_text(dir.file("err"));
    set_nonblocking(fd);
    ASSERT_EQ(kiv_tls_context_create(identity_a(), 1, "kivrouter", KIV_TLS_LINK_KEY_LIFETIME, 1),
              0);
    kiv_tls_ptr tls(kiv_tls_new(fd, 0));
    ASSERT_TRUE(pump_handshakes({tls.get()})) << read_text(dir.file("err"));

    EXPECT_STREQ(SSL_get_version(tls->ssl.get()), c.protocol);
    EXPECT_STREQ(SSL_get_cipher_name(tls->ssl.get()), c.cipher);
    char nick[20];
    ASSERT_EQ(kiv_tls_peer_nickname(tls.get(), nick, sizeof nick), 0);
    EXPECT_STREQ(nick, "sserver");
    EXPECT_EQ(kiv_tls_verify(tls.get(), identity_b()), 0);
    EXPECT_EQ(kiv_tls_verify(tls.get(), identity_a()), -1);
    EXPECT_TRUE(send_all(tls.get(), "hello from kiv\n"));
    wait_for_text(dir.file("out"), "hello from kiv");
    tls.reset();
    close(fd);
    in.close_write();
    EXPECT_EQ(server.wait_exit(), 0);
    std::string out = read_text(dir.file("out"));
    std::string err = read_text(dir.file("err"));
    SCOPED_TRACE(out + err);
    EXPECT_NE(out.find("hello from kiv"), std::string::npos);
    // The tool received our chain: link certificate first, then identity.
    EXPECT_NE((out + err).find("depth=1 O = KIV, CN = \"kivrouter <identity>\""),
              std::string::npos);
    EXPECT_NE((out + err).find("depth=0 O = KIV, CN = kivrouter"), std::string::npos);
    EXPECT_NE(out.find("subject=O = KIV, CN = kivrouter"), std::string::npos);
    EXPECT_NE(out.find("issuer=O = KIV, CN = \"kivrouter <identity>\""), std::string::npos);
    EXPECT_NE(out.find(std::string("CIPHER is ") + c.cipher), std::string::npos);
    std::vector<ossl_ptr<X509>> certs = certs_in(out);
    ASSERT_EQ(certs.size(), 1u);
    expect_kiv_certificate(certs[0].get(), "kivrouter", "kivrouter <identity>",
                           KIV_TLS_LINK_KEY_LIFETIME, identity_a(), nullptr);
  }
}

}  // namespace
}  // namespace kiv
