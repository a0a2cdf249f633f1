// The connection layer's I/O: outgoing connects, writes and flushes, the
// SOCKS request's time limit, the lookups.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "conn_fixture.h"
#include "connection.h"
#include "connection_edge.h"
#include "connection_io.h"
#include "connection_listener.h"
#include "log_capture.h"

namespace kiv {
namespace {

using ConnectionIo = ConnTest;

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
