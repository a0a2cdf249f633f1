// Per-type dispatch of the loop's events. See dispatch.h.
#include "dispatch.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ap.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "circuituse.h"
#include "command.h"
#include "config.h"
#include "connection.h"
#include "connection_bucket.h"
#include "connection_edge.h"
#include "connection_io.h"
#include "connection_listener.h"
#include "connection_or.h"
#include "cpuworker.h"
#include "directory.h"
#include "dirserv.h"
#include "dns.h"
#include "exit.h"
#include "log.h"
#include "metrics.h"
#include "rendclient.h"
#include "rephist.h"
#include "routerlist.h"
#include "stats.h"
#include "util.h"

namespace kiv {

namespace {

// ---- OR links ----------------------------------------------------------------

// A link has just finished its handshake and passed every check.
void or_link_opened(connection_t *conn) {
  // The authority's running-routers line follows the open links.
  directory_mark_dirty();
  circuit_first_hop_link_open(conn);
}

// Runs an OR handler and tells the rest of the node when it opened the link:
// only a handshake step can, and it runs inside these handlers.
template <typename F>
int or_step(connection_t *conn, F &&handler) {
  const bool was_open = conn->state == OR_CONN_STATE_OPEN;
  const int r = handler(conn);
  if (!was_open && conn->state == OR_CONN_STATE_OPEN && !conn->marked_for_close)
    or_link_opened(conn);
  return r;
}

int or_accepted(connection_t *conn) {
  // The accepting side of the link's TLS handshake.
  return or_step(conn, [](connection_t *c) { return connection_or_start_tls(c, 1); });
}

int or_input(connection_t *conn) { return command_dispatch_input(conn); }

int or_connected(connection_t *conn) { return or_step(conn, connection_or_connected); }

void or_closing(connection_t *conn) {
  circuit_or_conn_closing(conn);
  directory_mark_dirty();
  // A link given up for the other one when both ends connected at once
  // neither dropped nor failed: the router stays linked.
  if (conn->superseded) return;
  // A client's link has no nickname and no history.
  const char *nickname = conn->nickname.empty() ? nullptr : conn->nickname.c_str();
  if (conn->state == OR_CONN_STATE_OPEN)
    reputation_link_dropped(nickname, time(nullptr));
  else if (nickname)
    reputation_connect_failed(nickname, time(nullptr));
}

// A connection this node opened that its peer has not answered (connected
// and, for a link, finished the handshake) `limit` seconds after the
// connect is given up, and its router marked down: an address that never
// answers would otherwise hold it for minutes (the kernel's own connect
// timeout), and with it a round of linking or a directory fetch. True when
// it was given up.
bool give_up_unanswered(connection_t *conn, time_t now, time_t limit, const char *what) {
  if (now < conn->created_time + limit) return false;
  log_message(SEVERITY_INFO, "Giving up the %s to %s (%s:%d): no answer after %d seconds.", what,
              conn->nickname.c_str(), conn->address.c_str(), conn->port,
              static_cast<int>(now - conn->created_time));
  if (!conn->nickname.empty()) router_set_down(conn->nickname.c_str());
  connection_mark_for_close(conn);
  return true;
}

void or_second(connection_t *conn, time_t now) {
  if (conn->state != OR_CONN_STATE_OPEN && connection_or_we_initiated(conn) &&
      give_up_unanswered(conn, now, LINK_ATTEMPT_SECONDS, "link")) {
    return;
  }
  connection_or_second_elapsed(conn, now, circuit_find_by_conn(conn) != nullptr);
}

// ---- Streams -------------------------------------------------------------------

int ap_input(connection_t *conn) {
  switch (ap_process_input(conn)) {
    case ap_input_t::handled:
      return 0;
    case ap_input_t::hidden_service:
      // A complete request for a hidden service goes to the rendezvous
      // client, which fetches the service's descriptor first.
      if (rend_client_handle_onion_request(conn) >= 0) return 0;
      ap_refuse_request(conn);
      return -1;
    default:
      return -1;
  }
}

void edge_closing(connection_t *conn) {
  if (conn->type == CONN_TYPE_EXIT) {
    if (conn->state == EXIT_CONN_STATE_RESOLVING) {
      if (circuit_t *circ = circuit_find_by_conn(conn)) circuit_unlink_stream(circ, conn);
      resolve_cancel_for_conn(conn);
    }
    resolve_check_conn_not_pending(conn);
  }
  if (circuit_t *circ = circuit_find_by_conn(conn)) circuit_unlink_stream(circ, conn);
  if (!conn->has_sent_end) log_message(SEVERITY_WARN, "Edge connection hasn't sent end yet? Bug.");
  if (conn->type == CONN_TYPE_AP) ap_about_to_close(conn);
}

void ap_second(connection_t *conn, time_t now) { ap_check_request_timeout(conn, now); }

// ---- Directory connections ------------------------------------------------------

void dir_second(connection_t *conn, time_t now) {
  if (conn->state == DIR_CONN_STATE_CONNECTING &&
      give_up_unanswered(conn, now, DIR_CONNECT_SECONDS, "directory connection")) {
    return;
  }
  directory_check_wedged(conn, now);
}

void dir_closing(connection_t *conn) {
  directory_client_closing(conn);
  // A descriptor fetch lets the streams waiting for it go on: with the new
  // descriptor, or (once every directory server has been asked in vain)
  // with an older copy or not at all.
  if (conn->purpose == DIR_PURPOSE_HS_DESC_FETCHED)
    rend_client_descriptor_arrived(conn->rend_query, 1);
  else if (conn->purpose == DIR_PURPOSE_FETCH_HS_DESC)
    rend_client_descriptor_fetch_failed(conn->rend_query, conn->nickname.c_str());
}

// ---- Workers ---------------------------------------------------------------------

int dnsworker_input(connection_t *conn) {
  std::vector<connection_t *> resolved;
  const int r = dnsworker_process_input(conn, &resolved);
  // Each stream whose name resolved goes on to its connect (which may free
  // it: nothing else holds these pointers).
  for (connection_t *stream : resolved) exit_start_connect(stream);
  return r;
}

// ---- The table -------------------------------------------------------------------

// What a connection type does with each event; a null entry means the event
// cannot happen for the type (or needs nothing).
struct conn_type_handlers_t {
  int (*accepted)(connection_t *conn);               // taken from a listener
  int (*input)(connection_t *conn);                  // bytes or end of file read
  int (*flushed)(connection_t *conn);                // every queued byte written
  int (*connected)(connection_t *conn);              // an outgoing connect finished
  void (*closing)(connection_t *conn);               // about to be freed
  void (*second)(connection_t *conn, time_t now);    // once a second
};

constexpr int N_TYPES = CONN_TYPE_MAX + 1;

const conn_type_handlers_t *handlers_for(int type) {
  static const std::array<conn_type_handlers_t, N_TYPES> table = [] {
    std::array<conn_type_handlers_t, N_TYPES> t{};
    t[CONN_TYPE_OR] = {or_accepted, or_input, connection_or_flushed, or_connected, or_closing,
                       or_second};
    t[CONN_TYPE_EXIT] = {nullptr, edge_process_input, edge_flushed, exit_connect_finished,
                         edge_closing, exit_check_half_closed_silence};
    t[CONN_TYPE_AP] = {ap_accepted, ap_input, edge_flushed, nullptr, edge_closing, ap_second};
    t[CONN_TYPE_DIR] = {directory_accepted, directory_process_inbuf, directory_on_flushed,
                        directory_on_connected, dir_closing, dir_second};
    t[CONN_TYPE_DNSWORKER] = {nullptr, dnsworker_input, dnsworker_flushed, nullptr,
                              dnsworker_connection_closing, nullptr};
    t[CONN_TYPE_CPUWORKER] = {nullptr, cpuworker_handle_input, cpuworker_flushed, nullptr,
                              cpuworker_connection_closing, nullptr};
    t[CONN_TYPE_METRICS] = {metrics_accepted, metrics_process_input, metrics_flushed, nullptr,
                            nullptr, metrics_second};
    return t;
  }();
  kiv_assert(type >= CONN_TYPE_MIN && type <= CONN_TYPE_MAX);
  return &table[type];
}

// An event the type does not expect: a bug in Kiv, kept from taking the
// node down with the connection.
int unexpected_event(connection_t *conn, const char *event) {
  log_message(SEVERITY_WARN, "got unexpected conn->type %d (%s).", conn->type, event);
  return -1;
}

// A connection's socket has failed: a router or directory server we were
// connecting to is down for the router list, and the other end of a stream
// learns that no data will ever come again.
void socket_failed(connection_t *conn) {
  if (conn->type == CONN_TYPE_DIR) {
    if (conn->purpose == DIR_PURPOSE_FETCH_DIRECTORY) ++node_stats.directory_fetches_failed;
    if (conn->purpose == DIR_PURPOSE_UPLOAD_SERVER_DESC) ++node_stats.descriptor_uploads_failed;
  }
  if (((conn->type == CONN_TYPE_DIR && conn->state == DIR_CONN_STATE_CONNECTING) ||
       (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_CONNECTING)) &&
      !conn->nickname.empty())
    router_set_down(conn->nickname.c_str());
  connection_close_now(conn);
  edge_socket_failed(conn);
  connection_mark_for_close(conn);
}

int listener_readable(connection_t *listener) {
  connection_t *conn = nullptr;
  const int r = connection_accept(listener, &conn);
  if (r <= 0) return r;
  connection_start_reading(conn);
  const conn_type_handlers_t *h = handlers_for(conn->type);
  kiv_assert(h->accepted);
  if (h->accepted(conn) < 0 && !conn->marked_for_close) connection_mark_for_close(conn);
  return 0;
}

int readable(connection_t *conn) {
  conn->last_read_time = time(nullptr);
  if (connection_is_listener(conn)) return listener_readable(conn);
  if (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_HANDSHAKING) {
    if (connection_read_limit(conn) == 0) return connection_read_into_inbuf(conn);
    if (or_step(conn, connection_or_step_handshake) < 0) {
      ++node_stats.link_handshakes_failed;
      socket_failed(conn);
      return -1;
    }
    return 0;
  }
  if (connection_read_into_inbuf(conn) < 0) {
    // The error of a failed connect often shows up on the read side first.
    socket_failed(conn);
    return -1;
  }
  const conn_type_handlers_t *h = handlers_for(conn->type);
  if (!h->input) return unexpected_event(conn, "input");
  return h->input(conn) < 0 ? -1 : 0;
}

int writable(connection_t *conn) {
  kiv_assert(!connection_is_listener(conn));
  conn->last_write_time = time(nullptr);
  const conn_type_handlers_t *h = handlers_for(conn->type);

  if (connection_is_connecting(conn)) {
    switch (connection_connect_result(conn)) {
      case CONNECT_IN_PROGRESS:
        return 0;
      case CONNECT_FAILED:
        log_message(SEVERITY_DEBUG, "in-progress connect failed. Removing.");
        socket_failed(conn);
        return -1;
      default:
        if (!h->connected) return unexpected_event(conn, "connected");
        return h->connected(conn);
    }
  }
  if (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_HANDSHAKING) {
    connection_stop_writing(conn);
    if (or_step(conn, connection_or_step_handshake) < 0) {
      ++node_stats.link_handshakes_failed;
      connection_close_now(conn);
      connection_mark_for_close(conn);
      return -1;
    }
    return 0;
  }
  switch (connection_flush_outbuf(conn)) {
    case FLUSH_FAILED:
      connection_close_now(conn);
      edge_socket_failed(conn);
      connection_mark_for_close(conn);
      return -1;
    case FLUSH_MORE:
      return 0;
    default:
      if (!h->flushed) return unexpected_event(conn, "flushed");
      return h->flushed(conn) < 0 ? -1 : 0;
  }
}

}  // namespace

void dispatch_circuit_events() { circuit_events_run(); }

int connection_on_readable(connection_t *conn) {
  const int r = readable(conn);
  dispatch_circuit_events();
  return r;
}

int connection_on_writable(connection_t *conn) {
  const int r = writable(conn);
  dispatch_circuit_events();
  return r;
}

void connection_on_socket_error(connection_t *conn) {
  int e = 0;
  socklen_t len = sizeof e;
  if (conn->s >= 0 && getsockopt(conn->s, SOL_SOCKET, SO_ERROR, &e, &len) < 0) e = errno;
  log_message(SEVERITY_INFO, "%s connection (fd %d) failed: %s. Closing.",
              connection_type_name(conn->type), conn->s,
              e ? std::strerror(e) : "an error reported by poll");
  socket_failed(conn);
  dispatch_circuit_events();
}

void connection_about_to_close(connection_t *conn) {
  kiv_assert(conn->marked_for_close);
  if (!connection_is_listener(conn)) {
    if (void (*closing)(connection_t *) = handlers_for(conn->type)->closing) closing(conn);
  }
  dispatch_circuit_events();
}

void connection_periodic_check(connection_t *conn, time_t now) {
  connection_resume_paused_listener(conn, now);
  if (conn->marked_for_close || connection_is_listener(conn)) return;
  // The busy paths leave buffers as large as their last burst needed
  // (buf_consume); here they give back what they no longer use.
  buf_shrink_if_underused(conn->inbuf.get());
  buf_shrink_if_underused(conn->outbuf.get());
  if (void (*second)(connection_t *, time_t) = handlers_for(conn->type)->second) second(conn, now);
  dispatch_circuit_events();
}

}  // namespace kiv
