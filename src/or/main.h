// Start-up and the main loop: the process entry, the table of every open
// connection with the poll set that mirrors it, the single-threaded poll
// loop that hands readable and writable sockets to the connection layer, the
// final flush and teardown of connections marked for close, and the events
// that run once per wall-clock second.
//
// Slot invariants: slots 0..nfds-1 of the table are occupied with no holes;
// a listed connection's poll_index is its slot, and that slot's poll entry
// carries its socket. Removal moves the last slot into the hole, so slots
// are not stable across removals.
#pragma once

#include <poll.h>

#include <cstdint>
#include <ctime>
#include <span>

#include "nodestate.h"

namespace kiv {

struct connection_t;

// Slots in the connection table and the poll set.
constexpr int CONNECTION_TABLE_SIZE = 10000;
// Poll interest while an outgoing connect is in progress.
constexpr short POLL_EVENTS_CONNECTING = POLLIN | POLLOUT | POLLERR;
static_assert(POLL_EVENTS_CONNECTING == 13);
// The poll wakes at the next whole second so that the periodic events run
// close to each second boundary.
constexpr int POLL_TIMEOUT_MAX_MSEC = 1000;

// When the directory block of the periodic events (descriptor upload,
// directory fetch or authority upkeep) runs next; 0 runs it on the first
// pass, so a client fetches and a router uploads at once.
extern time_t next_directory_fetch;
// When the TLS context was last replaced; 0 until the first periodic pass.
extern time_t tls_context_rotated_at;

// Lists conn (which must have a socket and be unlisted) in the next free
// slot, neither reading nor writing. Returns 0, or -1 (with a warning,
// nothing listed) when the table is at its configured capacity.
[[nodiscard]] int connection_add(connection_t *conn);
// Unlists conn; the connection in the last slot moves into its slot. The
// record itself is the caller's to free. Returns 0.
int connection_table_remove(connection_t *conn);
bool connection_in_array(const connection_t *conn);
// Every listed connection, slot by slot. Walkers must tolerate connections
// marked for close and must not add or remove while walking.
std::span<connection_t *const> connection_table_get();

// Poll interest of a listed connection.
void connection_set_poll_events(connection_t *conn, short events);
bool connection_is_reading(const connection_t *conn);
void connection_start_reading(connection_t *conn);
void connection_stop_reading(connection_t *conn);
// False for an unlisted connection.
bool connection_is_writing(const connection_t *conn);
void connection_start_writing(connection_t *conn);
void connection_stop_writing(connection_t *conn);

// Called when a directory has been fetched and accepted, and at start-up on
// a directory server.
void directory_arrived();

// The process entry called by the executable: prepares the process and
// runs the node. Returns the exit status.
int kiv_main(int argc, char **argv);
// Starts logging and runs the main loop. Returns 1 if the network layer
// cannot be started, the requested status when the node was asked to exit
// (node_request_exit), and -1 on every other return.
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
void connection_periodic_check(int i, time_t now);

// A SOCKS connection that has not completed its request this long after
// it was accepted is closed.
constexpr time_t SOCKS_REQUEST_TIMEOUT_SECONDS = 60;
// A relay lets a link from a client (or from a peer that never finished
// the handshake) go once it has carried no circuit and been written
// nothing for this long.
constexpr time_t CLIENT_LINK_IDLE_SECONDS = 60;
// Table slots that connections accepted from outside may not take: kept for
// the links this node opens to routers and for its worker connections.
// MaxConn / 8, at most this many.
constexpr int CONNECTION_TABLE_RESERVE_MAX = 64;
int connection_table_reserve();

// Descriptors the process needs beyond its connection table: standard
// streams, logs, key and state files, and the workers' spare ends.
constexpr int FD_RESERVE_BEYOND_MAX_CONN = 32;
// Warns, and returns false, when RLIMIT_NOFILE leaves fewer descriptors
// than max_conn connections and that reserve need; checked at start-up.
bool max_conn_fits_fd_limit(int max_conn);

}  // namespace kiv
