// Exit streams. See exit.h.
#include "exit.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>

#include "circuitlist.h"
#include "config.h"
#include "connection_edge.h"
#include "connection_io.h"
#include "dns.h"
#include "log.h"
#include "or.h"
#include "platform.h"
#include "router.h"
#include "util.h"

namespace kiv {

namespace {

// The stream will never be used: off its circuit and freed. It has no
// listed socket (it never got that far, or the connect failed at once).
void exit_stream_discard(connection_t *stream) {
  if (circuit_t *circ = circuit_find_by_conn(stream)) circuit_unlink_stream(circ, stream);
  if (connection_in_array(stream)) {
    // A connect that failed after listing: the close pass frees it.
    if (!stream->marked_for_close) connection_mark_for_close(stream);
    return;
  }
  connection_destroy(stream);
}

// Announces an opened stream to the client. Returns 0 or -1 (circuit gone).
int exit_send_connected(connection_t *stream, circuit_t *circ) {
  uint8_t payload[CONNECTED_PAYLOAD_LEN];
  stream->half_close_offered = options.HalfClose != 0;
  const size_t len = edge_connected_payload_write(stream->addr, edge_is_rend_stream(stream),
                                                  stream->half_close_offered, payload);
  return relay_send_command(circ, stream->cpath_layer, stream->stream_id, RELAY_CONNECTED,
                            len ? payload : nullptr, len);
}

}  // namespace

void exit_refuse_begin(circuit_t *circ, uint16_t stream_id, cpath_hop_t *layer_hint) {
  if (!stream_id) return;
  const uint8_t reason = END_REASON_MISC;
  (void)relay_send_command(circ, layer_hint, stream_id, RELAY_END, &reason, 1);
}

begin_parse_result_t exit_begin_parse(std::span<const uint8_t> data, std::string *host_out,
                                      uint16_t *port_out) {
  const auto nul = std::find(data.begin(), data.end(), uint8_t{0});
  if (nul == data.end()) return begin_parse_result_t::no_nul;
  const std::string text(data.begin(), nul);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return begin_parse_result_t::no_colon;
  const std::string port_text = text.substr(colon + 1);
  // A port is 1 to 5 decimal digits and nothing else, 1 to 65535.
  long port = 0;
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos) {
    port = std::strtol(port_text.c_str(), nullptr, 10);
  }
  if (port <= 0 || port > PORT_MAX) return begin_parse_result_t::bad_port;
  *host_out = text.substr(0, colon);
  *port_out = static_cast<uint16_t>(port);
  return begin_parse_result_t::ok;
}

bool exit_begin_read(std::span<const uint8_t> data, uint16_t stream_id, circuit_t *circ,
                     cpath_hop_t *layer_hint, std::string *host_out, uint16_t *port_out) {
  switch (exit_begin_parse(data, host_out, port_out)) {
    case begin_parse_result_t::no_nul:
      log_message(SEVERITY_WARN, "relay begin cell has no \\0. Dropping.");
      break;
    case begin_parse_result_t::no_colon:
      log_message(SEVERITY_WARN, "relay begin cell has no colon. Dropping.");
      break;
    case begin_parse_result_t::bad_port:
      log_message(SEVERITY_WARN, "relay begin cell has invalid port. Dropping.");
      break;
    case begin_parse_result_t::ok:
      return true;
  }
  exit_refuse_begin(circ, stream_id, layer_hint);
  return false;
}

connection_ptr exit_stream_new(uint16_t stream_id, uint16_t port) {
  log_message(SEVERITY_DEBUG, "Creating new exit connection.");
  connection_ptr stream = connection_create(CONN_TYPE_EXIT);
  stream->stream_id = stream_id;
  stream->port = port;
  stream->package_window = STREAM_WINDOW_START;
  stream->deliver_window = STREAM_WINDOW_START;
  return stream;
}

int exit_handle_begin(const relay_header_t &rh, std::span<const uint8_t> data, circuit_t *circ) {
  kiv_assert(circ->purpose != CIRCUIT_PURPOSE_S_REND_JOINED);
  std::string host;
  uint16_t port = 0;
  if (!exit_begin_read(data, rh.stream_id, circ, nullptr, &host, &port)) return 0;
  // Only a router opens connections for others (and only a router has an
  // exit policy).
  if (!options.ORPort) {
    log_message(SEVERITY_WARN, "begin cell at a node that is not a router. Dropping.");
    exit_refuse_begin(circ, rh.stream_id, nullptr);
    return 0;
  }

  // The circuit's resolving list owns the stream until it is listed or freed.
  connection_t *stream = exit_stream_new(rh.stream_id, port).release();
  stream->address = host;
  stream->state = EXIT_CONN_STATE_RESOLVE_FAILED;
  // Linked first, so that whatever happens next (an END, a failed connect)
  // finds the stream's circuit.
  circuit_link_stream(circ, &circ->resolving_streams, stream);
  switch (exit_resolve(stream)) {
    case -1:
      log_message(SEVERITY_INFO, "Resolve failed (%s).", stream->address.c_str());
      (void)edge_send_end(stream, END_REASON_RESOLVE_FAILED, nullptr);
      exit_stream_discard(stream);
      return 0;
    case 0:
      return 0;  // waits in resolving_streams; the resolver moves it on
    default:
      circuit_unlink_stream(circ, stream);
      circuit_link_stream(circ, &circ->n_streams, stream);
      exit_start_connect(stream);
      return 0;
  }
}

void exit_start_connect(connection_t *stream) {
  kiv_assert(stream->type == CONN_TYPE_EXIT);
  if (stream->marked_for_close) {
    // Given up while its name was being resolved: the client has gone.
    exit_stream_discard(stream);
    return;
  }
  circuit_t *circ = circuit_find_by_conn(stream);
  kiv_assert(circ);
  // 0.0.0.0 is no destination (and no policy is asked about it).
  if (!edge_is_rend_stream(stream) &&
      (stream->addr == 0 || my_exit_policy_check(stream) == EXIT_POLICY_REJECTED)) {
    log_message(SEVERITY_INFO, "%s:%d failed exit policy. Closing.", stream->address.c_str(),
                stream->port);
    (void)edge_send_end(stream, END_REASON_EXIT_POLICY, stream->cpath_layer);
    exit_stream_discard(stream);
    return;
  }
  log_message(SEVERITY_DEBUG, "about to try connecting");
  const std::string dest = format_ipv4(stream->addr);
  // Unlisted until now, the stream goes to the table if the connect starts.
  connection_ptr owner(stream);
  const int connected = connection_start_connect(&owner, dest.c_str(), stream->addr, stream->port);
  if (connected < 0) (void)owner.release();  // freed just below, once the client is told
  switch (connected) {
    case -1:
      (void)edge_send_end(stream, END_REASON_CONNECT_FAILED, stream->cpath_layer);
      exit_stream_discard(stream);
      return;
    case 0:
      stream->state = EXIT_CONN_STATE_CONNECTING;
      connection_set_poll_events(stream, POLLIN | POLLOUT | POLLERR);
      return;
    default:
      break;
  }
  stream->state = EXIT_CONN_STATE_OPEN;
  connection_reset_if_killed(stream);
  if (connection_has_pending_output(stream)) {
    log_message(SEVERITY_WARN, "tell garvik: newly connected conn had data waiting!");
  }
  connection_set_poll_events(stream, POLLIN);
  (void)exit_send_connected(stream, circ);
}

int exit_connect_finished(connection_t *stream) {
  kiv_assert(stream->type == CONN_TYPE_EXIT && stream->state == EXIT_CONN_STATE_CONNECTING);
  log_message(SEVERITY_INFO, "Exit connection to %s:%u established.", stream->address.c_str(),
              static_cast<unsigned>(stream->port));
  stream->state = EXIT_CONN_STATE_OPEN;
  connection_reset_if_killed(stream);
  connection_set_poll_events(stream, POLLIN);
  if (connection_has_pending_output(stream)) connection_start_writing(stream);
  circuit_t *circ = circuit_find_by_conn(stream);
  if (!circ || exit_send_connected(stream, circ) < 0) return 0;  // the circuit is going
  kiv_assert(stream->package_window > 0);
  return edge_process_input(stream);
}

int exit_process_pending_cell(uint8_t command, std::span<const uint8_t> data, circuit_t *circ,
                              connection_t *stream) {
  if (command != RELAY_END) return edge_refuse_pending_cell(command, stream);
  edge_end_before_open(data, circ, stream);
  if (stream->state == EXIT_CONN_STATE_RESOLVING) {
    // Waiting for its name, it has no socket and no slot in the table:
    // it goes now, so that the answer opens no connection for a client
    // that has gone. (The lookup goes on and fills the cache.)
    resolve_cancel_for_conn(stream);
    exit_stream_discard(stream);
    return 0;
  }
  if (!stream->marked_for_close) connection_mark_for_close(stream);
  return 0;
}

void exit_check_half_closed_silence(connection_t *conn, time_t now) {
  if (conn->type != CONN_TYPE_EXIT || !conn->done_receiving || conn->marked_for_close) return;
  // A stream held back from reading (its windows or the buckets) cannot
  // hear the destination: that silence is not the destination's.
  if (!connection_is_reading(conn)) conn->silent_since = now;
  const time_t silent_since = std::max(conn->silent_since, conn->last_read_time);
  if (now - silent_since < HALF_CLOSED_SILENCE_SECONDS) return;
  log_message(SEVERITY_INFO,
              "Half-closed stream %d to %s:%d has heard nothing from its destination for %d "
              "seconds. Giving up.",
              conn->stream_id, conn->address.c_str(), conn->port, static_cast<int>(now - silent_since));
  // As any stream that times out: the client reads an error, not the end
  // of a complete answer.
  (void)edge_send_end(conn, END_REASON_TIMEOUT, conn->cpath_layer);
  edge_mark_broken(conn);
  connection_mark_for_close(conn);
}

}  // namespace kiv
