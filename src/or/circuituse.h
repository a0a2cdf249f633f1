// Use of circuits by the rest of the node. For now: what happens to circuits
// when one of their connections goes away, and the accounting of failed
// builds. Attaching streams to circuits and the upkeep of the circuit stock
// arrive with the streams work.
#pragma once

namespace kiv {

struct circuit_t;
struct connection_t;

// Called before any connection is freed. An OR connection: every circuit
// using it forgets it (so that no DESTROY goes out on the closing link) and
// is marked for close. An application or exit stream is unlinked from the
// circuit that holds it. Other types: nothing.
void circuit_conn_closing(connection_t *conn);

// Removes a stream from whichever of the circuit's three stream lists holds
// it. A stream in none of them is an internal error.
void circuit_unlink_stream(circuit_t *circ, connection_t *stream);

// An origin circuit is being closed before it opened: counts a failed build
// for the purposes that are launched automatically (general circuits, a
// client's rendezvous circuit, a service's introduction circuit).
void circuit_build_failure(circuit_t *circ);

}  // namespace kiv
