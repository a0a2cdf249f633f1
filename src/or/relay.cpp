// Relay-cell processing and flow control.
#include "relay.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "bytes.h"
#include "circuitlist.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto_cipher.h"
#include "crypto_digest.h"
#include "log.h"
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

}  // namespace

uint64_t relay_cells_count_one() { return ++stats_n_relay_cells_processed; }

int *circuit_package_window(circuit_t *circ, cpath_hop_t *layer_hint) {
  return layer_hint ? &layer_hint->package_window : &circ->package_window;
}
int *circuit_deliver_window(circuit_t *circ, cpath_hop_t *layer_hint) {
  return layer_hint ? &layer_hint->deliver_window : &circ->deliver_window;
}

std::span<const uint8_t> relay_cell_data(const cell_t &cell, const relay_header_t &header) {
  kiv_assert(header.length <= RELAY_PAYLOAD_SIZE);
  byte_reader_t r(std::span<const uint8_t>(cell.payload).subspan(RELAY_HEADER_LEN));
  std::span<const uint8_t> data;
  const bool ok = r.get_span(header.length, &data);
  kiv_assert(ok);
  return data;
}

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
    case END_REASON_DONE_SENDING: return "done sending";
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

int circuit_receive_relay(cell_t *cell, const uint8_t *from, circuit_t *circ, int direction,
                          cpath_hop_t **layer_hint_out);

}  // namespace

int relay_crypt(circuit_t *circ, cell_t *cell, int direction, cpath_hop_t **layer_hint_out,
                bool *recognized_out) {
  kiv_assert(cell);
  return relay_crypt_from(circ, cell, cell->payload, direction, layer_hint_out, recognized_out);
}

int circuit_receive_relay_cell(cell_t *cell, circuit_t *circ, int direction,
                               cpath_hop_t **layer_hint_out) {
  kiv_assert(cell);
  return circuit_receive_relay(cell, cell->payload, circ, direction, layer_hint_out);
}

int circuit_receive_relay_wire(std::span<const uint8_t, CELL_WIRE_LEN> wire, circuit_t *circ,
                               int direction, cell_t *cell, cpath_hop_t **layer_hint_out) {
  kiv_assert(cell);
  byte_reader_t r(wire);
  std::span<const uint8_t> payload;
  const bool ok = r.get_u16(&cell->circ_id) && r.get_u8(&cell->command) &&
                  r.get_span(CELL_PAYLOAD_LEN, &payload) && r.empty();
  kiv_assert(ok);  // the span has the wire size
  if (circ->marked_for_close) {
    // Dropped; the record still holds the whole cell for whoever looks.
    std::memcpy(cell->payload, payload.data(), CELL_PAYLOAD_LEN);
    *layer_hint_out = nullptr;
    return 0;
  }
  return circuit_receive_relay(cell, payload.data(), circ, direction, layer_hint_out);
}

namespace {

int circuit_receive_relay(cell_t *cell, const uint8_t *from, circuit_t *circ, int direction,
                          cpath_hop_t **layer_hint_out) {
  kiv_assert(cell && circ && layer_hint_out);
  kiv_assert(direction == CELL_DIRECTION_IN || direction == CELL_DIRECTION_OUT);
  *layer_hint_out = nullptr;
  if (circ->marked_for_close) return 0;

  bool recognized = false;
  if (relay_crypt_from(circ, cell, from, direction, layer_hint_out, &recognized) < 0) {
    log_message(SEVERITY_WARN, "relay crypt failed. Dropping connection.");
    return -1;
  }
  if (recognized) {
    log_message(SEVERITY_DEBUG, direction == CELL_DIRECTION_OUT ? "Sending away from origin."
                                                                : "Sending to origin.");
    return 1;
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
    connection_or_queue_cell(cell, conn);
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
  // Toward an origin a router only adds its layer: the cell is never for
  // the rendezvous point itself.
  cpath_hop_t *none = nullptr;
  if (circuit_receive_relay_cell(cell, partner, CELL_DIRECTION_IN, &none) < 0) {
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
  connection_or_queue_cell(cell, conn);
  return 0;
}

int relay_send_command(circuit_t *circ, cpath_hop_t *layer_hint, uint16_t stream_id,
                       uint8_t relay_command, const uint8_t *data, size_t data_len) {
  kiv_assert(circ);
  kiv_assert(data_len <= RELAY_PAYLOAD_SIZE);
  kiv_assert(data || data_len == 0);

  cell_t cell;
  cell.command = CELL_CMD_RELAY;
  const int direction = layer_hint ? CELL_DIRECTION_OUT : CELL_DIRECTION_IN;
  cell.circ_id = layer_hint ? circ->n_circ_id : circ->p_circ_id;

  relay_header_t rh;
  rh.command = relay_command;
  rh.stream_id = stream_id;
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

int relay_send_end(circuit_t *circ, cpath_hop_t *layer_hint, uint16_t stream_id, uint8_t reason,
                   uint32_t refused_addr) {
  // The reason, and for an exit-policy refusal the address refused.
  uint8_t payload[1 + 4];
  byte_writer_t w(payload, sizeof payload);
  w.put_u8(reason);
  if (reason == END_REASON_EXIT_POLICY) w.put_u32(refused_addr);
  kiv_assert(w.ok());
  return relay_send_command(circ, layer_hint, stream_id, RELAY_END, payload, w.written());
}

// ---- Circuit-level flow control ----

// A circuit-level SENDME raises the package window by one step. An honest
// receiver only acknowledges cells it was sent, so the window can never grow
// beyond its start; a SENDME that would push it further is a protocol
// violation.
int circuit_sendme_received(circuit_t *circ, cpath_hop_t *layer_hint) {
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
  return 0;
}

void circuit_maybe_send_sendme(circuit_t *circ, cpath_hop_t *layer_hint) {
  int *window = circuit_deliver_window(circ, layer_hint);
  while (*window < CIRCUIT_SENDME_THRESHOLD) {
    log_message(SEVERITY_DEBUG, "Queueing circuit sendme.");
    *window += CIRCUIT_WINDOW_STEP;
    if (relay_send_command(circ, layer_hint, 0, RELAY_SENDME, nullptr, 0) < 0) {
      log_message(SEVERITY_WARN, "connection_edge_send_command failed. Circuit's closed.");
      return;
    }
  }
}

}  // namespace kiv
