// Fuzz target: the payload of a RELAY_EXTEND cell as a router reads it once
// its layer is off (relay header, next address and port, onion skin): its
// data, as far as the header's length says, is handed to
// circuit_handle_extend on a relayed circuit (a length beyond one relay
// payload closes the circuit, as the dispatch does). Three links are
// open: the one the circuit came from (a client's), another client's, and
// a verified router's; the input names whichever address and port it
// likes. Whatever it says, no CREATE may go to a link whose peer proved no
// router identity, the process must not crash or assert, and the circuit
// must still pass its invariant checks.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "buffers.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto.h"
#include "crypto_pk.h"
#include "dispatch.h"
#include "kivtls.h"
#include "fuzz_link.h"
#include "main.h"
#include "relay.h"
#include "util.h"

using namespace kiv;

namespace {

struct world_t {
  connection_t *origin_side = nullptr;
  connection_t *client = nullptr;
  connection_t *router = nullptr;
  int peer_fds[3] = {-1, -1, -1};
};

world_t &world() {
  static world_t w = [] {
    world_t n;
    options_reset(&options);
    options.Nickname = "middle";
    crypto_startup();
    if (kiv_tls_context_create(nullptr, 0, nullptr, 0, 1) < 0) abort();
    crypto_pk_t *identity = crypto_pk_new();
    if (crypto_pk_generate(identity) < 0) abort();
    // Addresses and ports the seeds name: 127.0.0.2:40002 and 127.0.0.3:9003.
    n.origin_side = fuzz_open_link(&n.peer_fds[0], 0x7f000001, 40001, "", nullptr);
    n.client = fuzz_open_link(&n.peer_fds[1], 0x7f000002, 40002, "", nullptr);
    n.router = fuzz_open_link(&n.peer_fds[2], 0x7f000003, 9003, "zrouter", identity);
    crypto_pk_free(identity);
    return n;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  world_t &w = world();
  circuit_t *circ = circuit_create(1, w.origin_side);
  circ->purpose = CIRCUIT_PURPOSE_RELAY;
  circ->state = CIRCUIT_STATE_OPEN;
  fuzz_key_relayed_circuit(circ, 0);

  cell_t cell;
  cell.circ_id = 1;
  cell.command = CELL_CMD_RELAY;
  // An empty input may come with a null pointer, which memcpy must never get.
  if (size) std::memcpy(cell.payload, data, size < CELL_PAYLOAD_LEN ? size : CELL_PAYLOAD_LEN);
  relay_header_t rh;
  relay_header_read(&rh, cell.payload);
  const int r =
      rh.length > RELAY_PAYLOAD_SIZE ? -1 : circuit_handle_extend(relay_cell_data(cell, rh), circ);
  if (r < 0 && !circ->marked_for_close) circuit_mark_for_close(circ);
  if (!circ->marked_for_close) circuit_check_invariants(circ);

  // Only the verified router's link may have been asked to CREATE.
  for (connection_t *c : {w.origin_side, w.client}) {
    buf_t *out = c->outbuf.get();
    const std::span<const uint8_t> bytes = buf_data(out);
    for (size_t off = 0; off + CELL_WIRE_LEN <= bytes.size(); off += CELL_WIRE_LEN) {
      if (bytes[off + 2] == CELL_CMD_CREATE) abort();
    }
  }

  if (!circ->marked_for_close) circuit_mark_for_close(circ);
  dispatch_circuit_events();
  circuit_list_reap_marked();
  for (connection_t *c : {w.origin_side, w.client, w.router}) {
    buf_clear(c->outbuf.get());
    c->outbuf_flush_len = 0;
  }
  return 0;
}
