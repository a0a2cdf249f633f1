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
// (timeout)", "done sending" (the half-close), or "MALFORMED" (with a
// warning) for an empty END or an unknown reason.
const char *end_reason_text(const uint8_t *data, size_t length);

// The data of a relay cell whose header says `length` bytes (at most
// RELAY_PAYLOAD_SIZE: checked by whoever reads the header first).
std::span<const uint8_t> relay_cell_data(const cell_t &cell, const relay_header_t &header);

// ---- Receiving ---------------------------------------------------------

// Handles one RELAY cell that arrived on circ travelling in `direction`
// (CELL_DIRECTION_OUT when it came over the origin-side link): removes this
// node's layer, and passes a cell addressed further on to the next hop (or
// across a rendezvous splice). Returns 1 when the cell is addressed here
// (its payload now in the clear; at the origin *layer_hint_out is the hop
// that sent it, elsewhere null); 0 when it was passed on, or dropped for a
// circuit already marked; -1 when the circuit must be closed (the caller
// marks it).
[[nodiscard]] int circuit_receive_relay_cell(cell_t *cell, circuit_t *circ, int direction,
                                             cpath_hop_t **layer_hint_out);

// The same for a RELAY cell still in its 512-byte wire form, for a link
// layer that has found the cell's circuit from its first bytes: the header is
// unpacked into *cell and this node's layer comes off as the payload is
// copied in, which saves relaying a whole pass over the payload. *cell then
// holds the cell as circuit_receive_relay_cell would have left it.
[[nodiscard]] int circuit_receive_relay_wire(std::span<const uint8_t, CELL_WIRE_LEN> wire,
                                             circuit_t *circ, int direction, cell_t *cell,
                                             cpath_hop_t **layer_hint_out);

// The crypting-and-recognition step alone, with no side effects beyond the
// ciphers and digests it advances: removes the layer(s) this node can remove
// and sets *recognized_out when the cell is addressed here (and, at the
// origin, *layer_hint_out to the hop that sent it). Returns 0, or -1 when
// the cell cannot be handled here (the circuit must be closed).
[[nodiscard]] int relay_crypt(circuit_t *circ, cell_t *cell, int direction,
                              cpath_hop_t **layer_hint_out, bool *recognized_out);

// ---- Sending -----------------------------------------------------------

// Builds and sends one relay cell for stream_id (0 for circuit-level
// commands): layer_hint null sends toward the origin, non-null from the
// origin toward that hop. data_len is at most RELAY_PAYLOAD_SIZE. Returns 0,
// or -1 after marking the circuit for close.
[[nodiscard]] int relay_send_command(circuit_t *circ, cpath_hop_t *layer_hint, uint16_t stream_id,
                                     uint8_t relay_command, const uint8_t *data, size_t data_len);

// Sends END for stream_id with `reason` (and, for END_REASON_EXIT_POLICY,
// the address refused). Returns as relay_send_command.
[[nodiscard]] int relay_send_end(circuit_t *circ, cpath_hop_t *layer_hint, uint16_t stream_id,
                                 uint8_t reason, uint32_t refused_addr);

// Stamps the running digest into a built cell, crypts it once per layer and
// queues it. Returns 0 (also when it drops the cell for want of a link).
[[nodiscard]] int circuit_package_relay_cell(cell_t *cell, circuit_t *circ, int direction,
                                             cpath_hop_t *layer_hint);

// The stamping-and-crypting step alone: sets the cell's circuit ID for the
// link it will leave on and applies the layers. Returns 0, or -1 when the
// circuit has no keys for that direction.
[[nodiscard]] int relay_encrypt_outgoing(cell_t *cell, circuit_t *circ, int direction,
                                         cpath_hop_t *layer_hint);

// ---- Circuit-level flow control ------------------------------------------

// The circuit-level windows that a cell to or from layer_hint counts
// against: the hop's at the origin, the circuit's at a router.
int *circuit_package_window(circuit_t *circ, cpath_hop_t *layer_hint);
int *circuit_deliver_window(circuit_t *circ, cpath_hop_t *layer_hint);
// Sends circuit-level SENDMEs while the deliver window is low.
void circuit_maybe_send_sendme(circuit_t *circ, cpath_hop_t *layer_hint);
// A circuit-level SENDME arrived: raises the package window by one step.
// Returns 0, or -1 when it would pass its start (a protocol violation).
[[nodiscard]] int circuit_sendme_received(circuit_t *circ, cpath_hop_t *layer_hint);
// Counts one recognised relay cell (for the debug log).
uint64_t relay_cells_count_one();

}  // namespace kiv
