// Circuit records, the global circuit list, marking for close and reaping.
#include "circuitlist.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto_random.h"
#include "log.h"
#include "platform.h"
#include "rephist.h"
#include "routerlist.h"
#include "stats.h"
#include "util.h"

namespace kiv {

namespace {
// Newest first, linked through circuit_t::next.
circuit_t *circuit_list_head = nullptr;

// What one OR link carries: its unmarked circuits, and which of them each
// circuit ID on the link names. A circuit joins the index of each link it
// uses when it is created or its fields are set, and leaves it when it is
// marked (lookups never return a marked circuit, and a peer may reuse the
// ID at once) or when the side is set to another link.
struct link_circuits_t {
  // Each circuit with the number of its sides on this link (2 for one that
  // comes back over the link it arrived on).
  std::unordered_map<circuit_t *, int> circuits;
  std::unordered_map<uint16_t, circuit_t *> by_id;  // IDs other than 0
  int opened_by_peer = 0;  // circuits with this link as p_conn
  int ids_high = 0;        // IDs in by_id with the high bit set
};
std::unordered_map<const connection_t *, link_circuits_t> &links() {
  static auto *table = new std::unordered_map<const connection_t *, link_circuits_t>;
  return *table;
}
int circuits_live = 0;
// Marked circuits still in the list, so that a pass with none to reap does
// not walk the list.
int circuits_marked = 0;

// The circuit the last lookup by link and ID found: cells come in runs on
// one circuit, and two hash lookups per cell showed in profiles of a busy
// relay. Only hits are kept, and any change to the index forgets it.
struct lookup_memo_t {
  const connection_t *conn = nullptr;
  uint16_t circ_id = 0;
  circuit_t *circ = nullptr;
} memo;
void memo_forget() { memo = lookup_memo_t(); }

constexpr uint16_t ID_HIGH_BIT = 0x8000;

// Adds one side of circ (link conn, ID circ_id; from_peer for the side
// toward the origin) to the index.
void index_add(circuit_t *circ, connection_t *conn, uint16_t circ_id, bool from_peer) {
  if (!conn || circ->marked_for_close) return;
  memo_forget();
  link_circuits_t &link = links()[conn];
  if (++link.circuits[circ] == 1) ++conn->circuits_carried;
  if (from_peer) ++link.opened_by_peer;
  if (!circ_id) return;
  auto [it, fresh] = link.by_id.try_emplace(circ_id, circ);
  if (fresh) {
    if (circ_id & ID_HIGH_BIT) ++link.ids_high;
  } else {
    // Two circuits claiming one ID on one link: the newer one answers
    // lookups, as it did when lookups walked the list newest first.
    it->second = circ;
  }
}

void index_remove(circuit_t *circ, connection_t *conn, uint16_t circ_id, bool from_peer) {
  if (!conn || circ->marked_for_close) return;
  memo_forget();
  auto lit = links().find(conn);
  if (lit == links().end()) return;
  link_circuits_t &link = lit->second;
  auto member = link.circuits.find(circ);
  if (member == link.circuits.end()) return;
  if (--member->second == 0) {
    link.circuits.erase(member);
    --conn->circuits_carried;
  }
  if (from_peer) --link.opened_by_peer;
  if (circ_id) {
    auto it = link.by_id.find(circ_id);
    if (it != link.by_id.end() && it->second == circ) {
      link.by_id.erase(it);
      if (circ_id & ID_HIGH_BIT) --link.ids_high;
    }
  }
  if (link.circuits.empty()) links().erase(lit);
}

// Both sides of an unmarked circ leave the index (it is being marked or
// freed) and it stops counting as alive.
void index_remove_circuit(circuit_t *circ) {
  if (circ->marked_for_close) return;
  index_remove(circ, circ->p_conn, circ->p_circ_id, true);
  index_remove(circ, circ->n_conn, circ->n_circ_id, false);
  --circuits_live;
}

// Frees the ring that starts at `first`, walking `next` until it comes back.
void cpath_ring_free(cpath_hop_t *first) {
  if (!first) return;
  cpath_hop_t *hop = first;
  do {
    cpath_hop_t *next = hop->next;
    cpath_hop_release(hop);
    hop = next;
  } while (hop && hop != first);
}

// Is conn one of the streams of the list that starts at head?
bool stream_list_contains(const connection_t *head, const connection_t *conn) {
  for (const connection_t *s = head; s; s = s->next_stream) {
    if (s == conn) return true;
  }
  return false;
}
// Takes the first stream off a list of a circuit being closed or freed; the
// stream no longer points at the circuit.
connection_t *stream_list_pop(connection_t **head) {
  connection_t *stream = *head;
  if (!stream) return nullptr;
  *head = stream->next_stream;
  stream->next_stream = nullptr;
  stream->on_circuit = nullptr;
  return stream;
}
// Every stream of a list learns that its circuit is gone, and the list is
// emptied: the stream is marked for close (held until its output is
// flushed) without an END, since no circuit is left to carry one. An open
// stream has lost whatever was still on its way: its socket is reset, so
// that the application or the destination reads an error, never an end of
// file that would pass the cut-off data for all there was. (A stream not
// open yet tells its SOCKS client with the failure reply.)
void circuit_streams_destroyed(connection_t **head, uint16_t circ_id) {
  while (connection_t *stream = stream_list_pop(head)) {
    if (stream->marked_for_close) continue;
    log_message(SEVERITY_INFO, "CircID %d: At an edge. Marking connection for close.", circ_id);
    stream->has_sent_end = 1;
    if (connection_is_open(stream)) stream->reset_on_close = 1;
    connection_mark_for_close(stream);
    stream->hold_until_flushed = 1;
  }
}

// Circuit events not yet handed to the circuit users, oldest first. Taken
// from the front: a link that goes down queues one event per circuit on it,
// thousands at once, and each must come off in constant time.
std::deque<std::pair<circuit_t *, circuit_event_t>> &pending_events() {
  static std::deque<std::pair<circuit_t *, circuit_event_t>> events;
  return events;
}
bool is_edge_stream(const connection_t *conn) {
  return conn && (conn->type == CONN_TYPE_AP || conn->type == CONN_TYPE_EXIT);
}
}  // namespace

void circuit_send_destroy(uint16_t circ_id, connection_t *or_conn) {
  kiv_assert(or_conn && connection_speaks_cells(or_conn));
  cell_t cell;
  cell.circ_id = circ_id;
  cell.command = CELL_CMD_DESTROY;
  log_message(SEVERITY_INFO, "Sending destroy (circID %d).", circ_id);
  connection_or_queue_cell(&cell, or_conn);
}

void circuit_event_push(circuit_t *circ, circuit_event_t event) {
  kiv_assert(circ && circ->magic == CIRCUIT_MAGIC);
  pending_events().emplace_back(circ, event);
}

bool circuit_event_pop(circuit_t **circ_out, circuit_event_t *event_out) {
  auto &events = pending_events();
  if (events.empty()) return false;
  *circ_out = events.front().first;
  *event_out = events.front().second;
  events.pop_front();
  return true;
}

size_t circuit_events_pending() { return pending_events().size(); }

void cpath_hop_release(cpath_hop_t *hop) { delete hop; }

build_state_t::~build_state_t() { cpath_hop_release(pending_final_cpath); }

circuit_t::~circuit_t() {
  // The member owners free n_crypto, p_crypto, n_digest, p_digest and the
  // build plan; the ring is freed by hand since its links are plain pointers.
  cpath_ring_free(cpath);
  cpath = nullptr;
}

circuit_t *circuit_create(uint16_t p_circ_id, connection_t *p_conn) {
  auto *circ = new circuit_t;
  circ->timestamp_born = time(nullptr);
  circ->born_usec = stats_now_usec();
  ++node_stats.circuits_created;
  circ->p_circ_id = p_circ_id;
  circ->p_conn = p_conn;
  circ->state = CIRCUIT_STATE_PROCESSING_ONION;
  circ->package_window = CIRCUIT_WINDOW_START;
  circ->deliver_window = CIRCUIT_WINDOW_START;
  circ->next = circuit_list_head;
  circuit_list_head = circ;
  ++circuits_live;
  index_add(circ, p_conn, p_circ_id, true);
  return circ;
}

void circuit_set_p_circid_conn(circuit_t *circ, uint16_t circ_id, connection_t *conn) {
  kiv_assert(circ);
  index_remove(circ, circ->p_conn, circ->p_circ_id, true);
  circ->p_circ_id = circ_id;
  circ->p_conn = conn;
  index_add(circ, conn, circ_id, true);
}

void circuit_set_n_circid_conn(circuit_t *circ, uint16_t circ_id, connection_t *conn) {
  kiv_assert(circ);
  index_remove(circ, circ->n_conn, circ->n_circ_id, false);
  circ->n_circ_id = circ_id;
  circ->n_conn = conn;
  index_add(circ, conn, circ_id, false);
}

int circuit_count_opened_by_peer(const connection_t *conn) {
  auto it = links().find(conn);
  return it == links().end() ? 0 : it->second.opened_by_peer;
}

int circuit_count_live() { return circuits_live; }

int circuit_ids_in_use(const connection_t *conn, bool high_half) {
  auto it = links().find(conn);
  if (it == links().end()) return 0;
  int high = it->second.ids_high;
  return high_half ? high : static_cast<int>(it->second.by_id.size()) - high;
}

void circuit_unlink_all_from_or_conn(connection_t *conn) {
  auto it = links().find(conn);
  if (it == links().end()) return;
  // Marking takes each circuit out of this very index, so work from a copy.
  std::vector<circuit_t *> doomed;
  doomed.reserve(it->second.circuits.size());
  for (const auto &[circ, sides] : it->second.circuits) doomed.push_back(circ);
  for (circuit_t *circ : doomed) {
    if (circ->marked_for_close) continue;
    if (!circ->close_reason) circ->close_reason = STATS_CLOSE_LINK_CLOSED;
    if (circ->n_conn == conn) circuit_set_n_circid_conn(circ, circ->n_circ_id, nullptr);
    if (circ->p_conn == conn) circuit_set_p_circid_conn(circ, circ->p_circ_id, nullptr);
    circuit_mark_for_close(circ);
  }
}

circuit_t *circuit_list_get_head() { return circuit_list_head; }

// Releases one circuit: clears a partner's pointer to it, runs the owners'
// destructors, then overwrites the record so that a stale pointer fails the
// magic check instead of reading plausible fields.
static void circuit_release(circuit_t *circ) {
  kiv_assert(circ);
  index_remove_circuit(circ);
  // Freed without being marked (tests, exit): streams still listed must not
  // keep pointing at the record.
  for (connection_t **list : {&circ->p_streams, &circ->n_streams, &circ->resolving_streams}) {
    while (stream_list_pop(list)) {
    }
  }
  if (circ->rend_splice && circ->rend_splice->rend_splice == circ) {
    circ->rend_splice->rend_splice = nullptr;
  }
  circ->~circuit_t();
  std::memset(static_cast<void *>(circ), 0xAA, sizeof(circuit_t));
  ::operator delete(static_cast<void *>(circ));
}

void circuit_list_reap_marked() {
  // Whoever used a circuit must have heard of its close before it goes.
  kiv_assert(pending_events().empty());
  if (circuits_marked == 0) return;
  circuits_marked = 0;
  circuit_t **link = &circuit_list_head;
  while (*link) {
    circuit_t *circ = *link;
    if (circ->marked_for_close) {
      *link = circ->next;
      circuit_release(circ);
    } else {
      link = &circ->next;
    }
  }
}

void circuit_list_free_all() {
  while (circuit_list_head) {
    circuit_t *circ = circuit_list_head;
    circuit_list_head = circ->next;
    circuit_release(circ);
  }
  pending_events().clear();
  links().clear();
  memo_forget();
  circuits_live = 0;
  circuits_marked = 0;
}

// ---- Lookups ----

static circuit_t *circ_by_link_and_id(const connection_t *conn, uint16_t circ_id) {
  if (memo.circ && memo.conn == conn && memo.circ_id == circ_id) return memo.circ;
  auto lit = links().find(conn);
  if (lit == links().end()) return nullptr;
  auto it = lit->second.by_id.find(circ_id);
  if (it == lit->second.by_id.end()) return nullptr;
  memo = {conn, circ_id, it->second};
  return it->second;
}

circuit_t *circuit_find_by_id_on_conn(uint16_t circ_id, connection_t *conn) {
  if (conn && conn->type == CONN_TYPE_OR) return circ_by_link_and_id(conn, circ_id);
  if (is_edge_stream(conn)) {
    // A marked circuit has emptied its lists, so on_circuit is never marked;
    // checked all the same, as the contract promises.
    circuit_t *circ = conn->on_circuit;
    if (!circ || circ->marked_for_close) return nullptr;
    if (circ->p_circ_id == circ_id && stream_list_contains(circ->p_streams, conn)) return circ;
    if (circ->n_circ_id == circ_id && (stream_list_contains(circ->n_streams, conn) ||
                                       stream_list_contains(circ->resolving_streams, conn))) {
      return circ;
    }
    return nullptr;
  }
  for (circuit_t *circ = circuit_list_head; circ; circ = circ->next) {
    if (circ->marked_for_close) continue;
    if (circ->p_circ_id == circ_id) {
      if (circ->p_conn == conn || stream_list_contains(circ->p_streams, conn)) return circ;
    }
    if (circ->n_circ_id == circ_id) {
      if (circ->n_conn == conn || stream_list_contains(circ->n_streams, conn) ||
          stream_list_contains(circ->resolving_streams, conn)) {
        return circ;
      }
    }
  }
  return nullptr;
}

circuit_t *circuit_find_by_conn(connection_t *conn) {
  if (conn && conn->type == CONN_TYPE_OR) {
    auto lit = links().find(conn);
    return lit == links().end() ? nullptr : lit->second.circuits.begin()->first;
  }
  if (is_edge_stream(conn)) {
    circuit_t *circ = conn->on_circuit;
    return circ && !circ->marked_for_close ? circ : nullptr;
  }
  for (circuit_t *circ = circuit_list_head; circ; circ = circ->next) {
    if (circ->marked_for_close) continue;
    if (circ->p_conn == conn || circ->n_conn == conn ||
        stream_list_contains(circ->p_streams, conn) ||
        stream_list_contains(circ->n_streams, conn) ||
        stream_list_contains(circ->resolving_streams, conn)) {
      return circ;
    }
  }
  return nullptr;
}

circuit_t *circuit_find_by_rend_query(const char *rend_query, uint8_t purpose) {
  kiv_assert(rend_query);
  for (circuit_t *circ = circuit_list_head; circ; circ = circ->next) {
    if (circ->marked_for_close || circ->purpose != purpose) continue;
    // Service IDs compare ignoring case.
    if (strcasecmp(circ->rend_query, rend_query) == 0) return circ;
  }
  return nullptr;
}

circuit_t *circuit_find_next_by_service_key(circuit_t *start, const uint8_t *digest,
                                            uint8_t purpose) {
  kiv_assert(digest);
  for (circuit_t *circ = start ? start->next : circuit_list_head; circ; circ = circ->next) {
    if (circ->marked_for_close || circ->purpose != purpose) continue;
    if (std::memcmp(circ->rend_pk_digest, digest, DIGEST_LEN) == 0) return circ;
  }
  return nullptr;
}

circuit_t *circuit_find_rend_point_by_cookie(const uint8_t *cookie) {
  kiv_assert(cookie);
  for (circuit_t *circ = circuit_list_head; circ; circ = circ->next) {
    if (circ->marked_for_close || circ->purpose != CIRCUIT_PURPOSE_REND_AWAITING_SERVICE) {
      continue;
    }
    if (std::memcmp(circ->rend_cookie, cookie, DIGEST_LEN) == 0) return circ;
  }
  return nullptr;
}

int circuit_count_pending(uint8_t purpose) {
  int n = 0;
  for (circuit_t *circ = circuit_list_head; circ; circ = circ->next) {
    if (circ->marked_for_close || !CIRCUIT_IS_ORIGIN(circ) || circ->purpose != purpose) continue;
    if (circ->state != CIRCUIT_STATE_OPEN) ++n;
  }
  return n;
}

circuit_t *circuit_newest_clean_open(uint8_t purpose) {
  circuit_t *best = nullptr;
  for (circuit_t *circ = circuit_list_head; circ; circ = circ->next) {
    if (circ->marked_for_close || !CIRCUIT_IS_ORIGIN(circ) || circ->purpose != purpose ||
        circ->state != CIRCUIT_STATE_OPEN || circ->timestamp_dirty) {
      continue;
    }
    // Strictly greater: among equal birth times the one found first (linked
    // most recently) wins.
    if (!best || circ->timestamp_born > best->timestamp_born) best = circ;
  }
  return best;
}

// ---- Marking for close ----

void circuit_record_extend_results(const circuit_t *circ) {
  if (!circ->cpath) return;
  const time_t now = time(nullptr);
  // The first extend is this node's own when it is a router; a client's
  // first hop is a plain link, not an extend.
  std::string prev = options.ORPort && options.Nickname.get() ? options.Nickname.get() : "";
  const cpath_hop_t *hop = circ->cpath;
  do {
    const routerinfo_t *router = router_by_addr_port(hop->addr, hop->port);
    const bool opened = hop->state == CPATH_STATE_OPEN;
    if (router && !prev.empty()) {
      if (opened)
        reputation_extend_ok(prev.c_str(), router->nickname.c_str(), now);
      else
        reputation_extend_failed(prev.c_str(), router->nickname.c_str(), now);
    }
    // Nothing past the first hop that did not open was tried.
    if (!opened) break;
    prev = router ? router->nickname : "";
    hop = hop->next;
  } while (hop != circ->cpath);
}

int circuit_mark_for_close(circuit_t *circ, const char *file, int line) {
  circuit_check_invariants(circ);
  if (circ->marked_for_close) {
    log_message(SEVERITY_WARN, "Duplicate call to circuit_mark_for_close at %s:%d (first at %s:%d)",
                file, line, circ->marked_at_file ? circ->marked_at_file : "?",
                circ->marked_for_close);
    return -1;
  }

  // A circuit of ours that never opened tells the reputation history how
  // far it got.
  if (circ->state != CIRCUIT_STATE_OPEN && CIRCUIT_IS_ORIGIN(circ))
    circuit_record_extend_results(circ);
  if (CIRCUIT_IS_ORIGIN(circ)) {
    if (circ->state == CIRCUIT_STATE_OPEN)
      log_message(SEVERITY_INFO, "Circuit %s closed.", circuit_log_name(circ).c_str());
    else
      log_message(SEVERITY_INFO, "Circuit build failed after %ld ms.", circuit_build_msec(circ));
  }
  if (!circ->close_reason)
    circ->close_reason =
        circ->state == CIRCUIT_STATE_OPEN ? STATS_CLOSE_FINISHED : STATS_CLOSE_BUILD_FAILED;
  stats_count_circuit_closed(circ->close_reason);

  // The links learn of the close at once, and so do the streams; the record
  // itself stays in the list, invisible to lookups, until the next reaping.
  // The stream lists are emptied as they are told, so that the record never
  // points at a stream that may be freed before it is. (Streams still
  // waiting for a name belong to the resolver: the circuit users free them
  // when they hear of the close.)
  if (circ->n_conn) circuit_send_destroy(circ->n_circ_id, circ->n_conn);
  circuit_streams_destroyed(&circ->n_streams, circ->n_circ_id);
  if (circ->p_conn) circuit_send_destroy(circ->p_circ_id, circ->p_conn);
  circuit_streams_destroyed(&circ->p_streams, circ->p_circ_id);

  // Invisible to lookups from now on, so the peer may reuse its ID at once.
  index_remove_circuit(circ);
  circ->marked_for_close = line ? line : -1;
  circ->marked_at_file = file;
  ++circuits_marked;
  // The modules that use circuits (the CPU-worker queue, the resolver, the
  // rendezvous protocol, the build accounting) hear of it once the current
  // handler is done.
  circuit_event_push(circ, CIRCUIT_EVENT_CLOSED);

  if (circ->rend_splice) {
    circuit_t *partner = circ->rend_splice;
    if (!partner->marked_for_close) circuit_mark_for_close(partner);
    circ->rend_splice = nullptr;
    partner->rend_splice = nullptr;
  }
  return 0;
}

// ---- Streams ----

namespace {
// Unlinks stream from the list starting at *head; true when it was there.
bool unlink_from(connection_t **head, connection_t *stream) {
  for (connection_t **p = head; *p; p = &(*p)->next_stream) {
    if (*p == stream) {
      *p = stream->next_stream;
      stream->next_stream = nullptr;
      return true;
    }
  }
  return false;
}
}  // namespace

void circuit_link_stream(circuit_t *circ, connection_t **list, connection_t *stream) {
  kiv_assert(circ && list && stream);
  kiv_assert(list == &circ->p_streams || list == &circ->n_streams ||
             list == &circ->resolving_streams);
  kiv_assert(!circ->marked_for_close);
  // In two lists at once, the first one would be cut short by next_stream.
  kiv_assert(!stream->on_circuit && !stream->next_stream);
  stream->next_stream = *list;
  *list = stream;
  stream->on_circuit = circ;
}

void circuit_unlink_stream(circuit_t *circ, connection_t *stream) {
  kiv_assert(circ && stream);
  kiv_assert(stream->on_circuit == circ);
  if (unlink_from(&circ->p_streams, stream) || unlink_from(&circ->n_streams, stream) ||
      unlink_from(&circ->resolving_streams, stream)) {
    stream->on_circuit = nullptr;
    return;
  }
  log_message(SEVERITY_ERR, "edge conn not in circuit's list?");
  kiv_assert(0);
}

connection_t *circuit_take_resolving_stream(circuit_t *circ) {
  return stream_list_pop(&circ->resolving_streams);
}

connection_t *circuit_stream_for_cell(circuit_t *circ, uint16_t stream_id, int direction) {
  if (!stream_id) return nullptr;
  for (connection_t *s = circ->n_streams; s; s = s->next_stream) {
    if (s->stream_id == stream_id && (direction == CELL_DIRECTION_OUT || s->rend_query[0] != '\0')) {
      log_message(SEVERITY_DEBUG, "found conn for stream %d.", stream_id);
      return s;
    }
  }
  for (connection_t *list : {circ->p_streams, circ->resolving_streams}) {
    for (connection_t *s = list; s; s = s->next_stream) {
      if (s->stream_id == stream_id) {
        log_message(SEVERITY_DEBUG, "found conn for stream %d.", stream_id);
        return s;
      }
    }
  }
  return nullptr;
}

// ---- Invariants ----

void circuit_check_stream_link(const connection_t *conn) {
  const circuit_t *circ = conn->on_circuit;
  if (!circ) return;
  // Stream lookups trust this pointer: the circuit it names is alive and
  // really lists the stream.
  kiv_assert(conn->type == CONN_TYPE_AP || conn->type == CONN_TYPE_EXIT);
  kiv_assert(circ->magic == CIRCUIT_MAGIC && !circ->marked_for_close);
  bool listed = false;
  for (const connection_t *list : {circ->p_streams, circ->n_streams, circ->resolving_streams}) {
    for (const connection_t *s = list; s && !listed; s = s->next_stream) listed = s == conn;
  }
  kiv_assert(listed);
}

void circuit_check_invariants(const circuit_t *circ) {
  kiv_assert(circ);
  kiv_assert(circ->magic == CIRCUIT_MAGIC);
  kiv_assert(circ->purpose >= CIRCUIT_PURPOSE_MIN && circ->purpose <= CIRCUIT_PURPOSE_MAX);
  if (circ->n_conn) kiv_assert(circ->n_conn->type == CONN_TYPE_OR);
  if (circ->p_conn) kiv_assert(circ->p_conn->type == CONN_TYPE_OR);
  // Every listed stream points back here: stream lookups answer from that
  // pointer alone, so a site that links or unlinks by hand shows up here.
  for (const connection_t *s = circ->p_streams; s; s = s->next_stream) {
    kiv_assert(s->type == CONN_TYPE_AP);
    kiv_assert(s->on_circuit == circ);
  }
  for (const connection_t *s = circ->n_streams; s; s = s->next_stream) {
    kiv_assert(s->type == CONN_TYPE_EXIT);
    kiv_assert(s->on_circuit == circ);
  }
  for (const connection_t *s = circ->resolving_streams; s; s = s->next_stream) {
    kiv_assert(s->type == CONN_TYPE_EXIT);
    kiv_assert(s->on_circuit == circ);
  }
  if (circ->marked_for_close) {
    kiv_assert(!circ->p_streams && !circ->n_streams && !circ->resolving_streams);
  }
  kiv_assert(circ->deliver_window >= 0);
  kiv_assert(circ->package_window >= 0);
  // Links are set only through circuit_set_*_circid_conn, which keep the
  // index that every lookup answers from.
  if (!circ->marked_for_close) {
    for (const connection_t *link : {circ->p_conn, circ->n_conn}) {
      if (!link) continue;
      auto lit = links().find(link);
      kiv_assert(lit != links().end() && lit->second.circuits.count(const_cast<circuit_t *>(circ)));
    }
  }
  if (circ->state == CIRCUIT_STATE_OPEN) {
    if (circ->cpath) {
      kiv_assert(CIRCUIT_IS_ORIGIN(circ));
      kiv_assert(!circ->n_crypto);
      kiv_assert(!circ->p_crypto);
      kiv_assert(!circ->n_digest);
      kiv_assert(!circ->p_digest);
    } else {
      kiv_assert(!CIRCUIT_IS_ORIGIN(circ));
      kiv_assert(circ->n_crypto);
      kiv_assert(circ->p_crypto);
      kiv_assert(circ->n_digest);
      kiv_assert(circ->p_digest);
    }
  }
  if (circ->cpath) cpath_check_invariants(circ->cpath);
  if (circ->purpose == CIRCUIT_PURPOSE_REND_ESTABLISHED) {
    if (!circ->marked_for_close) {
      kiv_assert(circ->rend_splice);
      kiv_assert(circ->rend_splice->rend_splice == circ);
    }
    kiv_assert(circ->rend_splice != circ);
  } else {
    kiv_assert(!circ->rend_splice);
  }
}

void cpath_check_invariants(const cpath_hop_t *cpath) {
  kiv_assert(cpath);
  const cpath_hop_t *hop = cpath;
  do {
    cpath_hop_check_invariants(hop);
    if (hop != cpath &&
        (hop->state == CPATH_STATE_AWAITING_KEYS || hop->state == CPATH_STATE_OPEN)) {
      kiv_assert(hop->prev);
      kiv_assert(hop->prev->state == CPATH_STATE_OPEN);
    }
    kiv_assert(hop->next);
    hop = hop->next;
  } while (hop != cpath);
}

void cpath_hop_check_invariants(const cpath_hop_t *hop) {
  kiv_assert(hop);
  switch (hop->state) {
    case CPATH_STATE_CLOSED:
      kiv_assert(!hop->handshake_state);
      kiv_assert(!hop->x25519_state);
      break;
    case CPATH_STATE_AWAITING_KEYS:
      // Exactly one handshake is in flight.
      kiv_assert(!hop->handshake_state != !hop->x25519_state);
      break;
    case CPATH_STATE_OPEN:
      kiv_assert(hop->f_crypto);
      kiv_assert(hop->b_crypto);
      kiv_assert(!hop->handshake_state);
      kiv_assert(!hop->x25519_state);
      break;
    default:
      kiv_assert(0);
  }
  kiv_assert(hop->package_window >= 0);
  kiv_assert(hop->deliver_window >= 0);
}

void circuit_log_route(int severity, const circuit_t *circ) {
  kiv_assert(circ && CIRCUIT_IS_ORIGIN(circ));
  const build_state_t *plan = circ->build_state.get();
  char head[CIRCUIT_ROUTE_LOG_LEN];
  std::snprintf(head, sizeof head, "circ (length %d, exit %s): ", plan ? plan->desired_len : 0,
                plan ? plan->chosen_exit.c_str() : "");
  std::string line = head;
  if (const cpath_hop_t *first = circ->cpath) {
    const cpath_hop_t *hop = first;
    do {
      if (const routerinfo_t *router = router_by_addr_port(hop->addr, hop->port)) {
        line += router->nickname;
        line += '(';
        line += cpath_state_to_string(hop->state);
        line += ") ";
      } else if (circ->purpose == CIRCUIT_PURPOSE_C_REND_JOINED) {
        line += "(rendjoin hop)";
      } else {
        line += "UNKNOWN ";
      }
      hop = hop->next;
    } while (hop && hop != first && line.size() < CIRCUIT_ROUTE_LOG_LEN);
  }
  // After the hops, so that readers of the hop list find it as it was.
  if (line.back() != ' ') line += ' ';
  line += "handshakes: " + circuit_hop_kinds(circ);
  // One line of at most CIRCUIT_ROUTE_LOG_LEN - 1 characters.
  if (line.size() >= CIRCUIT_ROUTE_LOG_LEN) line.resize(CIRCUIT_ROUTE_LOG_LEN - 1);
  log_message(severity, "%s", line.c_str());
}

std::string circuit_hop_kinds(const circuit_t *circ) {
  std::string kinds;
  const cpath_hop_t *first = circ->cpath;
  const cpath_hop_t *hop = first;
  while (hop) {
    if (!kinds.empty()) kinds += ' ';
    kinds += onion_kind_name(hop->handshake_kind);
    hop = hop->next;
    if (hop == first || kinds.size() >= CIRCUIT_ROUTE_LOG_LEN) break;
  }
  return kinds;
}

std::string circuit_log_name(const circuit_t *circ) {
  std::string name = circ->n_conn && !circ->n_conn->nickname.empty() ? circ->n_conn->nickname : "?";
  return name + ":" + std::to_string(circ->n_circ_id);
}

long circuit_build_msec(const circuit_t *circ) {
  struct timeval now;
  get_time_of_day(&now);
  return time_diff_usec(&circ->build_started, &now) / 1000;
}

const char *circuit_state_to_string(uint8_t state) {
  switch (state) {
    case CIRCUIT_STATE_BUILDING: return "doing handshakes";
    case CIRCUIT_STATE_PROCESSING_ONION: return "processing the onion";
    case CIRCUIT_STATE_OR_WAIT: return "connecting to firsthop";
    case CIRCUIT_STATE_OPEN: return "open";
    default: return "unknown state";
  }
}

const char *cpath_state_to_string(uint8_t state) {
  switch (state) {
    case CPATH_STATE_CLOSED: return "closed";
    case CPATH_STATE_AWAITING_KEYS: return "waiting for keys";
    case CPATH_STATE_OPEN: return "open";
    default: return "unknown";
  }
}

}  // namespace kiv
