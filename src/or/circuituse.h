// What the node does with its circuits: the upkeep of the client's stock
// of circuits (fresh circuits every NewCircuitPeriod, at most
// MAX_CLEAN_CIRCUITS clean ones, builds that take too long abandoned), what
// happens when a circuit opens or is closed (handed on to the streams, the
// rendezvous protocol, the CPU-worker queue and the resolver, which sit
// below this module), what happens to circuits when a link goes away, and
// the accounting of failed builds.
//
// A circuit is clean until it first carries a stream (timestamp_dirty 0);
// a general circuit dirty for NewCircuitPeriod seconds takes no new streams
// and is closed once its streams are gone.
#pragma once

#include <cstdint>
#include <ctime>

namespace kiv {

struct circuit_t;
struct connection_t;

// Circuits younger than this are never abandoned as stale builds.
constexpr time_t CIRCUIT_BUILD_STALE_SECONDS = 30;
// No general circuit is launched while this many are being built.
constexpr int MAX_PENDING_GENERAL_CIRCUITS = 3;
// Clean open general circuits kept; older ones are closed at period ends.
constexpr int MAX_CLEAN_CIRCUITS = 10;
// With RunTesting, a testing circuit is launched when the newest clean
// circuit is older than this.
constexpr time_t TESTING_CIRCUIT_INTERVAL = 300;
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

// Hands every queued circuit event to the modules that use circuits: an
// origin circuit that opened goes on (general circuits take the waiting
// streams, a hidden service's circuits go on to their introduction or
// rendezvous point, a client's introduction and rendezvous circuits to the
// rendezvous client); a circuit marked for close leaves the CPU-worker
// queue, frees its streams still waiting for a name, counts as a failed
// build when it never opened, and an introduction that was never answered
// drops its introduction point. Run after every handler of the loop.
void circuit_events_run();
// The two halves, for one circuit.
void circuit_opened(circuit_t *circ);
void circuit_about_to_close(circuit_t *circ);

// An OR connection is about to be freed: every circuit using it forgets it
// (so that no DESTROY goes out on the closing link) and is marked for close,
// and so is every circuit of ours still waiting for that link to open.
void circuit_or_conn_closing(connection_t *conn);

// An origin circuit is being closed before it opened: counts a failed build
// for the purposes that are launched automatically (general circuits, a
// client's rendezvous circuit, a service's introduction circuit).
void circuit_build_failure(circuit_t *circ);

}  // namespace kiv
