// Fuzz target: arbitrary bytes arriving on an open OR link, cut into cells
// and dispatched. Each run starts from the same small world: a relayed
// circuit keyed and extended to a second link, an origin circuit with one
// open hop on the fuzzed link, and a circuit whose onion skin waits for a
// CPU worker (there are none). Whatever the cells say, the process must not
// crash or assert, and every circuit that is left must still pass its
// invariant checks.
//
// The input's first byte chooses how many bytes arrive per read (1 to 256,
// or whole), so that partial cells are exercised too.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <cstring>
#include <vector>

#include "circuitbuild.h"
#include "circuitlist.h"
#include "command.h"
#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto.h"
#include "dispatch.h"
#include "kivtls.h"
#include "fuzz_link.h"
#include "main.h"

using namespace kiv;

namespace {

struct world_t {
  connection_t *link = nullptr;  // the fuzzed link
  connection_t *far = nullptr;   // where the relayed circuit continues
  int peer_fds[2] = {-1, -1};
};

world_t &world() {
  static world_t w = [] {
    world_t n;
    options_reset(&options);
    crypto_startup();
    if (kiv_tls_context_create(nullptr, 0, nullptr, 0, 1) < 0) abort();
    n.link = fuzz_open_link(&n.peer_fds[0], 0x7f000001, 9001, "peer");
    n.far = fuzz_open_link(&n.peer_fds[1], 0x7f000002, 9001, "far");
    return n;
  }();
  return w;
}

void key_material(uint8_t seed, uint8_t out[CPATH_KEY_MATERIAL_LEN]) {
  for (size_t i = 0; i < CPATH_KEY_MATERIAL_LEN; ++i) out[i] = static_cast<uint8_t>(seed + i);
}

void build_circuits(world_t &w) {
  uint8_t keys[CPATH_KEY_MATERIAL_LEN];

  // A relayed circuit from the fuzzed link on to the far link; the same ID
  // on both links, which the dispatcher must tell apart by link.
  circuit_t *relayed = circuit_create(1, w.link);
  relayed->purpose = CIRCUIT_PURPOSE_RELAY;
  fuzz_key_relayed_circuit(relayed, 1);
  relayed->state = CIRCUIT_STATE_OPEN;
  circuit_set_n_circid_conn(relayed, 1, w.far);

  // An origin circuit whose first hop is the fuzzed link's peer.
  circuit_t *origin = circuit_create(0, nullptr);
  origin->purpose = CIRCUIT_PURPOSE_C_GENERAL;
  origin->build_state = std::make_unique<build_state_t>();
  origin->build_state->desired_len = 2;
  origin->build_state->chosen_exit = "nobody";
  auto *hop = new cpath_hop_t();
  cpath_append_hop(&origin->cpath, hop);
  key_material(2, keys);
  if (cpath_hop_init_keys(hop, keys, 0) < 0) abort();
  hop->state = CPATH_STATE_OPEN;
  origin->state = CIRCUIT_STATE_BUILDING;
  circuit_set_n_circid_conn(origin, 0x8002, w.link);

  // A circuit whose onion skin waits for a worker.
  circuit_t *waiting = circuit_create(3, w.link);
  waiting->purpose = CIRCUIT_PURPOSE_RELAY;
  waiting->state = CIRCUIT_STATE_PROCESSING_ONION;
}

void drain(int fd) {
  uint8_t sink[4096];
  while (read(fd, sink, sizeof sink) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  world_t &w = world();
  build_circuits(w);

  size_t chunk = size ? (data[0] ? data[0] : size) : 1;
  if (size) {
    ++data;
    --size;
  }
  for (size_t off = 0; off < size; off += chunk) {
    size_t n = std::min(chunk, size - off);
    if (write_to_buf(data + off, n, w.link->inbuf.get()) < 0) abort();
    // A read, then what it caused, as the loop runs them.
    (void)connection_or_read_cells(w.link, command_dispatch_cell);
    dispatch_circuit_events();
  }

  for (circuit_t *c = circuit_list_get_head(); c; c = c->next) {
    if (!c->marked_for_close) circuit_check_invariants(c);
  }
  // Back to the starting world: every circuit goes (its close, once handed
  // on, also empties the pending-onion queue), queued output and half cells
  // are dropped.
  for (circuit_t *c = circuit_list_get_head(); c; c = c->next) {
    if (!c->marked_for_close) circuit_mark_for_close(c);
  }
  dispatch_circuit_events();
  circuit_list_reap_marked();
  for (connection_t *c : {w.link, w.far}) {
    buf_clear(c->inbuf.get());
    buf_clear(c->outbuf.get());
    c->outbuf_flush_len = 0;
  }
  drain(w.peer_fds[0]);
  drain(w.peer_fds[1]);
  return 0;
}
