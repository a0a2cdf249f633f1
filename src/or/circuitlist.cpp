// Circuit records, the global circuit list, marking for close and reaping.
#include "circuitlist.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <new>

#include "circuituse.h"
#include "connection.h"
#include "connection_edge.h"
#include "dns.h"
#include "log.h"
#include "onion.h"
#include "routerlist.h"
#include "util.h"

namespace kiv {

namespace {
// Newest first, linked through circuit_t::next.
circuit_t *circuit_list_head = nullptr;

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
// Tells every stream of a list that its circuit is gone, emptying the list.
void circuit_streams_destroyed(connection_t **head, uint16_t circ_id) {
  while (connection_t *stream = *head) {
    *head = stream->next_stream;
    stream->next_stream = nullptr;
    edge_circuit_destroyed(circ_id, stream);
  }
}
}  // namespace

relay_hooks_t relay_hooks;

void circuit_send_destroy(uint16_t circ_id, connection_t *or_conn) {
  kiv_assert(or_conn && connection_speaks_cells(or_conn));
  cell_t cell;
  cell.circ_id = circ_id;
  cell.command = CELL_CMD_DESTROY;
  log_message(SEVERITY_INFO, "Sending destroy (circID %d).", circ_id);
  if (!relay_hooks.queue_cell) {
    log_message(SEVERITY_WARN, "No link layer to queue a destroy cell on. Dropping.");
    return;
  }
  relay_hooks.queue_cell(&cell, or_conn);
}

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
  circ->p_circ_id = p_circ_id;
  circ->p_conn = p_conn;
  circ->state = CIRCUIT_STATE_PROCESSING_ONION;
  circ->package_window = CIRCUIT_WINDOW_START;
  circ->deliver_window = CIRCUIT_WINDOW_START;
  circ->next_stream_id = static_cast<uint16_t>(crypto_random_below(65536));
  circ->next = circuit_list_head;
  circuit_list_head = circ;
  return circ;
}

circuit_t *circuit_list_get_head() { return circuit_list_head; }

// Releases one circuit: clears a partner's pointer to it, runs the owners'
// destructors, then overwrites the record so that a stale pointer fails the
// magic check instead of reading plausible fields.
static void circuit_release(circuit_t *circ) {
  kiv_assert(circ);
  if (circ->rend_splice && circ->rend_splice->rend_splice == circ) {
    circ->rend_splice->rend_splice = nullptr;
  }
  circ->~circuit_t();
  std::memset(static_cast<void *>(circ), 0xAA, sizeof(circuit_t));
  ::operator delete(static_cast<void *>(circ));
}

void circuit_list_reap_marked() {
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
    onion_queue_remove(circ);
    circuit_release(circ);
  }
}

// ---- Lookups ----

circuit_t *circuit_find_by_id_on_conn(uint16_t circ_id, connection_t *conn) {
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

int circuit_mark_for_close(circuit_t *circ, const char *file, int line) {
  circuit_check_invariants(circ);
  if (circ->marked_for_close) {
    log_message(SEVERITY_WARN, "Duplicate call to circuit_mark_for_close at %s:%d (first at %s:%d)",
                file, line, circ->marked_at_file ? circ->marked_at_file : "?",
                circ->marked_for_close);
    return -1;
  }

  if (circ->state == CIRCUIT_STATE_PROCESSING_ONION) onion_queue_remove(circ);
  // A circuit of ours that never opened counts as a failed build.
  if (circ->state != CIRCUIT_STATE_OPEN && CIRCUIT_IS_ORIGIN(circ)) circuit_build_failure(circ);

  // The links learn of the close at once, and so do the streams; the record
  // itself stays in the list, invisible to lookups, until the next reaping.
  // The stream lists are emptied as they are told, so that the record never
  // points at a stream that may be freed before it is.
  if (circ->n_conn) circuit_send_destroy(circ->n_circ_id, circ->n_conn);
  circuit_streams_destroyed(&circ->n_streams, circ->n_circ_id);
  while (connection_t *stream = circ->resolving_streams) {
    // Waiting for a name, without a socket or a slot in the connection
    // table: nobody else will ever free it.
    circ->resolving_streams = stream->next_stream;
    stream->next_stream = nullptr;
    resolve_cancel_for_conn(stream);
    log_message(SEVERITY_INFO, "Freeing resolving-conn.");
    stream->has_sent_end = 1;
    connection_destroy(stream);
  }
  if (circ->p_conn) circuit_send_destroy(circ->p_circ_id, circ->p_conn);
  circuit_streams_destroyed(&circ->p_streams, circ->p_circ_id);

  circ->marked_for_close = line ? line : -1;
  circ->marked_at_file = file;

  if (circ->rend_splice) {
    circuit_t *partner = circ->rend_splice;
    if (!partner->marked_for_close) circuit_mark_for_close(partner);
    circ->rend_splice = nullptr;
    partner->rend_splice = nullptr;
  }
  return 0;
}

// ---- Invariants ----

void circuit_check_invariants(const circuit_t *circ) {
  kiv_assert(circ);
  kiv_assert(circ->magic == CIRCUIT_MAGIC);
  kiv_assert(circ->purpose >= _CIRCUIT_PURPOSE_MIN && circ->purpose <= _CIRCUIT_PURPOSE_MAX);
  if (circ->n_conn) kiv_assert(circ->n_conn->type == CONN_TYPE_OR);
  if (circ->p_conn) kiv_assert(circ->p_conn->type == CONN_TYPE_OR);
  for (const connection_t *s = circ->p_streams; s; s = s->next_stream) {
    kiv_assert(s->type == CONN_TYPE_AP);
  }
  for (const connection_t *s = circ->n_streams; s; s = s->next_stream) {
    kiv_assert(s->type == CONN_TYPE_EXIT);
  }
  kiv_assert(circ->deliver_window >= 0);
  kiv_assert(circ->package_window >= 0);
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
      break;
    case CPATH_STATE_AWAITING_KEYS:
      kiv_assert(hop->handshake_state);
      break;
    case CPATH_STATE_OPEN:
      kiv_assert(hop->f_crypto);
      kiv_assert(hop->b_crypto);
      kiv_assert(!hop->handshake_state);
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
  // One line of at most CIRCUIT_ROUTE_LOG_LEN - 1 characters.
  if (line.size() >= CIRCUIT_ROUTE_LOG_LEN) line.resize(CIRCUIT_ROUTE_LOG_LEN - 1);
  log_message(severity, "%s", line.c_str());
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
