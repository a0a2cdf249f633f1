// Node-wide state that modules at every level read or set: whether this
// node knows a directory, whether it has built a circuit, and a request to
// end the process, which the main loop honours once its current pass is
// over. Main thread only.
#pragma once

namespace kiv {

// A directory has been obtained (or this node is a directory server);
// client circuits are only built while it is set.
extern int directory_fetched;
// The first circuit of this process has been completed.
extern int circuit_ever_built;

// Asks the main loop to end the process with `status` after the current
// pass. The first request's status is kept.
void node_request_exit(int status);
// Whether an exit has been requested, and with which status.
bool node_exit_requested();
int node_exit_status();
// Forgets a request (tests that run the loop again).
void node_exit_request_clear();

// The node is stopping in order: it accepts nothing, builds nothing and
// fetches nothing more, and exits once what it still holds is flushed.
void node_shutdown_begin();
bool node_is_shutting_down();

// A peer presented a router nickname that this node's directory does not
// name: the directory is probably older than the network (a router that
// published after our last fetch). The main loop then fetches a new
// directory early instead of refusing that router until the next period.
// At an authority, whose router list follows its store, an admitted
// descriptor of a new router says the same: the loop then brings the router
// list up to date and links to the routers it lacks.
void node_directory_seems_stale();
// Whether an early fetch is wanted; cleared by every directory fetch.
bool node_directory_stale();
void node_directory_stale_clear();

}  // namespace kiv
