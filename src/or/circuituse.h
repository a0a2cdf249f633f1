// Use of circuits by the rest of the node: which circuit an application
// stream goes on (an open general circuit whose exit lets it out, one being
// built, or a new one), the upkeep of the client's stock of circuits (fresh
// circuits every NewCircuitPeriod, at most MAX_CLEAN_CIRCUITS clean ones,
// builds that take too long abandoned), what happens to circuits when one of
// their connections goes away, what a circuit does when it opens, and the
// accounting of failed builds.
//
// A circuit is clean until it first carries a stream (timestamp_dirty 0);
// a general circuit dirty for NewCircuitPeriod seconds takes no new streams
// and is closed once its streams are gone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kiv {

struct circuit_t;
struct connection_t;

// A stream waiting this long for a circuit (since it was accepted) is given up.
constexpr time_t AP_CIRCUIT_WAIT_MAX_SECONDS = 60;
// Circuits younger than this are never abandoned as stale builds.
constexpr time_t CIRCUIT_BUILD_STALE_SECONDS = 30;
// No general circuit is launched while this many are being built.
constexpr int MAX_PENDING_GENERAL_CIRCUITS = 3;
// Clean open general circuits kept; older ones are closed at period ends.
constexpr int MAX_CLEAN_CIRCUITS = 10;
// With RunTesting, a testing circuit is launched when the newest clean
// circuit is older than this.
constexpr time_t TESTING_CIRCUIT_INTERVAL = 300;
// A waiting stream counts as served once this many builds could carry it.
constexpr int STREAM_PENDING_CIRCUITS_ENOUGH = 2;

// Tries to give an application stream in AP_CONN_STATE_CIRCUIT_WAIT a
// circuit and send its BEGIN. Returns 1 when attached, 0 when the stream
// must keep waiting, -1 when it must be closed (the caller marks it).
[[nodiscard]] int ap_attach_to_circuit(connection_t *conn);

// Finds an open circuit of desired_purpose for the stream (1), else one being
// built or a newly launched one (0; *circ_out may be null when none could
// be launched), or -1 when the stream cannot be served at all.
[[nodiscard]] int circuit_find_or_launch_for_stream(connection_t *conn, uint8_t desired_purpose,
                                                    circuit_t **circ_out);

// The preferred circuit among those that suit the stream, or null.
circuit_t *circuit_best_for_stream(connection_t *conn, bool must_be_open, uint8_t desired_purpose,
                                   time_t now);
// Whether circ could carry conn (or, with a null conn, any stream of the
// purpose).
bool circuit_suits_stream(const circuit_t *circ, connection_t *conn, bool must_be_open,
                          uint8_t desired_purpose, time_t now);
// Whether a is a better choice than b: for general streams, circuits already
// in use (most recently dirtied first), then the newest clean one; for the
// rendezvous purposes, the one further along.
bool circuit_preferred_over(const circuit_t *a, const circuit_t *b, uint8_t desired_purpose);

// Links the stream at the last (open) hop of an origin circuit.
void ap_link_to_circuit(connection_t *conn, circuit_t *circ);

// Whether at least STREAM_PENDING_CIRCUITS_ENOUGH general circuits being
// built could carry the stream.
bool stream_has_pending_circuits(connection_t *conn);

// Once a second, once a directory is known: attach waiting streams, start a
// new circuit period when due, and launch a general circuit when no clean one
// is open and few are being built.
void circuit_upkeep(time_t now);
// Once a second: origin circuits older than CIRCUIT_BUILD_STALE_SECONDS that
// have not opened (or got stuck on the way to a rendezvous) are closed.
void circuit_abandon_stale_builds(time_t now);
// Closes circuits dirty for longer than NewCircuitPeriod once they carry no
// streams, and clean general circuits beyond the MAX_CLEAN_CIRCUITS newest.
void circuit_expire_dirty(time_t now);
// Forgets when the current circuit period started (tests, restarts): the
// next upkeep starts a new one.
void circuit_period_reset();

// Called when a circuit built here is complete: general circuits take the
// waiting streams, a hidden service's circuits go on to their introduction
// or rendezvous point, a client's rendezvous circuits to the rendezvous
// client.
void circuit_opened(circuit_t *circ);

// Installs the stream questions path selection asks when choosing an exit.
// Called once at start-up.
void circuituse_install_hooks();

// Called before any connection is freed. An OR connection: every circuit
// using it forgets it (so that no DESTROY goes out on the closing link) and
// is marked for close, and so is every circuit of ours still waiting for that
// link to open. An application or exit stream is unlinked from the circuit
// that holds it. Other types: nothing.
void circuit_conn_closing(connection_t *conn);

// Puts a stream (in no list yet) at the head of `list`, which must be one of
// circ's p_streams, n_streams or resolving_streams, and points the stream
// back at circ. Every stream enters a circuit through here.
void circuit_link_stream(circuit_t *circ, connection_t **list, connection_t *stream);
// Removes a stream from whichever of the circuit's three stream lists holds
// it, clearing its back-pointer. A stream in none of them is an internal
// error. Every stream leaves a live circuit through here.
void circuit_unlink_stream(circuit_t *circ, connection_t *stream);

// An origin circuit is being closed before it opened: counts a failed build
// for the purposes that are launched automatically (general circuits, a
// client's rendezvous circuit, a service's introduction circuit).
void circuit_build_failure(circuit_t *circ);

// The client side of hidden-service attachment, installed by the rendezvous
// client. Unset entries mean the work is not available: hidden-service
// streams are refused.
struct circuituse_rend_hooks_t {
  // Picks an introduction point of the stream's service (conn->rend_query):
  // 0 with the router's nickname in *nickname_out, or -1 after logging why
  // none can be used (the stream is then closed).
  int (*choose_intro_point)(connection_t *conn, std::string *nickname_out) = nullptr;
  // Sends the introduction for the rendezvous circuit over the open
  // introduction circuit. 0, or -1 (the stream is then closed).
  int (*send_introduction)(circuit_t *intro_circ, circuit_t *rend_circ) = nullptr;
  // A client introduction or rendezvous circuit has opened.
  void (*client_circuit_opened)(circuit_t *circ) = nullptr;
};
extern circuituse_rend_hooks_t circuituse_rend_hooks;

}  // namespace kiv
