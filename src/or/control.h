// What an operator asks of a running node, by signal:
//
//   SIGHUP           read the configuration file and command line again and
//                    apply what may change while the node runs; a
//                    configuration with any problem is refused whole;
//   SIGTERM, SIGINT  stop in order: accept nothing more, destroy every
//                    circuit, end client streams with an error, flush what
//                    can be flushed within ShutdownWaitLength seconds and
//                    exit 0; a second one exits at once;
//   SIGUSR1          log a status block;
//   SIGPIPE          ignored.
//
// The handlers only note that a signal came; the main loop acts on it
// between two passes, where every record is consistent. Main thread only.
#pragma once

#include <ctime>

namespace kiv {

// Installs the handlers (start-up, before the configuration is read, so
// that a signal during start-up is noted and acted on once the loop runs).
void control_install_signal_handlers();

// Acts on the signals noted since the last call, and, while the node stops,
// ends the process once nothing is left to flush or the wait is over; a
// failed random generator (crypto_random_failed) ends it at once, status 1.
// The main loop calls it after every pass.
void control_run(time_t now);

// Reads the configuration again and applies it. Returns 0 when applied, -1
// when refused (every problem logged; the node keeps its configuration).
int node_reload();

// Starts the orderly stop at `now`.
void node_begin_shutdown(time_t now);

// While stopping: true once only worker connections are left, or the wait
// is over (the exit is then requested).
bool node_shutdown_progress(time_t now);

// Signals noted as if delivered (tests): which one, as its number.
void control_note_signal(int signo);

}  // namespace kiv
