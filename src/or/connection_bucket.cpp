#include "connection_bucket.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "config.h"
#include "log.h"
#include "platform.h"
#include "stats.h"
#include "util.h"

namespace kiv {

read_buckets_t &read_buckets() {
  static read_buckets_t buckets;
  return buckets;
}

namespace {

bool is_open_or(const connection_t *conn) {
  return conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN;
}

// Adds without overflowing: configured rates may be as large as an int.
int saturating_add(int a, int b) { return b > INT_MAX - a ? INT_MAX : a + b; }

}  // namespace

void connection_buckets_init() {
  struct timeval now;
  get_time_of_day(&now);
  read_buckets().refilled_at = now.tv_sec;
  read_buckets().global_read_bucket = std::max(options.BandwidthBurst, 0);
  read_buckets().read_fair_share = INT_MAX;
}

void connection_buckets_refill(const struct timeval *now) {
  if (read_buckets().refilled_at >= now->tv_sec) return;  // at most once a second
  read_buckets().refilled_at = now->tv_sec;

  // Not capped at the burst: the bucket can end up to one rate above it.
  if (read_buckets().global_read_bucket < options.BandwidthBurst) {
    read_buckets().global_read_bucket = saturating_add(read_buckets().global_read_bucket, std::max(options.BandwidthRate, 0));
    log_message(SEVERITY_DEBUG, "global_read_bucket now %d.", read_buckets().global_read_bucket);
  }
  int readers = 0;
  for (connection_t *conn : connection_table_get()) {
    if (conn->read_this_second > 0) ++readers;
    conn->read_this_second = 0;
  }
  read_buckets().read_fair_share = readers > 1 ? std::max(read_buckets().global_read_bucket / readers, static_cast<int>(CELL_WIRE_LEN))
                                : INT_MAX;
  for (connection_t *conn : connection_table_get()) {
    if (is_open_or(conn)) {
      kiv_assert(conn->bandwidth > 0);
      // In 64 bits and saturating: a link's rate comes from a descriptor's
      // burst and may be close to INT_MAX, where the bucket's limit and one
      // more second's refill would overflow an int (and turn negative).
      const int64_t limit = int64_t{RECEIVER_BUCKET_MAX_SECONDS - 1} * conn->bandwidth;
      if (conn->receiver_bucket <= limit)
        conn->receiver_bucket = saturating_add(conn->receiver_bucket, conn->bandwidth);
    }
    if (conn->blocked_on_bucket && read_buckets().global_read_bucket > 0 &&
        (!is_open_or(conn) || conn->receiver_bucket > 0)) {
      log_message(SEVERITY_DEBUG, "waking up conn (fd %d)", conn->s);
      conn->blocked_on_bucket = 0;
      connection_start_reading(conn);
      if (conn->wants_to_write) {
        conn->wants_to_write = 0;
        connection_start_writing(conn);
      }
    }
  }
}

bool connection_is_throttled(const connection_t *conn) {
  if (!options.ORPort) return options.BandwidthConfigured;
  if (conn->type == CONN_TYPE_AP) return false;
  return !(conn->type == CONN_TYPE_EXIT && conn->rend_query[0]);
}

size_t connection_read_limit(const connection_t *conn) {
  size_t at_most;
  if (options.LinkPadding) {
    at_most = LINK_PADDING_READ_MAX;
  } else {
    at_most = conn->type == CONN_TYPE_OR ? OR_CONN_READ_MAX : EDGE_CONN_READ_MAX;
  }
  const bool throttled = connection_is_throttled(conn);
  if (throttled) at_most = std::min(at_most, static_cast<size_t>(std::max(read_buckets().global_read_bucket, 0)));
  if (conn->type == CONN_TYPE_AP && conn->state != AP_CONN_STATE_OPEN) {
    // Until its stream opens, what an application sends only waits here:
    // a client may park this much and no more (reading resumes on the
    // next refill, and keeps going once the stream is open).
    const size_t held = buf_datalen(conn->inbuf.get());
    at_most = std::min(at_most, held >= AP_INBUF_MAX_BEFORE_OPEN ? 0 : AP_INBUF_MAX_BEFORE_OPEN - held);
  }
  if (!throttled) return at_most;
  if (is_open_or(conn)) at_most = std::min(at_most, static_cast<size_t>(std::max(conn->receiver_bucket, 0)));
  if (read_buckets().read_fair_share != INT_MAX) {
    const int left = read_buckets().read_fair_share - conn->read_this_second;
    at_most = left <= 0 ? 0 : std::min(at_most, static_cast<size_t>(left));
  }
  return at_most;
}

void connection_bucket_charge(connection_t *conn, size_t n) {
  if (!connection_is_throttled(conn)) return;
  conn->read_this_second = saturating_add(conn->read_this_second, static_cast<int>(n));
  read_buckets().global_read_bucket -= static_cast<int>(n);
  kiv_assert(read_buckets().global_read_bucket >= 0);
  if (is_open_or(conn)) {
    conn->receiver_bucket -= static_cast<int>(n);
    kiv_assert(conn->receiver_bucket >= 0);
  }
  if (read_buckets().global_read_bucket == 0) {
    ++node_stats.read_pauses;
    log_message(SEVERITY_DEBUG, "global bucket exhausted. Pausing.");
    conn->blocked_on_bucket = 1;
    connection_stop_reading(conn);
  } else if (is_open_or(conn) && conn->receiver_bucket == 0) {
    ++node_stats.read_pauses;
    log_message(SEVERITY_DEBUG, "receiver bucket exhausted. Pausing.");
    conn->blocked_on_bucket = 1;
    connection_stop_reading(conn);
  }
}

void connection_bucket_refund(connection_t *conn, size_t n) {
  // Only a relay tells its own traffic from what it relays; a client that
  // sets a rate limits all of it.
  if (!options.ORPort || !connection_is_throttled(conn)) return;
  const int back = static_cast<int>(n);
  conn->read_this_second = std::max(conn->read_this_second - back, 0);
  read_buckets().global_read_bucket = saturating_add(read_buckets().global_read_bucket, back);
  if (is_open_or(conn)) conn->receiver_bucket = saturating_add(conn->receiver_bucket, back);
  if (conn->blocked_on_bucket && read_buckets().global_read_bucket > 0 &&
      (!is_open_or(conn) || conn->receiver_bucket > 0)) {
    conn->blocked_on_bucket = 0;
    connection_start_reading(conn);
    if (conn->wants_to_write) {
      conn->wants_to_write = 0;
      connection_start_writing(conn);
    }
  }
}

}  // namespace kiv
