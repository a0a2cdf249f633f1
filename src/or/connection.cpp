#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "circuitlist.h"
#include "circuituse.h"
#include "config.h"
#include "connection_edge.h"
#include "connection_or.h"
#include "cpuworker.h"
#include "dns.h"
#include "directory.h"
#include "dirserv.h"
#include "kivtls.h"
#include "log.h"
#include "rendclient.h"
#include "main.h"
#include "platform.h"
#include "rephist.h"
#include "router.h"
#include "routerlist.h"
#include "util.h"

namespace kiv {

namespace {
// Cells, stream data and worker answers are written as soon as they are
// ready and are often small: waiting to coalesce them (and for the peer's
// delayed acknowledgement) would add tens of milliseconds to every round
// trip of a circuit handshake or a window.
void set_socket_nodelay(int s) {
  int one = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

namespace {

const char *const conn_type_names[] = {
    "OR listener", "OR", "Exit", "App listener", "App", "Dir listener", "Dir", "DNS worker",
    "CPU worker",
};

// Display names by [type][state]; unnamed pairs are empty.
constexpr int STATE_NAME_TYPES = 12;
constexpr int STATE_NAME_STATES = 12;
const char *const conn_state_names[STATE_NAME_TYPES][STATE_NAME_STATES] = {
    {},
    {},
    {},
    {"ready"},                                                       // OR listener
    {"", "connect()ing", "handshaking", "open"},                     // OR
    {"", "waiting for dest info", "connecting", "open", "resolve failed"},  // exit
    {"ready"},                                                       // app listener
    {"", "", "", "", "", "awaiting dest info", "waiting for rendezvous desc",
     "waiting for safe circuit", "waiting for connected", "open"},  // app
    {"ready"},                                                       // dir listener
    {"", "connecting", "client sending", "client reading", "awaiting command",
     "writing"},                                                     // dir
    {"", "idle", "busy"},                                            // DNS worker
    {"", "idle", "busy with onion"},                                 // CPU worker
};

bool is_stream(const connection_t *conn) {
  return conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP;
}

}  // namespace

const char *connection_type_name(int type) {
  if (type < _CONN_TYPE_MIN || type > _CONN_TYPE_MAX) return "Unknown";
  return conn_type_names[type - _CONN_TYPE_MIN];
}

const char *connection_state_name(int type, int state) {
  if (type < 0 || type >= STATE_NAME_TYPES || state < 0 || state >= STATE_NAME_STATES) return "";
  const char *name = conn_state_names[type][state];
  return name ? name : "";
}

bool connection_is_listener(const connection_t *conn) {
  return conn->type == CONN_TYPE_OR_LISTENER || conn->type == CONN_TYPE_AP_LISTENER ||
         conn->type == CONN_TYPE_DIR_LISTENER;
}

bool connection_speaks_cells(const connection_t *conn) { return conn->type == CONN_TYPE_OR; }

connection_t *connection_create(int type) {
  kiv_assert(type >= _CONN_TYPE_MIN && type <= _CONN_TYPE_MAX);
  auto *conn = new connection_t;
  conn->type = static_cast<uint8_t>(type);
  if (!connection_is_listener(conn)) {
    conn->inbuf.reset(buf_new());
    conn->outbuf.reset(buf_new());
  }
  if (type == CONN_TYPE_AP) conn->socks_request = std::make_unique<socks_request_t>();
  conn->circ_id_counter = static_cast<uint16_t>(crypto_random_below(CIRC_ID_COUNTER_START_LIMIT));
  time_t now = time(nullptr);
  conn->created_time = now;
  conn->last_read_time = now;
  conn->last_write_time = now;
  return conn;
}

void connection_destroy(connection_t *conn) {
  kiv_assert(conn);
  kiv_assert(conn->magic == CONNECTION_MAGIC);
  // The authority's running-routers line depends on the open OR links.
  if (conn->type == CONN_TYPE_OR) directory_mark_dirty();
  // The TLS session goes before its socket.
  kiv_tls_release(conn->tls);
  conn->tls = nullptr;
  if (conn->s >= 0) {
    log_message(SEVERITY_INFO, "closing fd %d.", conn->s);
    close(conn->s);
    conn->s = -1;
  }
  // The buffers, strings, identity key and SOCKS request go with the
  // record's members.
  conn->~connection_t();
  // A stale pointer now fails the magic check instead of reading old data.
  std::memset(static_cast<void *>(conn), CONNECTION_FREED_FILL, sizeof(connection_t));
  ::operator delete(static_cast<void *>(conn));
}

int connection_mark_for_close(connection_t *conn, const char *file, int line) {
  connection_assert_valid(conn, 0);
  if (conn->marked_for_close) {
    log_message(SEVERITY_WARN, "Double mark-for-close on connection.");
    log_message(SEVERITY_WARN,
                "Duplicate call to connection_mark_for_close at %s:%d (first at %s:%d)",
                file, line, conn->marked_at_file,
                conn->marked_for_close);
    return -1;
  }
  // The line is the mark: it must never be 0.
  conn->marked_for_close = line ? line : 1;
  conn->marked_at_file = file;
  // Starts the grace period during which a held connection may still flush.
  conn->last_write_time = time(nullptr);
  return 0;
}

void connection_close_now(connection_t *conn) {
  connection_assert_valid(conn, 0);
  if (conn->s < 0) {
    log_message(SEVERITY_WARN, "Attempt to close already-closed connection.");
    return;
  }
  if (conn->outbuf_flush_len)
    log_message(SEVERITY_INFO, "Closing connection (fd %d, type %s, state %d) with data on outbuf.",
                conn->s, connection_type_name(conn->type), conn->state);
  close(conn->s);
  conn->s = -1;
  if (!connection_is_listener(conn)) {
    buf_clear(conn->outbuf.get());
    conn->outbuf_flush_len = 0;
  }
}

void connection_give_up_held_open(time_t now) {
  for (connection_t *conn : connection_table_get()) {
    if (!conn->hold_until_flushed) continue;
    kiv_assert(conn->marked_for_close);
    if (now - conn->last_write_time >= HOLD_OPEN_GIVE_UP_SECONDS) {
      log_message(SEVERITY_WARN,
                  "Giving up on marked_for_close conn that's been flushing for 15s (fd %d, type "
                  "%s, state %d).",
                  conn->s, connection_type_name(conn->type), conn->state);
      conn->hold_until_flushed = 0;
    }
  }
}

void connection_assert_valid(connection_t *conn, time_t /*now*/) {
  kiv_assert(conn);
  kiv_assert(conn->magic == CONNECTION_MAGIC);
  kiv_assert(conn->type >= _CONN_TYPE_MIN);
  kiv_assert(conn->type <= _CONN_TYPE_MAX);

  if (conn->outbuf_flush_len > 0)
    kiv_assert(connection_is_writing(conn) || conn->wants_to_write);
  if (conn->hold_until_flushed) kiv_assert(conn->marked_for_close);

  if (!connection_is_listener(conn)) {
    buf_assert_ok(conn->inbuf.get());
    buf_assert_ok(conn->outbuf.get());
  }

  if (conn->type != CONN_TYPE_OR) {
    kiv_assert(!conn->tls);
  } else {
    if (conn->state == OR_CONN_STATE_OPEN) kiv_assert(conn->receiver_bucket >= 0);
    kiv_assert(conn->addr && conn->port);
    kiv_assert(!conn->address.empty());
    if (conn->state != OR_CONN_STATE_CONNECTING) kiv_assert(conn->tls);
  }

  if (!is_stream(conn)) {
    kiv_assert(!conn->stream_id);
    kiv_assert(!conn->next_stream);
    kiv_assert(!conn->on_circuit);
    kiv_assert(!conn->cpath_layer);
    kiv_assert(!conn->package_window);
    kiv_assert(!conn->deliver_window);
    kiv_assert(!conn->done_sending);
    kiv_assert(!conn->done_receiving);
  } else if (const circuit_t *circ = conn->on_circuit) {
    // Stream lookups trust this pointer: the circuit it names is alive and
    // really lists the stream.
    kiv_assert(circ->magic == CIRCUIT_MAGIC && !circ->marked_for_close);
    bool listed = false;
    for (const connection_t *list : {circ->p_streams, circ->n_streams, circ->resolving_streams}) {
      for (const connection_t *s = list; s && !listed; s = s->next_stream) listed = s == conn;
    }
    kiv_assert(listed);
  }

  if (conn->type == CONN_TYPE_AP) {
    kiv_assert(conn->socks_request);
    if (conn->state == AP_CONN_STATE_OPEN) {
      kiv_assert(conn->socks_request->has_finished);
      kiv_assert(conn->cpath_layer);
    }
  } else {
    kiv_assert(!conn->socks_request);
  }

  if (conn->type != CONN_TYPE_DIR) kiv_assert(!conn->purpose);

  switch (conn->type) {
    case CONN_TYPE_OR_LISTENER:
    case CONN_TYPE_AP_LISTENER:
    case CONN_TYPE_DIR_LISTENER:
      kiv_assert(conn->state == LISTENER_STATE_READY);
      break;
    case CONN_TYPE_OR:
      kiv_assert(conn->state >= _OR_CONN_STATE_MIN);
      kiv_assert(conn->state <= _OR_CONN_STATE_MAX);
      break;
    case CONN_TYPE_EXIT:
      kiv_assert(conn->state >= _EXIT_CONN_STATE_MIN);
      kiv_assert(conn->state <= _EXIT_CONN_STATE_MAX);
      break;
    case CONN_TYPE_AP:
      kiv_assert(conn->state >= _AP_CONN_STATE_MIN);
      kiv_assert(conn->state <= _AP_CONN_STATE_MAX);
      kiv_assert(conn->socks_request);
      break;
    case CONN_TYPE_DIR:
      kiv_assert(conn->state >= _DIR_CONN_STATE_MIN);
      kiv_assert(conn->state <= _DIR_CONN_STATE_MAX);
      kiv_assert(conn->purpose >= _DIR_PURPOSE_MIN);
      kiv_assert(conn->purpose <= _DIR_PURPOSE_MAX);
      break;
    case CONN_TYPE_DNSWORKER:
      kiv_assert(conn->state == DNSWORKER_STATE_IDLE || conn->state == DNSWORKER_STATE_BUSY);
      break;
    case CONN_TYPE_CPUWORKER:
      kiv_assert(conn->state >= _CPUWORKER_STATE_MIN);
      kiv_assert(conn->state <= _CPUWORKER_STATE_MAX);
      break;
    default:
      kiv_assert(0);
  }
}

// ---------------------------------------------------------------------------
// Life cycle and I/O

int global_read_bucket = 0;

namespace {

// The whole second at which the buckets were last refilled.
time_t buckets_refilled_at = 0;
// What one connection may take from the global bucket until the next
// refill: the bucket split evenly among the connections that read in the
// second before (INT_MAX while at most one did), so that one busy link
// cannot empty the bucket and stall every other for the rest of a second.
int read_fair_share = INT_MAX;

bool is_open_or(const connection_t *conn) {
  return conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN;
}

bool is_edge(const connection_t *conn) {
  return conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP;
}

// Adds without overflowing: configured rates may be as large as an int.
int saturating_add(int a, int b) { return b > INT_MAX - a ? INT_MAX : a + b; }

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

// A non-blocking connect that has not finished yet.
bool connect_error_in_progress(int e) { return e == EINPROGRESS || e == EALREADY || e == EINTR; }

std::string dotted_quad(uint32_t host_order_addr) {
  char text[INET_ADDRSTRLEN];
  struct in_addr in;
  in.s_addr = htonl(host_order_addr);
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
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

// Sets up a newly accepted connection by type. Returns 0, or -1 if it must
// be closed.
int connection_init_accepted(connection_t *conn) {
  connection_start_reading(conn);
  switch (conn->type) {
    case CONN_TYPE_AP:
      // In its state before anything can mark it: the record's checks
      // require an application state.
      conn->state = AP_CONN_STATE_SOCKS_WAIT;
      if (!socks_policy_allows(conn->addr)) {
        log_message(SEVERITY_WARN, "Denying socks connection from untrusted address %s.",
                    conn->address.c_str());
        // Nothing was asked, so nothing is owed: no reply, no END.
        conn->socks_request->has_finished = 1;
        conn->has_sent_end = 1;
        return -1;
      }
      return 0;
    case CONN_TYPE_DIR:
      conn->purpose = DIR_PURPOSE_SERVE;
      conn->state = DIR_CONN_STATE_AWAITING_COMMAND;
      return 0;
    case CONN_TYPE_OR:
      // The accepting side of the link's TLS handshake.
      return connection_or_start_tls(conn, 1);
    default:
      kiv_assert(0);
      return -1;
  }
}

// A listener is readable: accept one connection.
int connection_handle_listener_read(connection_t *listener) {
  int new_type;
  switch (listener->type) {
    case CONN_TYPE_OR_LISTENER:
      new_type = CONN_TYPE_OR;
      break;
    case CONN_TYPE_AP_LISTENER:
      new_type = CONN_TYPE_AP;
      break;
    default:
      kiv_assert(listener->type == CONN_TYPE_DIR_LISTENER);
      new_type = CONN_TYPE_DIR;
      break;
  }

  struct sockaddr_in remote;
  socklen_t remote_len = sizeof remote;
  int news = accept(listener->s, reinterpret_cast<struct sockaddr *>(&remote), &remote_len);
  if (news < 0) {
    const int e = errno;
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
  log_message(SEVERITY_INFO, "Connection accepted on socket %d (child of fd %d).", news,
              listener->s);
  if (remote_len < sizeof remote || remote.sin_family != AF_INET) {
    // Our listeners are IPv4 only; anything else is not a peer we can name.
    close(news);
    return 0;
  }
  if (connection_table_get().size() >=
      static_cast<size_t>(std::max(options.MaxConn - 1 - connection_table_reserve(), 0))) {
    // The last slots are kept for links to routers and for workers, so
    // that a flood of connections from outside cannot cut the node off.
    log_message(SEVERITY_INFO, "Connection table nearly full; refusing a connection from %s:%d.",
                dotted_quad(ntohl(remote.sin_addr.s_addr)).c_str(), ntohs(remote.sin_port));
    close(news);
    return 0;
  }
  (void)set_socket_nonblocking(news);
  set_socket_nodelay(news);

  connection_t *conn = connection_create(new_type);
  conn->s = news;
  conn->addr = ntohl(remote.sin_addr.s_addr);
  conn->port = ntohs(remote.sin_port);
  conn->address = dotted_quad(conn->addr);
  if (connection_add(conn) < 0) {
    connection_destroy(conn);
    return 0;
  }
  if (connection_init_accepted(conn) < 0) connection_mark_for_close(conn);
  return 0;
}

int connection_read_into_inbuf(connection_t *conn) {
  const size_t at_most = connection_read_limit(conn);
  if (at_most == 0) {
    // Nothing may be read before the next refill; polling for input until
    // then would only spin.
    conn->blocked_on_bucket = 1;
    connection_stop_reading(conn);
    return 0;
  }
  int n;
  if (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_HANDSHAKING) {
    return connection_or_step_handshake(conn);
  }
  if (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN) {
    log_message(SEVERITY_DEBUG, "%d: starting, inbuf_datalen %d (%d pending in tls object). at_most %d.",
                conn->s, static_cast<int>(buf_datalen(conn->inbuf.get())),
                kiv_tls_pending_input(conn->tls), static_cast<int>(at_most));
    n = read_to_buf_tls(conn->tls, at_most, conn->inbuf.get());
    switch (n) {
      case KIV_TLS_DONE:
      case KIV_TLS_NEED_READ:
        return 0;  // nothing was read
      case KIV_TLS_NEED_WRITE:
        connection_start_writing(conn);
        return 0;
      case KIV_TLS_FAILED:
      case KIV_TLS_CLOSED:
        log_message(SEVERITY_INFO, "tls error. breaking (nickname %s, address %s).",
                    conn->nickname.empty() ? "not set" : conn->nickname.c_str(),
                    conn->address.c_str());
        return -1;
      default:
        break;
    }
  } else {
    n = read_to_buf(conn->s, at_most, conn->inbuf.get(), &conn->inbuf_eof);
    if (n < 0) return -1;
  }
  connection_bucket_charge(conn, static_cast<size_t>(n));
  return 0;
}

// An edge's socket has failed: the other end of the stream learns it (an
// exit that could not connect says so), since no data will ever come again.
// Other connections: nothing.
void edge_socket_failed(connection_t *conn) {
  if (!is_edge(conn) || conn->has_sent_end) return;
  const uint8_t reason = conn->type == CONN_TYPE_EXIT && conn->state == EXIT_CONN_STATE_CONNECTING
                             ? END_REASON_CONNECT_FAILED
                             : END_REASON_MISC;
  (void)edge_send_end(conn, reason, conn->cpath_layer);
}

// Input has arrived (or end of file): hand it to the type's owner.
int connection_dispatch_inbuf(connection_t *conn) {
  switch (conn->type) {
    case CONN_TYPE_OR:
      return connection_or_handle_input(conn);
    case CONN_TYPE_EXIT:
    case CONN_TYPE_AP:
      return edge_process_input(conn);
    case CONN_TYPE_CPUWORKER:
      return cpuworker_handle_input(conn);
    case CONN_TYPE_DNSWORKER:
      return dnsworker_process_input(conn);
    case CONN_TYPE_DIR:
      return directory_process_inbuf(conn);
    default:
      log_message(SEVERITY_WARN, "got unexpected conn->type %d.", conn->type);
      return -1;
  }
}

// Everything queued has been written.
int connection_dispatch_flushed(connection_t *conn) {
  switch (conn->type) {
    case CONN_TYPE_OR:
      return connection_or_flushed(conn);
    case CONN_TYPE_EXIT:
    case CONN_TYPE_AP:
      return edge_flushed(conn);
    case CONN_TYPE_CPUWORKER:
      return cpuworker_flushed(conn);
    case CONN_TYPE_DNSWORKER:
      return dnsworker_flushed(conn);
    case CONN_TYPE_DIR:
      return directory_on_flushed(conn);
    default:
      log_message(SEVERITY_WARN, "got unexpected conn->type %d.", conn->type);
      return -1;
  }
}

// An outgoing connect has finished.
int connection_dispatch_connected(connection_t *conn) {
  // Worker connections are socket pairs and never connect.
  kiv_assert(conn->type != CONN_TYPE_DNSWORKER && conn->type != CONN_TYPE_CPUWORKER);
  if (conn->type == CONN_TYPE_OR) return connection_or_connected(conn);
  if (conn->type == CONN_TYPE_EXIT) return exit_connect_finished(conn);
  if (conn->type == CONN_TYPE_DIR) return directory_on_connected(conn);
  log_message(SEVERITY_WARN, "got unexpected conn->type %d.", conn->type);
  return -1;
}

}  // namespace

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

  connection_t *conn = connection_create(type);
  conn->s = s;
  if (connection_add(conn) < 0) {
    log_message(SEVERITY_WARN, "connection_add failed. Giving up.");
    connection_destroy(conn);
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
             type == CONN_TYPE_DIR_LISTENER);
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
  // A router links to every known router first.
  if (options.ORPort) router_connect_all();
  if (listeners_open_for_type(CONN_TYPE_OR_LISTENER, options.ORBindAddress, options.ORPort,
                              OR_BIND_ADDRESS_DEFAULT) < 0)
    return -1;
  if (listeners_open_for_type(CONN_TYPE_DIR_LISTENER, options.DirBindAddress, options.DirPort,
                              DIR_BIND_ADDRESS_DEFAULT) < 0)
    return -1;
  if (listeners_open_for_type(CONN_TYPE_AP_LISTENER, options.SocksBindAddress, options.SocksPort,
                              SOCKS_BIND_ADDRESS_DEFAULT) < 0)
    return -1;
  return 0;
}

int connection_start_connect(connection_t *conn, const char *address, uint32_t addr,
                             uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    log_message(SEVERITY_WARN, "Error creating network socket.");
    return -1;
  }
  (void)set_socket_nonblocking(s);
  set_socket_nodelay(s);

  struct sockaddr_in dest {};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = htonl(addr);
  dest.sin_port = htons(port);
  log_message(SEVERITY_DEBUG, "Connecting to %s:%u.", address, static_cast<unsigned>(port));
  if (connect(s, reinterpret_cast<struct sockaddr *>(&dest), sizeof dest) < 0) {
    int e = errno;
    if (!connect_error_in_progress(e)) {
      log_message(SEVERITY_INFO, "Connect() to %s:%u failed: %s", address,
                  static_cast<unsigned>(port), socket_strerror(e));
      close(s);
      return -1;
    }
    conn->s = s;
    if (connection_add(conn) < 0) return -1;
    log_message(SEVERITY_DEBUG, "connect in progress, socket %d.", s);
    return 0;
  }
  log_message(SEVERITY_INFO, "Connection to %s:%u established.", address,
              static_cast<unsigned>(port));
  conn->s = s;
  if (connection_add(conn) < 0) return -1;
  return 1;
}

int connection_on_readable(connection_t *conn) {
  conn->last_read_time = time(nullptr);
  if (connection_is_listener(conn)) return connection_handle_listener_read(conn);

  if (connection_read_into_inbuf(conn) < 0) {
    // A directory server, or a router a link is being opened to, that
    // cannot be reached is down for the router list (the error of a failed
    // connect often shows up on the read side first).
    if (((conn->type == CONN_TYPE_DIR && conn->state == DIR_CONN_STATE_CONNECTING) ||
         (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_CONNECTING)) &&
        !conn->nickname.empty())
      router_set_down(conn->nickname.c_str());
    connection_close_now(conn);
    edge_socket_failed(conn);
    connection_mark_for_close(conn);
    return -1;
  }
  return connection_dispatch_inbuf(conn) < 0 ? -1 : 0;
}

int connection_on_writable(connection_t *conn) {
  kiv_assert(!connection_is_listener(conn));
  conn->last_write_time = time(nullptr);

  if (connection_is_connecting(conn)) {
    int e = 0;
    socklen_t len = sizeof e;
    if (getsockopt(conn->s, SOL_SOCKET, SO_ERROR, &e, &len) < 0) e = errno;
    if (e) {
      if (connect_error_in_progress(e)) return 0;
      log_message(SEVERITY_DEBUG, "in-progress connect failed. Removing.");
      connection_close_now(conn);
      edge_socket_failed(conn);
      connection_mark_for_close(conn);
      // Path selection and directory choice skip it until a directory says
      // it runs again.
      if (!conn->nickname.empty()) router_set_down(conn->nickname.c_str());
      return -1;
    }
    return connection_dispatch_connected(conn);
  }

  if (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_HANDSHAKING) {
    connection_stop_writing(conn);
    if (connection_or_step_handshake(conn) < 0) {
      connection_close_now(conn);
      connection_mark_for_close(conn);
      return -1;
    }
    return 0;
  }
  if (conn->type == CONN_TYPE_OR) {
    // Every queued cell goes in one TLS write: records of up to 16 KiB cost
    // little more than a record per cell.
    switch (flush_buf_tls(conn->tls, conn->outbuf.get(), &conn->outbuf_flush_len)) {
      case KIV_TLS_FAILED:
      case KIV_TLS_CLOSED:
        log_message(SEVERITY_INFO, "tls error. breaking.");
        connection_close_now(conn);
        connection_mark_for_close(conn);
        return -1;
      case KIV_TLS_NEED_WRITE:
        log_message(SEVERITY_DEBUG, "wanted write.");
        return 0;
      case KIV_TLS_NEED_READ:
        log_message(SEVERITY_DEBUG, "wanted read.");
        if (!connection_is_reading(conn)) {
          connection_stop_writing(conn);
          conn->wants_to_write = 1;
        }
        return 0;
      default:
        break;
    }
  } else if (flush_buf(conn->s, conn->outbuf.get(), &conn->outbuf_flush_len) < 0) {
    connection_close_now(conn);
    edge_socket_failed(conn);
    connection_mark_for_close(conn);
    return -1;
  }
  if (conn->outbuf_flush_len) return 0;
  return connection_dispatch_flushed(conn) < 0 ? -1 : 0;
}

void connection_write(const void *bytes, size_t len, connection_t *conn) {
  if (!len || conn->marked_for_close) return;
  if (write_to_buf(bytes, len, conn->outbuf.get()) < 0) {
    if (is_edge(conn)) {
      // The stream has lost data: its circuit goes, and the stream with it.
      log_message(SEVERITY_WARN, "write_to_buf failed. Closing circuit (fd %d).", conn->s);
      if (circuit_t *circ = circuit_find_by_conn(conn)) {
        circuit_mark_for_close(circ);
      } else {
        // No circuit (or one already going): the stream alone must not
        // carry on with a hole in its data.
        conn->has_sent_end = 1;
        connection_mark_for_close(conn);
      }
    } else {
      log_message(SEVERITY_WARN, "write_to_buf failed. Closing connection (fd %d).", conn->s);
      connection_mark_for_close(conn);
    }
    return;
  }
  connection_start_writing(conn);
  conn->outbuf_flush_len += static_cast<int>(len);
}

int connection_fetch_inbuf(void *out, size_t len, connection_t *conn) {
  return fetch_from_buf(out, len, conn->inbuf.get());
}

bool connection_has_pending_output(const connection_t *conn) {
  return conn->outbuf_flush_len != 0;
}

bool connection_outbuf_is_full(const connection_t *conn) {
  return conn->outbuf_flush_len > OUTBUF_FULL_LEN;
}

void connection_about_to_close(connection_t *conn) {
  kiv_assert(conn->marked_for_close);
  // A worker closed by anyone but the pool itself is replaced, and its
  // circuit is not left waiting for an answer.
  if (conn->type == CONN_TYPE_CPUWORKER) cpuworker_connection_closing(conn);
  // A busy resolver's question will never be answered: whoever waits on it
  // fails now.
  if (conn->type == CONN_TYPE_DNSWORKER) dnsworker_connection_closing(conn);
  if (conn->type == CONN_TYPE_EXIT && conn->state == EXIT_CONN_STATE_RESOLVING) {
    if (circuit_t *circ = circuit_find_by_conn(conn)) circuit_unlink_stream(circ, conn);
    resolve_cancel_for_conn(conn);
  }
  if (conn->type == CONN_TYPE_OR) {
    // A client's link has no nickname and no history.
    const char *nickname = conn->nickname.empty() ? nullptr : conn->nickname.c_str();
    if (conn->state == OR_CONN_STATE_OPEN)
      reputation_link_dropped(nickname, time(nullptr));
    else if (nickname)
      reputation_connect_failed(nickname, time(nullptr));
  }
  if (is_edge(conn) && !conn->has_sent_end)
    log_message(SEVERITY_WARN, "Edge connection hasn't sent end yet? Bug.");
  // A descriptor fetch that ends without having stored a descriptor lets
  // the streams waiting for it go on (with an older copy) or fail.
  if (conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_FETCH_HS_DESC)
    rend_client_descriptor_arrived(conn->rend_query, 0);

  if (conn->type == CONN_TYPE_AP) {
    socks_request_t *req = conn->socks_request.get();
    if (!req->has_finished) {
      log_message(SEVERITY_INFO, "Cleaning up AP -- sending socks reject.");
      ap_send_socks_reply(conn, nullptr, 0, false);
      req->has_finished = 1;
      conn->hold_until_flushed = 1;
      // The final flush has already run for this pass and the record goes
      // right after this; a few bytes on a live socket almost always go out
      // in one try, so try once now rather than never.
      if (conn->s >= 0 && conn->outbuf_flush_len)
        (void)flush_buf(conn->s, conn->outbuf.get(), &conn->outbuf_flush_len);
    }
  }
}

void connection_buckets_init() {
  struct timeval now;
  get_time_of_day(&now);
  buckets_refilled_at = now.tv_sec;
  global_read_bucket = std::max(options.BandwidthBurst, 0);
  read_fair_share = INT_MAX;
}

void connection_buckets_refill(const struct timeval *now) {
  if (buckets_refilled_at >= now->tv_sec) return;  // at most once a second
  buckets_refilled_at = now->tv_sec;

  // Not capped at the burst: the bucket can end up to one rate above it.
  if (global_read_bucket < options.BandwidthBurst) {
    global_read_bucket = saturating_add(global_read_bucket, std::max(options.BandwidthRate, 0));
    log_message(SEVERITY_DEBUG, "global_read_bucket now %d.", global_read_bucket);
  }
  int readers = 0;
  for (connection_t *conn : connection_table_get()) {
    if (conn->read_this_second > 0) ++readers;
    conn->read_this_second = 0;
  }
  read_fair_share = readers > 1 ? std::max(global_read_bucket / readers, static_cast<int>(CELL_WIRE_LEN))
                                : INT_MAX;
  for (connection_t *conn : connection_table_get()) {
    if (is_open_or(conn)) {
      kiv_assert(conn->bandwidth > 0);
      // In 64 bits and saturating: a link's rate comes from a descriptor's
      // burst and may be close to INT_MAX, where the bucket's limit and one
      // more second's refill would overflow an int (and turn negative).
      const int64_t limit = int64_t{RECEIVER_BUCKET_MAX_SECONDS - 1} * conn->bandwidth;
      if (conn->receiver_bucket <= limit)
        conn->receiver_bucket = saturating_add(conn->receiver_bucket, conn->bandwidth);
    }
    if (conn->blocked_on_bucket && global_read_bucket > 0 &&
        (!is_open_or(conn) || conn->receiver_bucket > 0)) {
      log_message(SEVERITY_DEBUG, "waking up conn (fd %d)", conn->s);
      conn->blocked_on_bucket = 0;
      connection_start_reading(conn);
      if (conn->wants_to_write) {
        conn->wants_to_write = 0;
        connection_start_writing(conn);
      }
    }
  }
}

size_t connection_read_limit(const connection_t *conn) {
  const int global = std::max(global_read_bucket, 0);
  size_t at_most;
  if (options.LinkPadding) {
    at_most = LINK_PADDING_READ_MAX;
  } else {
    at_most = conn->type == CONN_TYPE_OR ? OR_CONN_READ_MAX : EDGE_CONN_READ_MAX;
  }
  at_most = std::min(at_most, static_cast<size_t>(global));
  if (conn->type == CONN_TYPE_AP && conn->state != AP_CONN_STATE_OPEN) {
    // Until its stream opens, what an application sends only waits here:
    // a client may park this much and no more (reading resumes on the
    // next refill, and keeps going once the stream is open).
    const size_t held = buf_datalen(conn->inbuf.get());
    at_most = std::min(at_most, held >= AP_INBUF_MAX_BEFORE_OPEN ? 0 : AP_INBUF_MAX_BEFORE_OPEN - held);
  }
  if (is_open_or(conn)) at_most = std::min(at_most, static_cast<size_t>(std::max(conn->receiver_bucket, 0)));
  if (read_fair_share != INT_MAX) {
    const int left = read_fair_share - conn->read_this_second;
    at_most = left <= 0 ? 0 : std::min(at_most, static_cast<size_t>(left));
  }
  return at_most;
}

void connection_bucket_charge(connection_t *conn, size_t n) {
  conn->read_this_second = saturating_add(conn->read_this_second, static_cast<int>(n));
  global_read_bucket -= static_cast<int>(n);
  kiv_assert(global_read_bucket >= 0);
  if (is_open_or(conn)) {
    conn->receiver_bucket -= static_cast<int>(n);
    kiv_assert(conn->receiver_bucket >= 0);
  }
  if (global_read_bucket == 0) {
    log_message(SEVERITY_DEBUG, "global bucket exhausted. Pausing.");
    conn->blocked_on_bucket = 1;
    connection_stop_reading(conn);
  } else if (is_open_or(conn) && conn->receiver_bucket == 0) {
    log_message(SEVERITY_DEBUG, "receiver bucket exhausted. Pausing.");
    conn->blocked_on_bucket = 1;
    connection_stop_reading(conn);
  }
}

connection_t *connection_get_by_addr_port(uint32_t addr, uint16_t port) {
  connection_t *best = nullptr;
  for (connection_t *conn : connection_table_get()) {
    if (conn->marked_for_close || conn->addr != addr || conn->port != port) continue;
    if (!best || conn->created_time >= best->created_time) best = conn;
  }
  return best;
}

connection_t *connection_twin_get_by_addr_port(uint32_t addr, uint16_t port) {
  connection_t *conn = connection_get_by_addr_port(addr, port);
  if (conn && connection_is_open(conn)) {
    log_message(SEVERITY_DEBUG, "connection_twin_get_by_addr_port(): Found exact match.");
    return conn;
  }
  routerinfo_t *router = router_by_addr_port(addr, port);
  if (!router || !router->identity_pkey) return nullptr;
  for (connection_t *c : connection_table_get()) {
    if (c->type != CONN_TYPE_OR || !connection_is_open(c) || !c->identity_pkey) continue;
    if (crypto_pk_compare(c->identity_pkey.get(), router->identity_pkey) == 0) {
      log_message(SEVERITY_DEBUG, "connection_twin_get_by_addr_port(): Found twin (%s).",
                  c->address.c_str());
      return c;
    }
  }
  return nullptr;
}

void connection_send_destroy_cell(uint16_t circ_id, connection_t *conn) {
  kiv_assert(connection_speaks_cells(conn));
  cell_t cell;
  cell.circ_id = circ_id;
  cell.command = CELL_CMD_DESTROY;
  log_message(SEVERITY_INFO, "Sending destroy (circID %d).", circ_id);
  connection_or_queue_cell(&cell, conn);
}

connection_t *connection_get_by_type_state(int type, int state) {
  for (connection_t *conn : connection_table_get())
    if (conn->type == type && conn->state == state && !conn->marked_for_close) return conn;
  return nullptr;
}

connection_t *connection_get_by_type_state_oldest(int type, int state) {
  connection_t *best = nullptr;
  for (connection_t *conn : connection_table_get()) {
    if (conn->type != type || conn->state != state || conn->marked_for_close) continue;
    if (!best || conn->last_write_time < best->last_write_time) best = conn;
  }
  return best;
}

connection_t *connection_get_by_type_rend_query(int type, const char *rend_query) {
  for (connection_t *conn : connection_table_get())
    if (conn->type == type && !conn->marked_for_close &&
        strcasecmp(conn->rend_query, rend_query) == 0)
      return conn;
  return nullptr;
}

bool connection_is_open(const connection_t *conn) {
  if (conn->marked_for_close) return false;
  switch (conn->type) {
    case CONN_TYPE_OR:
      return conn->state == OR_CONN_STATE_OPEN;
    case CONN_TYPE_AP:
      return conn->state == AP_CONN_STATE_OPEN;
    case CONN_TYPE_EXIT:
      return conn->state == EXIT_CONN_STATE_OPEN;
    default:
      return false;
  }
}

bool connection_is_connecting(const connection_t *conn) {
  if (conn->marked_for_close) return false;
  switch (conn->type) {
    case CONN_TYPE_OR:
      return conn->state == OR_CONN_STATE_CONNECTING;
    case CONN_TYPE_EXIT:
      return conn->state == EXIT_CONN_STATE_CONNECTING;
    case CONN_TYPE_DIR:
      return conn->state == DIR_CONN_STATE_CONNECTING;
    default:
      return false;
  }
}

}  // namespace kiv
