// Fuzz target: bytes arriving from a CPU worker on its socket pair, read by
// the main thread as the worker's replies (each: success byte, tag, CREATED
// answer, key material, key hash). The worker is a thread of our own, but
// its replies still decide which circuits get keyed and answered, so no
// reply, however garbled, cut short, overlong or out of order, may crash the
// process, assert, or key a circuit that was not waiting. The first input
// byte, when odd, puts the tags of the waiting circuits into the replies,
// in the order asked, so that the answering path is reached as well as the
// refusing ones; with its second bit set the worker has a batch of two
// questions outstanding instead of one.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffers.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "cpuworker.h"
#include "crypto.h"
#include "crypto_pk.h"
#include "dispatch.h"
#include "fuzz_link.h"
#include "kivtls.h"
#include "main.h"
#include "router.h"

using namespace kiv;

namespace {

struct world_t {
  connection_t *link = nullptr;
  int peer_fd = -1;
};

world_t &world() {
  static world_t w = [] {
    world_t n;
    options_reset(&options);
    options.NumCpus = 1;
    crypto_startup();
    if (kiv_tls_context_create(nullptr, 0, nullptr, 0, 1) < 0) abort();
    crypto_pk_t *key = crypto_pk_new();
    if (crypto_pk_generate(key) < 0) abort();
    onion_key_install(key);
    n.link = fuzz_open_link(&n.peer_fd, 0x7f000001, 40001, "");
    cpuworkers_start();
    // The worker threads end before the cryptographic library tears itself
    // down at exit (registered after its own teardown, this runs first), as
    // the node's do.
    std::atexit([] { cpuworkers_free_all(); });
    return n;
  }();
  return w;
}

connection_t *idle_worker() {
  for (connection_t *c : connection_table_get()) {
    if (c->type == CONN_TYPE_CPUWORKER && !c->marked_for_close &&
        c->state == CPUWORKER_STATE_IDLE) {
      return c;
    }
  }
  return nullptr;
}

// Unlists and frees worker connections that were retired (their threads
// see end of file and exit).
void drop_retired_workers() {
  std::vector<connection_t *> gone;
  for (connection_t *c : connection_table_get()) {
    if (c->type == CONN_TYPE_CPUWORKER && c->marked_for_close) gone.push_back(c);
  }
  for (connection_t *c : gone) (void)connection_table_remove(c);  // the owner frees it
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  world_t &w = world();
  cpuworker_spawn_enough();
  connection_t *worker = idle_worker();
  if (!worker) abort();

  const int batch = size > 0 && (data[0] & 2) ? 2 : 1;
  circuit_t *circ[2] = {};
  for (int i = 0; i < batch; ++i) {
    circ[i] = circuit_create(static_cast<uint16_t>(1 + i), w.link);
    circ[i]->purpose = CIRCUIT_PURPOSE_RELAY;
    circ[i]->state = CIRCUIT_STATE_PROCESSING_ONION;
  }
  if (batch == 1) {
    if (assign_to_cpuworker(worker, CPUWORKER_TASK_ONION, circ[0]) < 0) abort();
  } else {
    // An idle worker takes what is queued as one batch.
    for (circuit_t *c : circ) {
      if (onion_queue_push(c) < 0) abort();
    }
    cpuworker_take_queued(worker);
    if (onion_queue_length() != 0) abort();
  }
  // The questions never reach the thread: the input stands in for its replies.
  buf_clear(worker->outbuf.get());
  worker->outbuf_flush_len = 0;

  std::vector<uint8_t> reply(data, data + size);
  for (int i = 0; i < batch; ++i) {
    const size_t at = static_cast<size_t>(i) * LEN_ONION_RESPONSE + 1;
    if (!reply.empty() && (reply[0] & 1) && reply.size() >= at + CPUWORKER_TAG_LEN) {
      cpuworker_tag_pack(reply.data() + at, w.link->addr, w.link->port, static_cast<uint16_t>(1 + i));
    }
  }
  if (!reply.empty() && write_to_buf(reply.data(), reply.size(), worker->inbuf.get()) < 0) abort();
  (void)cpuworker_handle_input(worker);
  dispatch_circuit_events();

  for (int i = 0; i < batch; ++i) {
    if (circ[i]->marked_for_close) continue;
    circuit_check_invariants(circ[i]);
    // Keyed only from a complete, successful reply of a worker that sent
    // no more than it was asked for.
    const size_t end = static_cast<size_t>(i + 1) * LEN_ONION_RESPONSE;
    if (circ[i]->state == CIRCUIT_STATE_OPEN &&
        (size < end || size > static_cast<size_t>(batch) * LEN_ONION_RESPONSE ||
         !data[end - LEN_ONION_RESPONSE]))
      abort();
  }
  // A worker still waiting for the rest of its reply is given up on, as if
  // it had died, so that every run starts with one idle worker.
  if (!worker->marked_for_close && worker->state == CPUWORKER_STATE_BUSY_ONION) {
    worker->inbuf_eof = 1;
    (void)cpuworker_handle_input(worker);
    dispatch_circuit_events();
  }
  if (!worker->marked_for_close) buf_clear(worker->inbuf.get());
  for (circuit_t *c = circuit_list_get_head(); c; c = c->next) {
    if (!c->marked_for_close) circuit_mark_for_close(c);
  }
  dispatch_circuit_events();
  circuit_list_reap_marked();
  drop_retired_workers();
  buf_clear(w.link->outbuf.get());
  w.link->outbuf_flush_len = 0;
  uint8_t sink[4096];
  while (read(w.peer_fd, sink, sizeof sink) > 0) {
  }
  return 0;
}
