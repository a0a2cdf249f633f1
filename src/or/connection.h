// The connection record: one per socket the process owns, whatever it is for
// (listeners, links to other routers, application and exit streams,
// directory HTTP connections, the socket pairs to worker threads), with the
// connection types, their states and directory purposes, the names shown in
// log messages, and the consistency check run around every handler.
//
// Also the connection table: every connection with a socket is listed there,
// beside the poll set that mirrors it, and says through it what it waits
// for (reading, writing); marking for close; queueing output and taking
// input; and the lookups. Built on it: socket and TLS I/O
// (connection_io), the bandwidth buckets (connection_bucket), listeners and
// accepting (connection_listener), worker threads (connection_worker).
//
// Ownership: the connection table owns every listed connection; a
// connection owns its socket, buffers, TLS object and SOCKS request and is
// freed only by the main loop after it has been marked for close. A record
// that is not listed (before its socket is added, or an exit stream still
// waiting for its name) is owned by whoever holds its connection_ptr.
//
// Slot invariants: slots 0..n-1 of the table are occupied with no holes; a
// listed connection's poll_index is its slot, and that slot's poll entry
// carries its socket. Removal moves the last slot into the hole, so slots
// are not stable across removals.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <span>
#include <string>

#include "buffers.h"
#include "config.h"
#include "crypto_pk.h"
#include "kivtls.h"
#include "or.h"

namespace kiv {

struct cpath_hop_t;
struct circuit_t;

constexpr uint32_t CONNECTION_MAGIC = 0x7C3C304Eu;

// Connection types.
constexpr uint8_t CONN_TYPE_MIN = 3;
constexpr uint8_t CONN_TYPE_OR_LISTENER = 3;
constexpr uint8_t CONN_TYPE_OR = 4;
constexpr uint8_t CONN_TYPE_EXIT = 5;
constexpr uint8_t CONN_TYPE_AP_LISTENER = 6;
constexpr uint8_t CONN_TYPE_AP = 7;
constexpr uint8_t CONN_TYPE_DIR_LISTENER = 8;
constexpr uint8_t CONN_TYPE_DIR = 9;
constexpr uint8_t CONN_TYPE_DNSWORKER = 10;
constexpr uint8_t CONN_TYPE_CPUWORKER = 11;
// The metrics port: a listener and the HTTP clients it accepts.
constexpr uint8_t CONN_TYPE_METRICS_LISTENER = 12;
constexpr uint8_t CONN_TYPE_METRICS = 13;
constexpr uint8_t CONN_TYPE_MAX = 13;

// States, per type.
constexpr uint8_t LISTENER_STATE_READY = 0;

constexpr uint8_t OR_CONN_STATE_MIN = 1;
constexpr uint8_t OR_CONN_STATE_CONNECTING = 1;
constexpr uint8_t OR_CONN_STATE_HANDSHAKING = 2;
constexpr uint8_t OR_CONN_STATE_OPEN = 3;
constexpr uint8_t OR_CONN_STATE_MAX = 3;

constexpr uint8_t EXIT_CONN_STATE_MIN = 1;
constexpr uint8_t EXIT_CONN_STATE_RESOLVING = 1;
constexpr uint8_t EXIT_CONN_STATE_CONNECTING = 2;
constexpr uint8_t EXIT_CONN_STATE_OPEN = 3;
constexpr uint8_t EXIT_CONN_STATE_RESOLVE_FAILED = 4;
constexpr uint8_t EXIT_CONN_STATE_MAX = 4;

// Application states are numbered from 5.
constexpr uint8_t AP_CONN_STATE_MIN = 5;
constexpr uint8_t AP_CONN_STATE_SOCKS_WAIT = 5;
constexpr uint8_t AP_CONN_STATE_REND_DESC_WAIT = 6;
constexpr uint8_t AP_CONN_STATE_CIRCUIT_WAIT = 7;
constexpr uint8_t AP_CONN_STATE_CONNECT_WAIT = 8;
constexpr uint8_t AP_CONN_STATE_OPEN = 9;
constexpr uint8_t AP_CONN_STATE_MAX = 9;

constexpr uint8_t DIR_CONN_STATE_MIN = 1;
constexpr uint8_t DIR_CONN_STATE_CONNECTING = 1;
constexpr uint8_t DIR_CONN_STATE_CLIENT_SENDING = 2;
constexpr uint8_t DIR_CONN_STATE_CLIENT_READING = 3;
constexpr uint8_t DIR_CONN_STATE_AWAITING_COMMAND = 4;
constexpr uint8_t DIR_CONN_STATE_WRITING = 5;
constexpr uint8_t DIR_CONN_STATE_MAX = 5;

constexpr uint8_t DNSWORKER_STATE_IDLE = 1;
constexpr uint8_t DNSWORKER_STATE_BUSY = 2;

constexpr uint8_t CPUWORKER_STATE_MIN = 1;
constexpr uint8_t CPUWORKER_STATE_IDLE = 1;
constexpr uint8_t CPUWORKER_STATE_BUSY_ONION = 2;
constexpr uint8_t CPUWORKER_STATE_MAX = 2;

constexpr uint8_t METRICS_CONN_STATE_READING = 1;  // waiting for the whole request
constexpr uint8_t METRICS_CONN_STATE_WRITING = 2;  // answering, then closing

// Directory purposes (directory connections only; 0 for every other type).
constexpr uint8_t DIR_PURPOSE_MIN = 1;
constexpr uint8_t DIR_PURPOSE_FETCH_DIRECTORY = 1;
constexpr uint8_t DIR_PURPOSE_FETCH_HS_DESC = 2;
constexpr uint8_t DIR_PURPOSE_HS_DESC_FETCHED = 3;
constexpr uint8_t DIR_PURPOSE_UPLOAD_SERVER_DESC = 4;
constexpr uint8_t DIR_PURPOSE_UPLOAD_HS_DESC = 5;
constexpr uint8_t DIR_PURPOSE_SERVE = 6;
constexpr uint8_t DIR_PURPOSE_MAX = 6;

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
  // Writing started since the last poll: the pass's write phase tries this
  // connection at once instead of polling again first.
  uint8_t flush_now = 0;

  int s = -1;           // the socket, -1 when none
  int poll_index = -1;  // slot in the connection table, -1 when not listed

  int marked_for_close = 0;                // 0, or the source line that marked it
  const char *marked_at_file = nullptr;    // source file that marked it
  int hold_until_flushed = 0;              // on the final close, flush first
  // On the final close, reset the TCP connection (the peer reads an error,
  // never a clean end of file) instead of closing it in order.
  uint8_t reset_on_close = 0;
  // The socket resets if this process dies with it open (SO_LINGER 0, set
  // by connection_reset_if_killed); an orderly close clears that first.
  uint8_t reset_if_killed = 0;

  buf_ptr inbuf;  // null for listeners
  int inbuf_eof = 0;
  time_t last_read_time = 0;
  // An application stream: when its BEGIN went out, the start of its wait
  // for CONNECTED. Reads from the application never move it: one that
  // gives up and closes its socket would otherwise restart the wait, and a
  // circuit whose exit cannot be reached would keep taking every new
  // stream for as long as applications keep giving up first.
  time_t begin_sent_time = 0;

  buf_ptr outbuf;            // null for listeners
  int outbuf_flush_len = 0;  // bytes at the front of outbuf ready to flush
  time_t last_write_time = 0;
  time_t created_time = 0;
  time_t accept_paused_until = 0;  // listeners: accepting resumes at this second

  uint32_t addr = 0;     // peer IPv4 address, host order
  uint16_t port = 0;     // peer port, host order
  std::string address;   // printable peer address; empty when unknown

  std::unique_ptr<crypto_pk_t, crypto_pk_unref> identity_pkey;  // peer router's identity key
  std::string nickname;                  // peer router's nickname; empty when unknown
  kiv_tls_ptr tls;                       // OR connections only

  uint16_t circ_id_counter = 0;  // OR: where the search for a free circuit ID starts
  // OR: the unmarked circuits that use this link (kept by the circuit
  // index), so that the connection table can tell a busy link from an
  // empty one.
  int circuits_carried = 0;
  // OR: closed for another link to the same router (both ends connected at
  // once), which is no failure of the router's.
  uint8_t superseded = 0;
  int bandwidth = 0;             // OR: bytes per second added to receiver_bucket
  int receiver_bucket = 0;       // OR: bytes this link may still read
  int read_this_second = 0;      // bytes taken from the global bucket since the last refill

  char rend_query[REND_SERVICE_ID_LEN + 1] = {};  // hidden-service ID concerned, or ""
  // Directory client connections: the answer has been read and acted on.
  uint8_t dir_answered = 0;

  // Application and exit streams.
  uint16_t stream_id = 0;
  connection_t *next_stream = nullptr;  // next stream on the same circuit
  // The circuit whose p_streams, n_streams or resolving_streams holds this
  // stream (not owned), so that finding a stream's circuit costs the same
  // however many circuits the node carries. Set and cleared only by
  // circuit_link_stream / circuit_unlink_stream and by a circuit emptying its
  // lists when it is marked or freed.
  circuit_t *on_circuit = nullptr;
  cpath_hop_t *cpath_layer = nullptr;   // not owned
  int package_window = 0;
  int deliver_window = 0;
  // Half-closed streams: done_sending once this end's socket reached end of
  // file and the other end was told with END_REASON_DONE_SENDING (the
  // stream reads on); done_receiving once the other end said so (this
  // end's socket is shut down for writing when its output is flushed).
  int done_sending = 0;
  int done_receiving = 0;
  // Application streams: the exit (or hidden service) said in its CONNECTED
  // that it takes END_REASON_DONE_SENDING.
  uint8_t peer_half_close = 0;
  // Exit streams: this node's CONNECTED offered the half-close. The offer
  // holds for the stream's life, whatever a reload does to HalfClose.
  uint8_t half_close_offered = 0;
  // Exit streams once done_receiving: since when the destination has been
  // silent (the later of the half-close, its last read, and the last second
  // the stream was held back from reading by the windows or the buckets).
  time_t silent_since = 0;
  uint8_t has_sent_end = 0;
  int8_t retry_count = 0;
  std::unique_ptr<socks_request_t> socks_request;  // application streams only

  connection_t() = default;
  connection_t(const connection_t &) = delete;
  connection_t &operator=(const connection_t &) = delete;
};

// Frees a record through connection_destroy.
struct connection_deleter_t {
  void operator()(connection_t *conn) const;
};
// The owner of a connection record.
using connection_ptr = std::unique_ptr<connection_t, connection_deleter_t>;

// "Unknown" for a type outside 3..11.
const char *connection_type_name(int type);
// The display name of a state of a type; "" for pairs that do not exist.
const char *connection_state_name(int type, int state);
bool connection_is_listener(const connection_t *conn);
bool connection_speaks_cells(const connection_t *conn);

// A new record of the given type, not listed and without a socket: buffers
// unless a listener, a zeroed SOCKS request for an application connection,
// a random circ_id_counter, and the three times set to now.
connection_ptr connection_create(int type);
// Frees a record that is no longer listed: closes its socket if it still has
// one, releases what it owns, and overwrites the record before freeing it.
// Owners call it through connection_ptr.
void connection_destroy(connection_t *conn);

// ---------------------------------------------------------------------------
// The connection table and poll interest

// Slots in the connection table and the poll set: MaxConn is always below.
constexpr int CONNECTION_TABLE_SIZE = MAX_CONN_LIMIT;
// Poll interest while an outgoing connect is in progress.
constexpr short POLL_EVENTS_CONNECTING = POLLIN | POLLOUT | POLLERR;
static_assert(POLL_EVENTS_CONNECTING == 13);

// Lists the record *conn holds (which must have a socket and be unlisted) in
// the next free slot, neither reading nor writing; the table owns it from
// then on and *conn is left empty. Returns the listed record, or null (with
// a warning; *conn still owns the record) when the table is at its
// configured capacity.
connection_t *connection_add(connection_ptr *conn);
// Unlists conn; the connection in the last slot moves into its slot.
// Returns the record's owner, which frees it when dropped.
connection_ptr connection_table_remove(connection_t *conn);
bool connection_in_array(const connection_t *conn);

// Every listed connection, slot by slot: a view that yields connection_t *.
// Walkers must tolerate connections marked for close. Connections listed
// while a range-for walks are not visited; a walk by index that reads the
// size afresh sees them. Nothing may be unlisted while anyone walks.
class connection_list_t {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = connection_t *;
    using difference_type = std::ptrdiff_t;
    using pointer = connection_t *const *;
    using reference = connection_t *;
    iterator() = default;
    explicit iterator(const connection_ptr *p) : p_(p) {}
    connection_t *operator*() const { return p_->get(); }
    iterator &operator++() {
      ++p_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++p_;
      return old;
    }
    bool operator!=(const iterator &o) const { return p_ != o.p_; }
    bool operator==(const iterator &o) const { return p_ == o.p_; }

   private:
    const connection_ptr *p_ = nullptr;
  };
  connection_list_t(const connection_ptr *first, size_t n) : first_(first), n_(n) {}
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  connection_t *operator[](size_t i) const { return first_[i].get(); }
  connection_t *back() const { return first_[n_ - 1].get(); }
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(first_ + n_); }

 private:
  const connection_ptr *first_;
  size_t n_;
};
connection_list_t connection_table_get();

// The poll set, slot for slot with the table (for the main loop's poll).
std::span<struct pollfd> connection_poll_set();

// Poll interest of a listed connection.
void connection_set_poll_events(connection_t *conn, short events);
bool connection_is_reading(const connection_t *conn);
// Nothing for a connection that has read end of file: there is nothing more
// to read, and polling it for input would wake every pass.
void connection_start_reading(connection_t *conn);
void connection_stop_reading(connection_t *conn);
// False for an unlisted connection.
bool connection_is_writing(const connection_t *conn);
// Starting to write on a connection that was not writing also marks it to
// be flushed in the current pass (connection_take_flush_now): output queued
// while handling input leaves in the same pass, without another poll.
void connection_start_writing(connection_t *conn);
void connection_stop_writing(connection_t *conn);
// Whether writing started on conn since the poll (and forgets it): its
// socket was not polled for writing, and is most likely writable.
bool connection_take_flush_now(connection_t *conn);

// A link (OR connection) whose peer has acknowledged nothing sent to it for
// this long is ended by the kernel: the peer's host is gone (it vanished, or
// the network between), and no reset will ever come. Without a limit the
// link would look open for the quarter of an hour TCP keeps retrying, with
// every circuit over it hanging; ended, its circuits are closed and built
// again elsewhere.
constexpr unsigned int LINK_UNACKNOWLEDGED_SECONDS = 30;

// Table slots that connections accepted from outside may not take: kept for
// the links this node opens to routers and for its worker connections.
// MaxConn / 8, at most this many.
constexpr int CONNECTION_TABLE_RESERVE_MAX = 64;
int connection_table_reserve();

// Marks the connection for close, recording the caller's file and line, and
// starts the flushing grace period. Never frees anything; the main loop tears
// marked connections down. Returns 0, or -1 (with warnings, keeping the
// first record) if it was already marked. The caller's position comes from
// the compiler builtins (std::source_location is missing from the clang that
// builds the fuzzers).
int connection_mark_for_close(connection_t *conn, const char *file = __builtin_FILE(),
                              int line = __builtin_LINE());

// Closes the socket at once, for a socket known to be useless, and drops any
// queued output so that the final close does not try to flush it.
void connection_close_now(connection_t *conn);
// An open stream's socket: if this process is killed or crashes while the
// socket is open, the kernel resets the TCP connection (SO_LINGER 0)
// instead of ending it with a clean end of file that would pass a cut-off
// transfer for a whole one. Every close by Kiv itself still ends it in
// order unless reset_on_close is set.
void connection_reset_if_killed(connection_t *conn);

// Shuts the socket down for sending (the peer reads end of file) while it
// goes on reading: the far end of a half-closed stream.
void connection_shutdown_write(connection_t *conn);

// Once a second: a marked connection held open for flushing gets this long
// after its mark; then its hold is dropped and the next close pass closes
// it, losing what it could not send.
constexpr time_t HOLD_OPEN_GIVE_UP_SECONDS = 15;
void connection_give_up_held_open(time_t now);

// Checks the record's invariants; the first violation is a fatal assertion.
// `now` is unused.
void connection_assert_valid(connection_t *conn, time_t now);

// ---------------------------------------------------------------------------
// Output and input, lookups

// An output buffer holding more than ten cell payloads ready to flush is
// full: the relay layer stops packaging data from its edge meanwhile.
constexpr int OUTBUF_FULL_LEN = 10 * static_cast<int>(CELL_PAYLOAD_LEN);  // 5090

// Queues bytes for sending and starts writing. Nothing happens for zero
// bytes or a connection marked for close (0). If the output buffer may not
// grow, the connection is marked for close (to be reset) and -1 returned; a
// stream is marked as having lost data (no END goes), and the caller closes
// its circuit.
int connection_write(const void *bytes, size_t len, connection_t *conn);
// The same for a wire form written straight into the output: queues len
// (> 0) bytes and returns where they start, for the caller to fill before
// anything else touches the connection. Null where connection_write would
// return 0 (marked for close) or -1 (the same marking).
[[nodiscard]] uint8_t *connection_write_space(size_t len, connection_t *conn);
// Takes len bytes (no more than are buffered) off the front of the input.
int connection_fetch_inbuf(void *out, size_t len, connection_t *conn);
bool connection_has_pending_output(const connection_t *conn);
bool connection_outbuf_is_full(const connection_t *conn);

// Lookups; none returns a connection marked for close.
// Among connections with this peer address and port, the newest.
connection_t *connection_get_by_addr_port(uint32_t addr, uint16_t port);
connection_t *connection_get_by_type_state(int type, int state);
// The one that has waited longest since it last wrote.
connection_t *connection_get_by_type_state_oldest(int type, int state);
// Service IDs are compared ignoring case.
connection_t *connection_get_by_type_rend_query(int type, const char *rend_query);

// Not marked, and in the open state of its type (OR, exit or application).
bool connection_is_open(const connection_t *conn);
// Not marked, and in the connecting state of its type (OR, exit, directory).
bool connection_is_connecting(const connection_t *conn);

}  // namespace kiv
