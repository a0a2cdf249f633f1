#include "connection_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "log.h"
#include "platform.h"
#include "stats.h"
#include "util.h"

namespace kiv {

namespace {

// Accept errors that concern only the connection being accepted (it went
// away before we took it, or the network under it did), not the listener.
bool accept_error_is_transient(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// Accept errors that mean the process (or the system) is short of
// descriptors or memory for now: the listener pauses instead of closing.
bool accept_error_is_resource_shortage(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

std::string dotted_quad(uint32_t host_order_addr) {
  char text[INET_ADDRSTRLEN];
  struct in_addr in;
  in.s_addr = htonl(host_order_addr);
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

// Connections accepted on the OR and directory ports whose peer has not
// proved a router identity (a router's link carries its nickname once its
// certificate checked out): these share their address's limit. Marked ones
// are leaving and count for nobody.
bool counts_against_address(const connection_t *conn) {
  if (conn->marked_for_close) return false;
  if (conn->type == CONN_TYPE_DIR) return conn->purpose == DIR_PURPOSE_SERVE;
  // An accepted link runs the accepting side of TLS from the start.
  return conn->type == CONN_TYPE_OR && conn->tls && conn->tls->is_server && conn->nickname.empty();
}

// What the table holds per outside address (see counts_against_address).
struct address_load_t {
  int of_newcomer = 0;   // connections of the newcomer's address
  uint32_t busiest = 0;  // the address holding the most
  int of_busiest = 0;
};
address_load_t address_load(uint32_t newcomer) {
  std::unordered_map<uint32_t, int> per_address;
  address_load_t load;
  for (const connection_t *conn : connection_table_get()) {
    if (!counts_against_address(conn)) continue;
    const int n = ++per_address[conn->addr];
    if (conn->addr == newcomer) load.of_newcomer = n;
    if (n > load.of_busiest) {
      load.of_busiest = n;
      load.busiest = conn->addr;
    }
  }
  return load;
}

// The connection of `addr` to give up: one that carries no circuit if
// there is any (closing a link kills every circuit on it), and of those the
// one that has gone longest without reading or writing.
connection_t *idlest_connection_of(uint32_t addr) {
  connection_t *idlest = nullptr;
  bool idlest_busy = false;
  time_t idlest_since = 0;
  for (connection_t *conn : connection_table_get()) {
    if (conn->addr != addr || !counts_against_address(conn)) continue;
    const bool busy = conn->circuits_carried > 0;
    const time_t active = std::max(conn->last_read_time, conn->last_write_time);
    if (!idlest || (idlest_busy && !busy) || (busy == idlest_busy && active < idlest_since)) {
      idlest = conn;
      idlest_busy = busy;
      idlest_since = active;
    }
  }
  return idlest;
}

// Whether a connection of new_type accepted from peer:port may be listed
// (see connection_accept); closes the connection that makes room for it,
// if one must. Logs a refusal.
bool admit_from_outside(int new_type, uint32_t peer, uint16_t port) {
  // SOCKS clients are local applications, let in by SocksPolicy; the limits
  // per address are for the ports open to everyone.
  const bool limited = new_type == CONN_TYPE_OR || new_type == CONN_TYPE_DIR;
  const address_load_t load = limited ? address_load(peer) : address_load_t{};
  if (limited && options.MaxConnPerAddress && load.of_newcomer >= options.MaxConnPerAddress) {
    ++node_stats.connections_refused[STATS_REFUSED_PER_ADDRESS];
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_INFO,
                        "%s already holds %d connections (MaxConnPerAddress); refusing another.",
                        dotted_quad(peer).c_str(), load.of_newcomer);
    return false;
  }
  const size_t table_size = connection_table_get().size();
  if (table_size <
      static_cast<size_t>(std::max(options.MaxConn - 1 - connection_table_reserve(), 0))) {
    return true;
  }
  // The last slots are kept for links to routers and for workers, so that a
  // flood of connections from outside cannot cut the node off. Among
  // outsiders, an address holding few connections still gets in: the
  // address holding the most gives up its idlest one. The newcomer borrows
  // a kept slot until this pass's close pass frees that one.
  connection_t *victim = nullptr;
  if (limited && load.of_newcomer + 2 <= load.of_busiest &&
      table_size < static_cast<size_t>(options.MaxConn - 1)) {
    victim = idlest_connection_of(load.busiest);
  }
  if (!victim) {
    ++node_stats.connections_refused[STATS_REFUSED_TABLE_FULL];
    log_message(SEVERITY_INFO, "Connection table nearly full; refusing a connection from %s:%d.",
                dotted_quad(peer).c_str(), port);
    return false;
  }
  log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_INFO,
                      "Connection table nearly full; %s holds %d connections, more than any "
                      "other address: closing its idlest (fd %d) for a connection from %s.",
                      dotted_quad(load.busiest).c_str(), load.of_busiest, victim->s,
                      dotted_quad(peer).c_str());
  connection_close_now(victim);
  connection_mark_for_close(victim);
  return true;
}

}  // namespace

void connection_resume_paused_listener(connection_t *conn, time_t now) {
  if (!connection_is_listener(conn) || !conn->accept_paused_until || conn->marked_for_close ||
      now < conn->accept_paused_until) {
    return;
  }
  conn->accept_paused_until = 0;
  connection_start_reading(conn);
}

namespace {

// The type of the connections a listener accepts.
int accepted_type(const connection_t *listener) {
  switch (listener->type) {
    case CONN_TYPE_OR_LISTENER:
      return CONN_TYPE_OR;
    case CONN_TYPE_AP_LISTENER:
      return CONN_TYPE_AP;
    case CONN_TYPE_METRICS_LISTENER:
      return CONN_TYPE_METRICS;
    default:
      kiv_assert(listener->type == CONN_TYPE_DIR_LISTENER);
      return CONN_TYPE_DIR;
  }
}

// accept() failed with e: 0 when the listener goes on (the failure was the
// waiting connection's, or the listener pauses while the process is short
// of descriptors), -1 when the listener failed and is marked for close.
int accept_failed(connection_t *listener, int e) {
  if (accept_error_is_transient(e)) return 0;
  if (accept_error_is_resource_shortage(e)) {
    // The waiting connection stays queued in the kernel; polling the
    // listener meanwhile would only spin on the same failure.
    log_message(SEVERITY_WARN, "accept() failed: %s. Pausing the listener on fd %d for %d seconds.",
                socket_strerror(e), listener->s, static_cast<int>(ACCEPT_PAUSE_SECONDS));
    connection_stop_reading(listener);
    listener->accept_paused_until = time(nullptr) + ACCEPT_PAUSE_SECONDS;
    return 0;
  }
  log_message(SEVERITY_WARN, "accept() failed: %s. Closing listener.", socket_strerror(e));
  connection_mark_for_close(listener);
  return -1;
}

// Each type starts in its first state before anything can mark it: the
// record's checks require a state of the type.
void enter_first_state(connection_t *conn) {
  switch (conn->type) {
    case CONN_TYPE_AP:
      conn->state = AP_CONN_STATE_SOCKS_WAIT;
      break;
    case CONN_TYPE_DIR:
      conn->purpose = DIR_PURPOSE_SERVE;
      conn->state = DIR_CONN_STATE_AWAITING_COMMAND;
      break;
    case CONN_TYPE_METRICS:
      conn->state = METRICS_CONN_STATE_READING;
      break;
    default:
      break;
  }
}

}  // namespace

int connection_accept(connection_t *listener, connection_t **accepted_out) {
  *accepted_out = nullptr;
  const int new_type = accepted_type(listener);

  struct sockaddr_in remote;
  socklen_t remote_len = sizeof remote;
  int news = accept(listener->s, reinterpret_cast<struct sockaddr *>(&remote), &remote_len);
  if (news < 0) return accept_failed(listener, errno);
  log_message(SEVERITY_INFO, "Connection accepted on socket %d (child of fd %d).", news,
              listener->s);
  if (remote_len < sizeof remote || remote.sin_family != AF_INET) {
    // Our listeners are IPv4 only; anything else is not a peer we can name.
    close(news);
    return 0;
  }
  const uint32_t peer = ntohl(remote.sin_addr.s_addr);
  if (!admit_from_outside(new_type, peer, ntohs(remote.sin_port))) {
    close(news);
    return 0;
  }
  (void)set_socket_nonblocking(news);
  set_socket_nodelay(news);
  if (new_type == CONN_TYPE_OR) set_socket_user_timeout(news, LINK_UNACKNOWLEDGED_SECONDS);

  connection_ptr owner = connection_create(new_type);
  owner->s = news;
  owner->addr = peer;
  owner->port = ntohs(remote.sin_port);
  owner->address = dotted_quad(owner->addr);
  connection_t *conn = connection_add(&owner);
  if (!conn) {
    ++node_stats.connections_refused[STATS_REFUSED_TABLE_FULL];
    return 0;
  }
  enter_first_state(conn);
  *accepted_out = conn;
  return 1;
}

int listener_open(const char *bind_line, int default_port, int type) {
  std::string host = bind_line;
  int port = default_port;
  if (const char *colon = std::strchr(bind_line, ':')) {
    host.assign(bind_line, static_cast<size_t>(colon - bind_line));
    // A bad port must not quietly become another one (or "any port").
    char *end = nullptr;
    errno = 0;
    long p = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end || errno || p < 1 || p > PORT_MAX) {
      log_message(SEVERITY_WARN, "BindAddress %s has an invalid port.", bind_line);
      return -1;
    }
    port = static_cast<int>(p);
  }

  uint32_t addr;  // network order
  if (lookup_hostname(host.c_str(), &addr) != 0) {
    log_message(SEVERITY_WARN, "Can't resolve BindAddress %s", host.c_str());
    return -1;
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    log_message(SEVERITY_WARN, "Socket creation failed.");
    return -1;
  }
  int one = 1;
  (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  struct sockaddr_in bindaddr {};
  bindaddr.sin_family = AF_INET;
  bindaddr.sin_addr.s_addr = addr;
  bindaddr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<struct sockaddr *>(&bindaddr), sizeof bindaddr) < 0) {
    int e = errno;
    log_message(SEVERITY_WARN, "Could not bind to port %u: %s", static_cast<unsigned>(port),
                socket_strerror(e));
    close(s);
    return -1;
  }
  if (listen(s, LISTEN_BACKLOG) < 0) {
    int e = errno;
    log_message(SEVERITY_WARN, "Could not listen on port %u: %s", static_cast<unsigned>(port),
                socket_strerror(e));
    close(s);
    return -1;
  }
  (void)set_socket_nonblocking(s);

  connection_ptr owner = connection_create(type);
  owner->s = s;
  connection_t *conn = connection_add(&owner);
  if (!conn) {
    log_message(SEVERITY_WARN, "connection_add failed. Giving up.");
    return -1;
  }
  log_message(SEVERITY_DEBUG, "%s listening on port %u.", connection_type_name(type),
              static_cast<unsigned>(port));
  conn->state = LISTENER_STATE_READY;
  connection_start_reading(conn);
  return 0;
}

int listeners_open_for_type(int type, const option_line_t *bind_lines, int port,
                            const char *default_addr) {
  kiv_assert(type == CONN_TYPE_OR_LISTENER || type == CONN_TYPE_AP_LISTENER ||
             type == CONN_TYPE_DIR_LISTENER || type == CONN_TYPE_METRICS_LISTENER);
  // Marking does not unlist, so walking the table while marking is safe.
  for (connection_t *conn : connection_table_get()) {
    if (conn->type != type || conn->marked_for_close) continue;
    connection_close_now(conn);
    connection_mark_for_close(conn);
  }
  if (port == 0) return 0;  // the service is off
  if (!bind_lines) return listener_open(default_addr, port, type);
  for (const option_line_t *line = bind_lines; line; line = line->next)
    if (listener_open(line->value, port, type) < 0) return -1;
  return 0;
}

int open_all_listeners() {
  if (listeners_open_for_type(CONN_TYPE_OR_LISTENER, options.ORBindAddress, options.ORPort,
                              OR_BIND_ADDRESS_DEFAULT) < 0)
    return -1;
  if (listeners_open_for_type(CONN_TYPE_DIR_LISTENER, options.DirBindAddress, options.DirPort,
                              DIR_BIND_ADDRESS_DEFAULT) < 0)
    return -1;
  if (listeners_open_for_type(CONN_TYPE_AP_LISTENER, options.SocksBindAddress, options.SocksPort,
                              SOCKS_BIND_ADDRESS_DEFAULT) < 0)
    return -1;
  // MetricsPort was checked with the rest of the configuration.
  std::string metrics_address;
  int metrics_port = 0;
  if (options.MetricsPort && !metrics_port_parse(options.MetricsPort, &metrics_address, &metrics_port))
    return -1;
  option_line_t metrics_bind;
  metrics_bind.key = const_cast<char *>("MetricsPort");
  metrics_bind.value = metrics_address.data();
  if (listeners_open_for_type(CONN_TYPE_METRICS_LISTENER, metrics_port ? &metrics_bind : nullptr,
                              metrics_port, METRICS_BIND_ADDRESS_DEFAULT) < 0)
    return -1;
  return 0;
}

int connection_close_all_listeners() {
  int closed = 0;
  // Marking does not unlist, so walking the table while marking is safe.
  for (connection_t *conn : connection_table_get()) {
    if (!connection_is_listener(conn) || conn->marked_for_close) continue;
    connection_close_now(conn);
    connection_mark_for_close(conn);
    ++closed;
  }
  return closed;
}

}  // namespace kiv
