// Node-wide state that modules at every level read or set: whether this
// node knows a directory, whether it has built a circuit, and a request to
// end the process, which the main loop honours once its current pass is
// over. Main thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace kiv {

// The record of it, one per process; the functions below are how modules
// use it, and tests reach it directly.
struct node_state_t {
  // A directory has been obtained (or this node is a directory server);
  // client circuits are only built while it is set.
  bool directory_fetched = false;
  // The first circuit of this process has been completed.
  bool circuit_ever_built = false;
  // Circuit builds failed in a row; no circuit is launched while there are
  // too many (the circuit builder's limit).
  int circuit_failures = 0;
  bool exit_requested = false;
  int exit_status = 0;  // of the first request
  bool shutting_down = false;
  bool directory_stale = false;
  // The names of unknown routers that brought a fetch forward, oldest first.
  std::deque<std::string> unknown_names;
};
node_state_t &node_state();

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

// The names of unknown routers remembered, at most this many (the oldest
// is forgotten first).
constexpr size_t UNKNOWN_ROUTER_NAMES_MAX = 1024;
// A router the directory does not name proved its identity over a link
// (its certificate is signed by the identity key it presents): the
// directory seems stale, unless this name already said so and the
// directories since still lack it. Returns whether it did say so now.
bool node_unknown_router_linked(const char *nickname);
// Forgets the remembered names that `known` says the router list now names
// (after each directory): should such a router leave the network and come
// back, it may bring a fetch forward again.
void node_unknown_routers_forget_known(bool (*known)(const char *nickname));
void node_unknown_routers_clear();

}  // namespace kiv
