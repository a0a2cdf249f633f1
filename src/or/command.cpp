// Cell dispatch. See command.h.
#include "command.h"

#include <sys/time.h>

#include <cstring>

#include "circuitbuild.h"
#include "circuitlist.h"
#include "connection.h"
#include "cpuworker.h"
#include "log.h"
#include "onion.h"
#include "platform.h"
#include "relay.h"
#include "util.h"

namespace kiv {

namespace {
command_stats_t stats;
}  // namespace

command_stats_t &command_stats() { return stats; }
void command_stats_reset() { stats = command_stats_t(); }

void command_run_timed(cell_t *cell, connection_t *conn, long *time_sum,
                       command_handler_t handler) {
  struct timeval start, end;
  get_time_of_day(&start);
  handler(cell, conn);
  get_time_of_day(&end);
  long time_passed = time_diff_usec(&start, &end);
  if (time_passed > COMMAND_SLOW_HANDLER_USEC) {
    log_message(SEVERITY_INFO, "That call just took %ld ms.", time_passed / 1000);
  }
  *time_sum += time_passed;
}

void command_dispatch_cell(cell_t *cell, connection_t *conn) {
  time_t now = time(nullptr);
  if (now > stats.current_second) {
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

  switch (cell->command) {
    case CELL_CMD_PADDING:
      break;
    case CELL_CMD_CREATE:
      ++stats.num_create;
      command_run_timed(cell, conn, &stats.create_time, command_on_create);
      break;
    case CELL_CMD_CREATED:
      ++stats.num_created;
      command_run_timed(cell, conn, &stats.created_time, command_on_created);
      break;
    case CELL_CMD_RELAY:
      ++stats.num_relay;
      command_run_timed(cell, conn, &stats.relay_time, command_on_relay);
      break;
    case CELL_CMD_DESTROY:
      ++stats.num_destroy;
      command_run_timed(cell, conn, &stats.destroy_time, command_on_destroy);
      break;
    default:
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                          "Cell of unknown type (%d) received. Dropping.", cell->command);
      break;
  }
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

void command_on_create(cell_t *cell, connection_t *conn) {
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

void command_on_created(cell_t *cell, connection_t *conn) {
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
    (void)connection_edge_send_command(nullptr, circ, RELAY_EXTENDED, cell->payload,
                                       ONIONSKIN_ANSWER_LEN, nullptr);
    return;
  }

  log_message(SEVERITY_DEBUG, "at OP. Finishing handshake.");
  if (circuit_finish_handshake(circ, cell->payload) < 0) {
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

void command_on_relay(cell_t *cell, connection_t *conn) {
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
  if (cell_came_from_origin_side(circ, cell, conn)) {
    if (circuit_receive_relay_cell(cell, circ, CELL_DIRECTION_OUT) < 0) {
      log_message(SEVERITY_WARN, "circuit_receive_relay_cell (forward) failed. Closing.");
      circuit_mark_for_close(circ);
    }
  } else {
    if (circuit_receive_relay_cell(cell, circ, CELL_DIRECTION_IN) < 0) {
      log_message(SEVERITY_WARN, "circuit_receive_relay_cell (backward) failed. Closing.");
      circuit_mark_for_close(circ);
    }
  }
}

void command_on_destroy(cell_t *cell, connection_t *conn) {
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
  circuit_mark_for_close(circ);
}

}  // namespace kiv
