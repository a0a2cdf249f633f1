// Feeds arbitrary relay payloads through crypting, recognition and dispatch
// on a two-node circuit held in memory: an origin with one hop, and that
// hop's router circuit. The input is a sequence of records; each starts with
// a mode byte and carries up to one payload:
//   mode 0: a payload the origin stamps and encrypts (so it is recognised at
//           the router and its header, whatever it says, reaches dispatch);
//   mode 1: raw bytes arriving at the router from the origin side (in their
//           wire form);
//   mode 2: a payload the router stamps and encrypts toward the origin;
//   mode 3: raw bytes arriving at the origin.
// A recognised cell goes on to the dispatch of recognised cells, as the
// link layer hands it over, and the circuit events it causes run after it.
// A -1 closes the circuit as the cell dispatcher would; later cells for it
// are dropped. Nothing may crash, assert or touch memory it does not own.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bytes.h"
#include "circuitlist.h"
#include "command.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto_cipher.h"
#include "crypto_digest.h"
#include "dispatch.h"
#include "relay.h"

using namespace kiv;

namespace {

void discard_cell(const cell_t *, connection_t *) {}

void init_keys(const uint8_t seed, crypto_digest_ptr *fd, crypto_digest_ptr *bd,
               crypto_cipher_ptr *fc, crypto_cipher_ptr *bc) {
  uint8_t m[CPATH_KEY_MATERIAL_LEN];
  for (size_t i = 0; i < sizeof m; ++i) m[i] = static_cast<uint8_t>(seed + i * 7);
  fd->reset(crypto_digest_new());
  crypto_digest_feed(fd->get(), m, DIGEST_LEN);
  bd->reset(crypto_digest_new());
  crypto_digest_feed(bd->get(), m + 20, DIGEST_LEN);
  fc->reset(crypto_cipher_new_with_key(m + 40, 1));
  bc->reset(crypto_cipher_new_with_key(m + 56, 0));
}

// What the link layer does with a relay cell's result.
void settle(int result, circuit_t *circ, cell_t *cell, int direction, cpath_hop_t *layer_hint) {
  if (result == 1) result = command_process_relay_cell(cell, circ, direction, layer_hint);
  if (result < 0 && !circ->marked_for_close) circuit_mark_for_close(circ);
}

void deliver(circuit_t *circ, cell_t *cell, int direction) {
  cpath_hop_t *layer_hint = nullptr;
  settle(circuit_receive_relay_cell(cell, circ, direction, &layer_hint), circ, cell, direction,
         layer_hint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  connection_or_send_seam.replace_for_tests(discard_cell);
  connection_ptr link_owner = connection_create(CONN_TYPE_OR);
  connection_t *link = link_owner.get();
  link->state = OR_CONN_STATE_OPEN;

  circuit_t *origin = circuit_create(0, nullptr);
  origin->purpose = CIRCUIT_PURPOSE_C_GENERAL;
  origin->state = CIRCUIT_STATE_OPEN;
  circuit_set_n_circid_conn(origin, 7, link);
  auto *hop = new cpath_hop_t;
  init_keys(1, &hop->f_digest, &hop->b_digest, &hop->f_crypto, &hop->b_crypto);
  hop->state = CPATH_STATE_OPEN;
  hop->next = hop->prev = hop;
  origin->cpath = hop;

  circuit_t *router = circuit_create(7, link);
  router->purpose = CIRCUIT_PURPOSE_RELAY;
  router->state = CIRCUIT_STATE_OPEN;
  init_keys(1, &router->n_digest, &router->p_digest, &router->n_crypto, &router->p_crypto);

  size_t pos = 0;
  while (pos < size) {
    const uint8_t mode = data[pos++] & 3;
    const size_t n = size - pos < CELL_PAYLOAD_LEN ? size - pos : CELL_PAYLOAD_LEN;
    cell_t cell;
    cell.command = CELL_CMD_RELAY;
    std::memcpy(cell.payload, data + pos, n);
    pos += n;
    switch (mode) {
      case 0:
        if (origin->marked_for_close) break;
        if (relay_encrypt_outgoing(&cell, origin, CELL_DIRECTION_OUT, hop) == 0) {
          deliver(router, &cell, CELL_DIRECTION_OUT);
        }
        break;
      case 1: {
        // Raw bytes in their wire form, through the one-pass unpacking path.
        uint8_t wire[CELL_WIRE_LEN];
        byte_writer_t w(wire, sizeof wire);
        w.put_u16(7);
        w.put_u8(CELL_CMD_RELAY);
        w.put_bytes(cell.payload, CELL_PAYLOAD_LEN);
        cell_t unpacked;
        cpath_hop_t *layer_hint = nullptr;
        settle(circuit_receive_relay_wire(wire, router, CELL_DIRECTION_OUT, &unpacked, &layer_hint),
               router, &unpacked, CELL_DIRECTION_OUT, layer_hint);
        break;
      }
      case 2:
        if (router->marked_for_close) break;
        if (relay_encrypt_outgoing(&cell, router, CELL_DIRECTION_IN, nullptr) == 0) {
          deliver(origin, &cell, CELL_DIRECTION_IN);
        }
        break;
      default:
        deliver(origin, &cell, CELL_DIRECTION_IN);
        break;
    }
    dispatch_circuit_events();
    if (!origin->marked_for_close) circuit_check_invariants(origin);
    if (!router->marked_for_close) circuit_check_invariants(router);
  }

  circuit_list_free_all();
  connection_or_send_seam.restore();
  return 0;
}
