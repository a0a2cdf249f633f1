// Relay-cell processing and flow control.
#include "relay.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "buffers.h"
#include "bytes.h"
#include "circuitlist.h"
#include "circuituse.h"
#include "config.h"
#include "connection.h"
#include "connection_edge.h"
#include "crypto.h"
#include "log.h"
#include "main.h"
#include "rendmid.h"
#include "util.h"

namespace kiv {

namespace {
uint64_t stats_n_relay_cells_processed = 0;

const char *direction_name(int direction) {
  return direction == CELL_DIRECTION_OUT ? "forward" : "backward";
}

// The integrity field sits inside the header; these touch it alone, through
// the bounds-checked reader and writer.
void relay_integrity_get(cell_payload_view_t payload, uint8_t out[RELAY_INTEGRITY_LEN]) {
  byte_reader_t r(payload.subspan(RELAY_OFFSET_INTEGRITY, RELAY_INTEGRITY_LEN));
  const bool ok = r.get_bytes(out, RELAY_INTEGRITY_LEN);
  kiv_assert(ok);
}
void relay_integrity_set(cell_payload_t payload, const uint8_t in[RELAY_INTEGRITY_LEN]) {
  byte_writer_t w(payload.subspan(RELAY_OFFSET_INTEGRITY, RELAY_INTEGRITY_LEN));
  w.put_bytes(in, RELAY_INTEGRITY_LEN);
  kiv_assert(w.ok());
}
uint16_t relay_recognized_get(cell_payload_view_t payload) {
  byte_reader_t r(payload.subspan(RELAY_OFFSET_RECOGNIZED, 2));
  uint16_t v = 0;
  const bool ok = r.get_u16(&v);
  kiv_assert(ok);
  return v;
}

void relay_crypt_one_layer(crypto_cipher_t *cipher, cell_payload_t payload) {
  crypto_cipher_crypt(cipher, payload.data(), payload.size(), payload.data());
}
// The same, reading the payload from `from` (its wire form) and writing the
// result into `payload`: unpacking and the first layer in one pass.
void relay_crypt_one_layer_from(crypto_cipher_t *cipher, const uint8_t *from,
                                cell_payload_t payload) {
  crypto_cipher_crypt(cipher, from, payload.size(), payload.data());
}

// Feeds the payload (integrity zeroed) into the running digest and writes the
// first four bytes of the digest so far into the integrity field.
void relay_set_digest(crypto_digest_t *digest, cell_payload_t payload) {
  static constexpr uint8_t zero[RELAY_INTEGRITY_LEN] = {};
  relay_integrity_set(payload, zero);
  crypto_digest_feed(digest, payload.data(), payload.size());
  uint8_t stamp[RELAY_INTEGRITY_LEN];
  crypto_digest_peek(digest, stamp, sizeof stamp);
  relay_integrity_set(payload, stamp);
}

// Is this cell stamped with the next value of *digest? On a match the running
// digest advances and the payload keeps its zeroed integrity field; on a
// mismatch both are left exactly as they were. Only cells whose `recognized`
// is zero get here, so a hop that a cell merely passes pays no digest work.
bool relay_digest_matches(crypto_digest_ptr &digest, cell_payload_t payload) {
  uint8_t received[RELAY_INTEGRITY_LEN];
  relay_integrity_get(payload, received);
  static constexpr uint8_t zero[RELAY_INTEGRITY_LEN] = {};
  relay_integrity_set(payload, zero);

  // The trial digest is a spare kept for the next cell (the old running
  // digest becomes the spare on a match): every cell at the ends of a
  // circuit comes here, and a fresh digest object per cell costs a good
  // part of hashing the cell.
  thread_local crypto_digest_ptr trial;
  if (trial) {
    crypto_digest_copy_into(trial.get(), digest.get());
  } else {
    trial.reset(crypto_digest_clone(digest.get()));
  }
  crypto_digest_feed(trial.get(), payload.data(), payload.size());
  uint8_t computed[RELAY_INTEGRITY_LEN];
  crypto_digest_peek(trial.get(), computed, sizeof computed);
  if (std::memcmp(received, computed, RELAY_INTEGRITY_LEN) != 0) {
    relay_integrity_set(payload, received);
    return false;
  }
  digest.swap(trial);
  return true;
}

bool relay_cell_is_recognized(crypto_digest_ptr &digest, cell_payload_t payload) {
  if (relay_recognized_get(payload) != 0) return false;
  return relay_digest_matches(digest, payload);
}

void relay_queue_cell(const cell_t *cell, connection_t *conn) {
  if (!relay_hooks.queue_cell) {
    log_message(SEVERITY_WARN, "No link layer to queue a relay cell on. Dropping.");
    return;
  }
  relay_hooks.queue_cell(cell, conn);
}

// The stream a recognised cell belongs to, or null.
connection_t *relay_lookup_stream(const relay_header_t &rh, circuit_t *circ, int direction) {
  if (!rh.stream_id) return nullptr;
  // A hidden service's own streams hang off n_streams at the origin; other
  // exit streams only take cells that travelled away from the origin.
  for (connection_t *s = circ->n_streams; s; s = s->next_stream) {
    if (s->stream_id == rh.stream_id &&
        (direction == CELL_DIRECTION_OUT || s->rend_query[0] != '\0')) {
      log_message(SEVERITY_DEBUG, "found conn for stream %d.", rh.stream_id);
      return s;
    }
  }
  for (connection_t *s = circ->p_streams; s; s = s->next_stream) {
    if (s->stream_id == rh.stream_id) {
      log_message(SEVERITY_DEBUG, "found conn for stream %d.", rh.stream_id);
      return s;
    }
  }
  for (connection_t *s = circ->resolving_streams; s; s = s->next_stream) {
    if (s->stream_id == rh.stream_id) {
      log_message(SEVERITY_DEBUG, "found conn for stream %d.", rh.stream_id);
      return s;
    }
  }
  return nullptr;
}

// The circuit-level windows that a cell to or from layer_hint counts against.
int *circuit_package_window(circuit_t *circ, cpath_hop_t *layer_hint) {
  return layer_hint ? &layer_hint->package_window : &circ->package_window;
}
int *circuit_deliver_window(circuit_t *circ, cpath_hop_t *layer_hint) {
  return layer_hint ? &layer_hint->deliver_window : &circ->deliver_window;
}

}  // namespace

uint64_t relay_cells_seen() { return stats_n_relay_cells_processed; }

// ---- Header and END reasons ----

void relay_header_read(relay_header_t *out, cell_payload_view_t payload) {
  kiv_assert(out);
  byte_reader_t r(payload);
  const bool ok = r.get_u8(&out->command) && r.get_u16(&out->recognized) &&
                  r.get_u16(&out->stream_id) && r.get_bytes(out->integrity, RELAY_INTEGRITY_LEN) &&
                  r.get_u16(&out->length);
  kiv_assert(ok);  // the payload span always holds a whole header
}

void relay_header_write(const relay_header_t &header, cell_payload_t payload) {
  byte_writer_t w(payload.first(RELAY_HEADER_LEN));
  w.put_u8(header.command);
  w.put_u16(header.recognized);
  w.put_u16(header.stream_id);
  w.put_bytes(header.integrity, RELAY_INTEGRITY_LEN);
  w.put_u16(header.length);
  kiv_assert(w.ok() && w.written() == RELAY_HEADER_LEN);
}

const char *end_reason_text(const uint8_t *data, size_t length) {
  if (length == 0) {
    log_message(SEVERITY_WARN, "End cell arrived with length 0. Should be at least 1.");
    return "MALFORMED";
  }
  kiv_assert(data);
  const int reason = static_cast<int8_t>(data[0]);
  switch (reason) {
    case END_REASON_MISC: return "misc error";
    case END_REASON_RESOLVE_FAILED: return "resolve failed";
    case END_REASON_CONNECT_FAILED: return "connect failed";
    case END_REASON_EXIT_POLICY: return "exit policy failed";
    case END_REASON_DESTROYED: return "destroyed";
    case END_REASON_DONE: return "closed normally";
    case END_REASON_TIMEOUT: return "gave up (timeout)";
    default:
      log_message(SEVERITY_WARN, "Reason for ending (%d) not recognized.", reason);
      return "MALFORMED";
  }
}

// ---- Crypting and recognition ----

namespace {

// relay_crypt, with the payload's bytes taken from `from` as the first layer
// comes off (from == the cell's own payload for crypting in place).
int relay_crypt_from(circuit_t *circ, cell_t *cell, const uint8_t *from, int direction,
                     cpath_hop_t **layer_hint_out, bool *recognized_out) {
  kiv_assert(circ && cell && from && layer_hint_out && recognized_out);
  kiv_assert(direction == CELL_DIRECTION_IN || direction == CELL_DIRECTION_OUT);
  *layer_hint_out = nullptr;
  *recognized_out = false;
  cell_payload_t payload(cell->payload);

  if (direction == CELL_DIRECTION_IN) {
    if (!CIRCUIT_IS_ORIGIN(circ)) {
      // A router adds its layer to cells going back; they are never for it.
      if (!circ->p_crypto) return -1;
      relay_crypt_one_layer_from(circ->p_crypto.get(), from, payload);
      return 0;
    }
    cpath_hop_t *first = circ->cpath;
    if (!first || first->state != CPATH_STATE_OPEN) {
      log_message(SEVERITY_WARN, "Relay cell before first created cell? Closing.");
      return -1;
    }
    // Peel layers from the first hop outward until one hop recognises it.
    cpath_hop_t *hop = first;
    relay_crypt_one_layer_from(hop->b_crypto.get(), from, payload);
    for (;;) {
      if (relay_cell_is_recognized(hop->b_digest, payload)) {
        *layer_hint_out = hop;
        *recognized_out = true;
        return 0;
      }
      hop = hop->next;
      if (!hop || hop == first || hop->state != CPATH_STATE_OPEN) break;
      relay_crypt_one_layer(hop->b_crypto.get(), payload);
    }
    log_message(SEVERITY_WARN, "in-cell at OP not recognized. Closing.");
    return -1;
  }

  // Away from the origin: only a router on the circuit takes a layer off.
  if (!circ->n_crypto || !circ->n_digest) return -1;
  relay_crypt_one_layer_from(circ->n_crypto.get(), from, payload);
  *recognized_out = relay_cell_is_recognized(circ->n_digest, payload);
  return 0;
}

int circuit_receive_relay(cell_t *cell, const uint8_t *from, circuit_t *circ, int direction);

}  // namespace

int relay_crypt(circuit_t *circ, cell_t *cell, int direction, cpath_hop_t **layer_hint_out,
                bool *recognized_out) {
  kiv_assert(cell);
  return relay_crypt_from(circ, cell, cell->payload, direction, layer_hint_out, recognized_out);
}

int circuit_receive_relay_cell(cell_t *cell, circuit_t *circ, int direction) {
  kiv_assert(cell);
  return circuit_receive_relay(cell, cell->payload, circ, direction);
}

int circuit_receive_relay_wire(std::span<const uint8_t, CELL_WIRE_LEN> wire, circuit_t *circ,
                               int direction, cell_t *cell) {
  kiv_assert(cell);
  byte_reader_t r(wire);
  std::span<const uint8_t> payload;
  const bool ok = r.get_u16(&cell->circ_id) && r.get_u8(&cell->command) &&
                  r.get_span(CELL_PAYLOAD_LEN, &payload) && r.empty();
  kiv_assert(ok);  // the span has the wire size
  if (circ->marked_for_close) {
    // Dropped; the record still holds the whole cell for whoever looks.
    std::memcpy(cell->payload, payload.data(), CELL_PAYLOAD_LEN);
    return 0;
  }
  return circuit_receive_relay(cell, payload.data(), circ, direction);
}

namespace {

int circuit_receive_relay(cell_t *cell, const uint8_t *from, circuit_t *circ, int direction) {
  kiv_assert(cell && circ);
  kiv_assert(direction == CELL_DIRECTION_IN || direction == CELL_DIRECTION_OUT);
  if (circ->marked_for_close) return 0;

  cpath_hop_t *layer_hint = nullptr;
  bool recognized = false;
  if (relay_crypt_from(circ, cell, from, direction, &layer_hint, &recognized) < 0) {
    log_message(SEVERITY_WARN, "relay crypt failed. Dropping connection.");
    return -1;
  }

  if (recognized) {
    relay_header_t rh;
    relay_header_read(&rh, cell->payload);
    connection_t *stream = relay_lookup_stream(rh, circ, direction);
    if (direction == CELL_DIRECTION_OUT) {
      log_message(SEVERITY_DEBUG, "Sending away from origin.");
      if (connection_edge_process_relay_cell(cell, circ, stream, nullptr) < 0) {
        log_message(SEVERITY_WARN, "connection_edge_process_relay_cell (away from origin) failed.");
        return -1;
      }
    } else {
      log_message(SEVERITY_DEBUG, "Sending to origin.");
      if (connection_edge_process_relay_cell(cell, circ, stream, layer_hint) < 0) {
        log_message(SEVERITY_WARN, "connection_edge_process_relay_cell (at origin) failed.");
        return -1;
      }
    }
    return 0;
  }

  // Not for us: pass it on along the circuit.
  connection_t *conn;
  if (direction == CELL_DIRECTION_OUT) {
    cell->circ_id = circ->n_circ_id;
    conn = circ->n_conn;
  } else {
    cell->circ_id = circ->p_circ_id;
    conn = circ->p_conn;
  }
  if (conn) {
    log_message(SEVERITY_DEBUG, "Passing on unrecognized cell.");
    relay_queue_cell(cell, conn);
    return 0;
  }

  if (direction != CELL_DIRECTION_OUT || !circ->rend_splice) {
    log_message(SEVERITY_WARN, "Didn't recognize cell, but circ stops here! Closing circ.");
    return -1;
  }
  // At a rendezvous point the cell crosses to the joined circuit and travels
  // back toward that circuit's origin.
  circuit_t *partner = circ->rend_splice;
  kiv_assert(circ->purpose == CIRCUIT_PURPOSE_REND_ESTABLISHED);
  kiv_assert(partner->purpose == CIRCUIT_PURPOSE_REND_ESTABLISHED);
  cell->circ_id = partner->p_circ_id;
  if (circuit_receive_relay_cell(cell, partner, CELL_DIRECTION_IN) < 0) {
    // Our caller marks this circuit, and marking one of a joined pair marks
    // the other.
    log_message(SEVERITY_WARN, "Error relaying cell across rendezvous; closing circuits");
    return -1;
  }
  return 0;
}

}  // namespace

// ---- Sending ----

int relay_encrypt_outgoing(cell_t *cell, circuit_t *circ, int direction,
                           cpath_hop_t *layer_hint) {
  kiv_assert(cell && circ);
  cell_payload_t payload(cell->payload);
  if (direction == CELL_DIRECTION_OUT) {
    // From the origin: stamp for the addressee, then add its layer and the
    // layer of every hop before it; the first hop's layer ends up outermost.
    if (!layer_hint || !layer_hint->f_digest) return -1;
    cell->circ_id = circ->n_circ_id;
    relay_set_digest(layer_hint->f_digest.get(), payload);
    cpath_hop_t *hop = layer_hint;
    for (;;) {
      if (!hop->f_crypto) return -1;
      log_message(SEVERITY_DEBUG, "crypting a layer of the relay cell.");
      relay_crypt_one_layer(hop->f_crypto.get(), payload);
      if (hop == circ->cpath) break;
      hop = hop->prev;
      if (!hop) return -1;
    }
    return 0;
  }
  if (!circ->p_digest || !circ->p_crypto) return -1;
  cell->circ_id = circ->p_circ_id;
  relay_set_digest(circ->p_digest.get(), payload);
  relay_crypt_one_layer(circ->p_crypto.get(), payload);
  return 0;
}

int circuit_package_relay_cell(cell_t *cell, circuit_t *circ, int direction,
                               cpath_hop_t *layer_hint) {
  connection_t *conn;
  if (direction == CELL_DIRECTION_OUT) {
    conn = circ->n_conn;
    if (!conn) {
      log_message(SEVERITY_WARN, "outgoing relay cell has n_conn==NULL. Dropping.");
      return 0;
    }
  } else {
    conn = circ->p_conn;
    if (!conn) {
      log_message(SEVERITY_WARN, "incoming relay cell has p_conn==NULL. Dropping.");
      return 0;
    }
  }
  if (relay_encrypt_outgoing(cell, circ, direction, layer_hint) < 0) {
    log_message(SEVERITY_WARN, "Error during relay encryption");
    return -1;
  }
  relay_queue_cell(cell, conn);
  return 0;
}

int connection_edge_send_command(connection_t *from_stream, circuit_t *circ,
                                 uint8_t relay_command, const uint8_t *data, size_t data_len,
                                 cpath_hop_t *layer_hint) {
  if (!circ) {
    log_message(SEVERITY_WARN, "no circ. Closing conn.");
    kiv_assert(from_stream);
    from_stream->has_sent_end = 1;
    connection_mark_for_close(from_stream);
    return -1;
  }
  kiv_assert(data_len <= RELAY_PAYLOAD_SIZE);
  kiv_assert(data || data_len == 0);

  cell_t cell;
  cell.command = CELL_CMD_RELAY;
  const int direction = layer_hint ? CELL_DIRECTION_OUT : CELL_DIRECTION_IN;
  cell.circ_id = layer_hint ? circ->n_circ_id : circ->p_circ_id;

  relay_header_t rh;
  rh.command = relay_command;
  rh.stream_id = from_stream ? from_stream->stream_id : 0;
  rh.length = static_cast<uint16_t>(data_len);
  relay_header_write(rh, cell.payload);
  byte_writer_t w(cell_payload_t(cell.payload).subspan(RELAY_HEADER_LEN));
  w.put_bytes(data, data_len);
  kiv_assert(w.ok());

  log_message(SEVERITY_DEBUG, "delivering %d cell %s.", relay_command, direction_name(direction));
  if (circuit_package_relay_cell(&cell, circ, direction, layer_hint) < 0) {
    log_message(SEVERITY_WARN, "circuit_package_relay_cell failed. Closing.");
    circuit_mark_for_close(circ);
    return -1;
  }
  return 0;
}

// ---- Dispatch of recognised cells ----

namespace {

// Sends an END for the stream (unless one went already) and marks it.
void relay_end_stream(connection_t *stream, uint8_t reason) {
  if (!stream->has_sent_end) (void)edge_send_end(stream, reason, stream->cpath_layer);
  if (!stream->marked_for_close) connection_mark_for_close(stream);
}

// An END for an application stream still waiting for CONNECTED on a general
// circuit: an exit that refuses the destination by policy, or could not
// resolve its name, sends the stream elsewhere. True when the stream lives
// on (waiting for or attached to another circuit); false when it must end.
bool relay_pending_end_retries(const relay_header_t &rh, const uint8_t *data, circuit_t *circ,
                               connection_t *stream) {
  if (stream->type != CONN_TYPE_AP || circ->purpose != CIRCUIT_PURPOSE_C_GENERAL ||
      rh.length == 0) {
    return false;
  }
  const socks_request_t *req = stream->socks_request.get();
  byte_reader_t r(data, rh.length);
  uint8_t reason = 0;
  (void)r.get_u8(&reason);
  if (reason == END_REASON_EXIT_POLICY && rh.length >= 5) {
    log_message(SEVERITY_INFO, "Address %s refused due to exit policy. Retrying.", req->address);
    uint32_t addr = 0;
    if (r.get_u32(&addr) && addr) addr_cache_set(req->address, addr);
    stream->state = AP_CONN_STATE_CIRCUIT_WAIT;
    circuit_unlink_stream(circ, stream);
    stream->cpath_layer = nullptr;
    // An exit whose real policy is stricter than the one the directory shows
    // would otherwise get the same stream straight back, for ever.
    if (circ->timestamp_dirty) circ->timestamp_dirty -= options.NewCircuitPeriod;
    if (ap_attach_to_circuit(stream) >= 0) return true;
    log_message(SEVERITY_INFO, "Giving up on retrying (from exitpolicy); conn can't be handled.");
    return false;
  }
  if (reason == END_REASON_RESOLVE_FAILED) {
    if (addr_cache_note_failure(req->address) >= MAX_RESOLVE_FAILURES) {
      log_message(SEVERITY_WARN, "Have tried resolving address %s at %d different places. Giving up.",
                  req->address, MAX_RESOLVE_FAILURES);
      return false;
    }
    log_message(SEVERITY_INFO, "Resolve of '%s' failed, trying again.", req->address);
    circuit_log_route(SEVERITY_INFO, circ);
    stream->state = AP_CONN_STATE_CIRCUIT_WAIT;
    circuit_unlink_stream(circ, stream);
    stream->cpath_layer = nullptr;
    // This circuit's exit has had its chance: the stream goes elsewhere.
    if (circ->timestamp_dirty) circ->timestamp_dirty -= options.NewCircuitPeriod;
    stream->last_read_time = time(nullptr);
    if (ap_attach_to_circuit(stream) >= 0) return true;
    log_message(SEVERITY_INFO, "Giving up on retrying (from resolvefailed); conn can't be handled.");
    return false;
  }
  return false;
}

// A stream that exists but is not open yet: only its end, or (for an
// application stream) its CONNECTED, may arrive.
int relay_process_pending_stream(const relay_header_t &rh, const uint8_t *data, circuit_t *circ,
                                 connection_t *stream) {
  if (rh.command == RELAY_END) {
    if (relay_pending_end_retries(rh, data, circ, stream)) return 0;
    log_message(SEVERITY_INFO, "Edge got end (%s) before we're connected. Marking for close.",
                end_reason_text(data, rh.length));
    if (CIRCUIT_IS_ORIGIN(circ)) circuit_log_route(SEVERITY_INFO, circ);
    stream->has_sent_end = 1;
    if (!stream->marked_for_close) connection_mark_for_close(stream);
    return 0;
  }
  if (rh.command == RELAY_CONNECTED && stream->type == CONN_TYPE_AP) {
    if (stream->state != AP_CONN_STATE_CONNECT_WAIT) {
      log_message(SEVERITY_WARN, "Got 'connected' while not in state connect_wait. Dropping.");
      return 0;
    }
    stream->state = AP_CONN_STATE_OPEN;
    // The exit tells where the name led; later streams to it say so in
    // their BEGIN, and the choice of exits can use it.
    if (rh.length >= 4) {
      byte_reader_t r(data, rh.length);
      uint32_t addr = 0;
      if (r.get_u32(&addr) && addr) addr_cache_set(stream->socks_request->address, addr);
    }
    log_message(SEVERITY_INFO, "'connected' received after %d seconds.",
                static_cast<int>(time(nullptr) - stream->last_read_time));
    if (CIRCUIT_IS_ORIGIN(circ)) circuit_log_route(SEVERITY_INFO, circ);
    ap_send_socks_reply(stream, nullptr, 0, true);
    stream->socks_request->has_finished = 1;
    // Whatever the application sent meanwhile goes out now.
    if (edge_package_input(stream) < 0) relay_end_stream(stream, END_REASON_MISC);
    return 0;
  }
  log_message(SEVERITY_WARN, "Got an unexpected relay command %d, in state %d (%s). Closing.",
              rh.command, stream->state, connection_state_name(stream->type, stream->state));
  relay_end_stream(stream, END_REASON_MISC);
  return -1;
}

// A circuit-level SENDME raises the package window by one step. An honest
// receiver only acknowledges cells it was sent, so the window can never grow
// beyond its start; a SENDME that would push it further is a protocol
// violation.
int relay_circuit_sendme(circuit_t *circ, cpath_hop_t *layer_hint) {
  int *window = circuit_package_window(circ, layer_hint);
  if (*window > CIRCUIT_WINDOW_START - CIRCUIT_WINDOW_STEP) {
    log_message(SEVERITY_WARN, "Unexpected circuit-level sendme: package window already %d. Closing.",
                *window);
    return -1;
  }
  *window += CIRCUIT_WINDOW_STEP;
  if (layer_hint) {
    log_message(SEVERITY_DEBUG, "circ-level sendme at origin, packagewindow %d.", *window);
  } else {
    log_message(SEVERITY_DEBUG, "circ-level sendme at non-origin, packagewindow %d.", *window);
  }
  circuit_resume_streams(circ, layer_hint);
  return 0;
}

}  // namespace

int connection_edge_process_relay_cell(cell_t *cell, circuit_t *circ, connection_t *stream,
                                       cpath_hop_t *layer_hint) {
  kiv_assert(cell && circ);
  relay_header_t rh;
  relay_header_read(&rh, cell->payload);
  log_message(SEVERITY_DEBUG, "Now seen %llu relay cells here.",
              static_cast<unsigned long long>(++stats_n_relay_cells_processed));

  // The length comes from the peer: nothing below may look at the data
  // before it is known to lie inside the cell.
  if (rh.length > RELAY_PAYLOAD_SIZE) {
    log_message(SEVERITY_WARN, "Relay cell length field too long (%d). Closing circuit.",
                rh.length);
    return -1;
  }
  const uint8_t *data = cell->payload + RELAY_HEADER_LEN;

  if (stream && stream->state != AP_CONN_STATE_OPEN && stream->state != EXIT_CONN_STATE_OPEN) {
    return relay_process_pending_stream(rh, data, circ, stream);
  }
  // EXIT_CONN_STATE_OPEN (3) also names an open OR connection's state, but a
  // stream here is always an application or exit connection.

  switch (rh.command) {
    case RELAY_BEGIN:
      if (layer_hint && circ->purpose != CIRCUIT_PURPOSE_S_REND_JOINED) {
        log_message(SEVERITY_WARN, "relay begin request unsupported at AP. Dropping.");
      } else if (stream) {
        log_message(SEVERITY_WARN, "begin cell for known stream. Dropping.");
      } else {
        return exit_handle_begin(cell, circ);
      }
      return 0;

    case RELAY_DATA: {
      int *window = circuit_deliver_window(circ, layer_hint);
      // Checked before the decrement, so that a window never goes negative
      // (the circuit's own invariants hold while it is being closed).
      if (*window <= 0) {
        log_message(SEVERITY_WARN, "(relay data) circ deliver_window below 0. Killing.");
        if (stream) relay_end_stream(stream, END_REASON_MISC);
        return -1;
      }
      --*window;
      log_message(SEVERITY_DEBUG, "circ deliver_window now %d.", *window);
      circuit_maybe_send_sendme(circ, layer_hint);
      if (circ->marked_for_close) return 0;
      if (!stream) {
        log_message(SEVERITY_INFO, "data cell dropped, unknown stream.");
        return 0;
      }
      if (stream->deliver_window <= 0) {
        log_message(SEVERITY_WARN, "(relay data) conn deliver_window below 0. Killing.");
        return -1;
      }
      --stream->deliver_window;
      connection_write(data, rh.length, stream);
      stream_maybe_send_sendme(stream);
      return 0;
    }

    case RELAY_END:
      if (!stream) {
        log_message(SEVERITY_INFO, "end cell (%s) dropped, unknown stream.",
                    end_reason_text(data, rh.length));
        return 0;
      }
      log_message(SEVERITY_INFO, "end cell (%s) for stream %d. Removing stream.",
                  end_reason_text(data, rh.length), rh.stream_id);
      // No END goes back, and what the application has not read yet still
      // reaches it.
      stream->has_sent_end = 1;
      if (!stream->marked_for_close) {
        connection_mark_for_close(stream);
        stream->hold_until_flushed = 1;
      }
      return 0;

    case RELAY_CONNECTED:
      if (stream) {
        log_message(SEVERITY_WARN, "'connected' unsupported while open. Closing circ.");
        return -1;
      }
      log_message(SEVERITY_INFO, "'connected' received, no conn attached anymore. Ignoring.");
      return 0;

    case RELAY_SENDME:
      if (stream) {
        if (stream->package_window > STREAM_WINDOW_START - STREAM_WINDOW_STEP) {
          log_message(SEVERITY_WARN,
                      "Unexpected stream-level sendme: package window already %d. Closing.",
                      stream->package_window);
          return -1;
        }
        stream->package_window += STREAM_WINDOW_STEP;
        log_message(SEVERITY_DEBUG, "stream-level sendme, packagewindow now %d.",
                    stream->package_window);
        connection_start_reading(stream);
        (void)edge_package_input(stream);  // a stream without a circuit closes itself
        return 0;
      }
      if (rh.stream_id != 0) {
        // A late acknowledgement for a stream that has just closed: the
        // circuit's window is not the stream's, and raising it would let the
        // next honest circuit-level SENDME look like a violation.
        log_message(SEVERITY_INFO, "sendme cell dropped, unknown stream %d.", rh.stream_id);
        return 0;
      }
      return relay_circuit_sendme(circ, layer_hint);

    case RELAY_EXTEND:
      if (stream) {
        log_message(SEVERITY_WARN, "'extend' for non-zero stream. Dropping.");
        return 0;
      }
      if (!relay_hooks.handle_extend) {
        log_message(SEVERITY_WARN, "'extend' but this node cannot extend circuits. Closing.");
        return -1;
      }
      return relay_hooks.handle_extend(cell, circ);

    case RELAY_EXTENDED:
      if (!layer_hint) {
        log_message(SEVERITY_WARN, "'extended' unsupported at non-origin. Dropping.");
        return 0;
      }
      log_message(SEVERITY_DEBUG, "Got an extended cell! Yay.");
      if (rh.length < ONIONSKIN_ANSWER_LEN || !relay_hooks.finish_handshake ||
          relay_hooks.finish_handshake(circ, data) < 0) {
        log_message(SEVERITY_WARN, "circuit_finish_handshake failed.");
        return -1;
      }
      if (!relay_hooks.send_next_onion_skin || relay_hooks.send_next_onion_skin(circ) < 0) {
        log_message(SEVERITY_INFO, "circuit_send_next_onion_skin() failed.");
        return -1;
      }
      return 0;

    case RELAY_TRUNCATE:
      if (layer_hint) {
        log_message(SEVERITY_WARN, "'truncate' unsupported at origin. Dropping.");
        return 0;
      }
      if (circ->n_conn) {
        circuit_send_destroy(circ->n_circ_id, circ->n_conn);
        circuit_set_n_circid_conn(circ, circ->n_circ_id, nullptr);
      }
      log_message(SEVERITY_DEBUG, "Processed 'truncate', replying.");
      (void)connection_edge_send_command(nullptr, circ, RELAY_TRUNCATED, nullptr, 0, nullptr);
      return 0;

    case RELAY_TRUNCATED:
      if (!layer_hint) {
        log_message(SEVERITY_WARN, "'truncated' unsupported at non-origin. Dropping.");
        return 0;
      }
      // The whole circuit goes; it is not trimmed and re-extended.
      if (!circ->marked_for_close) circuit_mark_for_close(circ);
      return 0;

    case RELAY_PADDING:
      log_message(SEVERITY_INFO, "Got a relay-level padding cell. Dropping.");
      return 0;

    default:
      if (rh.command >= _RELAY_REND_COMMAND_MIN && rh.command <= _RELAY_REND_COMMAND_MAX) {
        // The rendezvous handlers close whatever they must themselves.
        rend_cell_dispatch(circ, rh.command, rh.length, data);
        return 0;
      }
      log_message(SEVERITY_WARN, "unknown relay command %d.", rh.command);
      return -1;
  }
}

// ---- Flow control ----

namespace {

// The stream's input is packaged straight out of its buffer, and what went
// into cells is taken off the front once, when packaging stops: taking each
// cell's bytes off in turn would move the rest of a full read once per cell.
// Nothing that packaging calls touches the stream's input.
struct packaged_input_t {
  buf_t *buf;
  size_t used = 0;
  explicit packaged_input_t(buf_t *b) : buf(b) {}
  ~packaged_input_t() {
    if (used) buf_remove_from_front(buf, used);
  }
  packaged_input_t(const packaged_input_t &) = delete;
  packaged_input_t &operator=(const packaged_input_t &) = delete;
};

}  // namespace

int edge_package_input(connection_t *stream) {
  kiv_assert(stream);
  kiv_assert(stream->type == CONN_TYPE_AP || stream->type == CONN_TYPE_EXIT);
  packaged_input_t input(stream->inbuf.get());
  for (;;) {
    circuit_t *circ = circuit_find_by_conn(stream);
    if (!circ) {
      log_message(SEVERITY_INFO, "conn has no circuits! Closing.");
      return -1;
    }
    if (circuit_maybe_block_streams(circ, stream->cpath_layer)) return 0;
    if (stream->package_window <= 0) {
      log_message(SEVERITY_WARN, "called with package_window %d. Tell Garvik.",
                  stream->package_window);
      connection_stop_reading(stream);
      return 0;
    }
    const std::span<const uint8_t> waiting = buf_data(input.buf).subspan(input.used);
    if (waiting.empty()) return 0;
    const size_t n = std::min(waiting.size(), RELAY_PAYLOAD_SIZE);
    input.used += n;
    log_message(SEVERITY_DEBUG, "(%d) Packaging %d bytes (%d waiting).", stream->s,
                static_cast<int>(n), static_cast<int>(waiting.size() - n));
    if (connection_edge_send_command(stream, circ, RELAY_DATA, waiting.data(), n,
                                     stream->cpath_layer) < 0) {
      return 0;  // the circuit is already marked
    }
    int *window = circuit_package_window(circ, stream->cpath_layer);
    kiv_assert(*window > 0);
    --*window;
    if (--stream->package_window <= 0) {
      connection_stop_reading(stream);
      log_message(SEVERITY_DEBUG, "conn->package_window reached 0.");
      circuit_maybe_block_streams(circ, stream->cpath_layer);
      return 0;
    }
    log_message(SEVERITY_DEBUG, "conn->package_window is now %d", stream->package_window);
  }
}

int circuit_maybe_block_streams(circuit_t *circ, cpath_hop_t *layer_hint) {
  log_message(SEVERITY_DEBUG, "considering");
  if (!layer_hint) {
    if (circ->package_window > 0) return 0;
    log_message(SEVERITY_DEBUG, "yes, not-at-origin. stopped.");
    for (connection_t *s = circ->n_streams; s; s = s->next_stream) connection_stop_reading(s);
    return 1;
  }
  if (layer_hint->package_window > 0) return 0;
  log_message(SEVERITY_DEBUG, "yes, at-origin. stopped.");
  for (connection_t *s = circ->n_streams; s; s = s->next_stream) {
    if (s->cpath_layer == layer_hint) connection_stop_reading(s);
  }
  for (connection_t *s = circ->p_streams; s; s = s->next_stream) {
    if (s->cpath_layer == layer_hint) connection_stop_reading(s);
  }
  return 1;
}

void circuit_resume_streams(circuit_t *circ, cpath_hop_t *layer_hint) {
  log_message(SEVERITY_DEBUG, "resuming");
  for (connection_t *list : {circ->n_streams, circ->p_streams}) {
    for (connection_t *s = list; s; s = s->next_stream) {
      if (s->package_window <= 0) continue;
      if (layer_hint && s->cpath_layer != layer_hint) continue;
      connection_start_reading(s);
      (void)edge_package_input(s);
      if (circ->marked_for_close || circuit_maybe_block_streams(circ, layer_hint)) return;
    }
  }
}

void circuit_maybe_send_sendme(circuit_t *circ, cpath_hop_t *layer_hint) {
  int *window = circuit_deliver_window(circ, layer_hint);
  while (*window < CIRCUIT_SENDME_THRESHOLD) {
    log_message(SEVERITY_DEBUG, "Queueing circuit sendme.");
    *window += CIRCUIT_WINDOW_STEP;
    if (connection_edge_send_command(nullptr, circ, RELAY_SENDME, nullptr, 0, layer_hint) < 0) {
      log_message(SEVERITY_WARN, "connection_edge_send_command failed. Circuit's closed.");
      return;
    }
  }
}

void stream_maybe_send_sendme(connection_t *stream) {
  if (connection_outbuf_is_full(stream)) return;  // asked again once flushed
  circuit_t *circ = circuit_find_by_conn(stream);
  if (!circ) {
    log_message(SEVERITY_INFO, "No circuit associated with conn. Skipping.");
    return;
  }
  while (stream->deliver_window < STREAM_SENDME_THRESHOLD) {
    log_message(SEVERITY_DEBUG, "Outbuf %d, Queueing stream sendme.", stream->outbuf_flush_len);
    stream->deliver_window += STREAM_WINDOW_STEP;
    if (connection_edge_send_command(stream, circ, RELAY_SENDME, nullptr, 0,
                                     stream->cpath_layer) < 0) {
      log_message(SEVERITY_WARN, "connection_edge_send_command failed. Returning.");
      return;
    }
  }
}

}  // namespace kiv
