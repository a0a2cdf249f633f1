#include "nodestate.h"

#include <strings.h>

#include <algorithm>
#include <deque>
#include <string>

namespace kiv {

int directory_fetched = 0;
int circuit_ever_built = 0;

namespace {
bool exit_requested = false;
int exit_status = 0;
bool shutting_down = false;
bool directory_stale = false;
// The names of unknown routers that brought a fetch forward, oldest first.
std::deque<std::string> unknown_names;

bool unknown_name_seen(const char *nickname) {
  return std::any_of(unknown_names.begin(), unknown_names.end(), [nickname](const std::string &n) {
    return strcasecmp(n.c_str(), nickname) == 0;
  });
}
}  // namespace

void node_request_exit(int status) {
  if (exit_requested) return;
  exit_requested = true;
  exit_status = status;
}

bool node_exit_requested() { return exit_requested; }
int node_exit_status() { return exit_status; }

void node_exit_request_clear() {
  exit_requested = false;
  exit_status = 0;
  shutting_down = false;
  directory_stale = false;
  unknown_names.clear();
}

void node_shutdown_begin() { shutting_down = true; }
bool node_is_shutting_down() { return shutting_down; }

void node_directory_seems_stale() { directory_stale = true; }
bool node_directory_stale() { return directory_stale; }
void node_directory_stale_clear() { directory_stale = false; }

bool node_unknown_router_linked(const char *nickname) {
  if (unknown_name_seen(nickname)) return false;
  if (unknown_names.size() >= UNKNOWN_ROUTER_NAMES_MAX) unknown_names.pop_front();
  unknown_names.emplace_back(nickname);
  directory_stale = true;
  return true;
}

void node_unknown_routers_forget_known(bool (*known)(const char *nickname)) {
  std::erase_if(unknown_names, [known](const std::string &n) { return known(n.c_str()); });
}

void node_unknown_routers_clear() { unknown_names.clear(); }

}  // namespace kiv
