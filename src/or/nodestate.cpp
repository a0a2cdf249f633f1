/*
 * Keeps the process's single node_state_t behind accessors: an exit request whose first status
 * wins, the shutdown and stale-directory flags, and a bounded, oldest-first list of unknown router
 * names. Recording a new unknown name also marks the directory stale.
 */
#include "nodestate.h"

#include <strings.h>

#include <algorithm>
#include <deque>
#include <string>

namespace kiv {

// Built on first use and kept for the whole process.
node_state_t &node_state() {
  static node_state_t state;
  return state;
}

namespace {
// Compares ignoring case, so "Foo" and "foo" count as one name.
bool unknown_name_seen(const char *nickname) {
  const auto &names = node_state().unknown_names;
  return std::any_of(names.begin(), names.end(), [nickname](const std::string &n) {
    return strcasecmp(n.c_str(), nickname) == 0;
  });
}
}  // namespace

void node_request_exit(int status) {
  // Later requests change nothing, so the first status is kept.
  if (node_state().exit_requested) return;
  node_state().exit_requested = true;
  node_state().exit_status = status;
}

bool node_exit_requested() { return node_state().exit_requested; }
int node_exit_status() { return node_state().exit_status; }

// Leaves directory_fetched, circuit_ever_built and circuit_failures as they are.
void node_exit_request_clear() {
  node_state().exit_requested = false;
  node_state().exit_status = 0;
  node_state().shutting_down = false;
  node_state().directory_stale = false;
  node_state().unknown_names.clear();
}

void node_shutdown_begin() { node_state().shutting_down = true; }
bool node_is_shutting_down() { return node_state().shutting_down; }

void node_directory_seems_stale() { node_state().directory_stale = true; }
bool node_directory_stale() { return node_state().directory_stale; }
void node_directory_stale_clear() { node_state().directory_stale = false; }

bool node_unknown_router_linked(const char *nickname) {
  if (unknown_name_seen(nickname)) return false;
  // With 1024 names held, the oldest is dropped before the new one goes in.
  if (node_state().unknown_names.size() >= UNKNOWN_ROUTER_NAMES_MAX)
    node_state().unknown_names.pop_front();
  node_state().unknown_names.emplace_back(nickname);
  node_state().directory_stale = true;
  return true;
}

void node_unknown_routers_forget_known(bool (*known)(const char *nickname)) {
  std::erase_if(node_state().unknown_names,
                [known](const std::string &n) { return known(n.c_str()); });
}

void node_unknown_routers_clear() { node_state().unknown_names.clear(); }

}  // namespace kiv
