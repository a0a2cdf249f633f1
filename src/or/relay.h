// Relay cells: the header at the front of every RELAY payload, crypting once
// per hop in each direction, recognition by the `recognized` field and the
// running digests, forwarding of cells addressed further on (or across a
// rendezvous splice), dispatch of recognised cells, END reasons, and the
// circuit and stream windows with their SENDME acknowledgements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "circuitlist.h"
#include "or.h"

namespace kiv {

struct circuit_t;
struct connection_t;
struct cpath_hop_t;

// The 11-byte relay header, unpacked (host byte order).
struct relay_header_t {
  uint8_t command = 0;
  uint16_t recognized = 0;
  uint16_t stream_id = 0;
  uint8_t integrity[RELAY_INTEGRITY_LEN] = {};
  uint16_t length = 0;
};

using cell_payload_t = std::span<uint8_t, CELL_PAYLOAD_LEN>;
using cell_payload_view_t = std::span<const uint8_t, CELL_PAYLOAD_LEN>;

// Unpacks the header at the front of a payload; the integrity bytes are
// copied unchanged. `length` is not checked here: whoever uses the data
// refuses a length above RELAY_PAYLOAD_SIZE first.
void relay_header_read(relay_header_t *out, cell_payload_view_t payload);
// Packs a header into the front of a payload, leaving the data untouched.
void relay_header_write(const relay_header_t &header, cell_payload_t payload);

// The log text of an END cell's reason byte: "misc error" ... "gave up
// (timeout)", or "MALFORMED" (with a warning) for an empty END or an unknown
// reason.
const char *end_reason_text(const uint8_t *data, size_t length);

// The hooks into the modules above this one (relay_hooks) are declared with
// the circuit list, which uses them too.

// ---- Receiving ---------------------------------------------------------

// Handles one RELAY cell that arrived on circ travelling in `direction`
// (CELL_DIRECTION_OUT when it came over the origin-side link). Removes this
// node's layer, then either dispatches the cell (recognised here) or passes
// it on. Returns 0, or -1 when the circuit must be closed (the caller marks
// it). A cell for a circuit already marked is dropped.
[[nodiscard]] int circuit_receive_relay_cell(cell_t *cell, circuit_t *circ, int direction);

// The same for a RELAY cell still in its 512-byte wire form, for a link
// layer that has found the cell's circuit from its first bytes: the header is
// unpacked into *cell and this node's layer comes off as the payload is
// copied in, which saves relaying a whole pass over the payload. *cell then
// holds the cell as circuit_receive_relay_cell would have left it.
[[nodiscard]] int circuit_receive_relay_wire(std::span<const uint8_t, CELL_WIRE_LEN> wire,
                                             circuit_t *circ, int direction, cell_t *cell);

// The crypting-and-recognition step alone, with no side effects beyond the
// ciphers and digests it advances: removes the layer(s) this node can remove
// and sets *recognized_out when the cell is addressed here (and, at the
// origin, *layer_hint_out to the hop that sent it). Returns 0, or -1 when
// the cell cannot be handled here (the circuit must be closed).
[[nodiscard]] int relay_crypt(circuit_t *circ, cell_t *cell, int direction,
                              cpath_hop_t **layer_hint_out, bool *recognized_out);

// Handles a recognised cell. Returns 0, or -1 when the circuit must be closed.
[[nodiscard]] int connection_edge_process_relay_cell(cell_t *cell, circuit_t *circ,
                                                     connection_t *stream,
                                                     cpath_hop_t *layer_hint);

// ---- Sending -----------------------------------------------------------

// Builds and sends one relay cell. from_stream may be null (circuit-level
// commands); layer_hint null sends toward the origin, non-null from the origin
// toward that hop. data_len is at most RELAY_PAYLOAD_SIZE. Returns 0, or -1
// after marking the circuit (or, with no circuit, the stream) for close.
[[nodiscard]] int connection_edge_send_command(connection_t *from_stream, circuit_t *circ,
                                               uint8_t relay_command, const uint8_t *data,
                                               size_t data_len, cpath_hop_t *layer_hint);

// Stamps the running digest into a built cell, crypts it once per layer and
// queues it. Returns 0 (also when it drops the cell for want of a link).
[[nodiscard]] int circuit_package_relay_cell(cell_t *cell, circuit_t *circ, int direction,
                                             cpath_hop_t *layer_hint);

// The stamping-and-crypting step alone: sets the cell's circuit ID for the
// link it will leave on and applies the layers. Returns 0, or -1 when the
// circuit has no keys for that direction.
[[nodiscard]] int relay_encrypt_outgoing(cell_t *cell, circuit_t *circ, int direction,
                                         cpath_hop_t *layer_hint);

// ---- Flow control ------------------------------------------------------

// Turns the bytes waiting in a stream's input into DATA cells while the
// windows allow. Returns 0, or -1 if the stream has no circuit.
[[nodiscard]] int edge_package_input(connection_t *stream);
// Sends stream-level SENDMEs while the stream's deliver window is low (unless
// its output is too full to take more).
void stream_maybe_send_sendme(connection_t *stream);
// Sends circuit-level SENDMEs while the deliver window (the hop's at the
// origin, the circuit's at a router) is low.
void circuit_maybe_send_sendme(circuit_t *circ, cpath_hop_t *layer_hint);
// If the circuit-level package window is closed, stops reading on the streams
// it feeds and returns 1; else 0.
int circuit_maybe_block_streams(circuit_t *circ, cpath_hop_t *layer_hint);
// Restarts reading and packaging on the streams a reopened window feeds.
void circuit_resume_streams(circuit_t *circ, cpath_hop_t *layer_hint);

// Number of relay cells handled here since start.
uint64_t relay_cells_seen();

}  // namespace kiv
