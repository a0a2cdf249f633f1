// The connection record: one per socket the process owns, whatever it is for
// (listeners, links to other routers, application and exit streams,
// directory HTTP connections, the socket pairs to worker threads), with the
// connection types, their states and directory purposes, the names shown in
// log messages, and the consistency check run around every handler.
//
// Ownership: the connection table (main) lists every live connection; a
// connection owns its socket, buffers, TLS object and SOCKS request and is
// freed only by the main loop after it has been marked for close.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <source_location>
#include <string>

#include "buffers.h"
#include "crypto.h"
#include "or.h"

namespace kiv {

struct kiv_tls_t;
struct cpath_hop_t;

constexpr uint32_t CONNECTION_MAGIC = 0x7C3C304Eu;

// Connection types.
constexpr uint8_t _CONN_TYPE_MIN = 3;
constexpr uint8_t CONN_TYPE_OR_LISTENER = 3;
constexpr uint8_t CONN_TYPE_OR = 4;
constexpr uint8_t CONN_TYPE_EXIT = 5;
constexpr uint8_t CONN_TYPE_AP_LISTENER = 6;
constexpr uint8_t CONN_TYPE_AP = 7;
constexpr uint8_t CONN_TYPE_DIR_LISTENER = 8;
constexpr uint8_t CONN_TYPE_DIR = 9;
constexpr uint8_t CONN_TYPE_DNSWORKER = 10;
constexpr uint8_t CONN_TYPE_CPUWORKER = 11;
constexpr uint8_t _CONN_TYPE_MAX = 11;

// States, per type.
constexpr uint8_t LISTENER_STATE_READY = 0;

constexpr uint8_t _OR_CONN_STATE_MIN = 1;
constexpr uint8_t OR_CONN_STATE_CONNECTING = 1;
constexpr uint8_t OR_CONN_STATE_HANDSHAKING = 2;
constexpr uint8_t OR_CONN_STATE_OPEN = 3;
constexpr uint8_t _OR_CONN_STATE_MAX = 3;

constexpr uint8_t _EXIT_CONN_STATE_MIN = 1;
constexpr uint8_t EXIT_CONN_STATE_RESOLVING = 1;
constexpr uint8_t EXIT_CONN_STATE_CONNECTING = 2;
constexpr uint8_t EXIT_CONN_STATE_OPEN = 3;
constexpr uint8_t EXIT_CONN_STATE_RESOLVE_FAILED = 4;
constexpr uint8_t _EXIT_CONN_STATE_MAX = 4;

// Application states are numbered from 5.
constexpr uint8_t _AP_CONN_STATE_MIN = 5;
constexpr uint8_t AP_CONN_STATE_SOCKS_WAIT = 5;
constexpr uint8_t AP_CONN_STATE_REND_DESC_WAIT = 6;
constexpr uint8_t AP_CONN_STATE_CIRCUIT_WAIT = 7;
constexpr uint8_t AP_CONN_STATE_CONNECT_WAIT = 8;
constexpr uint8_t AP_CONN_STATE_OPEN = 9;
constexpr uint8_t _AP_CONN_STATE_MAX = 9;

constexpr uint8_t _DIR_CONN_STATE_MIN = 1;
constexpr uint8_t DIR_CONN_STATE_CONNECTING = 1;
constexpr uint8_t DIR_CONN_STATE_CLIENT_SENDING = 2;
constexpr uint8_t DIR_CONN_STATE_CLIENT_READING = 3;
constexpr uint8_t DIR_CONN_STATE_AWAITING_COMMAND = 4;
constexpr uint8_t DIR_CONN_STATE_WRITING = 5;
constexpr uint8_t _DIR_CONN_STATE_MAX = 5;

constexpr uint8_t DNSWORKER_STATE_IDLE = 1;
constexpr uint8_t DNSWORKER_STATE_BUSY = 2;

constexpr uint8_t _CPUWORKER_STATE_MIN = 1;
constexpr uint8_t CPUWORKER_STATE_IDLE = 1;
constexpr uint8_t CPUWORKER_STATE_BUSY_ONION = 2;
constexpr uint8_t _CPUWORKER_STATE_MAX = 2;

// Directory purposes (directory connections only; 0 for every other type).
constexpr uint8_t _DIR_PURPOSE_MIN = 1;
constexpr uint8_t DIR_PURPOSE_FETCH_DIRECTORY = 1;
constexpr uint8_t DIR_PURPOSE_FETCH_HS_DESC = 2;
constexpr uint8_t DIR_PURPOSE_HS_DESC_FETCHED = 3;
constexpr uint8_t DIR_PURPOSE_UPLOAD_SERVER_DESC = 4;
constexpr uint8_t DIR_PURPOSE_UPLOAD_HS_DESC = 5;
constexpr uint8_t DIR_PURPOSE_SERVE = 6;
constexpr uint8_t _DIR_PURPOSE_MAX = 6;

// circ_id_counter starts at a random value below this.
constexpr uint16_t CIRC_ID_COUNTER_START_LIMIT = 0x8000;
// The byte a freed record is overwritten with, so a stale pointer fails the
// magic check.
constexpr uint8_t CONNECTION_FREED_FILL = 0xAA;

struct connection_t {
  uint32_t magic = CONNECTION_MAGIC;
  uint8_t type = 0;
  uint8_t state = 0;
  uint8_t purpose = 0;            // directory connections only
  uint8_t blocked_on_bucket = 0;  // reading paused for an empty bandwidth bucket
  uint8_t wants_to_write = 0;     // writing paused until reading resumes (TLS)

  int s = -1;           // the socket, -1 when none
  int poll_index = -1;  // slot in the connection table, -1 when not listed

  int marked_for_close = 0;                // 0, or the source line that marked it
  const char *marked_at_file = nullptr;    // source file that marked it
  int hold_until_flushed = 0;              // on the final close, flush first

  buf_ptr inbuf;  // null for listeners
  int inbuf_eof = 0;
  time_t last_read_time = 0;

  buf_ptr outbuf;            // null for listeners
  int outbuf_flush_len = 0;  // bytes at the front of outbuf ready to flush
  time_t last_write_time = 0;
  time_t created_time = 0;

  uint32_t addr = 0;     // peer IPv4 address, host order
  uint16_t port = 0;     // peer port, host order
  std::string address;   // printable peer address; empty when unknown

  std::unique_ptr<crypto_pk_t, crypto_pk_unref> identity_pkey;  // peer router's identity key
  std::string nickname;                  // peer router's nickname; empty when unknown
  kiv_tls_t *tls = nullptr;              // OR connections only

  uint16_t circ_id_counter = 0;  // OR: where the search for a free circuit ID starts
  int bandwidth = 0;             // OR: bytes per second added to receiver_bucket
  int receiver_bucket = 0;       // OR: bytes this link may still read

  char rend_query[REND_SERVICE_ID_LEN + 1] = {};  // hidden-service ID concerned, or ""

  // Application and exit streams.
  uint16_t stream_id = 0;
  connection_t *next_stream = nullptr;  // next stream on the same circuit
  cpath_hop_t *cpath_layer = nullptr;   // not owned
  int package_window = 0;
  int deliver_window = 0;
  int done_sending = 0;
  int done_receiving = 0;
  uint8_t has_sent_end = 0;
  int8_t retry_count = 0;
  std::unique_ptr<socks_request_t> socks_request;  // application streams only

  connection_t() = default;
  connection_t(const connection_t &) = delete;
  connection_t &operator=(const connection_t &) = delete;
};

// "Unknown" for a type outside 3..11.
const char *connection_type_name(int type);
// The display name of a state of a type; "" for pairs that do not exist.
const char *connection_state_name(int type, int state);
bool connection_is_listener(const connection_t *conn);
bool connection_speaks_cells(const connection_t *conn);

// A new record of the given type, not listed and without a socket: buffers
// unless a listener, a zeroed SOCKS request for an application connection,
// a random circ_id_counter, and the three times set to now.
connection_t *connection_create(int type);
// Frees a record that is no longer listed: closes its socket if it still has
// one, releases what it owns, and overwrites the record before freeing it.
void connection_destroy(connection_t *conn);

// Marks the connection for close, recording the caller's file and line, and
// starts the flushing grace period. Never frees anything; the main loop tears
// marked connections down. Returns 0, or -1 (with warnings, keeping the
// first record) if it was already marked.
int connection_mark_for_close(connection_t *conn,
                              std::source_location where = std::source_location::current());

// Closes the socket at once, for a socket known to be useless, and drops any
// queued output so that the final close does not try to flush it.
void connection_close_now(connection_t *conn);

// Once a second: a marked connection held open for flushing gets this long
// after its mark; then its hold is dropped and the next close pass closes
// it, losing what it could not send.
constexpr time_t HOLD_OPEN_GIVE_UP_SECONDS = 15;
void connection_give_up_held_open(time_t now);

// Checks the record's invariants; the first violation is a fatal assertion.
// `now` is unused.
void connection_assert_valid(connection_t *conn, time_t now);

}  // namespace kiv
