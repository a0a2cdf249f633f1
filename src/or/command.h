// Cell dispatch: every cell that arrives on an open OR link is handed to
// command_dispatch_cell, which finds the circuit the cell belongs to on that
// link and acts on its command. Also keeps per-second counts and handling
// times of each kind of cell. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "or.h"

namespace kiv {

// Warnings a peer can provoke with any cell it likes get out at most once
// in this many seconds (with a count of those held back).
constexpr int PEER_WARNING_INTERVAL = 60;

struct connection_t;

// A handler slower than this is reported in the info log.
constexpr long COMMAND_SLOW_HANDLER_USEC = 10000;

// Handles one cell that arrived on `conn`. Never fails towards the caller:
// a bad cell closes at most its circuit (or is dropped).
void command_dispatch_cell(cell_t *cell, connection_t *conn);

using command_handler_t = void (*)(cell_t *cell, connection_t *conn);
// Runs one handler and adds its duration in microseconds to *time_sum.
void command_run_timed(cell_t *cell, connection_t *conn, long *time_sum,
                       command_handler_t handler);

void command_on_create(cell_t *cell, connection_t *conn);
void command_on_created(cell_t *cell, connection_t *conn);
void command_on_relay(cell_t *cell, connection_t *conn);
void command_on_destroy(cell_t *cell, connection_t *conn);

// The statistics of the current period, for tests and benchmarks.
struct command_stats_t {
  int num_create = 0, num_created = 0, num_relay = 0, num_destroy = 0;
  long create_time = 0, created_time = 0, relay_time = 0, destroy_time = 0;  // microseconds
  time_t current_second = 0;
};
command_stats_t &command_stats();
void command_stats_reset();

}  // namespace kiv
