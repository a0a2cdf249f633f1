// The bandwidth buckets and what one read may take: the global read bucket
// that every throttled read draws on (refilled once a second and shared
// fairly among the connections that read), each open link's own bucket at
// the rate its router declared, and the per-read caps that keep one busy
// connection from starving the others within a pass.
//
// Main thread only. The buckets pause a connection's reading when they run
// dry (blocked_on_bucket) and the refill wakes it again.
#pragma once

#include <climits>
#include <ctime>

#include <sys/time.h>

#include <cstddef>
#include <ctime>

#include "buffers.h"
#include "connection.h"
#include "or.h"

namespace kiv {

// One read takes at most READ_BATCH_CELLS cells on an OR link and as many
// relay payloads on any other connection, so that one busy connection
// cannot starve the others within a pass (unless LinkPadding lifts the
// caps). A batch is what one pass moves through a node with one wake-up,
// one read and one write per connection: four full TLS records, which one
// write carries, and an application read that packages into exactly as
// many full cells.
constexpr size_t READ_BATCH_CELLS = 128;
constexpr size_t OR_CONN_READ_MAX = READ_BATCH_CELLS * CELL_WIRE_LEN;         // 65536
constexpr size_t EDGE_CONN_READ_MAX = READ_BATCH_CELLS * RELAY_PAYLOAD_SIZE;  // 63744
static_assert(OR_CONN_READ_MAX % CELL_WIRE_LEN == 0 && EDGE_CONN_READ_MAX % RELAY_PAYLOAD_SIZE == 0);
// LinkPadding lifts those caps, but one read is still bounded: the buckets
// can hold megabytes, and a read first makes room in the input buffer for
// all it may take (and fails once that would pass the buffer's limit).
// Twice the usual cap, far below BUF_MAX_LEN.
constexpr size_t LINK_PADDING_READ_MAX = 2 * READ_BATCH_CELLS * CELL_WIRE_LEN;  // 131072
static_assert(LINK_PADDING_READ_MAX > OR_CONN_READ_MAX &&
              LINK_PADDING_READ_MAX > EDGE_CONN_READ_MAX &&
              LINK_PADDING_READ_MAX < BUF_MAX_LEN / 16);
// A link's own read bucket never grows beyond this many seconds of its rate.
constexpr int RECEIVER_BUCKET_MAX_SECONDS = 10;
// Bytes an application connection may have waiting in its input before its
// stream is open (the SOCKS request and early data).
constexpr size_t AP_INBUF_MAX_BEFORE_OPEN = 32 * 1024;

// The node's read buckets, one record (tests set and read it directly).
struct read_buckets_t {
  // Bytes all connections together may still read before the next refill.
  int global_read_bucket = 0;
  // The whole second at which the buckets were last refilled.
  time_t refilled_at = 0;
  // What one connection may take from the global bucket until the next
  // refill: the bucket split evenly among the connections that read in the
  // second before (INT_MAX while at most one did), so that one busy link
  // cannot empty the bucket and stall every other for the rest of a second.
  int read_fair_share = INT_MAX;
};
read_buckets_t &read_buckets();

// Bandwidth: the global read bucket starts full; the refill (called before
// every poll) acts at most once a second.
void connection_buckets_init();
void connection_buckets_refill(const struct timeval *now);
// Whether the bandwidth limits apply to reads on conn. A relay's limits
// are for the traffic it relays: its own application streams (and a hidden
// service's own streams) are not charged, nor are the DATA cells of its own
// circuits that their windows let in (connection_bucket_refund). A node
// without an ORPort limits nothing unless its configuration sets
// BandwidthRate or BandwidthBurst, and then limits everything.
[[nodiscard]] bool connection_is_throttled(const connection_t *conn);
// Bytes the next read on conn may take.
[[nodiscard]] size_t connection_read_limit(const connection_t *conn);
// Charges n bytes just read; pauses reading when a bucket runs dry.
void connection_bucket_charge(connection_t *conn, size_t n);
// At a relay, gives back n bytes charged for a read on link conn that
// turned out to be its own traffic (a cell of a circuit it built), and lets
// a link paused for want of them read again. A client has nothing to give
// back: when it limits, it limits everything.
void connection_bucket_refund(connection_t *conn, size_t n);

}  // namespace kiv
