// Feeds arbitrary rendezvous relay payloads to a router acting as
// introduction and rendezvous point. Four circuits end at the router, each
// with its own link, keys and key hash (bytes 0x00..0x03 repeated). The input
// is a sequence of records:
//   circuit (1 byte, taken modulo 4), command (1 byte, mapped onto the nine
//   rendezvous commands), length (2 bytes, big-endian, cut to what is left
//   and to one relay payload), payload.
// Each becomes a relay cell in the clear that goes straight to the dispatch
// of recognised cells, as the relay layer hands it over once recognised,
// and the circuit events it causes run after it. A closed circuit takes no
// more cells. Nothing
// may crash, assert or touch memory it does not own, and the circuits must
// keep their invariants (a spliced pair points at each other).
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
#include "or.h"
#include "relay.h"

using namespace kiv;

namespace {

void discard_cell(const cell_t *, connection_t *) {}

void init_keys(uint8_t seed, circuit_t *c) {
  uint8_t m[CPATH_KEY_MATERIAL_LEN];
  for (size_t i = 0; i < sizeof m; ++i) m[i] = static_cast<uint8_t>(seed + i * 7);
  c->n_digest.reset(crypto_digest_new());
  crypto_digest_feed(c->n_digest.get(), m, DIGEST_LEN);
  c->p_digest.reset(crypto_digest_new());
  crypto_digest_feed(c->p_digest.get(), m + 20, DIGEST_LEN);
  c->n_crypto.reset(crypto_cipher_new_with_key(m + 40, 1));
  c->p_crypto.reset(crypto_cipher_new_with_key(m + 56, 0));
}

constexpr int NCIRCS = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  connection_or_send_seam.replace_for_tests(discard_cell);
  connection_ptr links[NCIRCS];
  circuit_t *circs[NCIRCS];
  for (int i = 0; i < NCIRCS; ++i) {
    links[i] = connection_create(CONN_TYPE_OR);
    links[i]->state = OR_CONN_STATE_OPEN;
    circs[i] = circuit_create(static_cast<uint16_t>(10 + i), links[i].get());
    circs[i]->purpose = CIRCUIT_PURPOSE_RELAY;
    circs[i]->state = CIRCUIT_STATE_OPEN;
    init_keys(static_cast<uint8_t>(i * 31), circs[i]);
    std::memset(circs[i]->handshake_digest, i, DIGEST_LEN);
  }

  byte_reader_t r(data, size);
  uint8_t which = 0, cmd = 0;
  uint16_t len = 0;
  while (r.get_u8(&which) && r.get_u8(&cmd) && r.get_u16(&len)) {
    size_t n = len;
    if (n > r.remaining()) n = r.remaining();
    if (n > RELAY_PAYLOAD_SIZE) n = RELAY_PAYLOAD_SIZE;
    std::span<const uint8_t> payload;
    (void)r.get_span(n, &payload);
    circuit_t *c = circs[which % NCIRCS];
    if (c->marked_for_close) continue;
    const uint8_t command =
        static_cast<uint8_t>(RELAY_REND_COMMAND_MIN +
                             cmd % (RELAY_REND_COMMAND_MAX - RELAY_REND_COMMAND_MIN + 1));
    cell_t cell;
    cell.command = CELL_CMD_RELAY;
    cell.circ_id = c->p_circ_id;
    relay_header_t rh;
    rh.command = command;
    rh.length = static_cast<uint16_t>(payload.size());
    relay_header_write(rh, cell.payload);
    if (!payload.empty())
      std::memcpy(cell.payload + RELAY_HEADER_LEN, payload.data(), payload.size());
    // The rendezvous handlers close whatever they must themselves.
    (void)command_process_relay_cell(&cell, c, CELL_DIRECTION_OUT, nullptr);
    dispatch_circuit_events();
    for (circuit_t *x : circs) {
      if (!x->marked_for_close) circuit_check_invariants(x);
    }
  }

  circuit_list_free_all();
  connection_or_send_seam.restore();
  return 0;
}
