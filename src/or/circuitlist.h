// Circuit records and the process-wide circuit list.
//
// Every router on a circuit keeps one circuit_t joining the link toward the
// origin (p_conn, p_circ_id) with the link away from it (n_conn, n_circ_id),
// plus the keys of its layer. The origin keeps one too, with no p_conn and a
// ring of cpath_hop_t, one per hop. The list owns every circuit; a circuit is
// marked for close where a problem is found and freed at the end of the
// loop's pass (and by the once-per-second events), once everything that
// used it has heard of the close, so pointers to it stay valid until then.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "crypto_cipher.h"
#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_noise.h"
#include "or.h"

namespace kiv {

struct connection_t;

// ---- States and purposes -------------------------------------------------

constexpr uint8_t CIRCUIT_STATE_BUILDING = 0;         // origin: handshakes in progress
constexpr uint8_t CIRCUIT_STATE_PROCESSING_ONION = 1;  // relay: CREATE waits for a CPU worker
constexpr uint8_t CIRCUIT_STATE_OR_WAIT = 2;           // origin: waiting for the first link
constexpr uint8_t CIRCUIT_STATE_OPEN = 3;

constexpr uint8_t CPATH_STATE_CLOSED = 0;
constexpr uint8_t CPATH_STATE_AWAITING_KEYS = 1;
constexpr uint8_t CPATH_STATE_OPEN = 2;

constexpr uint8_t CIRCUIT_PURPOSE_MIN = 1;
// Purposes 1-4: kept by a router in the middle of someone else's circuit.
constexpr uint8_t CIRCUIT_PURPOSE_RELAY = 1;
constexpr uint8_t CIRCUIT_PURPOSE_INTRO_LISTENING = 2;
constexpr uint8_t CIRCUIT_PURPOSE_REND_AWAITING_SERVICE = 3;
constexpr uint8_t CIRCUIT_PURPOSE_REND_ESTABLISHED = 4;
constexpr uint8_t CIRCUIT_PURPOSE_OR_MAX = 4;
// Purposes 5-16: kept by the node that built the circuit.
constexpr uint8_t CIRCUIT_PURPOSE_C_GENERAL = 5;
constexpr uint8_t CIRCUIT_PURPOSE_C_INTRODUCING = 6;
constexpr uint8_t CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT = 7;
constexpr uint8_t CIRCUIT_PURPOSE_C_INTRO_FINISHED = 8;
constexpr uint8_t CIRCUIT_PURPOSE_C_ESTABLISH_REND = 9;
constexpr uint8_t CIRCUIT_PURPOSE_C_REND_READY = 10;
constexpr uint8_t CIRCUIT_PURPOSE_C_REND_PENDING_JOIN = 11;
constexpr uint8_t CIRCUIT_PURPOSE_C_REND_JOINED = 12;
constexpr uint8_t CIRCUIT_PURPOSE_S_ESTABLISH_INTRO = 13;
constexpr uint8_t CIRCUIT_PURPOSE_S_INTRO_ESTABLISHED = 14;
constexpr uint8_t CIRCUIT_PURPOSE_S_CONNECT_REND = 15;
constexpr uint8_t CIRCUIT_PURPOSE_S_REND_JOINED = 16;
constexpr uint8_t CIRCUIT_PURPOSE_MAX = 16;

// True exactly for circuits built by this node.
#define CIRCUIT_IS_ORIGIN(c) ((c)->purpose > ::kiv::CIRCUIT_PURPOSE_OR_MAX)

// ---- Records ---------------------------------------------------------------

// One hop of a circuit built here. Owned by its circuit's ring (or by
// build_state_t::pending_final_cpath until it joins the ring).
struct cpath_hop_t {
  crypto_cipher_ptr f_crypto;           // toward this hop
  crypto_cipher_ptr b_crypto;           // removes this hop's layer from cells it sends
  crypto_digest_ptr f_digest;           // cells addressed to this hop
  crypto_digest_ptr b_digest;           // cells originated by this hop
  crypto_dh_ptr handshake_state;        // while awaiting keys: a 0.0.7 or rendezvous handshake
  crypto_noise_handshake_ptr x25519_state;        // while awaiting keys: an X25519 handshake
  onion_kind_t handshake_kind = ONION_KIND_NONE;  // set when its skin is made
  uint8_t handshake_digest[DIGEST_LEN] = {};
  uint32_t addr = 0;  // host order
  uint16_t port = 0;
  uint8_t state = CPATH_STATE_CLOSED;
  cpath_hop_t *next = nullptr;  // away from the origin; the last hop's next is the first
  cpath_hop_t *prev = nullptr;
  int package_window = CIRCUIT_WINDOW_START;
  int deliver_window = CIRCUIT_WINDOW_START;

  cpath_hop_t() = default;
  cpath_hop_t(const cpath_hop_t &) = delete;
  cpath_hop_t &operator=(const cpath_hop_t &) = delete;
};

// Frees one hop (its ciphers, digests and handshake state).
void cpath_hop_release(cpath_hop_t *hop);

// The build plan of an origin circuit.
struct build_state_t {
  int desired_len = 0;
  std::string chosen_exit;  // nickname of the last hop
  cpath_hop_t *pending_final_cpath = nullptr;  // owned; not yet in the ring
  int relaunch_count = 0;

  build_state_t() = default;
  ~build_state_t();
  build_state_t(const build_state_t &) = delete;
  build_state_t &operator=(const build_state_t &) = delete;
};

struct circuit_t {
  uint32_t magic = CIRCUIT_MAGIC;
  int marked_for_close = 0;  // 0, or the source line of the mark
  const char *marked_at_file = nullptr;

  uint32_t n_addr = 0;  // next hop, host order
  uint16_t n_port = 0;
  connection_t *p_conn = nullptr;  // link toward the origin (not owned)
  connection_t *n_conn = nullptr;  // link away from the origin (not owned)
  connection_t *p_streams = nullptr;  // application streams at this origin
  connection_t *n_streams = nullptr;  // exit streams (exit or hidden service)
  connection_t *resolving_streams = nullptr;  // exit streams awaiting DNS
  // Where an origin's search for a free stream ID starts: drawn at random
  // when the circuit first needs one (only origins pick stream IDs, and a
  // relay makes circuits at a rate where the draw is a visible cost).
  uint16_t next_stream_id = 0;
  bool stream_ids_drawn = false;

  int package_window = CIRCUIT_WINDOW_START;  // routers only; origins keep them per hop
  int deliver_window = CIRCUIT_WINDOW_START;

  uint16_t p_circ_id = 0;
  uint16_t n_circ_id = 0;

  // Non-origin circuits: this router's layer.
  crypto_cipher_ptr p_crypto;  // toward the origin
  crypto_cipher_ptr n_crypto;  // away from the origin
  crypto_digest_ptr p_digest;  // cells this node originates toward the origin
  crypto_digest_ptr n_digest;  // cells addressed to this node from the origin side

  // Origin circuits.
  std::unique_ptr<build_state_t> build_state;
  cpath_hop_t *cpath = nullptr;  // first hop of the owned ring

  uint8_t onionskin[ONIONSKIN_REQUEST_LEN] = {};
  uint8_t handshake_digest[DIGEST_LEN] = {};

  time_t timestamp_born = 0;
  time_t timestamp_dirty = 0;  // first given a stream; 0 while clean
  struct timeval build_started = {};  // origin circuits: when the build began
  int64_t born_usec = 0;       // on the duration clock (stats_now_usec)
  // Why it is being closed, when the closer knows better than the circuit
  // (a stats_close_reason_t); otherwise decided when it is marked.
  uint8_t close_reason = 0;

  uint8_t state = CIRCUIT_STATE_PROCESSING_ONION;
  uint8_t purpose = 0;

  char rend_query[REND_SERVICE_ID_LEN + 1] = {};
  uint8_t rend_pk_digest[DIGEST_LEN] = {};
  uint8_t rend_cookie[DIGEST_LEN] = {};
  circuit_t *rend_splice = nullptr;  // the other circuit of a joined pair (not owned)

  circuit_t *next = nullptr;  // next (older) circuit in the global list

  circuit_t() = default;
  ~circuit_t();
  circuit_t(const circuit_t &) = delete;
  circuit_t &operator=(const circuit_t &) = delete;
};

// ---- Circuit events --------------------------------------------------------
//
// The modules that use circuits (streams, the rendezvous protocol, the
// CPU-worker queue, the resolver, the build accounting) sit above this one.
// What happens to a circuit is queued here as it happens and handed to them
// (circuituse) once the handler that caused it is done, within the same
// pass of the loop; a marked circuit is never reaped before its close has
// been handed over.
enum circuit_event_t : uint8_t {
  CIRCUIT_EVENT_OPENED = 1,  // an origin circuit's last hop was keyed
  CIRCUIT_EVENT_CLOSED = 2,  // marked for close
};
void circuit_event_push(circuit_t *circ, circuit_event_t event);
// The oldest queued event; false when none is queued.
bool circuit_event_pop(circuit_t **circ_out, circuit_event_t *event_out);
size_t circuit_events_pending();

// Sends a DESTROY cell (all-zero payload) for circ_id on an OR link, logging
// "Sending destroy (circID %d).". Links learn this way that a circuit is gone.
void circuit_send_destroy(uint16_t circ_id, connection_t *or_conn);

// ---- Creation, release and the list --------------------------------------

// A new circuit linked at the head of the list: born now, windows at their
// start, state CIRCUIT_STATE_PROCESSING_ONION and
// purpose 0, which every caller sets at once.
circuit_t *circuit_create(uint16_t p_circ_id, connection_t *p_conn);

// Sets the circuit's ID and link toward the origin (or away from it), keeping
// the (link, circuit ID) index current. Every change of p_conn/p_circ_id or
// n_conn/n_circ_id after circuit_create goes through these: the lookups
// below answer from the index, not from the fields. A null link or ID 0
// leaves that side out of the index (ID 0 never names a circuit).
void circuit_set_p_circid_conn(circuit_t *circ, uint16_t circ_id, connection_t *conn);
void circuit_set_n_circid_conn(circuit_t *circ, uint16_t circ_id, connection_t *conn);

// Limits that a busy relay never reaches but that keep one peer from
// holding the node's memory: circuits a peer may open over one link, and
// circuits alive in the whole process (about 6.4 KiB each).
constexpr int MAX_CIRCUITS_PER_LINK = 8192;
constexpr int MAX_CIRCUITS_TOTAL = 32768;

// Unmarked circuits whose link toward the origin is conn (the ones the peer
// opened over it).
int circuit_count_opened_by_peer(const connection_t *conn);
// Unmarked circuits in the process.
int circuit_count_live();
// Circuit IDs in use on the link (by unmarked circuits, either direction)
// that have the high bit set (high_half) or not.
int circuit_ids_in_use(const connection_t *conn, bool high_half);

// The link is going away: every circuit using it forgets it (so no DESTROY
// goes back on it) and is marked for close, which tells the other side.
// Linear in the circuits on the link.
void circuit_unlink_all_from_or_conn(connection_t *conn);

// The newest circuit of the list; follow `next` for older ones. Marked
// circuits are included until they are reaped.
circuit_t *circuit_list_get_head();

// Frees every marked circuit, keeping the order of the others. Run by the
// main loop at the end of every pass that marked one, and once per second.
void circuit_list_reap_marked();

// Frees every circuit, marked or not, without tearing anything down. For
// tests and for a process about to exit.
void circuit_list_free_all();

// ---- Lookups: newest first, skipping circuits marked for close --------------

// The circuit whose ID on `conn` is circ_id: p_circ_id on p_conn (or one of
// p_streams), or n_circ_id on n_conn (or one of n_streams/resolving_streams).
// Constant time for a link; a stream goes through its on_circuit pointer.
circuit_t *circuit_find_by_id_on_conn(uint16_t circ_id, connection_t *conn);
// The circuit using conn as a link (any one of them) or as one of its streams
// (its on_circuit), in constant time either way.
circuit_t *circuit_find_by_conn(connection_t *conn);
// The circuit of `purpose` whose rend_query names the service (ignoring case).
circuit_t *circuit_find_by_rend_query(const char *rend_query, uint8_t purpose);
// The next circuit after `start` (from the head when null) of `purpose` whose
// rend_pk_digest is digest.
circuit_t *circuit_find_next_by_service_key(circuit_t *start, const uint8_t *digest,
                                            uint8_t purpose);
// The rendezvous point circuit waiting with this cookie.
circuit_t *circuit_find_rend_point_by_cookie(const uint8_t *cookie);
// Origin circuits of `purpose` that are not open yet.
int circuit_count_pending(uint8_t purpose);
// The most recently born clean open origin circuit of `purpose` (the first
// found among equal birth times), or null.
circuit_t *circuit_newest_clean_open(uint8_t purpose);

// ---- Marking for close ----------------------------------------------------

// Tells the reputation history how far an origin circuit's path got: an
// extend success for each hop that opened (from the hop before it, or from
// this router for the first hop), a failure for the first hop that did not.
void circuit_record_extend_results(const circuit_t *circ);

// Marks circ for close and tears down what is the circuit's own at once: its
// links get DESTROY cells, its open streams are marked for close (without
// an END), it leaves the lookups, a spliced partner is marked too, and an
// origin circuit that never opened tells the reputation history how far it
// got. The rest is queued as CIRCUIT_EVENT_CLOSED.
// Returns 0, or -1 (after the duplicate-call warning, changing nothing) when
// the circuit was already marked.
// The defaults record the caller's position (std::source_location would do
// the same, but the clang that builds the fuzzers lacks it).
int circuit_mark_for_close(circuit_t *circ, const char *file = __builtin_FILE(),
                           int line = __builtin_LINE());

// ---- Streams on circuits ---------------------------------------------------

// Puts a stream (in no list yet) at the head of `list`, which must be one of
// circ's p_streams, n_streams or resolving_streams, and points the stream
// back at circ. Every stream enters a circuit through here.
void circuit_link_stream(circuit_t *circ, connection_t **list, connection_t *stream);
// Removes a stream from whichever of the circuit's three stream lists holds
// it, clearing its back-pointer. A stream in none of them is an internal
// error. Every stream leaves a live circuit through here.
void circuit_unlink_stream(circuit_t *circ, connection_t *stream);
// Takes the first stream off the circuit's resolving list (null when it is
// empty), clearing its back-pointer: for the close of a circuit whose
// streams wait for a name.
connection_t *circuit_take_resolving_stream(circuit_t *circ);
// The stream a recognised relay cell for stream_id belongs to on circ, or
// null (also for stream ID 0). A hidden service's own streams hang off
// n_streams at the origin; other exit streams only take cells that
// travelled away from the origin (direction CELL_DIRECTION_OUT).
connection_t *circuit_stream_for_cell(circuit_t *circ, uint16_t stream_id, int direction);

// ---- Debugging checks and logging ----------------------------------------

// A stream's link to its circuit: the circuit is alive and lists it.
void circuit_check_stream_link(const connection_t *conn);

// Each aborts through the assertion path on the first violated invariant.
void circuit_check_invariants(const circuit_t *circ);
void cpath_check_invariants(const cpath_hop_t *cpath);
void cpath_hop_check_invariants(const cpath_hop_t *hop);

// Logs an origin circuit's route at `severity`: its planned length and exit,
// then each hop as "nickname(state)", "(rendjoin hop)" for the joined hop of
// a rendezvous, or "UNKNOWN"; then "handshakes:" and the handshake kind of
// each hop in the same order (circuit_hop_kinds).
void circuit_log_route(int severity, const circuit_t *circ);
// The handshake kind of each hop of an origin circuit, first to last,
// separated by spaces ("x25519 tap x25519"; "-" for a hop not reached yet).
std::string circuit_hop_kinds(const circuit_t *circ);
// The name of an open origin circuit in logs, "<first hop>:<circuit ID>",
// which no other open circuit of this node shares (IDs are per link).
std::string circuit_log_name(const circuit_t *circ);
// Milliseconds since the origin circuit's build began.
long circuit_build_msec(const circuit_t *circ);

// Display names of circuit and hop states, as used in log lines.
const char *circuit_state_to_string(uint8_t state);
const char *cpath_state_to_string(uint8_t state);

}  // namespace kiv
