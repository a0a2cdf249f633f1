// The bandwidth buckets and what one read may take: pausing and waking
// readers, the links' own buckets, the fair share of the global bucket,
// which traffic is throttled, the read caps.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "conn_fixture.h"
#include "connection.h"
#include "connection_bucket.h"
#include "log_capture.h"
#include "platform.h"
#include "stats.h"

namespace kiv {
namespace {

using ConnectionBucket = ConnTest;

// Before its stream opens an application connection may hold only a bounded
// amount of input; once open it reads as any other.
TEST_F(ConnectionBucket, ApplicationInputIsCappedUntilItsStreamOpens) {
  int peer = -1;
  connection_t *ap = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, &peer);
  read_buckets().global_read_bucket = 1 << 20;
  std::vector<uint8_t> junk(AP_INBUF_MAX_BEFORE_OPEN - 100, 'x');
  ASSERT_GE(write_to_buf(junk.data(), junk.size(), ap->inbuf.get()), 0);
  EXPECT_EQ(100u, connection_read_limit(ap));
  ASSERT_GE(write_to_buf(junk.data(), 100, ap->inbuf.get()), 0);
  EXPECT_EQ(0u, connection_read_limit(ap));
  ap->state = AP_CONN_STATE_OPEN;
  EXPECT_EQ(EDGE_CONN_READ_MAX, connection_read_limit(ap));
}

TEST_F(ConnectionBucket, BucketsPauseAndWakeReaders) {
  options.BandwidthRate = 1000;
  options.BandwidthBurst = 5000;
  options.BandwidthConfigured = 1;  // a client limits its streams only when told to
  connection_buckets_init();
  EXPECT_EQ(read_buckets().global_read_bucket, 5000);
  int peer;
  connection_t *c = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_CIRCUIT_WAIT, &peer);
  send_all(peer, std::string(6000, 'x'));

  LogCapture log;
  const uint64_t pauses = node_stats.read_pauses;
  ASSERT_EQ(connection_on_readable(c), 0);
  EXPECT_EQ(buf_datalen(c->inbuf.get()), 5000u);
  EXPECT_EQ(read_buckets().global_read_bucket, 0);
  EXPECT_EQ(node_stats.read_pauses, pauses + 1);
  EXPECT_TRUE(c->blocked_on_bucket);
  EXPECT_FALSE(connection_is_reading(c));
  EXPECT_TRUE(log.contains("[debug] global bucket exhausted. Pausing.\n"));

  struct timeval now;
  get_time_of_day(&now);
  connection_buckets_refill(&now);  // same second as the start: nothing
  EXPECT_EQ(read_buckets().global_read_bucket, 0);
  now.tv_sec += 1;
  connection_buckets_refill(&now);
  EXPECT_EQ(read_buckets().global_read_bucket, 1000);
  EXPECT_FALSE(c->blocked_on_bucket);
  EXPECT_TRUE(connection_is_reading(c));
  EXPECT_TRUE(log.contains("[debug] waking up conn (fd " + std::to_string(c->s) + ")\n"));
  connection_buckets_refill(&now);  // at most once a second
  EXPECT_EQ(read_buckets().global_read_bucket, 1000);

  // Not capped at the burst: one rate can land above it.
  read_buckets().global_read_bucket = 4999;
  now.tv_sec += 1;
  connection_buckets_refill(&now);
  EXPECT_EQ(read_buckets().global_read_bucket, 5999);
  now.tv_sec += 1;
  connection_buckets_refill(&now);
  EXPECT_EQ(read_buckets().global_read_bucket, 5999);
}

// A link's rate comes from a descriptor's burst and may be near INT_MAX:
// refilling its bucket second after second must saturate, never wrap to a
// negative bucket (which the consistency check treats as fatal).
TEST_F(ConnectionBucket, LinkBucketRefillSaturatesAtLargeRates) {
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
TEST_F(ConnectionBucket, BusyConnectionsShareTheGlobalBucket) {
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
  ASSERT_EQ(436000, read_buckets().global_read_bucket);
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
TEST_F(ConnectionBucket, OnlyRelayedTrafficIsThrottledByDefault) {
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
  read_buckets().global_read_bucket = 0;
  EXPECT_EQ(connection_read_limit(ap), EDGE_CONN_READ_MAX);
  EXPECT_EQ(connection_read_limit(exit), 0u);
  connection_bucket_charge(ap, 5000);  // not charged: the bucket stays put
  EXPECT_EQ(read_buckets().global_read_bucket, 0);
  EXPECT_EQ(ap->read_this_second, 0);

  // A cell of the relay's own circuit is given back to the buckets, and a
  // link that paused for want of it reads again.
  read_buckets().global_read_bucket = CELL_WIRE_LEN;
  link->bandwidth = 100000;
  link->receiver_bucket = 100000;
  connection_bucket_charge(link, CELL_WIRE_LEN);
  EXPECT_EQ(read_buckets().global_read_bucket, 0);
  EXPECT_TRUE(link->blocked_on_bucket);
  EXPECT_FALSE(connection_is_reading(link));
  connection_bucket_refund(link, CELL_WIRE_LEN);
  EXPECT_EQ(read_buckets().global_read_bucket, static_cast<int>(CELL_WIRE_LEN));
  EXPECT_EQ(link->receiver_bucket, 100000);
  EXPECT_EQ(link->read_this_second, 0);
  EXPECT_FALSE(link->blocked_on_bucket);
  EXPECT_TRUE(connection_is_reading(link));
  // A client that sets a rate keeps what it charged.
  options.ORPort = 0;
  options.BandwidthConfigured = 1;
  connection_bucket_charge(link, CELL_WIRE_LEN);
  connection_bucket_refund(link, CELL_WIRE_LEN);
  EXPECT_EQ(read_buckets().global_read_bucket, 0);
}

TEST_F(ConnectionBucket, ReadLimits) {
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
  read_buckets().global_read_bucket = 300;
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
    read_buckets().global_read_bucket = k.global;
    or_conn->receiver_bucket = k.receiver;
    EXPECT_EQ(connection_read_limit(k.conn), k.limit) << k.global << " " << k.receiver;
  }
  // A negative configured burst reads nothing rather than everything.
  read_buckets().global_read_bucket = -5;
  EXPECT_EQ(connection_read_limit(ap), 0u);
  or_owner.reset();

  // A real read with a bucket of megabytes takes one bounded bite and grows
  // the input buffer only as far as that bite needs.
  int peer2;
  connection_t *padded_ap = listed_pair(CONN_TYPE_AP, AP_CONN_STATE_OPEN, &peer2);
  send_all(peer2, std::string(LINK_PADDING_READ_MAX + 4000, 'z'));
  read_buckets().global_read_bucket = 10800000;
  ASSERT_EQ(connection_on_readable(padded_ap), 0);
  EXPECT_FALSE(padded_ap->marked_for_close);
  EXPECT_EQ(buf_datalen(padded_ap->inbuf.get()), LINK_PADDING_READ_MAX);
  EXPECT_LE(padded_ap->inbuf->len, 2 * LINK_PADDING_READ_MAX);
  EXPECT_EQ(read_buckets().global_read_bucket, 10800000 - static_cast<int>(LINK_PADDING_READ_MAX));
}

TEST_F(ConnectionBucket, LinkBucketsRefillUpToTenSeconds) {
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

}  // namespace
}  // namespace kiv
