#include "nodestate.h"

namespace kiv {

int directory_fetched = 0;
int circuit_ever_built = 0;

namespace {
bool exit_requested = false;
int exit_status = 0;
bool shutting_down = false;
bool directory_stale = false;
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
}

void node_shutdown_begin() { shutting_down = true; }
bool node_is_shutting_down() { return shutting_down; }

void node_directory_seems_stale() { directory_stale = true; }
bool node_directory_stale() { return directory_stale; }
void node_directory_stale_clear() { directory_stale = false; }

}  // namespace kiv
