#include "connection.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "config.h"
#include "crypto_random.h"
#include "kivtls.h"
#include "log.h"
#include "util.h"

namespace kiv {

namespace {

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

namespace {

// Output waiting to leave is being written, or waits for the peer (TLS);
// a connection held open for flushing has been marked.
void assert_output_leaves(connection_t *conn) {
  if (conn->outbuf_flush_len > 0)
    kiv_assert(connection_is_writing(conn) || conn->wants_to_write);
  // The same for records a link has made and not yet sent.
  if (conn->type == CONN_TYPE_OR && conn->tls && conn->s >= 0 &&
      kiv_tls_pending_output(conn->tls.get()))
    kiv_assert(connection_is_writing(conn) || conn->wants_to_write);
  if (conn->hold_until_flushed) kiv_assert(conn->marked_for_close);
}

// Only a link has a TLS session; a link knows its peer's address and, once
// past connecting, has its session.
void assert_link_fields(const connection_t *conn) {
  if (conn->type != CONN_TYPE_OR) {
    kiv_assert(!conn->tls);
  } else {
    if (conn->state == OR_CONN_STATE_OPEN) kiv_assert(conn->receiver_bucket >= 0);
    kiv_assert(conn->addr && conn->port);
    kiv_assert(!conn->address.empty());
    if (conn->state != OR_CONN_STATE_CONNECTING) kiv_assert(conn->tls);
  }
}

// The stream fields are left alone by everything but streams; only an
// application connection has a SOCKS request (finished once it is open).
void assert_stream_fields(const connection_t *conn) {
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
}

// The state is one of its type's; a directory connection has a purpose.
void assert_state_of_type(const connection_t *conn) {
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

}  // namespace

void connection_assert_valid(connection_t *conn, time_t /*now*/) {
  kiv_assert(conn);
  kiv_assert(conn->magic == CONNECTION_MAGIC);
  kiv_assert(conn->type >= CONN_TYPE_MIN);
  kiv_assert(conn->type <= CONN_TYPE_MAX);

  assert_output_leaves(conn);
  if (!connection_is_listener(conn)) {
    buf_assert_ok(conn->inbuf.get());
    buf_assert_ok(conn->outbuf.get());
  }
  assert_link_fields(conn);
  assert_stream_fields(conn);
  if (conn->type != CONN_TYPE_DIR) kiv_assert(!conn->purpose);
  assert_state_of_type(conn);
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
// Output and input, lookups

int connection_write(const void *bytes, size_t len, connection_t *conn) {
  if (!len || conn->marked_for_close) return 0;
  uint8_t *space = connection_write_space(len, conn);
  if (!space) return -1;
  std::memcpy(space, bytes, len);
  return 0;
}

uint8_t *connection_write_space(size_t len, connection_t *conn) {
  kiv_assert(len > 0);
  if (conn->marked_for_close) return nullptr;
  uint8_t *space = buf_append_space(len, conn->outbuf.get());
  if (!space) {
    if (is_stream(conn)) {
      // The stream has lost data and must not carry on with a hole in it;
      // whoever wrote closes its circuit too. No END can describe this.
      log_message(SEVERITY_WARN, "write_to_buf failed. Closing circuit (fd %d).", conn->s);
      conn->has_sent_end = 1;
      conn->reset_on_close = 1;
    } else {
      log_message(SEVERITY_WARN, "write_to_buf failed. Closing connection (fd %d).", conn->s);
    }
    connection_mark_for_close(conn);
    return nullptr;
  }
  connection_start_writing(conn);
  conn->outbuf_flush_len += static_cast<int>(len);
  return space;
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
