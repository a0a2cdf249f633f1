// CPU workers: threads that answer onion skins, so that the main loop never
// does public-key work. Each worker owns one end of a local socket pair; the
// main thread's end is a CONN_TYPE_CPUWORKER connection polled like any other.
// The main thread writes 195-byte questions (task, tag, skin) and the worker
// answers each with a 249-byte reply (success, tag, CREATED answer, key
// material, key hash), in the order asked. An idle worker is given a batch:
// one question, or as many queued ones as CPUWORKER_BATCH_MAX allows, in one
// write; it answers every question that has arrived and writes their
// replies in one write, so that under load the main thread wakes once per
// batch. A worker answers skins of both kinds (onion.h).
// While every worker is busy, circuits wait in the pending-onion queue.
#pragma once

#include <cstdint>
#include <span>

#include "circuitbuild.h"
#include "onion.h"
#include "or.h"
#include "seams.h"

namespace kiv {

struct circuit_t;
struct connection_t;
struct crypto_pk_t;

// The test seam of the answer path: where a worker's answer for a circuit
// goes (the real function is onionskin_answer). Tests check the keys
// without a link.
extern seam_t<int(circuit_t *circ, onion_answer_view_t answer, key_material_view_t keys,
                  key_hash_view_t key_hash)>
    cpuworker_answer_seam;

// The pool as metrics, the status block and tests see it: worker
// connections alive and counted in it, and those with questions
// outstanding.
struct cpuworker_counts_t {
  int total = 0;
  int busy = 0;
};
cpuworker_counts_t cpuworker_counts();

// Starts the pool (NumCpus workers, at least 1 and at most CPUWORKER_LIMIT).
// Called at start-up on a router.
void cpuworkers_start();
// After an onion-key rotation: idle workers are replaced at once, busy ones
// after their reply (which still reaches its circuit).
void cpuworkers_replace_all();
// Spawns workers until the pool has its wanted size.
void cpuworker_spawn_enough();
// Spawns one worker thread and lists its connection, counted in the pool;
// the new worker takes the oldest queued circuit at once. Returns 0, or -1
// (logged) when no socket pair, thread or table slot could be had.
[[nodiscard]] int cpuworker_spawn_one();
// Once a second, after start-up: spawns what the pool lacks (a spawn that
// failed earlier is retried here), replaces idle workers with outdated keys,
// and gives queued circuits to idle workers.
void cpuworkers_run_periodic();

// Hands circ's onion skin to `worker` (an idle worker when null), or queues
// the circuit when every worker is busy (questions given to a worker behind
// another of its batch count toward the queue's limit, as they would wait
// in the queue if each worker took one at a time). Returns 0, or -1 when
// the circuit must be closed (its link is gone, or the queue is full).
[[nodiscard]] int assign_to_cpuworker(connection_t *worker, uint8_t question_type, circuit_t *circ);
// Gives an idle worker a batch of queued circuits, oldest first (links
// taking turns), at most CPUWORKER_BATCH_MAX.
void cpuworker_take_queued(connection_t *worker);

// Connection-layer handlers for CONN_TYPE_CPUWORKER. handle_input handles
// every complete reply that has arrived (or notices the worker's death, or
// a reply it was not asked for, and replaces the worker); once a batch is
// answered the worker takes the next from the queue. flushed stops
// writing. Both return 0.
int cpuworker_handle_input(connection_t *conn);
int cpuworker_flushed(connection_t *conn);
// Called by the connection layer before a worker connection is freed, for
// whatever reason it was closed: a worker that was still counted in the pool
// died, so its circuit is closed and a replacement is spawned.
void cpuworker_connection_closing(connection_t *conn);

// Unlists and frees every worker connection and resets the counters; then
// waits (at most 5 seconds) for the worker threads, which see end of file,
// to finish. For tests and for a process about to exit.
void cpuworkers_free_all();

// The worker thread's loop on its end of the socket pair, with its own
// references to the onion keys (released when the loop ends). Returns when
// the main thread closes its end or on an I/O failure, after closing `sock`.
void cpuworker_main_loop(int sock, onion_server_keys_t keys);
// The keys a worker spawned now answers with: this router's current and
// previous onion keys of both kinds, and its identity digest.
onion_server_keys_t cpuworker_keys_now();

// The tag naming a circuit inside the process (machine byte order).
void cpuworker_tag_pack(uint8_t tag_out[CPUWORKER_TAG_LEN], uint32_t addr, uint16_t port,
                        uint16_t circ_id);
void cpuworker_tag_unpack(const uint8_t tag[CPUWORKER_TAG_LEN], uint32_t *addr_out,
                          uint16_t *port_out, uint16_t *circ_id_out);

}  // namespace kiv
