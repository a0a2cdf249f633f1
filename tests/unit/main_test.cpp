#include "main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "connection.h"
#include "dispatch.h"
#include "expect_assert.h"
#include "log_capture.h"
#include "onion.h"

namespace kiv {
namespace {

// Lists worker connections on real socket pairs and unlists and frees
// whatever is still listed at the end.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override { options_reset(&options); }
  void TearDown() override {
    options_release(&options);
    while (!connection_table_get().empty())
      (void)connection_table_remove(connection_table_get()[0]);
    for (int fd : peers_) close(fd);
  }
  // A CPU-worker connection on one end of a fresh non-blocking socket pair;
  // the other end is kept as peer(conn).
  connection_ptr make_conn(int type = CONN_TYPE_CPUWORKER) {
    int sp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    fcntl(sp[0], F_SETFL, O_NONBLOCK);
    fcntl(sp[1], F_SETFL, O_NONBLOCK);
    connection_ptr c = connection_create(type);
    c->state = 1;
    if (type == CONN_TYPE_DIR) c->purpose = DIR_PURPOSE_FETCH_DIRECTORY;
    c->s = sp[0];
    peers_.push_back(sp[1]);
    peer_of_[c.get()] = sp[1];
    return c;
  }
  // A new connection listed in the table, which owns it from then on.
  connection_t *listed(int type = CONN_TYPE_CPUWORKER) {
    connection_ptr owner = make_conn(type);
    connection_t *c = owner.get();
    EXPECT_EQ(connection_add(&owner), c);
    EXPECT_EQ(owner, nullptr);
    return c;
  }
  // Queues bytes on conn's output as the connection layer would.
  static void queue(connection_t *c, const std::string &bytes) {
    ASSERT_GT(write_to_buf(bytes.data(), bytes.size(), c->outbuf.get()), 0);
    c->outbuf_flush_len += static_cast<int>(bytes.size());
    connection_start_writing(c);
  }
  std::string drain_peer(connection_t *c) {
    std::string out;
    char chunk[65536];
    ssize_t n;
    while ((n = read(peer_of_[c], chunk, sizeof chunk)) > 0) out.append(chunk, n);
    return out;
  }
  std::vector<connection_t *> table() {
    auto t = connection_table_get();
    return {t.begin(), t.end()};
  }
  std::vector<int> peers_;
  std::map<connection_t *, int> peer_of_;
};

TEST_F(TableTest, AddAndRemoveKeepSlotsWithoutHoles) {
  LogCapture log(SEVERITY_INFO);
  connection_t *a = listed(), *b = listed(), *c = listed();
  EXPECT_EQ(table(), (std::vector<connection_t *>{a, b, c}));
  EXPECT_EQ(c->poll_index, 2);
  EXPECT_TRUE(log.contains("[info] new conn type CPU worker, socket " + std::to_string(c->s) +
                           ", nfds 3.\n"));
  connection_set_poll_events(c, POLL_EVENTS_CONNECTING);

  // Removing slot 0 moves the last connection, with its poll entry, there;
  // the removed record comes back to its new owner, unlisted.
  connection_ptr a_owner = connection_table_remove(a);
  EXPECT_EQ(a_owner.get(), a);
  EXPECT_EQ(a->poll_index, -1);
  EXPECT_TRUE(log.contains("removing socket " + std::to_string(a->s) +
                           " (type CPU worker), nfds now 2\n"));
  EXPECT_EQ(table(), (std::vector<connection_t *>{c, b}));
  EXPECT_EQ(c->poll_index, 0);
  EXPECT_TRUE(connection_is_reading(c));
  EXPECT_TRUE(connection_is_writing(c));
  EXPECT_FALSE(connection_in_array(a));
  EXPECT_TRUE(connection_in_array(b));
  a_owner.reset();

  // Removing the last slot moves nothing.
  EXPECT_EQ(connection_table_remove(b).get(), b);
  EXPECT_EQ(table(), (std::vector<connection_t *>{c}));

  // A listed record is neither listed twice nor freed behind the table's back.
  EXPECT_KIV_ASSERT(
      {
        connection_ptr second_owner(c);
        (void)connection_add(&second_owner);
      },
      "Assertion conn->poll_index == -1 failed");
  EXPECT_KIV_ASSERT(connection_destroy(c), "Assertion conn->poll_index == -1 failed");
  connection_ptr no_socket = connection_create(CONN_TYPE_CPUWORKER);
  EXPECT_KIV_ASSERT((void)connection_add(&no_socket), "Assertion conn->s >= 0 failed");
}

TEST_F(TableTest, PollInterest) {
  connection_t *c = listed();
  EXPECT_FALSE(connection_is_reading(c));  // a new entry neither reads nor writes
  EXPECT_FALSE(connection_is_writing(c));
  connection_start_reading(c);
  connection_start_writing(c);
  EXPECT_TRUE(connection_is_reading(c) && connection_is_writing(c));
  connection_stop_reading(c);
  EXPECT_FALSE(connection_is_reading(c));
  EXPECT_TRUE(connection_is_writing(c));
  connection_stop_writing(c);
  EXPECT_FALSE(connection_is_writing(c));
  connection_set_poll_events(c, POLLIN);
  EXPECT_TRUE(connection_is_reading(c));

  connection_ptr unlisted = make_conn();
  EXPECT_FALSE(connection_is_writing(unlisted.get()));
  EXPECT_KIV_ASSERT(connection_start_writing(unlisted.get()),
                    "Assertion conn->poll_index >= 0 failed");
}

TEST_F(TableTest, FullTableRefusesWithAWarning) {
  // MaxConn n lists at most n - 1 connections.
  options.MaxConn = 3;
  connection_t *a = listed(), *b = listed();
  connection_ptr c = make_conn();
  connection_t *refused = c.get();
  LogCapture log(SEVERITY_WARN);
  EXPECT_EQ(connection_add(&c), nullptr);
  EXPECT_TRUE(log.contains("[warn] failing because nfds is too high.\n"));
  EXPECT_EQ(c.get(), refused);  // still the caller's
  EXPECT_EQ(c->poll_index, -1);
  EXPECT_EQ(table(), (std::vector<connection_t *>{a, b}));

  options.MaxConn = 2;
  (void)connection_table_remove(b);
  EXPECT_EQ(table(), (std::vector<connection_t *>{a}));
  c = make_conn();
  EXPECT_EQ(connection_add(&c), nullptr);
  EXPECT_NE(c, nullptr);
}

TEST_F(TableTest, CloseIfMarkedFlushesThenFrees) {
  LogCapture log(SEVERITY_INFO);
  connection_t *c = listed();
  int fd = c->s;
  queue(c, "goodbye");
  connection_mark_for_close(c);
  close_if_marked(0);
  EXPECT_TRUE(connection_table_get().empty());
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // freed, socket closed
  std::string text = log.text();
  EXPECT_NE(text.find("Cleaning up connection (fd " + std::to_string(fd) + ")."),
            std::string::npos);
  EXPECT_NE(text.find("[warn] Conn (fd " + std::to_string(fd) +
                      ", type CPU worker, state 1) marked, but wants to flush 7 bytes. (Marked at "),
            std::string::npos);
  EXPECT_EQ(text.find("Losing"), std::string::npos);
  char got[16] = {};
  EXPECT_EQ(read(peers_.back(), got, sizeof got), 7);
  EXPECT_STREQ(got, "goodbye");
}

TEST_F(TableTest, CloseIfMarkedLooksAgainAtTheMovedSlot) {
  connection_t *a = listed(), *b = listed(), *c = listed();
  connection_mark_for_close(a);
  connection_mark_for_close(c);
  close_if_marked(0);  // frees a; c moves into slot 0 and is freed too
  EXPECT_EQ(table(), (std::vector<connection_t *>{b}));
  EXPECT_EQ(b->poll_index, 0);
  close_if_marked(0);  // not marked: stays
  EXPECT_EQ(table(), (std::vector<connection_t *>{b}));
}

TEST_F(TableTest, HeldOpenConnectionFlushesUntilGivenUp) {
  connection_t *c = listed();
  connection_t *other = listed();
  // More than the socket can take at once.
  queue(c, std::string(1 << 20, 'h'));
  connection_mark_for_close(c);
  c->hold_until_flushed = 1;
  {
    LogCapture log(SEVERITY_INFO);
    close_if_marked(0);
    EXPECT_TRUE(log.contains("Holding conn (fd " + std::to_string(c->s) +
                             ") open for more flushing."));
    EXPECT_FALSE(log.contains("marked, but wants to flush"));  // held: no complaint
  }
  EXPECT_EQ(table(), (std::vector<connection_t *>{c, other}));
  size_t sent = drain_peer(c).size();
  EXPECT_GT(sent, 0u);

  // Within the grace period the hold stays; at 15 seconds it is dropped.
  connection_give_up_held_open(c->last_write_time + 14);
  EXPECT_TRUE(c->hold_until_flushed);
  LogCapture log(SEVERITY_INFO);
  connection_give_up_held_open(c->last_write_time + 15);
  EXPECT_FALSE(c->hold_until_flushed);
  EXPECT_TRUE(log.contains("[warn] Giving up on marked_for_close conn that's been flushing for "
                           "15s (fd " +
                           std::to_string(c->s) + ", type CPU worker, state 1).\n"));
  int fd = c->s;
  close_if_marked(0);
  EXPECT_EQ(table(), (std::vector<connection_t *>{other}));
  EXPECT_TRUE(log.contains("[warn] Conn (fd " + std::to_string(fd) +
                           ", type CPU worker, state 1) still wants to flush. Losing "));
}

TEST_F(TableTest, PeriodicEventsExpireWedgedDirectoryConnections) {
  time_t now = time(nullptr);
  connection_t *fresh = listed(CONN_TYPE_DIR);
  connection_t *at_limit = listed(CONN_TYPE_DIR);
  connection_t *wedged = listed(CONN_TYPE_DIR);
  connection_t *wedged_with_output = listed(CONN_TYPE_DIR);
  connection_t *worker = listed(CONN_TYPE_CPUWORKER);
  at_limit->last_write_time = now - 300;
  wedged->last_write_time = now - 301;
  worker->last_write_time = now - 1000;
  queue(wedged_with_output, "reply");
  wedged_with_output->last_write_time = now - 400;
  int wedged_fd = wedged->s;
  int worker_peer = peer_of_[worker];
  int output_peer = peer_of_[wedged_with_output];

  LogCapture log(SEVERITY_WARN);
  periodic_schedule().next_directory_fetch = now + 3600;  // no directory work in this pass
  run_periodic_events(now);
  // Expired connections are marked and closed in the same pass; one with
  // output flushes it first.
  auto t = table();
  EXPECT_EQ(t.size(), 3u) << log.text();
  EXPECT_TRUE(connection_in_array(fresh));
  EXPECT_TRUE(connection_in_array(at_limit));
  EXPECT_TRUE(connection_in_array(worker));
  EXPECT_TRUE(log.contains("[warn] Expiring wedged directory conn (fd " +
                           std::to_string(wedged_fd) + ", purpose 1)\n"));
  EXPECT_FALSE(log.contains("Losing"));
  char got[8] = {};
  EXPECT_EQ(read(worker_peer, got, sizeof got), -1);  // workers are never expired
  EXPECT_EQ(read(output_peer, got, sizeof got), 5);
  EXPECT_STREQ(got, "reply");
}

// The key pair for the next onion skin is made only at the end of a pass
// that leaves nothing to write, so that it never delays a queued cell.
TEST_F(TableTest, NextKeyPairWaitsUntilNothingIsLeftToWrite) {
  crypto_dh_ptr taken(onion_dh_take());
  ASSERT_TRUE(onion_dh_needs_preparing());
  connection_t *c = listed();
  queue(c, "cell");
  prepare_ahead_when_idle();
  EXPECT_TRUE(onion_dh_needs_preparing());
  ASSERT_EQ(connection_on_writable(c), 0);
  ASSERT_EQ(c->outbuf_flush_len, 0);
  prepare_ahead_when_idle();
  EXPECT_FALSE(onion_dh_needs_preparing());
}

TEST(MainLoopTest, PollTimeoutAimsAtTheNextSecond) {
  // The periodic events run in the first call; their directory work is not
  // under test (it would open a fetch and leave it behind).
  periodic_schedule().next_directory_fetch = time(nullptr) + 3600;
  for (int i = 0; i < 3; ++i) {
    int t = compute_poll_timeout();
    EXPECT_GT(t, 0);
    EXPECT_LE(t, 1000);
  }
}

}  // namespace
}  // namespace kiv
