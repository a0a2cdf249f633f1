#include "connection.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "log.h"
#include "main.h"
#include "util.h"

namespace kiv {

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

int connection_mark_for_close(connection_t *conn, std::source_location where) {
  connection_assert_valid(conn, 0);
  if (conn->marked_for_close) {
    log_message(SEVERITY_WARN, "Double mark-for-close on connection.");
    log_message(SEVERITY_WARN,
                "Duplicate call to connection_mark_for_close at %s:%d (first at %s:%d)",
                where.file_name(), static_cast<int>(where.line()), conn->marked_at_file,
                conn->marked_for_close);
    return -1;
  }
  // The line is the mark: it must never be 0.
  conn->marked_for_close = where.line() ? static_cast<int>(where.line()) : 1;
  conn->marked_at_file = where.file_name();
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
    kiv_assert(!conn->cpath_layer);
    kiv_assert(!conn->package_window);
    kiv_assert(!conn->deliver_window);
    kiv_assert(!conn->done_sending);
    kiv_assert(!conn->done_receiving);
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

}  // namespace kiv
