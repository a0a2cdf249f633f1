// Start-up and the main loop: the process entry, the single-threaded poll
// loop over the connection table that hands readable and writable sockets to
// the connection dispatch, the final flush and teardown of connections marked
// for close, and the events that run once per wall-clock second.
#pragma once

#include <poll.h>

#include <cstdint>
#include <ctime>
#include <span>

#include "nodestate.h"

namespace kiv {

struct connection_t;

// The poll wakes at the next whole second so that the periodic events run
// close to each second boundary.
constexpr int POLL_TIMEOUT_MAX_MSEC = 1000;

// When the periodic events last ran and run next; one record, owned by the
// main loop (tests move its times to bring work forward or hold it back).
struct periodic_schedule_t {
  // When the period's work (descriptor upload, directory fetch or the
  // authority's upkeep) runs next; 0 runs it on the first pass, so a client
  // fetches and a router uploads at once.
  time_t next_directory_fetch = 0;
  // When the TLS context was last replaced; 0 until the first periodic pass.
  time_t tls_context_rotated_at = 0;
  // The second in which the periodic events last ran.
  time_t last_second_seen = 0;
  // When an authority last brought its router list up to date from its
  // store between periods.
  time_t last_store_refresh = 0;
  // When changed hidden-service descriptors were last looked for.
  time_t last_hs_publish = 0;
};
periodic_schedule_t &periodic_schedule();
// Forgets when the periodic events last ran and did each of their jobs, as
// in a process just started (the unit tests, which run one after another in
// one process, start each from there).
void main_loop_clocks_reset();

// The process entry called by the executable: prepares the process and
// runs the node. Returns the exit status.
int kiv_main(int argc, char **argv);
// Answers -h/--help/--version (0), or starts logging and runs the main loop.
// Returns 1 if the network layer cannot be started, the requested status
// when the node was asked to exit (node_request_exit), and -1 on every other
// return.
int run_node(int argc, char **argv);
// Runs until polling fails (-1) or an exit is requested (its status).
int main_loop();
// One pass of the loop: periodic events when a new second has begun, one
// poll waiting at most max_timeout_msec (-1: until the next second), then
// the read, write and close passes. Returns 0, or -1 when polling failed.
// Test clients that embed the node drive it with this.
int main_loop_once(int max_timeout_msec);
// The part of a pass after the periodic events: one poll waiting at most
// timeout_msec, then the read, write and close passes. Returns 0, or -1
// when polling failed.
int main_loop_poll_pass(int timeout_msec);

// TLS handshake steps (each a public-key operation or two) that one pass
// runs for readable handshaking links. The others stay readable and are
// served in the next passes, in turn from where this pass stopped, so that
// a burst of handshakes holds up the cells of open links for a few steps
// at most and no handshake waits behind newer ones for ever.
constexpr int HANDSHAKE_STEPS_PER_PASS = 8;

// The end of each pass: work done ahead of need (the key pair of the next
// onion skin) once no listed connection has output waiting, since made
// earlier it would hold back the cell it is meant to speed up.
void prepare_ahead_when_idle();

// One pass of the loop's work around a poll, exposed for the tests.
int compute_poll_timeout();
void handle_poll_readable(int i);
void handle_poll_writable(int i);
void close_if_marked(int i);
void run_periodic_events(time_t now);

// Descriptors the process needs beyond its connection table: standard
// streams, logs, key and state files, and the workers' spare ends.
constexpr int FD_RESERVE_BEYOND_MAX_CONN = 32;
// Warns, and returns false, when RLIMIT_NOFILE leaves fewer descriptors
// than max_conn connections and that reserve need; checked at start-up.
bool max_conn_fits_fd_limit(int max_conn);

}  // namespace kiv
