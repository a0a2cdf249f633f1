#include "connection_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "buffers.h"
#include "connection_bucket.h"
#include "kivtls.h"
#include "log.h"
#include "platform.h"
#include "stats.h"
#include "util.h"

namespace kiv {

namespace {

// Which counter the bytes a connection moves go to; workers and the
// metrics port count nowhere.
stats_traffic_t traffic_of(const connection_t *conn) {
  switch (conn->type) {
    case CONN_TYPE_OR:
      return STATS_TRAFFIC_LINK;
    case CONN_TYPE_AP:
    case CONN_TYPE_EXIT:
      return STATS_TRAFFIC_EDGE;
    case CONN_TYPE_DIR:
      return STATS_TRAFFIC_DIRECTORY;
    default:
      return STATS_TRAFFIC_COUNT;
  }
}

// Counts what a flush took off the output.
void count_flushed(const connection_t *conn, int flush_len_before) {
  if (conn->outbuf_flush_len < flush_len_before)
    stats_count_bytes(traffic_of(conn), true,
                      static_cast<size_t>(flush_len_before - conn->outbuf_flush_len));
}

// A non-blocking connect that has not finished yet.
bool connect_error_in_progress(int e) { return e == EINPROGRESS || e == EALREADY || e == EINTR; }

// Writes what the socket (or TLS session) takes; connection_flush_outbuf
// counts it.
flush_result_t flush_outbuf(connection_t *conn) {
  if (conn->type == CONN_TYPE_OR) {
    // Every queued cell goes in one TLS write: records of up to 16 KiB cost
    // little more than a record per cell.
    switch (flush_buf_tls(conn->tls.get(), conn->outbuf.get(), &conn->outbuf_flush_len)) {
      case KIV_TLS_FAILED:
      case KIV_TLS_CLOSED:
        log_message(SEVERITY_INFO, "tls error. breaking.");
        return FLUSH_FAILED;
      case KIV_TLS_NEED_WRITE:
        log_message(SEVERITY_DEBUG, "wanted write.");
        return FLUSH_MORE;
      case KIV_TLS_NEED_READ:
        // The session must hear from the peer before it can write (a
        // renegotiation under way): a writable socket changes nothing, so
        // the link waits for input, and its next read (or, when a bucket
        // holds reading back, the refill that lets it read) resumes the
        // write.
        log_message(SEVERITY_DEBUG, "wanted read.");
        connection_stop_writing(conn);
        conn->wants_to_write = 1;
        return FLUSH_MORE;
      default:
        break;
    }
    // Records made but still waiting for room in the socket keep the link
    // writing: it is flushed only when they are out too.
    if (kiv_tls_pending_output(conn->tls.get())) return FLUSH_MORE;
  } else if (flush_buf(conn->s, conn->outbuf.get(), &conn->outbuf_flush_len) < 0) {
    return FLUSH_FAILED;
  }
  return conn->outbuf_flush_len ? FLUSH_MORE : FLUSH_DONE;
}

}  // namespace

int connection_start_connect(connection_ptr *owner, const char *address, uint32_t addr,
                             uint16_t port) {
  kiv_assert(owner && *owner);
  connection_t *conn = owner->get();
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    log_message(SEVERITY_WARN, "Error creating network socket.");
    return -1;
  }
  (void)set_socket_nonblocking(s);
  set_socket_nodelay(s);
  if (conn->type == CONN_TYPE_OR) set_socket_user_timeout(s, LINK_UNACKNOWLEDGED_SECONDS);

  struct sockaddr_in dest {};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = htonl(addr);
  dest.sin_port = htons(port);
  log_message(SEVERITY_DEBUG, "Connecting to %s:%u.", address, static_cast<unsigned>(port));
  int result = 1;
  if (connect(s, reinterpret_cast<struct sockaddr *>(&dest), sizeof dest) < 0) {
    int e = errno;
    if (!connect_error_in_progress(e)) {
      log_message(SEVERITY_INFO, "Connect() to %s:%u failed: %s", address,
                  static_cast<unsigned>(port), socket_strerror(e));
      close(s);
      return -1;
    }
    log_message(SEVERITY_DEBUG, "connect in progress, socket %d.", s);
    result = 0;
  } else {
    log_message(SEVERITY_INFO, "Connection to %s:%u established.", address,
                static_cast<unsigned>(port));
  }
  conn->s = s;
  if (!connection_add(owner)) {
    // Not listed: the socket goes with the record when its owner drops it.
    return -1;
  }
  return result;
}

connect_result_t connection_connect_result(connection_t *conn) {
  int e = 0;
  socklen_t len = sizeof e;
  if (getsockopt(conn->s, SOL_SOCKET, SO_ERROR, &e, &len) < 0) e = errno;
  if (!e) return CONNECT_DONE;
  return connect_error_in_progress(e) ? CONNECT_IN_PROGRESS : CONNECT_FAILED;
}

int connection_read_into_inbuf(connection_t *conn) {
  const size_t at_most = connection_read_limit(conn);
  if (at_most == 0) {
    // Nothing may be read before the next refill; polling for input until
    // then would only spin.
    conn->blocked_on_bucket = 1;
    connection_stop_reading(conn);
    return 0;
  }
  int n;
  if (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN) {
    if (log_enabled(SEVERITY_DEBUG))
      log_message(SEVERITY_DEBUG,
                  "%d: starting, inbuf_datalen %d (%d pending in tls object). at_most %d.", conn->s,
                  static_cast<int>(buf_datalen(conn->inbuf.get())),
                  kiv_tls_pending_input(conn->tls.get()), static_cast<int>(at_most));
    n = read_to_buf_tls(conn->tls.get(), at_most, conn->inbuf.get());
    // Reading can make the session write (an alert, a key update, a
    // handshake message): whatever it made must leave even if no cell
    // follows. A write that waited for the peer's records may go on now.
    if (kiv_tls_pending_output(conn->tls.get()) || conn->wants_to_write) {
      conn->wants_to_write = 0;
      connection_start_writing(conn);
    }
    switch (n) {
      case KIV_TLS_DONE:
      case KIV_TLS_NEED_READ:
        return 0;  // nothing was read
      case KIV_TLS_NEED_WRITE:
        connection_start_writing(conn);
        return 0;
      case KIV_TLS_FAILED:
      case KIV_TLS_CLOSED:
        log_message(SEVERITY_INFO, "tls error. breaking (nickname %s, address %s).",
                    conn->nickname.empty() ? "not set" : conn->nickname.c_str(),
                    conn->address.c_str());
        return -1;
      default:
        break;
    }
  } else {
    n = read_to_buf(conn->s, at_most, conn->inbuf.get(), &conn->inbuf_eof);
    if (n < 0) return -1;
  }
  connection_bucket_charge(conn, static_cast<size_t>(n));
  stats_count_bytes(traffic_of(conn), false, static_cast<size_t>(n));
  return 0;
}

flush_result_t connection_flush_outbuf(connection_t *conn) {
  const int before = conn->outbuf_flush_len;
  const flush_result_t r = flush_outbuf(conn);
  count_flushed(conn, before);
  return r;
}

bool connection_flush_before_close(connection_t *conn) {
  const bool tls_output = conn->type == CONN_TYPE_OR && conn->tls && conn->state == OR_CONN_STATE_OPEN &&
                          kiv_tls_pending_output(conn->tls.get());
  if (conn->s < 0 || (!conn->outbuf_flush_len && !tls_output)) return false;
  if (!conn->hold_until_flushed)
    log_message(SEVERITY_WARN,
                "Conn (fd %d, type %s, state %d) marked, but wants to flush %d bytes. "
                "(Marked at %s:%d)",
                conn->s, connection_type_name(conn->type), conn->state, conn->outbuf_flush_len,
                conn->marked_at_file, conn->marked_for_close);
  int rc;
  const int before = conn->outbuf_flush_len;
  if (conn->type == CONN_TYPE_OR) {
    // OR links flush only through TLS, and only once it is up.
    rc = conn->state == OR_CONN_STATE_OPEN
             ? flush_buf_tls(conn->tls.get(), conn->outbuf.get(), &conn->outbuf_flush_len)
             : -1;
    if (rc == KIV_TLS_NEED_READ || rc == KIV_TLS_NEED_WRITE) rc = 0;
  } else {
    rc = flush_buf(conn->s, conn->outbuf.get(), &conn->outbuf_flush_len);
  }
  count_flushed(conn, before);
  const bool waiting = conn->outbuf_flush_len || (conn->type == CONN_TYPE_OR && conn->tls &&
                                                  kiv_tls_pending_output(conn->tls.get()));
  if (rc >= 0 && conn->hold_until_flushed && waiting) return true;
  if (conn->outbuf_flush_len) {
    log_message(SEVERITY_WARN,
                "Conn (fd %d, type %s, state %d) still wants to flush. Losing %d bytes! "
                "(Marked at %s:%d)",
                conn->s, connection_type_name(conn->type), conn->state,
                static_cast<int>(buf_datalen(conn->outbuf.get())), conn->marked_at_file,
                conn->marked_for_close);
    // A plain close would let the peer take what it got for all there was.
    conn->reset_on_close = 1;
  }
  return false;
}

}  // namespace kiv
