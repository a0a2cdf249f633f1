// The directory protocol on both sides: the status-line and URL readers, the
// server's answers to good, malformed and refused requests, the client's
// requests and its handling of each kind of answer, and the directory work
// of the periodic events (schedule and TLS-context rotation) on a clock the
// test moves.
#include "directory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "circuitbuild.h"
#include "conn_fixture.h"
#include "connection.h"
#include "connection_or.h"
#include "cpuworker.h"
#include "kivtls.h"
#include "log_capture.h"
#include "main.h"
#include "node_fixture.h"
#include "nodestate.h"
#include "rendcommon.h"
#include "rendservice.h"

namespace kiv {
namespace {

using testing::fingerprint_of;
using testing::pooled_key;
using testing::signed_descriptor;

TEST(DirProtocolParseTest, StatusLines) {
  struct {
    const char *headers;
    int rc;
    int code;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", 0, 200},
      {"HTTP/1.1 200 OK\r\n\r\n", 0, 200},
      {"  \r\nHTTP/1.0 503 Directory unavailable\r\n\r\n", 0, 503},
      {"HTTP/1.0 100 Continue\r\n\r\n", 0, 100},
      {"HTTP/1.0 599 X\r\n\r\n", 0, 599},
      {"HTTP/2.0 200 OK\r\n\r\n", -1, 0},
      {"HTTP/1.2 200 OK\r\n\r\n", -1, 0},
      {"HTTP/1.0 600 X\r\n\r\n", -1, 0},
      {"HTTP/1.0 99 X\r\n\r\n", -1, 0},
      {"HTTP/1.0 OK\r\n\r\n", -1, 0},
      {"HTTP/1. 200 OK\r\n\r\n", -1, 0},
      {"HTTP/1.0 99999999999999999999 X\r\n\r\n", -1, 0},
      {"HTTP/1.0", -1, 0},
      {"", -1, 0},
      {"http/1.0 200 OK\r\n\r\n", -1, 0},
  };
  for (const auto &c : cases) {
    LogCapture log;
    int code = 0;
    EXPECT_EQ(parse_http_status(c.headers, &code), c.rc) << c.headers;
    if (c.rc == 0) {
      EXPECT_EQ(code, c.code) << c.headers;
    } else {
      EXPECT_TRUE(log.contains("Failed to parse header '")) << c.headers;
    }
  }
}

TEST(DirProtocolParseTest, RequestUrls) {
  struct {
    const char *headers;
    const char *url;  // null: malformed
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "/"},
      {"  POST\t/rendezvous/publish HTTP/1.0\r\n\r\n", "/rendezvous/publish"},
      {"GET /a#frag HTTP/1.0\r\n\r\n", "/a"},
      {"GET / \r\n\r\n", "/"},
      {"GET /\r\n\r\n", nullptr},
      {"GET /", nullptr},
      {"GET  \r\n\r\n", nullptr},
      {"GET", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    std::string url;
    EXPECT_EQ(parse_http_url(c.headers, &url), c.url ? 0 : -1) << c.headers;
    if (c.url) {
      EXPECT_EQ(url, c.url) << c.headers;
    }
  }
}

// An authority (keys from the pool, nothing listening) whose directory
// connections are driven one pass at a time over socket pairs and loopback
// sockets.
class DirProtocolTest : public testing::NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    become_authority();
    connection_buckets_init();
    node_state().directory_fetched = false;
    directory_fetch_schedule_reset();
    node_unknown_routers_clear();
    node_directory_stale_clear();
    rend_cache_create();
  }
  void TearDown() override {
    directory_fetch_schedule_reset();
    node_unknown_routers_clear();
    node_directory_stale_clear();
    cpuworkers_free_all();
    fixture::free_listed_connections();
    for (int fd : fds_) close(fd);
    kiv_tls_clock_seam.restore();
    rend_cache_free_all();
    NodeTest::TearDown();
  }

  // A server connection as the directory listener makes it; *peer_out is
  // the client's end.
  connection_t *server_conn(int *peer_out) {
    connection_t *c = fixture::listed_socketpair_conn(
        CONN_TYPE_DIR, DIR_CONN_STATE_AWAITING_COMMAND, peer_out);
    c->purpose = DIR_PURPOSE_SERVE;
    fds_.push_back(*peer_out);
    return c;
  }

  static bool readable(int fd) { return fixture::fd_readable(fd); }
  static void pass() { fixture::loop_pass(); }

  // Drives the loop until the peer sees the end of the stream (or a few
  // seconds pass); everything it received.
  static std::string answer_to(int peer, const std::string &request, bool *closed_out = nullptr) {
    if (!request.empty()) {
      EXPECT_EQ(send(peer, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    }
    std::string out;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      pass();
      char chunk[65536];
      for (;;) {
        ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
          out.append(chunk, static_cast<size_t>(n));
          continue;
        }
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      if (!closed) usleep(1000);
    }
    if (closed_out) *closed_out = closed;
    return out;
  }

  std::string serve(const std::string &request, bool *closed_out = nullptr) {
    int peer;
    server_conn(&peer);
    return answer_to(peer, request, closed_out);
  }

  // A listening socket on a free loopback port.
  int listen_loopback(uint16_t *port_out) {
    int s = fixture::loopback_listener(port_out);
    fds_.push_back(s);
    return s;
  }

  // Accepts the next connection on listener while driving the loop.
  int accept_driving(int listener) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (readable(listener)) {
        int s = accept(listener, nullptr, nullptr);
        fds_.push_back(s);
        return s;
      }
      pass();
      usleep(1000);
    }
    return -1;
  }

  // Reads what the client sent until the request is complete (its empty
  // line and, for a POST, its Content-Length of body).
  static std::string request_from(int s) {
    std::string got;
    char chunk[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pass();
      ssize_t n = recv(s, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) got.append(chunk, static_cast<size_t>(n));
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + want) return got;
      }
      usleep(1000);
    }
    return got;
  }

  // A trusted directory server "dirsrv" at 127.0.0.1:port in a fresh router
  // list; the node is then a plain client.
  routerinfo_t *client_with_dirserver(uint16_t port) {
    options.ORPort = 0;
    options.DirPort = 0;
    options.SocksPort = 9050;
    auto r = fixture::make_router("dirsrv", pooled_key(5), pooled_key(1), time(nullptr), {}, port,
                                  "127.0.0.1");
    std::string text = fixture::write_descriptor(*r, pooled_key(5));
    EXPECT_EQ(routerlist_load_text(text.c_str(), 1), 0);
    return router_by_nickname("dirsrv");
  }

  // The directory of the servers client_with_dirservers made (or of
  // "dirsrv" at port), signed by the first of them, naming them all running.
  static std::string directory_of(const std::vector<uint16_t> &ports) {
    std::vector<std::string> descs;
    for (size_t i = 0; i < ports.size(); ++i) {
      auto r = fixture::make_router(server_name(i), pooled_key(5 + static_cast<int>(i)),
                                    pooled_key(1), time(nullptr), {}, ports[i], "127.0.0.1");
      descs.push_back(fixture::write_descriptor(*r, pooled_key(5 + static_cast<int>(i))));
    }
    std::string running;
    for (size_t i = 0; i < ports.size(); ++i) running += (i ? " " : "") + server_name(i);
    return fixture::compose_directory(descs, server_name(0), pooled_key(5), running, "0.0.7");
  }
  static std::string server_name(size_t i) { return i ? "dirsrv" + std::to_string(i) : "dirsrv"; }

  // Trusted directory servers "dirsrv", "dirsrv1", ... listening on fresh
  // loopback ports (the listeners in *listeners, the ports in *ports); the
  // node is then a plain client that fetches every `period` seconds.
  void client_with_dirservers(size_t n, int period, std::vector<int> *listeners,
                              std::vector<uint16_t> *ports) {
    options.ORPort = 0;
    options.DirPort = 0;
    options.SocksPort = 9050;
    options.DirFetchPostPeriod = period;
    std::string text;
    for (size_t i = 0; i < n; ++i) {
      uint16_t port;
      listeners->push_back(listen_loopback(&port));
      ports->push_back(port);
      auto r = fixture::make_router(server_name(i), pooled_key(5 + static_cast<int>(i)),
                                    pooled_key(1), time(nullptr), {}, port, "127.0.0.1");
      text += fixture::write_descriptor(*r, pooled_key(5 + static_cast<int>(i)));
    }
    EXPECT_EQ(routerlist_load_text(text.c_str(), 1), 0);
  }

  // Answers the directory fetch under way with `answer` (empty: the server
  // closes without one) from whichever listener it reached, and drives the
  // loop until the client's connection is gone. The index of that listener,
  // -1 when no fetch came.
  int answer_fetch(const std::vector<int> &listeners, const std::string &answer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int which = -1, s = -1;
    while (s < 0 && std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < listeners.size() && s < 0; ++i) {
        if (!readable(listeners[i])) continue;
        s = accept(listeners[i], nullptr, nullptr);
        which = static_cast<int>(i);
      }
      pass();
      if (s < 0) usleep(1000);
    }
    if (s < 0) return -1;
    fds_.push_back(s);
    EXPECT_EQ(request_from(s), "GET / HTTP/1.0\r\n\r\n");
    if (!answer.empty()) {
      EXPECT_EQ(send(s, answer.data(), answer.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(answer.size()));
    }
    shutdown(s, SHUT_WR);
    for (int i = 0; i < 2000 && directory_fetch_in_flight(); ++i) {
      pass();
      usleep(1000);
    }
    EXPECT_FALSE(directory_fetch_in_flight());
    return which;
  }

  // Directory connections in the table that are not closing.
  static int dir_conns() {
    int n = 0;
    for (const connection_t *c : connection_table_get())
      n += c->type == CONN_TYPE_DIR && !c->marked_for_close;
    return n;
  }

  std::vector<int> fds_;
};

TEST_F(DirProtocolTest, ServerAnswers) {
  const char *text = nullptr;
  const size_t dir_len = directory_current(&text);
  ASSERT_GT(dir_len, 0u);
  const std::string ok_head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(dir_len) +
                              "\r\nContent-Type: text/plain\r\n\r\n";
  const std::string directory = ok_head + text;
  struct {
    const char *name;
    std::string request;
    std::string answer;
    const char *message;
    bool half_close = false;
    const char *not_logged = nullptr;
  } cases[] = {
      {"directory", "GET / HTTP/1.0\r\n\r\n", directory, "Dumping directory to client."},
      {"lower-case method", "get / HTTP/1.0\r\n\r\n", directory, nullptr},
      {"HTTP/1.1 and headers", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", directory, nullptr},
      {"nothing after the URL", "GET /\r\n\r\n", "HTTP/1.0 400 Bad request\r\n\r\n", nullptr},
      {"no URL", "GET\r\n\r\n", "HTTP/1.0 400 Bad request\r\n\r\n", nullptr},
      {"unknown URL", "GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n\r\n",
       nullptr},
      {"unknown service", "GET /rendezvous/aaaaaaaaaaaaaaaa HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Not found\r\n\r\n", nullptr},
      {"POST elsewhere", "POST /x HTTP/1.0\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.0 404 Not found\r\n\r\n", "url '/x' posted to us."},
      {"POST without a descriptor", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.0 400 Bad request\r\n\r\n", "no 'router' line found"},
      {"POST, malformed", "POST\r\n\r\n", "HTTP/1.0 400 Bad request\r\n\r\n", nullptr},
      {"unknown method", "PUT / HTTP/1.0\r\n\r\n", "", "with unknown command. Closing."},
      {"header block too large", "GET / HTTP/1.0\r\nX: " + std::string(DIR_MAX_HEADERS_LEN, 'a'),
       "", "input too large. Failing."},
      {"body too large", "POST / HTTP/1.0\r\nContent-Length: 500000\r\n\r\n", "",
       "input too large. Failing."},
      {"end of file before the request", "GET / HTTP", "", "conn reached eof, not reading.", true},
      {"malformed Content-Length", "POST / HTTP/1.0\r\nContent-Length: x1\r\n\r\nbody", "",
       "Bad Content-Length. Failing.", false, "input too large"},
  };
  for (const auto &c : cases) {
    LogCapture log;
    int peer;
    server_conn(&peer);
    ASSERT_EQ(send(peer, c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()));
    if (c.half_close) shutdown(peer, SHUT_WR);
    bool closed = false;
    std::string got = answer_to(peer, "", &closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(got, c.answer) << c.name;
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.text();
    }
    if (c.not_logged) {
      EXPECT_FALSE(log.contains(c.not_logged)) << c.name << "\n" << log.text();
    }
    EXPECT_TRUE(connection_table_get().empty()) << c.name;
  }
}

// Hidden-service descriptors: published with a POST, served byte for byte;
// malformed IDs and refused descriptors get 400, unknown services 404.
TEST_F(DirProtocolTest, ServiceDescriptorsArePublishedAndServed) {
  crypto_pk_t *key = pooled_key(6);
  rend_descriptor_t d;
  d.public_key.reset(crypto_pk_ref(key));
  d.published_at = static_cast<uint32_t>(time(nullptr));
  d.intro_nicknames = {"r1", "r2"};
  std::vector<uint8_t> enc;
  ASSERT_EQ(0, rend_descriptor_encode(&d, key, &enc));
  const std::string bytes(enc.begin(), enc.end());
  char id[REND_SERVICE_ID_LEN + 1];
  ASSERT_EQ(0, rend_service_id_compute(key, id));
  std::string upper = id;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string tampered = bytes;
  tampered[10] = static_cast<char>(tampered[10] ^ 1);
  auto post = [](const std::string &body) {
    return "POST /rendezvous/publish HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string ok = "HTTP/1.0 200 OK\r\n\r\n", bad = "HTTP/1.0 400 Bad request\r\n\r\n";
  const std::string found = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) +
                            "\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes;
  struct {
    std::string request;
    std::string answer;
  } steps[] = {
      {"GET /rendezvous/" + std::string(id) + " HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n\r\n"},
      {post(tampered), bad},
      {post("short"), bad},
      {post(bytes), ok},
      {post(bytes), ok},  // the same again is no error
      {"GET /rendezvous/" + std::string(id) + " HTTP/1.0\r\n\r\n", found},
      {"GET /rendezvous/" + upper + " HTTP/1.0\r\n\r\n", bad},
      {"GET /rendezvous/" + std::string(id) + "x HTTP/1.0\r\n\r\n", bad},
      {"GET /rendezvous/publish HTTP/1.0\r\n\r\n", bad},
  };
  for (const auto &step : steps) {
    LogCapture log;
    EXPECT_EQ(serve(step.request), step.answer) << step.request.substr(0, 40);
  }
  EXPECT_EQ(1, rend_cache_size());
}

TEST_F(DirProtocolTest, SlowAndBadClientsDoNotStopTheServer) {
  // One client sends a byte at a time and another has sent half a request;
  // a third is served meanwhile, and the slow one is answered once complete.
  int slow, stalled;
  server_conn(&slow);
  server_conn(&stalled);
  ASSERT_EQ(send(stalled, "GET / HT", 8, 0), 8);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  for (size_t i = 0; i + 1 < request.size(); ++i) {
    ASSERT_EQ(send(slow, &request[i], 1, 0), 1);
    pass();
  }
  std::string served = serve(request);
  EXPECT_EQ(served.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  std::string slow_answer = answer_to(slow, request.substr(request.size() - 1));
  EXPECT_EQ(slow_answer, served);
  // The stalled one is still waiting; once it has written nothing for 300
  // seconds, the periodic check expires it.
  ASSERT_EQ(connection_table_get().size(), 1u);
  connection_t *left = connection_table_get()[0];
  periodic_schedule().next_directory_fetch = time(nullptr) + 3600;
  run_periodic_events(left->last_write_time + 300);
  EXPECT_EQ(connection_table_get().size(), 1u);
  LogCapture log;
  run_periodic_events(left->last_write_time + 301);
  EXPECT_TRUE(connection_table_get().empty());
  EXPECT_TRUE(log.contains("Expiring wedged directory conn"));
}

TEST_F(DirProtocolTest, UploadsAreAdmittedOrRefusedWithoutChangingTheStore) {
  const time_t now = time(nullptr);
  approved_router_set("alice", fingerprint_of(pooled_key(2)).c_str());
  const std::string good = signed_descriptor("alice", pooled_key(2), pooled_key(1), now);
  std::string tampered = good;
  tampered[tampered.find("bandwidth ") + 10] ^= 1;  // still a number, no longer signed
  auto post = [](const std::string &body) {
    return "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const int before = stored_descriptors_count();
  struct {
    const char *name;
    std::string body;
    const char *answer;
    const char *message;
  } refused[] = {
      {"unapproved", signed_descriptor("mallory", pooled_key(3), pooled_key(1), now),
       "HTTP/1.0 403 Unapproved server\r\n\r\n", "Unknown nickname mallory"},
      {"forged (approved name, other key)",
       signed_descriptor("alice", pooled_key(3), pooled_key(1), now),
       "HTTP/1.0 403 Unapproved server\r\n\r\n", "Known nickname alice, wrong fingerprint."},
      {"tampered", tampered, "HTTP/1.0 400 Bad request\r\n\r\n", "Couldn't parse descriptor"},
      {"future-dated", signed_descriptor("alice", pooled_key(2), pooled_key(1), now + 1900),
       "HTTP/1.0 403 Unapproved server\r\n\r\n", "too far in the future"},
      {"expired", signed_descriptor("alice", pooled_key(2), pooled_key(1), now - 86500),
       "HTTP/1.0 403 Unapproved server\r\n\r\n", "too far in the past"},
  };
  for (const auto &c : refused) {
    LogCapture log;
    EXPECT_EQ(serve(post(c.body)), c.answer) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.text();
    EXPECT_EQ(stored_descriptors_count(), before) << c.name;
  }
  {
    // A store with no room left: the authority says so, not "unapproved"
    // (which sends the router's operator checking keys and clock).
    dirserv_set_directory_size_limit(1);
    LogCapture log;
    EXPECT_EQ(serve(post(good)), "HTTP/1.0 503 Directory full\r\n\r\n");
    EXPECT_TRUE(log.contains("Directory is full")) << log.text();
    EXPECT_EQ(stored_descriptors_count(), before);
    dirserv_set_directory_size_limit(DIRECTORY_MAX_LEN);
  }
  EXPECT_EQ(serve(post(good)), "HTTP/1.0 200 OK\r\n\r\n");
  ASSERT_EQ(stored_descriptors_count(), before + 1);
  // The directory served next already lists it.
  EXPECT_NE(serve("GET / HTTP/1.0\r\n\r\n").find("\nrouter alice "), std::string::npos);
}

TEST_F(DirProtocolTest, FetchHandlesEachKindOfAnswer) {
  uint16_t port;
  int listener = listen_loopback(&port);
  client_with_dirserver(port);
  const std::string valid = [&] {
    // A directory signed by the trusted server, naming it running.
    auto r = fixture::make_router("dirsrv", pooled_key(5), pooled_key(1), time(nullptr), {}, port,
                                  "127.0.0.1");
    return fixture::compose_directory({fixture::write_descriptor(*r, pooled_key(5))}, "dirsrv",
                                      pooled_key(5), "dirsrv", "0.0.7");
  }();
  struct {
    const char *name;
    std::string answer;
    bool arrived;
    const char *message;
  } cases[] = {
      {"503", "HTTP/1.0 503 Directory unavailable\r\n\r\n", false, "Empty directory. Ignoring."},
      {"empty 200", "HTTP/1.0 200 OK\r\n\r\n", false, "Empty directory. Ignoring."},
      {"404 with a body", "HTTP/1.0 404 Not found\r\n\r\nnope", false,
       "Received http status code 404 from dirserver. Failing."},
      {"bad status line", "HTTP/2.0 200 OK\r\n\r\nsigned-directory\n", false,
       "Unparseable headers. Closing."},
      {"unreadable body", "HTTP/1.0 200 OK\r\n\r\nsigned-directory\n", true,
       "...but parsing failed. Ignoring."},
      {"headers never end", "HTTP/1.0 200 OK\r\n", false,
       "'fetch' response not all here, but we're at eof. Closing."},
      {"signed directory, no Content-Length", "HTTP/1.1 200 OK\r\n\r\n" + valid, true,
       "updated routers."},
  };
  for (const auto &c : cases) {
    LogCapture log;
    node_state().directory_fetched = false;
    directory_fetch(DIR_PURPOSE_FETCH_DIRECTORY, nullptr, 0);
    int s = accept_driving(listener);
    ASSERT_GE(s, 0) << c.name;
    EXPECT_EQ(request_from(s), "GET / HTTP/1.0\r\n\r\n") << c.name;
    ASSERT_EQ(send(s, c.answer.data(), c.answer.size(), 0), static_cast<ssize_t>(c.answer.size()));
    shutdown(s, SHUT_WR);
    for (int i = 0; i < 2000 && !connection_table_get().empty(); ++i) {
      pass();
      usleep(1000);
    }
    EXPECT_TRUE(connection_table_get().empty()) << c.name;
    EXPECT_EQ(node_state().directory_fetched, c.arrived) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name << "\n" << log.text();
  }
}

// An authority started again with the routers of its cached directory
// answers 503 until it has tried to link to them (its running-routers line
// would otherwise name none of them, and clients would keep that for a
// period), or until DIRECTORY_WARMUP_MAX_SECONDS have passed.
TEST_F(DirProtocolTest, RestartedAuthorityServesOnceItHasTriedItsRouters) {
  const time_t now = time(nullptr);
  std::string approved = "auth " + fingerprint_of(pooled_key(0)) + "\n", cached;
  for (int i = 1; i <= 2; ++i) {
    const std::string nick = "r" + std::to_string(i);
    approved += nick + " " + fingerprint_of(pooled_key(2)) + "\n";
    // Nothing listens there, and the test never polls: the attempts stay.
    auto r = fixture::make_router(nick, pooled_key(2), pooled_key(1), now, {}, 0,
                                  "127.0.9." + std::to_string(i));
    r->or_port = 1;
    cached += fixture::write_descriptor(*r, pooled_key(2));
  }
  testing::write_text(tmpdir_ + "/approved-routers", approved);
  testing::write_text(
      tmpdir_ + "/cached-directory",
      fixture::compose_directory({cached}, "auth", pooled_key(0), "auth r1 r2", "0.0.7"));
  ASSERT_EQ(dirserv_init(), 0);
  ASSERT_TRUE(directory_warming_up());
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(serve(get), "HTTP/1.0 503 Directory unavailable\r\n\r\n");

  // The loop links to them: still linking, still 503.
  const time_t t = now + 20;
  run_periodic_events(t);
  EXPECT_EQ(link_attempts_in_flight(), 2);
  EXPECT_TRUE(directory_warming_up());
  EXPECT_EQ(serve(get), "HTTP/1.0 503 Directory unavailable\r\n\r\n");
  // The attempts end (failed or open): the directory is served.
  while (!connection_table_get().empty()) (void)connection_table_remove(connection_table_get()[0]);
  {
    LogCapture log(SEVERITY_NOTICE);
    run_periodic_events(t + 1);
    EXPECT_TRUE(log.contains("Tried to link to every router of the cached directory; serving"));
  }
  EXPECT_FALSE(directory_warming_up());
  EXPECT_NE(serve(get).find("\nrouter r2 "), std::string::npos);

  // However long linking takes, the warm-up has an end.
  dirserv_free_all();
  ASSERT_EQ(dirserv_init(), 0);
  ASSERT_TRUE(directory_warming_up());
  directory_warmup_check(now + DIRECTORY_WARMUP_MAX_SECONDS - 1, false);
  EXPECT_TRUE(directory_warming_up());
  directory_warmup_check(time(nullptr) + DIRECTORY_WARMUP_MAX_SECONDS, false);
  EXPECT_FALSE(directory_warming_up());
}

// A directory of thousands of routers is megabytes: a body one byte below
// the limit is taken (and read as a directory), one of the limit is refused
// without being handed on, and the connection closes either way.
TEST_F(DirProtocolTest, FetchTakesBodiesUpToTheLimit) {
  options.BandwidthRate = 1000000000;
  options.BandwidthBurst = 2000000000;
  connection_buckets_init();
  uint16_t port;
  int listener = listen_loopback(&port);
  client_with_dirserver(port);
  struct {
    size_t body_len;
    bool arrived;
    const char *message;
  } cases[] = {
      {DIR_MAX_BODY_LEN - 1, true, "...but parsing failed. Ignoring."},
      {DIR_MAX_BODY_LEN, false, "'fetch' response too large. Failing."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body_len);
    LogCapture log(SEVERITY_INFO);
    node_state().directory_fetched = false;
    directory_fetch(DIR_PURPOSE_FETCH_DIRECTORY, nullptr, 0);
    int s = accept_driving(listener);
    ASSERT_GE(s, 0);
    EXPECT_EQ(request_from(s), "GET / HTTP/1.0\r\n\r\n");
    std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(c.body_len) +
                         "\r\n\r\nsigned-directory\n";
    answer.resize(answer.size() - 17 + c.body_len, 'x');
    // The client reads while the answer goes out.
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sent < answer.size() && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = send(s, answer.data() + sent, answer.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the client gave up
      pass();
    }
    shutdown(s, SHUT_WR);
    for (int i = 0; i < 5000 && !connection_table_get().empty(); ++i) {
      pass();
      usleep(1000);
    }
    EXPECT_TRUE(connection_table_get().empty());
    EXPECT_EQ(node_state().directory_fetched, c.arrived);
    EXPECT_TRUE(log.contains(c.message)) << log.text().substr(0, 2000);
    if (c.arrived) {
      EXPECT_TRUE(log.contains("Received directory (size " + std::to_string(c.body_len) + ")"));
    }
  }
}

// The uploader reads the authority's verdict; an answer much longer than a
// status line is refused unread (a directory server cannot make an
// uploader buffer megabytes).
TEST_F(DirProtocolTest, UploadSendsTheDescriptorAndReportsTheAnswer) {
  uint16_t port;
  int listener = listen_loopback(&port);
  client_with_dirserver(port);
  const std::string desc = "router x 127.0.0.1 1 0 0\n";
  struct {
    std::string answer;
    const char *message;
  } cases[] = {
      {"HTTP/1.0 403 Unapproved server\r\n\r\n",
       "http status 403 (unapproved server) response from dirserver."},
      {"HTTP/1.0 503 Directory full\r\n\r\n",
       "http status 503 response from dirserver dirsrv: its descriptor store is full"},
      {"HTTP/1.0 200 OK\r\n\r\n" + std::string(DIR_MAX_UPLOAD_ANSWER_BODY_LEN, 'x'),
       "'fetch' response too large. Failing."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    directory_post_to_all(DIR_PURPOSE_UPLOAD_SERVER_DESC, desc.data(), desc.size());
    int s = accept_driving(listener);
    ASSERT_GE(s, 0);
    EXPECT_EQ(request_from(s), "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(desc.size()) +
                                   "\r\n\r\n" + desc);
    ASSERT_EQ(send(s, c.answer.data(), c.answer.size(), 0), static_cast<ssize_t>(c.answer.size()));
    close(s);
    fds_.pop_back();
    for (int i = 0; i < 2000 && !connection_table_get().empty(); ++i) {
      pass();
      usleep(1000);
    }
    EXPECT_TRUE(connection_table_get().empty());
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    EXPECT_FALSE(log.contains("eof (status 200)"));
  }
}

TEST_F(DirProtocolTest, UnreachableServerIsMarkedDown) {
  uint16_t port;
  int listener = listen_loopback(&port);
  routerinfo_t *server = client_with_dirserver(port);
  close(listener);  // nothing listens there any more
  fds_.clear();
  ASSERT_TRUE(server->running);
  directory_fetch(DIR_PURPOSE_FETCH_DIRECTORY, nullptr, 0);
  for (int i = 0; i < 2000 && !connection_table_get().empty(); ++i) {
    pass();
    usleep(1000);
  }
  EXPECT_TRUE(connection_table_get().empty());
  EXPECT_FALSE(router_by_nickname("dirsrv")->running);

  // The same for a link: a connect that fails marks the router down.
  routerinfo_t *peer = router_by_nickname("dirsrv");
  peer->running = 1;
  peer->or_port = port;
  (void)connection_or_launch(peer);
  for (int i = 0; i < 2000 && !connection_table_get().empty(); ++i) {
    pass();
    usleep(1000);
  }
  EXPECT_TRUE(connection_table_get().empty());
  EXPECT_FALSE(router_by_nickname("dirsrv")->running);
}

TEST_F(DirProtocolTest, RouterCountsOnlyLinkedRoutersAsUsable) {
  // Two running routers; this router has an open link to one of them.
  options_release(&options);
  options_reset(&options);
  std::string text;
  for (int i = 0; i < 2; ++i) {
    auto r = fixture::make_router(i ? "linked" : "unlinked", pooled_key(2 + i), pooled_key(1),
                                  time(nullptr), {}, 0, "127.0.0.1");
    r->or_port = static_cast<uint16_t>(9101 + i);
    text += fixture::write_descriptor(*r, pooled_key(2 + i));
  }
  ASSERT_EQ(routerlist_load_text(text.c_str(), 0), 0);
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  fds_.push_back(sp[1]);
  connection_ptr link = connection_create(CONN_TYPE_OR);
  link->s = sp[0];
  link->addr = 0x7f000001;
  link->port = 9102;
  link->state = OR_CONN_STATE_OPEN;
  ASSERT_NE(fixture::list_conn(std::move(link)), nullptr);

  auto usable = [] {
    std::vector<std::string> names;
    slist_t *sl = slist_new();
    usable_routers_collect(sl);
    for (int i = 0; i < slist_len(sl); ++i)
      names.push_back(static_cast<routerinfo_t *>(slist_get(sl, i))->nickname);
    slist_free(sl);
    return names;
  };
  options.ORPort = 0;  // a client may start a circuit at any running router
  EXPECT_EQ(usable(), (std::vector<std::string>{"unlinked", "linked"}));
  options.ORPort = 9001;  // a router extends only over links it has
  EXPECT_EQ(usable(), (std::vector<std::string>{"linked"}));
}

TEST_F(DirProtocolTest, PeriodicFetchFollowsDirFetchPostPeriod) {
  std::vector<int> listeners;
  std::vector<uint16_t> ports;
  client_with_dirservers(1, 600, &listeners, &ports);
  const time_t t0 = time(nullptr);
  periodic_schedule().next_directory_fetch = 0;
  LogCapture log;
  run_periodic_events(t0);
  EXPECT_EQ(log.count("initiating directory fetch"), 1u);
  EXPECT_EQ(answer_fetch(listeners, "HTTP/1.0 200 OK\r\n\r\n" + directory_of(ports)), 0);
  run_periodic_events(t0 + 600);
  EXPECT_EQ(log.count("initiating directory fetch"), 1u);
  run_periodic_events(t0 + 601);
  EXPECT_EQ(log.count("initiating directory fetch"), 2u);
}

// Three trusted directory servers, none of which answers: one fetch at a
// time; a failed one goes on to a server not asked yet within a second; a
// round in which every server failed backs off (the period fetches nothing
// meanwhile), doubling up to eight periods, said once at notice; circuits
// may still be built from the directory the node has. A directory that
// arrives ends the back-off.
TEST_F(DirProtocolTest, FetchesFailOverThenBackOffUntilADirectoryArrives) {
  std::vector<int> listeners;
  std::vector<uint16_t> ports;
  client_with_dirservers(3, 10, &listeners, &ports);
  node_state().directory_fetched = true;  // the node holds a directory
  // The clock the test moves stays behind the connections' own times (the
  // wall clock), which would otherwise see their connects as given up.
  const time_t t0 = time(nullptr) - 3600;
  periodic_schedule().next_directory_fetch = 0;
  time_t t = t0;
  LogCapture notices(SEVERITY_NOTICE);
  // One round: each server in turn, a second apart; then the round fails.
  auto failed_round = [&] {
    std::vector<int> asked;
    for (int i = 0; i < 3; ++i) {
      if (i) run_periodic_events(++t);
      EXPECT_EQ(dir_conns(), 1) << "one fetch at a time";
      run_periodic_events(t);
      EXPECT_EQ(dir_conns(), 1);
      asked.push_back(answer_fetch(listeners, ""));
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<int>{0, 1, 2})) << "every server once";
    run_periodic_events(++t);
    EXPECT_EQ(dir_conns(), 0);
  };
  run_periodic_events(t);
  failed_round();
  EXPECT_EQ(
      notices.count("No directory server answers (3 tried); keeping the directory we have and "
                    "fetching again in 10 seconds."),
      1u)
      << notices.text();
  EXPECT_EQ(directory_fetch_failed_rounds(), 1);
  EXPECT_TRUE(node_state().directory_fetched);
  const std::vector<time_t> delays = {10, 20, 40, 80, 80};
  for (size_t k = 0; k < delays.size(); ++k) {
    SCOPED_TRACE(k);
    const time_t retry = t + delays[k];
    // The periods in between (every 10 seconds) start nothing.
    for (++t; t < retry; ++t) run_periodic_events(t);
    EXPECT_EQ(dir_conns(), 0);
    run_periodic_events(t);
    if (k + 1 < delays.size()) failed_round();
  }
  EXPECT_EQ(notices.count("No directory server answers"), 1u) << "said once";
  // A server answers: the outage is over and the period rules again.
  EXPECT_GE(answer_fetch(listeners, "HTTP/1.0 200 OK\r\n\r\n" + directory_of(ports)), 0);
  EXPECT_TRUE(notices.contains("answers again."));
  EXPECT_EQ(directory_fetch_failed_rounds(), 0);
  periodic_schedule().next_directory_fetch = t + 10;
  run_periodic_events(t + 10);
  EXPECT_EQ(dir_conns(), 0);
  run_periodic_events(t + 11);
  EXPECT_EQ(dir_conns(), 1);
  EXPECT_GE(answer_fetch(listeners, "HTTP/1.0 200 OK\r\n\r\n" + directory_of(ports)), 0);
}

// A hidden service's descriptor goes to every directory server, each over
// a stream of its own (here waiting for a circuit): the service stays
// reachable while any one of them is up.
TEST_F(DirProtocolTest, ServiceDescriptorIsPostedToEveryDirectoryServer) {
  std::vector<int> listeners;
  std::vector<uint16_t> ports;
  client_with_dirservers(3, 600, &listeners, &ports);
  node_state().circuit_failures = MAX_CIRCUIT_FAILURES + 1;  // no circuit is launched here
  const uint8_t descriptor[] = {1, 2, 3};
  (void)hidden_service_post_seam(descriptor, sizeof descriptor);
  std::vector<std::string> servers;
  for (const connection_t *c : connection_table_get())
    if (c->type == CONN_TYPE_DIR && c->purpose == DIR_PURPOSE_UPLOAD_HS_DESC)
      servers.push_back(c->nickname);
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::string>{"dirsrv", "dirsrv1", "dirsrv2"}));
  node_state().circuit_failures = 0;
}

// Routers missing from the directory bring a fetch forward: only one fetch
// is under way at a time, each name counts once (the next directory lacking
// it too, it is no news), and each early fetch doubles the wait before the
// next one, so that a stream of handshakes with new names cannot make a
// node fetch every few seconds.
TEST_F(DirProtocolTest, EarlyFetchesComeOnceANameAndBackOff) {
  std::vector<int> listeners;
  std::vector<uint16_t> ports;
  client_with_dirservers(1, 600, &listeners, &ports);
  const std::string directory = "HTTP/1.0 200 OK\r\n\r\n" + directory_of(ports);
  // Behind the wall clock, as above.
  const time_t t0 = time(nullptr) - 3600;
  periodic_schedule().next_directory_fetch = t0 + 3600;  // the period is not due
  const std::string early = "fetching the directory early";
  LogCapture log(SEVERITY_INFO);
  EXPECT_TRUE(node_unknown_router_linked("gamma"));
  // (A router the next directory names: as if it had published just now.)
  EXPECT_TRUE(node_unknown_router_linked("dirsrv"));
  run_periodic_events(t0);
  EXPECT_EQ(log.count(early), 1u);
  EXPECT_FALSE(node_unknown_router_linked("GAMMA")) << "a name counts once";
  EXPECT_TRUE(node_unknown_router_linked("delta"));
  periodic_schedule().next_directory_fetch = t0 + 5;  // the period falls due meanwhile
  run_periodic_events(t0 + 10);
  EXPECT_EQ(log.count(early), 1u);
  EXPECT_EQ(dir_conns(), 1) << "one fetch at a time";
  ASSERT_EQ(answer_fetch(listeners, directory), 0);
  EXPECT_FALSE(node_unknown_router_linked("gamma")) << "the new directory lacks it too";
  // A name the directory brings is forgotten: should that router leave and
  // come back, it may bring a fetch forward again.
  EXPECT_TRUE(node_unknown_router_linked("dirsrv"));
  // delta still waits: 20 seconds after the last early fetch.
  run_periodic_events(t0 + 19);
  EXPECT_EQ(log.count(early), 1u);
  run_periodic_events(t0 + 20);
  EXPECT_EQ(log.count(early), 2u);
  ASSERT_EQ(answer_fetch(listeners, directory), 0);
  EXPECT_TRUE(node_unknown_router_linked("epsilon"));
  run_periodic_events(t0 + 59);
  EXPECT_EQ(log.count(early), 2u);
  run_periodic_events(t0 + 60);
  EXPECT_EQ(log.count(early), 3u);
  ASSERT_EQ(answer_fetch(listeners, directory), 0);
}

time_t simulated_now = 0;
time_t simulated_clock() { return simulated_now; }

// Runs the handshake of a router session and a client session to the end.
bool handshake(kiv_tls_t *server, kiv_tls_t *client) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rs = KIV_TLS_NEED_READ, rc = KIV_TLS_NEED_READ;
  while (std::chrono::steady_clock::now() < deadline) {
    if (rs != KIV_TLS_DONE) rs = kiv_tls_run_handshake(server);
    if (rc != KIV_TLS_DONE) rc = kiv_tls_run_handshake(client);
    if (rs == KIV_TLS_DONE && rc == KIV_TLS_DONE) return true;
    if (rs < KIV_TLS_NEED_READ || rc < KIV_TLS_NEED_READ) return false;
    usleep(500);
  }
  return false;
}

TEST_F(DirProtocolTest, RouterPastFourHoursStillAcceptsNewLinks) {
  // A router whose clock runs on: its link certificate lives two hours and
  // peers allow 90 minutes of skew, so without rotation no new link would
  // be accepted from about 3.5 hours on.
  options.DirPort = 0;  // a relay: no approved-routers file to load
  ASSERT_EQ(keys_init(), 0);
  const time_t t0 = time(nullptr);
  simulated_now = t0;
  kiv_tls_clock_seam.replace_for_tests(simulated_clock);
  ASSERT_EQ(kiv_tls_context_create(identity_key_current(), 1, options.Nickname,
                                   KIV_TLS_LINK_KEY_LIFETIME, 1),
            0);
  int old_pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, old_pair), 0);
  fds_.insert(fds_.end(), {old_pair[0], old_pair[1]});
  kiv_tls_ptr old_server(kiv_tls_new(old_pair[0], 1));  // made from the first context

  periodic_schedule().tls_context_rotated_at = 0;
  periodic_schedule().next_directory_fetch = t0 + 100000;  // the directory work is not under test here
  LogCapture log;
  for (time_t t = t0; t <= t0 + 5 * 3600; t += 60) {
    simulated_now = t;
    run_periodic_events(t);
  }
  EXPECT_EQ(log.count("Rotating tls context."), 2u);

  int new_pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, new_pair), 0);
  fds_.insert(fds_.end(), {new_pair[0], new_pair[1]});
  kiv_tls_ptr new_server(kiv_tls_new(new_pair[0], 1));
  ASSERT_EQ(kiv_tls_context_create(nullptr, 0, nullptr, 0, 1), 0);
  kiv_tls_ptr old_client(kiv_tls_new(old_pair[1], 0));
  kiv_tls_ptr new_client(kiv_tls_new(new_pair[1], 0));
  for (int fd : {old_pair[0], old_pair[1], new_pair[0], new_pair[1]})
    fcntl(fd, F_SETFL, O_NONBLOCK);
  ASSERT_TRUE(handshake(new_server.get(), new_client.get()));
  ASSERT_TRUE(handshake(old_server.get(), old_client.get()));
  EXPECT_EQ(kiv_tls_verify(new_client.get(), identity_key_current()), 0) << log.text();
  EXPECT_EQ(kiv_tls_verify(old_client.get(), identity_key_current()), -1);
  EXPECT_TRUE(log.contains("Certificate already expired"));
}

}  // namespace
}  // namespace kiv
