// Listeners and accepting: opening the OR, directory, SOCKS and metrics
// listeners the configuration asks for, accepting connections on them with
// the limits per outside address and the eviction that keeps one address
// from filling the connection table, pausing a listener the system has no
// descriptors for, and closing every listener on the way out.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <ctime>

#include "config.h"
#include "connection.h"

namespace kiv {

// Listeners ask for the largest accept queue the system allows. Five was the
// most some older socket stacks would grant; here a queue that short drops
// the SYNs of a burst of clients (a browser opening its connections, many
// streams starting at once), which then wait a second or more to retry.
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// A listener whose accept() found no descriptor or memory to spare stops
// accepting this long, then tries again.
constexpr time_t ACCEPT_PAUSE_SECONDS = 1;
// Where each listener binds when no bind-address line is given.
constexpr const char OR_BIND_ADDRESS_DEFAULT[] = "0.0.0.0";
constexpr const char DIR_BIND_ADDRESS_DEFAULT[] = "0.0.0.0";
constexpr const char SOCKS_BIND_ADDRESS_DEFAULT[] = "127.0.0.1";

// Opens the OR, directory, SOCKS and metrics listeners that the
// configuration asks for, replacing any open ones. Returns 0, or -1 as soon
// as one fails.
[[nodiscard]] int open_all_listeners();
// Closes (and marks) every unmarked listener of `type`, then, unless `port`
// is 0, opens one per bind line ("host" or "host:port"), or one on
// `default_addr` when there are no lines. Returns 0, or -1 at the first
// failure.
[[nodiscard]] int listeners_open_for_type(int type, const option_line_t *bind_lines, int port,
                                          const char *default_addr);
// Opens and lists one listener of `type` for a bind line. Returns 0 or -1.
[[nodiscard]] int listener_open(const char *bind_line, int default_port, int type);

// Closes every listener (so that nothing new is accepted) and marks it for
// close. Returns how many were closed.
int connection_close_all_listeners();

// A listener is readable: accepts one connection and lists it in the first
// state of its type. Returns 1 with *accepted_out set; 0 when nothing was
// listed (nothing waiting, a refused peer, a full table, a paused
// listener); -1 when the listener failed and was marked for close.
//
// On the OR and directory ports one address that has not proved a router
// identity may hold at most MaxConnPerAddress connections. When the slots
// open to outsiders are all taken, a newcomer whose address holds fewer
// connections than the address holding the most takes the slot of that
// address's idlest connection (closed at once, freed by this pass's close
// pass); otherwise it is refused.
[[nodiscard]] int connection_accept(connection_t *listener, connection_t **accepted_out);

// Once a second: a paused listener whose pause is over accepts again.
void connection_resume_paused_listener(connection_t *conn, time_t now);

}  // namespace kiv
