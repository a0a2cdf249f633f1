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
#include <unordered_map>
#include <vector>

#include "config.h"
#include "kivtls.h"
#include "log.h"
#include "platform.h"
#include "stats.h"
#include "util.h"

namespace kiv {

namespace {

// Counts what a flush took off the output (defined with the I/O below).
void count_flushed(const connection_t *conn, int flush_len_before);

// With `on`, a close of this socket sends a reset: a linger time of zero
// discards what is unsent and aborts the connection. Without, a close is
// the usual orderly one.
void socket_set_reset_on_close(int s, bool on = true) {
  struct linger lg = {on ? 1 : 0, 0};
  (void)setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// Just before Kiv closes conn's socket: a reset if asked for, else an
// orderly close (a socket armed against this process's death is disarmed).
void socket_prepare_close(connection_t *conn) {
  if (conn->reset_on_close) {
    socket_set_reset_on_close(conn->s);
  } else if (conn->reset_if_killed) {
    socket_set_reset_on_close(conn->s, false);
    conn->reset_if_killed = 0;
  }
}

// Cells, stream data and worker answers are written as soon as they are
// ready and are often small: waiting to coalesce them (and for the peer's
// delayed acknowledgement) would add tens of milliseconds to every round
// trip of a circuit handshake or a window.
void set_socket_nodelay(int s) {
  int one = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A link's peer that acknowledges nothing sent to it for
// LINK_UNACKNOWLEDGED_SECONDS is gone (its host vanished, or the network
// between): no reset will ever come, and without a limit the link would
// look open for the quarter of an hour TCP keeps retrying, with every
// circuit over it hanging. The kernel ends it instead, and its circuits are
// closed and built again elsewhere.
void set_link_unacknowledged_limit(int s) {
  unsigned int msec = LINK_UNACKNOWLEDGED_SECONDS * 1000;
  (void)setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &msec, sizeof msec);
}

}  // namespace

namespace {

const char *const conn_type_names[] = {
    "OR listener", "OR", "Exit", "App listener", "App", "Dir listener", "Dir", "DNS worker",
    "CPU worker", "Metrics listener", "Metrics",
};

// Display names by [type][state]; unnamed pairs are empty.
constexpr int STATE_NAME_TYPES = 14;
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
    {"ready"},                                                       // metrics listener
    {"", "reading request", "writing answer"},                       // metrics
};

bool is_stream(const connection_t *conn) {
  return conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP;
}

}  // namespace

const char *connection_type_name(int type) {
  if (type < CONN_TYPE_MIN || type > CONN_TYPE_MAX) return "Unknown";
  return conn_type_names[type - CONN_TYPE_MIN];
}

const char *connection_state_name(int type, int state) {
  if (type < 0 || type >= STATE_NAME_TYPES || state < 0 || state >= STATE_NAME_STATES) return "";
  const char *name = conn_state_names[type][state];
  return name ? name : "";
}

bool connection_is_listener(const connection_t *conn) {
  return conn->type == CONN_TYPE_OR_LISTENER || conn->type == CONN_TYPE_AP_LISTENER ||
         conn->type == CONN_TYPE_DIR_LISTENER || conn->type == CONN_TYPE_METRICS_LISTENER;
}

bool connection_speaks_cells(const connection_t *conn) { return conn->type == CONN_TYPE_OR; }

void connection_deleter_t::operator()(connection_t *conn) const { connection_destroy(conn); }

connection_ptr connection_create(int type) {
  kiv_assert(type >= CONN_TYPE_MIN && type <= CONN_TYPE_MAX);
  connection_ptr conn(new connection_t);
  conn->type = static_cast<uint8_t>(type);
  if (!connection_is_listener(conn.get())) {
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
  kiv_assert(conn->poll_index == -1);
  // Every circuit lets go of a link before the link goes (its closing
  // handler marks them): none may be left pointing at a freed record.
  kiv_assert(conn->circuits_carried == 0);
  // The TLS session goes before its socket.
  conn->tls.reset();
  if (conn->s >= 0) socket_prepare_close(conn);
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

void connection_reset_if_killed(connection_t *conn) {
  if (conn->s < 0 || conn->reset_if_killed) return;
  socket_set_reset_on_close(conn->s);
  conn->reset_if_killed = 1;
}

void connection_shutdown_write(connection_t *conn) {
  if (conn->s < 0) return;
  log_message(SEVERITY_DEBUG, "Shutting down fd %d for sending.", conn->s);
  // A peer that has gone already is found by the next read.
  (void)shutdown(conn->s, SHUT_WR);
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
  socket_prepare_close(conn);
  close(conn->s);
  conn->s = -1;
  if (!connection_is_listener(conn)) {
    buf_clear(conn->outbuf.get());
    conn->outbuf_flush_len = 0;
  }
}

namespace {

// What a new worker thread is handed: its end of the socket pair, its body
// and the body's argument. The thread owns it.
struct worker_start_t {
  int fd;
  worker_fn_t body;
  void *arg;
};

void worker_thread_main(void *arg) {
  std::unique_ptr<worker_start_t> start(static_cast<worker_start_t *>(arg));
  start->body(start->fd, start->arg);
}

}  // namespace

connection_t *connection_spawn_worker(int type, uint8_t state, const char *address,
                                      worker_fn_t body, void *arg, bool *started_out) {
  *started_out = false;
  int fds[2];
  if (make_socket_pair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) {
    // Out of descriptors, most likely, which a peer can bring about: the
    // pool is short a worker until the next spawn manages.
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "Couldn't construct socketpair: %s",
                        socket_strerror(errno));
    return nullptr;
  }
  // Our end closes with the record, whatever happens below; a worker that
  // was started then reads end of file and returns.
  connection_ptr owner = connection_create(type);
  owner->s = fds[0];
  (void)set_socket_nonblocking(fds[0]);
  owner->address = address;
  auto start = std::make_unique<worker_start_t>(worker_start_t{fds[1], body, arg});
  if (spawn_thread(worker_thread_main, start.get()) < 0) {
    log_message(SEVERITY_WARN, "Couldn't start a %s thread.", connection_type_name(type));
    close(fds[1]);
    return nullptr;
  }
  (void)start.release();  // the thread's now, with fds[1] and arg
  *started_out = true;
  log_message(SEVERITY_DEBUG, "just spawned a worker.");
  connection_t *conn = connection_add(&owner);
  if (!conn) {
    log_message(SEVERITY_WARN, "connection_add failed. Giving up.");
    return nullptr;
  }
  conn->state = state;
  connection_start_reading(conn);
  return conn;
}

bool connection_flush_before_close(connection_t *conn) {
  const bool tls_output = conn->type == CONN_TYPE_OR && conn->tls && conn->state == OR_CONN_STATE_OPEN &&
                          kiv_tls_pending_output(conn->tls.get());
  if (conn->s < 0 || (!conn->outbuf_flush_len && !tls_output)) return false;
  if (!conn->hold_until_flushed)
    log_message(SEVERITY_WARN,
                "Conn (fd %d, type %s, state %d) marked, but wants to flush %d bytes. "
                "(Marked at %s:%d)",
                conn->s, connection_type_name(conn->type), conn->state, conn->outbuf_flush_len,
                conn->marked_at_file, conn->marked_for_close);
  int rc;
  const int before = conn->outbuf_flush_len;
  if (conn->type == CONN_TYPE_OR) {
    // OR links flush only through TLS, and only once it is up.
    rc = conn->state == OR_CONN_STATE_OPEN
             ? flush_buf_tls(conn->tls.get(), conn->outbuf.get(), &conn->outbuf_flush_len)
             : -1;
    if (rc == KIV_TLS_NEED_READ || rc == KIV_TLS_NEED_WRITE) rc = 0;
  } else {
    rc = flush_buf(conn->s, conn->outbuf.get(), &conn->outbuf_flush_len);
  }
  count_flushed(conn, before);
  const bool waiting = conn->outbuf_flush_len || (conn->type == CONN_TYPE_OR && conn->tls &&
                                                  kiv_tls_pending_output(conn->tls.get()));
  if (rc >= 0 && conn->hold_until_flushed && waiting) return true;
  if (conn->outbuf_flush_len) {
    log_message(SEVERITY_WARN,
                "Conn (fd %d, type %s, state %d) still wants to flush. Losing %d bytes! "
                "(Marked at %s:%d)",
                conn->s, connection_type_name(conn->type), conn->state,
                static_cast<int>(buf_datalen(conn->outbuf.get())), conn->marked_at_file,
                conn->marked_for_close);
    // A plain close would let the peer take what it got for all there was.
    conn->reset_on_close = 1;
  }
  return false;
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
  kiv_assert(conn->type >= CONN_TYPE_MIN);
  kiv_assert(conn->type <= CONN_TYPE_MAX);

  if (conn->outbuf_flush_len > 0)
    kiv_assert(connection_is_writing(conn) || conn->wants_to_write);
  // The same for records a link has made and not yet sent.
  if (conn->type == CONN_TYPE_OR && conn->tls && conn->s >= 0 &&
      kiv_tls_pending_output(conn->tls.get()))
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
    kiv_assert(!conn->peer_half_close);
    kiv_assert(!conn->half_close_offered);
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
    case CONN_TYPE_METRICS_LISTENER:
      kiv_assert(conn->state == LISTENER_STATE_READY);
      break;
    case CONN_TYPE_METRICS:
      kiv_assert(conn->state == METRICS_CONN_STATE_READING ||
                 conn->state == METRICS_CONN_STATE_WRITING);
      break;
    case CONN_TYPE_OR:
      kiv_assert(conn->state >= OR_CONN_STATE_MIN);
      kiv_assert(conn->state <= OR_CONN_STATE_MAX);
      break;
    case CONN_TYPE_EXIT:
      kiv_assert(conn->state >= EXIT_CONN_STATE_MIN);
      kiv_assert(conn->state <= EXIT_CONN_STATE_MAX);
      break;
    case CONN_TYPE_AP:
      kiv_assert(conn->state >= AP_CONN_STATE_MIN);
      kiv_assert(conn->state <= AP_CONN_STATE_MAX);
      kiv_assert(conn->socks_request);
      break;
    case CONN_TYPE_DIR:
      kiv_assert(conn->state >= DIR_CONN_STATE_MIN);
      kiv_assert(conn->state <= DIR_CONN_STATE_MAX);
      kiv_assert(conn->purpose >= DIR_PURPOSE_MIN);
      kiv_assert(conn->purpose <= DIR_PURPOSE_MAX);
      break;
    case CONN_TYPE_DNSWORKER:
      kiv_assert(conn->state == DNSWORKER_STATE_IDLE || conn->state == DNSWORKER_STATE_BUSY);
      break;
    case CONN_TYPE_CPUWORKER:
      kiv_assert(conn->state >= CPUWORKER_STATE_MIN);
      kiv_assert(conn->state <= CPUWORKER_STATE_MAX);
      break;
    default:
      kiv_assert(0);
  }
}


// ---------------------------------------------------------------------------
// The connection table

namespace {

// Both have room for the largest table from the start, so that listing a
// connection never moves them (walkers hold views of the table). They are
// never destroyed: connections still listed when the process exits are left
// to it, since their TLS sessions must not be freed after the library's own
// exit-time clean-up.
std::vector<connection_ptr> &table() {
  static auto *t = [] {
    auto *v = new std::vector<connection_ptr>;
    v->reserve(CONNECTION_TABLE_SIZE);
    return v;
  }();
  return *t;
}
std::vector<struct pollfd> &poll_set() {
  static auto *p = [] {
    auto *v = new std::vector<struct pollfd>;
    v->reserve(CONNECTION_TABLE_SIZE);
    return v;
  }();
  return *p;
}

struct pollfd *poll_entry(const connection_t *conn) {
  kiv_assert(conn);
  kiv_assert(conn->poll_index >= 0);
  kiv_assert(static_cast<size_t>(conn->poll_index) < table().size());
  return &poll_set()[static_cast<size_t>(conn->poll_index)];
}

}  // namespace

int connection_table_reserve() { return std::min(CONNECTION_TABLE_RESERVE_MAX, options.MaxConn / 8); }

connection_t *connection_add(connection_ptr *owner) {
  kiv_assert(owner && *owner);
  connection_t *conn = owner->get();
  kiv_assert(conn->s >= 0);
  kiv_assert(conn->poll_index == -1);
  const int n = static_cast<int>(table().size());
  if (n >= options.MaxConn - 1) {
    log_message(SEVERITY_WARN, "failing because nfds is too high.");
    return nullptr;
  }
  kiv_assert(n < CONNECTION_TABLE_SIZE);
  conn->poll_index = n;
  table().push_back(std::move(*owner));
  poll_set().push_back({conn->s, 0, 0});
  log_message(SEVERITY_INFO, "new conn type %s, socket %d, nfds %d.",
              connection_type_name(conn->type), conn->s, n + 1);
  return conn;
}

connection_ptr connection_table_remove(connection_t *conn) {
  kiv_assert(conn);
  std::vector<connection_ptr> &t = table();
  kiv_assert(!t.empty());
  kiv_assert(conn->poll_index >= 0);
  const size_t slot = static_cast<size_t>(conn->poll_index);
  kiv_assert(slot < t.size() && t[slot].get() == conn);
  log_message(SEVERITY_INFO, "removing socket %d (type %s), nfds now %d", conn->s,
              connection_type_name(conn->type), static_cast<int>(t.size()) - 1);
  connection_ptr owner = std::move(t[slot]);
  const size_t last = t.size() - 1;
  if (slot != last) {
    // Keep the table without holes: the last connection takes the slot.
    t[slot] = std::move(t[last]);
    poll_set()[slot] = poll_set()[last];
    t[slot]->poll_index = static_cast<int>(slot);
  }
  t.pop_back();
  poll_set().pop_back();
  conn->poll_index = -1;
  return owner;
}

bool connection_in_array(const connection_t *conn) {
  for (const connection_ptr &c : table())
    if (c.get() == conn) return true;
  return false;
}

connection_list_t connection_table_get() { return {table().data(), table().size()}; }

std::span<struct pollfd> connection_poll_set() { return {poll_set().data(), poll_set().size()}; }

void connection_set_poll_events(connection_t *conn, short events) {
  poll_entry(conn)->events = events;
}

bool connection_is_reading(const connection_t *conn) {
  kiv_assert(conn);
  kiv_assert(conn->poll_index >= 0);
  return poll_set()[static_cast<size_t>(conn->poll_index)].events & POLLIN;
}

void connection_start_reading(connection_t *conn) {
  if (conn->inbuf_eof) return;
  poll_entry(conn)->events |= POLLIN;
}

void connection_stop_reading(connection_t *conn) {
  struct pollfd *p = poll_entry(conn);
  log_message(SEVERITY_DEBUG, "connection_stop_reading() called.");
  p->events &= static_cast<short>(~POLLIN);
}

bool connection_is_writing(const connection_t *conn) {
  // The consistency check asks this of connections that are not listed yet
  // (or any more); they are not writing.
  if (conn->poll_index < 0 || static_cast<size_t>(conn->poll_index) >= table().size()) return false;
  return poll_set()[static_cast<size_t>(conn->poll_index)].events & POLLOUT;
}

void connection_start_writing(connection_t *conn) {
  struct pollfd *p = poll_entry(conn);
  // A connect in progress learns its outcome only from the poll.
  if (!(p->events & POLLOUT) && !connection_is_connecting(conn)) conn->flush_now = 1;
  p->events |= POLLOUT;
}

bool connection_take_flush_now(connection_t *conn) {
  const bool due = conn->flush_now;
  conn->flush_now = 0;
  return due;
}

void connection_stop_writing(connection_t *conn) {
  poll_entry(conn)->events &= static_cast<short>(~POLLOUT);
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

// Which counter the bytes a connection moves go to; workers and the
// metrics port count nowhere.
stats_traffic_t traffic_of(const connection_t *conn) {
  switch (conn->type) {
    case CONN_TYPE_OR:
      return STATS_TRAFFIC_LINK;
    case CONN_TYPE_AP:
    case CONN_TYPE_EXIT:
      return STATS_TRAFFIC_EDGE;
    case CONN_TYPE_DIR:
      return STATS_TRAFFIC_DIRECTORY;
    default:
      return STATS_TRAFFIC_COUNT;
  }
}

// Writes what the socket (or TLS session) takes; connection_flush_outbuf
// counts it.
flush_result_t flush_outbuf(connection_t *conn);

// Counts what a flush took off the output.
void count_flushed(const connection_t *conn, int flush_len_before) {
  if (conn->outbuf_flush_len < flush_len_before)
    stats_count_bytes(traffic_of(conn), true,
                      static_cast<size_t>(flush_len_before - conn->outbuf_flush_len));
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

int connection_accept(connection_t *listener, connection_t **accepted_out) {
  *accepted_out = nullptr;
  int new_type;
  switch (listener->type) {
    case CONN_TYPE_OR_LISTENER:
      new_type = CONN_TYPE_OR;
      break;
    case CONN_TYPE_AP_LISTENER:
      new_type = CONN_TYPE_AP;
      break;
    case CONN_TYPE_METRICS_LISTENER:
      new_type = CONN_TYPE_METRICS;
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
  const uint32_t peer = ntohl(remote.sin_addr.s_addr);
  if (!admit_from_outside(new_type, peer, ntohs(remote.sin_port))) {
    close(news);
    return 0;
  }
  (void)set_socket_nonblocking(news);
  set_socket_nodelay(news);
  if (new_type == CONN_TYPE_OR) set_link_unacknowledged_limit(news);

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
  // Each type starts in its first state before anything can mark it: the
  // record's checks require a state of the type.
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
  *accepted_out = conn;
  return 1;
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
  if (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN) {
    if (log_enabled(SEVERITY_DEBUG))
      log_message(SEVERITY_DEBUG,
                  "%d: starting, inbuf_datalen %d (%d pending in tls object). at_most %d.", conn->s,
                  static_cast<int>(buf_datalen(conn->inbuf.get())),
                  kiv_tls_pending_input(conn->tls.get()), static_cast<int>(at_most));
    n = read_to_buf_tls(conn->tls.get(), at_most, conn->inbuf.get());
    // Reading can make the session write (an alert, a key update, a
    // handshake message): whatever it made must leave even if no cell
    // follows. A write that waited for the peer's records may go on now.
    if (kiv_tls_pending_output(conn->tls.get()) || conn->wants_to_write) {
      conn->wants_to_write = 0;
      connection_start_writing(conn);
    }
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
  stats_count_bytes(traffic_of(conn), false, static_cast<size_t>(n));
  return 0;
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

int connection_start_connect(connection_ptr *owner, const char *address, uint32_t addr,
                             uint16_t port) {
  kiv_assert(owner && *owner);
  connection_t *conn = owner->get();
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    log_message(SEVERITY_WARN, "Error creating network socket.");
    return -1;
  }
  (void)set_socket_nonblocking(s);
  set_socket_nodelay(s);
  if (conn->type == CONN_TYPE_OR) set_link_unacknowledged_limit(s);

  struct sockaddr_in dest {};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = htonl(addr);
  dest.sin_port = htons(port);
  log_message(SEVERITY_DEBUG, "Connecting to %s:%u.", address, static_cast<unsigned>(port));
  int result = 1;
  if (connect(s, reinterpret_cast<struct sockaddr *>(&dest), sizeof dest) < 0) {
    int e = errno;
    if (!connect_error_in_progress(e)) {
      log_message(SEVERITY_INFO, "Connect() to %s:%u failed: %s", address,
                  static_cast<unsigned>(port), socket_strerror(e));
      close(s);
      return -1;
    }
    log_message(SEVERITY_DEBUG, "connect in progress, socket %d.", s);
    result = 0;
  } else {
    log_message(SEVERITY_INFO, "Connection to %s:%u established.", address,
                static_cast<unsigned>(port));
  }
  conn->s = s;
  if (!connection_add(owner)) {
    // Not listed: the socket goes with the record when its owner drops it.
    return -1;
  }
  return result;
}

connect_result_t connection_connect_result(connection_t *conn) {
  int e = 0;
  socklen_t len = sizeof e;
  if (getsockopt(conn->s, SOL_SOCKET, SO_ERROR, &e, &len) < 0) e = errno;
  if (!e) return CONNECT_DONE;
  return connect_error_in_progress(e) ? CONNECT_IN_PROGRESS : CONNECT_FAILED;
}

flush_result_t connection_flush_outbuf(connection_t *conn) {
  const int before = conn->outbuf_flush_len;
  const flush_result_t r = flush_outbuf(conn);
  count_flushed(conn, before);
  return r;
}

namespace {

flush_result_t flush_outbuf(connection_t *conn) {
  if (conn->type == CONN_TYPE_OR) {
    // Every queued cell goes in one TLS write: records of up to 16 KiB cost
    // little more than a record per cell.
    switch (flush_buf_tls(conn->tls.get(), conn->outbuf.get(), &conn->outbuf_flush_len)) {
      case KIV_TLS_FAILED:
      case KIV_TLS_CLOSED:
        log_message(SEVERITY_INFO, "tls error. breaking.");
        return FLUSH_FAILED;
      case KIV_TLS_NEED_WRITE:
        log_message(SEVERITY_DEBUG, "wanted write.");
        return FLUSH_MORE;
      case KIV_TLS_NEED_READ:
        // The session must hear from the peer before it can write (a
        // renegotiation under way): a writable socket changes nothing, so
        // the link waits for input, and its next read (or, when a bucket
        // holds reading back, the refill that lets it read) resumes the
        // write.
        log_message(SEVERITY_DEBUG, "wanted read.");
        connection_stop_writing(conn);
        conn->wants_to_write = 1;
        return FLUSH_MORE;
      default:
        break;
    }
    // Records made but still waiting for room in the socket keep the link
    // writing: it is flushed only when they are out too.
    if (kiv_tls_pending_output(conn->tls.get())) return FLUSH_MORE;
  } else if (flush_buf(conn->s, conn->outbuf.get(), &conn->outbuf_flush_len) < 0) {
    return FLUSH_FAILED;
  }
  return conn->outbuf_flush_len ? FLUSH_MORE : FLUSH_DONE;
}

}  // namespace

int connection_write(const void *bytes, size_t len, connection_t *conn) {
  if (!len || conn->marked_for_close) return 0;
  if (write_to_buf(bytes, len, conn->outbuf.get()) < 0) {
    if (is_edge(conn)) {
      // The stream has lost data and must not carry on with a hole in it;
      // whoever wrote closes its circuit too. No END can describe this.
      log_message(SEVERITY_WARN, "write_to_buf failed. Closing circuit (fd %d).", conn->s);
      conn->has_sent_end = 1;
      conn->reset_on_close = 1;
    } else {
      log_message(SEVERITY_WARN, "write_to_buf failed. Closing connection (fd %d).", conn->s);
    }
    connection_mark_for_close(conn);
    return -1;
  }
  connection_start_writing(conn);
  conn->outbuf_flush_len += static_cast<int>(len);
  return 0;
}

int connection_fetch_inbuf(void *out, size_t len, connection_t *conn) {
  return fetch_from_buf(out, len, conn->inbuf.get());
}

bool connection_has_pending_output(const connection_t *conn) {
  if (conn->outbuf_flush_len) return true;
  // A link's records made but not yet sent are output too.
  return conn->type == CONN_TYPE_OR && conn->tls && conn->state == OR_CONN_STATE_OPEN &&
         kiv_tls_pending_output(conn->tls.get());
}

bool connection_outbuf_is_full(const connection_t *conn) {
  return conn->outbuf_flush_len > OUTBUF_FULL_LEN;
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

bool connection_is_throttled(const connection_t *conn) {
  if (!options.ORPort) return options.BandwidthConfigured;
  if (conn->type == CONN_TYPE_AP) return false;
  return !(conn->type == CONN_TYPE_EXIT && conn->rend_query[0]);
}

size_t connection_read_limit(const connection_t *conn) {
  size_t at_most;
  if (options.LinkPadding) {
    at_most = LINK_PADDING_READ_MAX;
  } else {
    at_most = conn->type == CONN_TYPE_OR ? OR_CONN_READ_MAX : EDGE_CONN_READ_MAX;
  }
  const bool throttled = connection_is_throttled(conn);
  if (throttled) at_most = std::min(at_most, static_cast<size_t>(std::max(global_read_bucket, 0)));
  if (conn->type == CONN_TYPE_AP && conn->state != AP_CONN_STATE_OPEN) {
    // Until its stream opens, what an application sends only waits here:
    // a client may park this much and no more (reading resumes on the
    // next refill, and keeps going once the stream is open).
    const size_t held = buf_datalen(conn->inbuf.get());
    at_most = std::min(at_most, held >= AP_INBUF_MAX_BEFORE_OPEN ? 0 : AP_INBUF_MAX_BEFORE_OPEN - held);
  }
  if (!throttled) return at_most;
  if (is_open_or(conn)) at_most = std::min(at_most, static_cast<size_t>(std::max(conn->receiver_bucket, 0)));
  if (read_fair_share != INT_MAX) {
    const int left = read_fair_share - conn->read_this_second;
    at_most = left <= 0 ? 0 : std::min(at_most, static_cast<size_t>(left));
  }
  return at_most;
}

void connection_bucket_charge(connection_t *conn, size_t n) {
  if (!connection_is_throttled(conn)) return;
  conn->read_this_second = saturating_add(conn->read_this_second, static_cast<int>(n));
  global_read_bucket -= static_cast<int>(n);
  kiv_assert(global_read_bucket >= 0);
  if (is_open_or(conn)) {
    conn->receiver_bucket -= static_cast<int>(n);
    kiv_assert(conn->receiver_bucket >= 0);
  }
  if (global_read_bucket == 0) {
    ++node_stats.read_pauses;
    log_message(SEVERITY_DEBUG, "global bucket exhausted. Pausing.");
    conn->blocked_on_bucket = 1;
    connection_stop_reading(conn);
  } else if (is_open_or(conn) && conn->receiver_bucket == 0) {
    ++node_stats.read_pauses;
    log_message(SEVERITY_DEBUG, "receiver bucket exhausted. Pausing.");
    conn->blocked_on_bucket = 1;
    connection_stop_reading(conn);
  }
}

void connection_bucket_refund(connection_t *conn, size_t n) {
  // Only a relay tells its own traffic from what it relays; a client that
  // sets a rate limits all of it.
  if (!options.ORPort || !connection_is_throttled(conn)) return;
  const int back = static_cast<int>(n);
  conn->read_this_second = std::max(conn->read_this_second - back, 0);
  global_read_bucket = saturating_add(global_read_bucket, back);
  if (is_open_or(conn)) conn->receiver_bucket = saturating_add(conn->receiver_bucket, back);
  if (conn->blocked_on_bucket && global_read_bucket > 0 &&
      (!is_open_or(conn) || conn->receiver_bucket > 0)) {
    conn->blocked_on_bucket = 0;
    connection_start_reading(conn);
    if (conn->wants_to_write) {
      conn->wants_to_write = 0;
      connection_start_writing(conn);
    }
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
