// Test helper: connections on real loopback sockets and socket pairs,
// driven through the connection layer's handlers one pass at a time, with
// everything listed unlisted and freed at the end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ap.h"
#include "config.h"
#include "connection.h"
#include "connection_bucket.h"
#include "connection_edge.h"
#include "dispatch.h"
#include "main.h"

namespace kiv {

namespace fixture {

// Unlists and frees every connection in the table.
inline void free_listed_connections() {
  while (!connection_table_get().empty()) (void)connection_table_remove(connection_table_get()[0]);
}

// Lists a record made by a test (which must have a socket), as the node
// lists the connections it opens; the table owns it from then on. Fails
// the test when the table refuses it.
inline connection_t *list_conn(connection_ptr owner) {
  connection_t *c = connection_add(&owner);
  EXPECT_NE(c, nullptr);
  return c;
}

// A listed connection of `type` in `state` on one end of a socket pair,
// reading; returns it with the other end in *peer_out (the caller closes
// that).
inline connection_t *listed_socketpair_conn(int type, int state, int *peer_out) {
  int sp[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  fcntl(sp[0], F_SETFL, O_NONBLOCK);
  connection_ptr owner = connection_create(type);
  owner->s = sp[0];
  owner->state = static_cast<uint8_t>(state);
  connection_t *c = list_conn(std::move(owner));
  connection_start_reading(c);
  *peer_out = sp[1];
  return c;
}

inline bool fd_readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// One pass of the main loop over the listed connections, without waiting
// in poll: the read handler where input (or end of file) is waiting, the
// write handler where writing, then the close pass.
inline void loop_pass() {
  auto snapshot = connection_table_get();
  std::vector<connection_t *> conns(snapshot.begin(), snapshot.end());
  for (connection_t *c : conns)
    if (!c->marked_for_close && connection_is_reading(c) && fd_readable(c->s))
      if (connection_on_readable(c) < 0 && !c->marked_for_close) connection_mark_for_close(c);
  for (connection_t *c : conns)
    if (!c->marked_for_close && connection_is_writing(c))
      if (connection_on_writable(c) < 0 && !c->marked_for_close) connection_mark_for_close(c);
  for (size_t i = 0; i < connection_table_get().size(); ++i) close_if_marked(static_cast<int>(i));
}

// Sends all of `bytes` on a socket or fails the test.
inline void send_all(int fd, const std::string &bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Whatever the peer has received so far, without waiting; *closed_out
// tells whether it has also seen the end of the stream.
inline std::string received(int fd, bool *closed_out = nullptr) {
  std::string out;
  char chunk[4096];
  bool closed = false;
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
      continue;
    }
    closed = (n == 0) || (n < 0 && errno == ECONNRESET);
    break;
  }
  if (closed_out) *closed_out = closed;
  return out;
}

// A listening socket on a free port of 127.0.0.1 (the caller closes it);
// its port in *port_out.
inline int loopback_listener(uint16_t *port_out) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  EXPECT_EQ(listen(s, 8), 0);
  socklen_t len = sizeof sin;
  getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len);
  *port_out = ntohs(sin.sin_port);
  return s;
}

}  // namespace fixture

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_reset(&options);
    connection_buckets_init();
  }
  void TearDown() override {
    fixture::free_listed_connections();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    ap_socks_policy_forget();
    options_release(&options);
  }

  // A port on 127.0.0.1 that was free a moment ago.
  static int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len);
    close(s);
    return ntohs(sin.sin_port);
  }

  // A blocking client socket connected to 127.0.0.1:port, closed at the end.
  int connect_client(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    fds_.push_back(s);
    return s;
  }

  // A listed connection of `type` in `state` on one end of a socket pair,
  // reading; *peer_out gets the other end (closed at the end).
  connection_t *listed_pair(int type, int state, int *peer_out) {
    connection_t *c = fixture::listed_socketpair_conn(type, state, peer_out);
    fds_.push_back(*peer_out);
    return c;
  }

  static bool readable(int fd) { return fixture::fd_readable(fd); }
  static void pass() { fixture::loop_pass(); }

  static void send_all(int fd, const std::string &bytes) { fixture::send_all(fd, bytes); }
  static std::string received(int fd, bool *closed_out = nullptr) {
    return fixture::received(fd, closed_out);
  }

  static bool listed(const connection_t *c) { return connection_in_array(c); }

  std::vector<int> fds_;
};

}  // namespace kiv
