// Cell dispatch. See command.h.
#include "command.h"

#include <sys/time.h>

#include <cstring>

#include "ap.h"
#include "bytes.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "connection.h"
#include "connection_edge.h"
#include "connection_or.h"
#include "cpuworker.h"
#include "exit.h"
#include "log.h"
#include "onion.h"
#include "platform.h"
#include "relay.h"
#include "rendclient.h"
#include "rendmid.h"
#include "rendservice.h"
#include "stats.h"
#include "util.h"

namespace kiv {

namespace {
command_stats_t stats;

// While the cells of one read are handled (command_dispatch_input), cells of
// one command in a row are timed as one run: the clock is read where the
// command changes and once at the end, and the run's time is added to that
// command's sum. On a busy link a read brings up to 128 cells, nearly all of
// one command, and a clock read per cell was a visible part of what a cell
// costs. The sums and counts per second mean what they meant.
struct timed_run_t {
  bool active = false;  // inside command_dispatch_input
  bool open = false;    // a run has started
  uint8_t command = 0;
  struct timeval start {};
} run;

// Writes the line for the period that ended and starts a new one when `now`
// is in a later second than the current period.
void command_stats_roll(time_t now) {
  if (now <= stats.current_second) return;
  log_message(SEVERITY_INFO,
              "At end of second: %d creates (%d ms), %d createds (%d ms), %d relays (%d ms), "
              "%d destroys (%d ms)",
              stats.num_create, static_cast<int>(stats.create_time / 1000), stats.num_created,
              static_cast<int>(stats.created_time / 1000), stats.num_relay,
              static_cast<int>(stats.relay_time / 1000), stats.num_destroy,
              static_cast<int>(stats.destroy_time / 1000));
  stats = command_stats_t();
  stats.current_second = now;
}

// Where a command's count and time go, and its handler; false for a cell
// that is not handled (padding, or a command not known here).
bool command_slot(uint8_t command, int **count, long **time_sum, cell_wire_handler_fn_t *handler) {
  switch (command) {
    case CELL_CMD_CREATE:
      *count = &stats.num_create, *time_sum = &stats.create_time, *handler = command_on_create;
      return true;
    case CELL_CMD_CREATED:
      *count = &stats.num_created, *time_sum = &stats.created_time, *handler = command_on_created;
      return true;
    case CELL_CMD_RELAY:
      *count = &stats.num_relay, *time_sum = &stats.relay_time, *handler = command_on_relay;
      return true;
    case CELL_CMD_DESTROY:
      *count = &stats.num_destroy, *time_sum = &stats.destroy_time, *handler = command_on_destroy;
      return true;
    default:
      return false;
  }
}

// Counts a cell and gives its command's time sum and handler; false for a
// cell nothing handles (padding, or an unknown command, which is logged).
bool command_take(uint8_t command, long **time_sum, cell_wire_handler_fn_t *handler) {
  int *count;
  if (!command_slot(command, &count, time_sum, handler)) {
    if (command != CELL_CMD_PADDING)
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                          "Cell of unknown type (%d) received. Dropping.", command);
    return false;
  }
  ++*count;
  return true;
}

void command_add_time(long *time_sum, long time_passed) {
  if (time_passed > COMMAND_SLOW_HANDLER_USEC) {
    log_message(SEVERITY_INFO, "That call just took %ld ms.", time_passed / 1000);
  }
  *time_sum += time_passed;
}

// Ends the open run at `end`, adding its time to its command's sum.
void command_run_close(const struct timeval &end) {
  if (!run.open) return;
  run.open = false;
  int *count;
  long *time_sum;
  cell_wire_handler_fn_t handler;
  if (command_slot(run.command, &count, &time_sum, &handler))
    command_add_time(time_sum, time_diff_usec(&run.start, &end));
}

// Handles a cell inside a read: a new run starts when its command differs
// from the open run's.
void command_dispatch_in_run(cell_wire_view_t wire, connection_t *conn) {
  const uint8_t command = wire[CELL_WIRE_COMMAND_OFFSET];
  if (!run.open || run.command != command) {
    struct timeval now;
    get_time_of_day(&now);
    command_run_close(now);
    command_stats_roll(now.tv_sec);
    run.open = true;
    run.command = command;
    run.start = now;
  }
  long *time_sum;
  cell_wire_handler_fn_t handler;
  if (command_take(command, &time_sum, &handler)) handler(wire, conn);
}

}  // namespace

command_stats_t &command_stats() { return stats; }
void command_stats_reset() { stats = command_stats_t(); }

int command_dispatch_input(connection_t *conn) {
  run.active = true;
  run.open = false;
  const int r = connection_or_handle_input(conn, command_dispatch_cell);
  if (run.open) {
    struct timeval end;
    get_time_of_day(&end);
    command_run_close(end);
  }
  run.active = false;
  return r;
}

void command_dispatch_cell(cell_wire_view_t wire, connection_t *conn) {
  if (run.active) {
    command_dispatch_in_run(wire, conn);
    return;
  }
  // One cell alone is one run.
  run.active = true;
  run.open = false;
  command_dispatch_in_run(wire, conn);
  struct timeval end;
  get_time_of_day(&end);
  command_run_close(end);
  run.active = false;
}

// Circuit IDs are chosen per link, so the same number can name a circuit's
// origin-side ID on one link and its far-side ID on another. Which side a
// cell came from is therefore decided by the link and the ID together.
static bool cell_came_from_origin_side(const circuit_t *circ, const cell_t *cell,
                                       const connection_t *conn) {
  return circ->p_conn == conn && circ->p_circ_id == cell->circ_id;
}
static bool cell_came_from_far_side(const circuit_t *circ, const cell_t *cell,
                                    const connection_t *conn) {
  return circ->n_conn == conn && circ->n_circ_id == cell->circ_id;
}

void command_on_create(cell_wire_view_t wire, connection_t *conn) {
  cell_t unpacked;
  cell_from_wire(&unpacked, wire);
  const cell_t *cell = &unpacked;
  if (cell->circ_id == 0) {
    // ID 0 never names a circuit; there is nothing to answer or destroy.
    log_message(SEVERITY_INFO, "received CREATE cell with circID 0 from %s:%d. Dropping.",
                conn->address.c_str(), conn->port);
    return;
  }
  if (circuit_find_by_id_on_conn(cell->circ_id, conn)) {
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                        "received CREATE cell (circID %d) for known circ. Dropping.", cell->circ_id);
    return;
  }
  if (circuit_count_opened_by_peer(conn) >= MAX_CIRCUITS_PER_LINK ||
      circuit_count_live() >= MAX_CIRCUITS_TOTAL) {
    // Far more than any honest use: the peer is told no at once, as it
    // would be for a CREATE the node could not serve.
    log_message(SEVERITY_INFO,
                "Refusing CREATE (circID %d) from %s:%d: %d circuits on the link, %d in all.",
                cell->circ_id, conn->address.c_str(), conn->port,
                circuit_count_opened_by_peer(conn), circuit_count_live());
    circuit_send_destroy(cell->circ_id, conn);
    return;
  }
  circuit_t *circ = circuit_create(cell->circ_id, conn);
  circ->state = CIRCUIT_STATE_PROCESSING_ONION;
  circ->purpose = CIRCUIT_PURPOSE_RELAY;
  static_assert(ONIONSKIN_REQUEST_LEN <= CELL_PAYLOAD_LEN);
  std::memcpy(circ->onionskin, cell->payload, ONIONSKIN_REQUEST_LEN);

  if (assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, circ) < 0) {
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "%s",
                        "Failed to hand off onionskin. Closing.");
    circuit_mark_for_close(circ);
    return;
  }
  log_message(SEVERITY_DEBUG, "success: handed off onionskin.");
}

void command_on_created(cell_wire_view_t wire, connection_t *conn) {
  cell_t unpacked;
  cell_from_wire(&unpacked, wire);
  const cell_t *cell = &unpacked;
  circuit_t *circ = circuit_find_by_id_on_conn(cell->circ_id, conn);
  if (!circ) {
    log_message(SEVERITY_INFO, "(circID %d) unknown circ (probably got a destroy earlier). Dropping.",
                cell->circ_id);
    return;
  }
  if (!cell_came_from_far_side(circ, cell, conn)) {
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "%s",
                        "got created cell from OPward? Closing.");
    circuit_mark_for_close(circ);
    return;
  }

  if (!CIRCUIT_IS_ORIGIN(circ)) {
    // We extended this circuit for someone else: the answer goes back to
    // the origin inside a relay cell.
    log_message(SEVERITY_DEBUG, "Converting created cell to extended relay cell, sending.");
    (void)relay_send_command(circ, nullptr, 0, RELAY_EXTENDED, cell->payload,
                             ONIONSKIN_ANSWER_LEN);
    return;
  }

  log_message(SEVERITY_DEBUG, "at OP. Finishing handshake.");
  if (circuit_finish_handshake(circ, onion_answer_view_t(cell->payload, ONIONSKIN_ANSWER_LEN)) < 0) {
    log_message(SEVERITY_WARN, "circuit_finish_handshake failed.");
    circuit_mark_for_close(circ);
    return;
  }
  log_message(SEVERITY_DEBUG, "Moving to next skin.");
  if (circuit_send_next_onion_skin(circ) < 0) {
    log_message(SEVERITY_INFO, "circuit_send_next_onion_skin failed.");
    circuit_mark_for_close(circ);
  }
}

void command_on_relay(cell_wire_view_t wire, connection_t *conn) {
  // Only the header is unpacked here: the payload comes out of the wire as
  // this node's layer is removed.
  cell_t unpacked;
  cell_header_from_wire(&unpacked, wire);
  cell_t *cell = &unpacked;
  circuit_t *circ = circuit_find_by_id_on_conn(cell->circ_id, conn);
  if (!circ) {
    log_message(SEVERITY_INFO, "unknown circuit %d on connection to %s:%d. Dropping.",
                cell->circ_id, conn->address.c_str(), conn->port);
    return;
  }
  if (circ->state == CIRCUIT_STATE_PROCESSING_ONION) {
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "%s",
                        "circuit in create_wait. Closing.");
    circuit_mark_for_close(circ);
    return;
  }
  const bool forward = cell_came_from_origin_side(circ, cell, conn);
  const int direction = forward ? CELL_DIRECTION_OUT : CELL_DIRECTION_IN;
  cpath_hop_t *layer_hint = nullptr;
  int r = circuit_receive_relay_wire(wire, circ, direction, cell, &layer_hint);
  if (r == 1 && command_process_relay_cell(cell, circ, direction, layer_hint) < 0) {
    log_message(SEVERITY_WARN, forward ? "connection_edge_process_relay_cell (away from origin) failed."
                                       : "connection_edge_process_relay_cell (at origin) failed.");
    r = -1;
  }
  if (r < 0) {
    log_message(SEVERITY_WARN, forward ? "circuit_receive_relay_cell (forward) failed. Closing."
                                       : "circuit_receive_relay_cell (backward) failed. Closing.");
    if (!circ->marked_for_close) circuit_mark_for_close(circ);
  }
}

namespace {

// The rendezvous relay commands. Each handler closes whatever it must
// itself, so nothing here acts on their results.
void command_process_rend_cell(circuit_t *circ, uint8_t command, std::span<const uint8_t> data) {
  const uint8_t *payload = data.data();
  const size_t length = data.size();
  switch (command) {
    case RELAY_ESTABLISH_INTRO:
      (void)intro_point_establish(circ, payload, length);
      return;
    case RELAY_ESTABLISH_RENDEZVOUS:
      (void)rend_point_establish(circ, payload, length);
      return;
    case RELAY_INTRODUCE1:
      (void)intro_point_introduce(circ, payload, length);
      return;
    case RELAY_RENDEZVOUS1:
      (void)rend_point_join(circ, payload, length);
      return;
    case RELAY_INTRODUCE2:
      (void)hidden_service_handle_introduce2(circ, payload, length);
      return;
    case RELAY_INTRO_ESTABLISHED:
      (void)hidden_service_handle_intro_established(circ, payload, length);
      return;
    case RELAY_RENDEZVOUS2:
      (void)rend_client_handle_rendezvous2(circ, payload, length);
      return;
    case RELAY_RENDEZVOUS_ESTABLISHED:
      (void)rend_client_handle_rendezvous_established(circ, payload, length);
      return;
    case RELAY_INTRODUCE_ACK:
      (void)rend_client_handle_introduce_ack(circ, payload, length);
      return;
    default:
      kiv_assert(0);
  }
}

// BEGIN: a stream to open at this exit, or at this hidden service on a
// joined rendezvous circuit; dropped anywhere else.
int process_relay_begin(const relay_header_t &rh, std::span<const uint8_t> data,
                        circuit_t *circ, const connection_t *stream,
                        const cpath_hop_t *layer_hint) {
  if (layer_hint && circ->purpose != CIRCUIT_PURPOSE_S_REND_JOINED) {
    log_message(SEVERITY_WARN, "relay begin request unsupported at AP. Dropping.");
  } else if (stream) {
    log_message(SEVERITY_WARN, "begin cell for known stream. Dropping.");
  } else if (circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED) {
    return hidden_service_handle_begin(rh, data, circ);
  } else {
    return exit_handle_begin(rh, data, circ);
  }
  return 0;
}

// EXTEND: the circuit grows by a hop from here; never on a stream.
int process_relay_extend(std::span<const uint8_t> data, circuit_t *circ,
                         const connection_t *stream) {
  if (stream) {
    log_message(SEVERITY_WARN, "'extend' for non-zero stream. Dropping.");
    return 0;
  }
  return circuit_handle_extend(data, circ);
}

// EXTENDED: at the origin, the new hop's answer; its keys, then the next
// onion skin.
int process_relay_extended(std::span<const uint8_t> data, circuit_t *circ,
                           const cpath_hop_t *layer_hint) {
  if (!layer_hint) {
    log_message(SEVERITY_WARN, "'extended' unsupported at non-origin. Dropping.");
    return 0;
  }
  log_message(SEVERITY_DEBUG, "Got an extended cell! Yay.");
  byte_reader_t r(data);
  std::span<const uint8_t> answer;
  if (!r.get_span(ONIONSKIN_ANSWER_LEN, &answer) ||
      circuit_finish_handshake(circ, answer.first<ONIONSKIN_ANSWER_LEN>()) < 0) {
    log_message(SEVERITY_WARN, "circuit_finish_handshake failed.");
    return -1;
  }
  if (circuit_send_next_onion_skin(circ) < 0) {
    log_message(SEVERITY_INFO, "circuit_send_next_onion_skin() failed.");
    return -1;
  }
  return 0;
}

// TRUNCATE: the circuit beyond this hop goes, and the origin is told.
int process_relay_truncate(circuit_t *circ, const cpath_hop_t *layer_hint) {
  if (layer_hint) {
    log_message(SEVERITY_WARN, "'truncate' unsupported at origin. Dropping.");
    return 0;
  }
  if (circ->n_conn) {
    circuit_send_destroy(circ->n_circ_id, circ->n_conn);
    circuit_set_n_circid_conn(circ, circ->n_circ_id, nullptr);
  }
  log_message(SEVERITY_DEBUG, "Processed 'truncate', replying.");
  (void)relay_send_command(circ, nullptr, 0, RELAY_TRUNCATED, nullptr, 0);
  return 0;
}

// TRUNCATED: at the origin, the whole circuit goes; it is not trimmed and
// re-extended.
int process_relay_truncated(circuit_t *circ, const cpath_hop_t *layer_hint) {
  if (!layer_hint) {
    log_message(SEVERITY_WARN, "'truncated' unsupported at non-origin. Dropping.");
    return 0;
  }
  if (!circ->marked_for_close) circuit_mark_for_close(circ);
  return 0;
}

// A cell for a stream that is not open yet goes to that stream's end.
int process_pending_stream_cell(uint8_t command, std::span<const uint8_t> data, circuit_t *circ,
                                connection_t *stream) {
  if (stream->type == CONN_TYPE_AP) return ap_process_pending_cell(command, data, circ, stream);
  return exit_process_pending_cell(command, data, circ, stream);
}

}  // namespace

int command_process_relay_cell(cell_t *cell, circuit_t *circ, int direction,
                               cpath_hop_t *layer_hint) {
  kiv_assert(cell && circ);
  relay_header_t rh;
  relay_header_read(&rh, cell->payload);
  log_message(SEVERITY_DEBUG, "Now seen %llu relay cells here.",
              static_cast<unsigned long long>(relay_cells_count_one()));
  // The length comes from the peer: nothing below may look at the data
  // before it is known to lie inside the cell.
  if (rh.length > RELAY_PAYLOAD_SIZE) {
    log_message(SEVERITY_WARN, "Relay cell length field too long (%d). Closing circuit.",
                rh.length);
    return -1;
  }
  const std::span<const uint8_t> data = relay_cell_data(*cell, rh);
  connection_t *stream = circuit_stream_for_cell(circ, rh.stream_id, direction);
  // A stream that is not open yet takes only its end or CONNECTED; the
  // stream's end judges whatever comes for it.
  if (stream && !edge_stream_is_open(stream))
    return process_pending_stream_cell(rh.command, data, circ, stream);

  switch (rh.command) {
    case RELAY_BEGIN:
      return process_relay_begin(rh, data, circ, stream, layer_hint);
    case RELAY_DATA:
    case RELAY_END:
    case RELAY_CONNECTED:
    case RELAY_SENDME:
      return edge_process_relay_cell(rh, data, circ, stream, layer_hint);
    case RELAY_EXTEND:
      return process_relay_extend(data, circ, stream);
    case RELAY_EXTENDED:
      return process_relay_extended(data, circ, layer_hint);
    case RELAY_TRUNCATE:
      return process_relay_truncate(circ, layer_hint);
    case RELAY_TRUNCATED:
      return process_relay_truncated(circ, layer_hint);
    case RELAY_PADDING:
      log_message(SEVERITY_INFO, "Got a relay-level padding cell. Dropping.");
      return 0;
    default:
      if (rh.command >= RELAY_REND_COMMAND_MIN && rh.command <= RELAY_REND_COMMAND_MAX) {
        command_process_rend_cell(circ, rh.command, data);
        return 0;
      }
      log_message(SEVERITY_WARN, "unknown relay command %d.", rh.command);
      return -1;
  }
}

void command_on_destroy(cell_wire_view_t wire, connection_t *conn) {
  cell_t unpacked;
  cell_from_wire(&unpacked, wire);
  const cell_t *cell = &unpacked;
  circuit_t *circ = circuit_find_by_id_on_conn(cell->circ_id, conn);
  if (!circ) {
    log_message(SEVERITY_INFO, "unknown circuit %d on connection to %s:%d. Dropping.",
                cell->circ_id, conn->address.c_str(), conn->port);
    return;
  }
  log_message(SEVERITY_INFO, "Received for circID %d.", cell->circ_id);
  if (circ->state == CIRCUIT_STATE_PROCESSING_ONION) onion_queue_remove(circ);

  // Forgetting the link the DESTROY came from keeps the close from sending
  // one back on it; the other side still hears of it.
  if (cell_came_from_origin_side(circ, cell, conn)) {
    circuit_set_p_circid_conn(circ, circ->p_circ_id, nullptr);
  } else {
    circuit_set_n_circid_conn(circ, circ->n_circ_id, nullptr);
  }
  circ->close_reason = STATS_CLOSE_DESTROYED;
  circuit_mark_for_close(circ);
}

}  // namespace kiv
