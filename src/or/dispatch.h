// What each kind of connection does with the main loop's events.
//
// The loop knows connections only as sockets in the connection table. This
// module sits above every connection type and hands each event to the
// module that owns the type: input arrived (or end of file), all output
// flushed, an outgoing connect finished, a connection accepted on a
// listener, a second gone by, and the clean-up just before a marked
// connection is freed. Each type's handlers are one row of a table, so that
// the connection layer below never switches on a type to call up.
//
// After every handler, the circuit events it caused (circuits opened,
// circuits marked for close) are handed to the circuit users before the
// loop goes on, so that the rest of the node sees their effects within the
// same pass. Main thread only.
#pragma once

#include <ctime>

namespace kiv {

struct connection_t;

// The main loop's read and write handlers. Each returns 0, or -1 if the
// connection failed (normally marked already).
[[nodiscard]] int connection_on_readable(connection_t *conn);
[[nodiscard]] int connection_on_writable(connection_t *conn);

// An error poll reported on the socket and the read handler left alone
// (say an application that reset its connection after its end of file, or
// after its stream's reply): the socket has failed, and its connection
// ends as after a failed read, a stream with an END to its other end.
void connection_on_socket_error(connection_t *conn);

// The per-type clean-up, run by the main loop just before a marked
// connection is unlisted and freed.
void connection_about_to_close(connection_t *conn);

// Once a second for every listed connection: paused listeners resume, and
// each type expires what has waited too long (wedged directory requests,
// SOCKS clients that never asked, idle links) or keeps its links alive.
void connection_periodic_check(connection_t *conn, time_t now);

// Runs the circuit events queued since the last call. Called after every
// handler and by the periodic events; tests that mark or open circuits by
// hand call it to see the consequences.
void dispatch_circuit_events();

}  // namespace kiv
