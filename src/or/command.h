// Cell dispatch: every cell that arrives on an open OR link is handed to
// command_dispatch_cell, which finds the circuit the cell belongs to on that
// link and acts on its command; a relay cell addressed here is handed on by
// its relay command. Also keeps per-second counts and handling times of each
// kind of cell. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "connection_or.h"
#include "or.h"

namespace kiv {

struct circuit_t;
struct connection_t;
struct cpath_hop_t;

// A handler slower than this is reported in the info log.
constexpr long COMMAND_SLOW_HANDLER_USEC = 10000;

// Handles one cell that arrived on `conn`, in its wire form. Never fails
// towards the caller: a bad cell closes at most its circuit (or is dropped).
void command_dispatch_cell(cell_wire_view_t wire, connection_t *conn);

// Handles every whole cell waiting in an open link's input, as
// command_dispatch_cell does one by one, except that cells of one command in
// a row are timed together (the clock is read where the command changes and
// at the end, not per cell). Returns what connection_or_handle_input
// returns.
int command_dispatch_input(connection_t *conn);

// The handlers of each command, given the cell as read; each unpacks what
// it needs (a RELAY cell's payload is decrypted out of the wire form).
void command_on_create(cell_wire_view_t wire, connection_t *conn);
void command_on_created(cell_wire_view_t wire, connection_t *conn);
void command_on_relay(cell_wire_view_t wire, connection_t *conn);
void command_on_destroy(cell_wire_view_t wire, connection_t *conn);

// A relay cell addressed to this node (its layer already removed; at the
// origin layer_hint is the hop that sent it): stream commands go to the
// stream core, a cell for a stream not open yet to that stream's end (the
// application or the exit side), BEGIN to a new exit stream or a hidden
// service's stream, EXTEND and EXTENDED to circuit construction, TRUNCATE
// and TRUNCATED are answered here, and the rendezvous commands go to the
// introduction and rendezvous points, the hidden service and the rendezvous
// client. Returns 0, or -1 when the circuit must be closed.
[[nodiscard]] int command_process_relay_cell(cell_t *cell, circuit_t *circ, int direction,
                                             cpath_hop_t *layer_hint);

// The statistics of the current period, for tests and benchmarks.
struct command_stats_t {
  int num_create = 0, num_created = 0, num_relay = 0, num_destroy = 0;
  long create_time = 0, created_time = 0, relay_time = 0, destroy_time = 0;  // microseconds
  time_t current_second = 0;
};
command_stats_t &command_stats();
void command_stats_reset();

}  // namespace kiv
