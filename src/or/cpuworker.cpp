// CPU workers: the worker threads and the main thread's side of them.
#include "cpuworker.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <vector>

#include "buffers.h"
#include "bytes.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "connection_worker.h"
#include "crypto.h"
#include "crypto_pk.h"
#include "log.h"
#include "onion.h"
#include "platform.h"
#include "relay.h"
#include "router.h"
#include "stats.h"
#include "util.h"

namespace kiv {

seam_t<int(circuit_t *, onion_answer_view_t, key_material_view_t, key_hash_view_t)>
    cpuworker_answer_seam{onionskin_answer};

namespace {

// One question a worker has been given and not yet answered.
struct asked_t {
  uint8_t tag[CPUWORKER_TAG_LEN] = {};
  int64_t asked_usec = 0;                // when it was handed over
  onion_kind_t kind = ONION_KIND_NONE;  // what its skin asked for
};

// What the main thread knows about each worker in the pool beyond its
// connection record. Keys are handed to a worker once, when it is spawned,
// so a worker is current exactly when its key generation is. A worker is
// given a batch of questions only while it has none outstanding, and
// answers them in the order it was given them.
struct worker_info_t {
  uint64_t key_generation = 0;
  asked_t asked[CPUWORKER_BATCH_MAX];
  int n_asked = 0;     // questions in the batch
  int n_answered = 0;  // of which answered
  int outstanding() const { return n_asked - n_answered; }
};

// The pool: one record, owned here. A worker is listed in `workers` exactly
// while it counts in `total`.
struct cpuworker_pool_t {
  std::unordered_map<connection_t *, worker_info_t> workers;
  int total = 0;
  int busy = 0;  // workers with questions outstanding
  uint64_t key_generation = 0;
  // Set once the pool is started, so that the once-a-second upkeep only
  // tends a pool that exists.
  bool started = false;
  // Worker threads started and not yet finished. Threads are detached; this
  // lets a test (or process exit) wait for them to be gone.
  std::atomic<int> threads_alive{0};
};
cpuworker_pool_t &pool() {
  static cpuworker_pool_t p;
  return p;
}

void cpuworker_thread_main(int fd, void *arg) {
  std::unique_ptr<onion_server_keys_t> keys(static_cast<onion_server_keys_t *>(arg));
  cpuworker_main_loop(fd, std::move(*keys));
  --pool().threads_alive;
}

// The circuit a tag names, if it still waits for this answer.
circuit_t *cpuworker_circuit_by_tag(const uint8_t tag[CPUWORKER_TAG_LEN]) {
  uint32_t addr;
  uint16_t port, circ_id;
  cpuworker_tag_unpack(tag, &addr, &port, &circ_id);
  connection_t *p_conn = connection_get_by_addr_port(addr, port);
  if (!p_conn) return nullptr;
  // Only the origin side of the link counts (circuit IDs are per link and
  // per direction), and only a circuit still waiting for its answer: one
  // whose ID was reused after the first went away has not been answered.
  circuit_t *circ = circuit_find_by_id_on_conn(circ_id, p_conn);
  if (!circ || circ->p_conn != p_conn || circ->p_circ_id != circ_id) return nullptr;
  return circ->state == CIRCUIT_STATE_PROCESSING_ONION ? circ : nullptr;
}

// Questions handed to workers that wait behind another question of the
// same worker: in a pool that gave one question at a time, they would still
// be in the pending-onion queue, and so they count toward its limit.
int cpuworkers_questions_waiting() {
  int n = 0;
  for (const auto &[conn, info] : pool().workers) {
    if (info.outstanding() > 1) n += info.outstanding() - 1;
  }
  return n;
}

// Takes a worker out of the pool: it is no longer counted or known here, and
// its connection is closed (which makes its thread exit).
void cpuworker_retire(connection_t *conn) {
  auto it = pool().workers.find(conn);
  if (it != pool().workers.end()) {
    --pool().total;
    pool().workers.erase(it);
  }
  if (!conn->marked_for_close) connection_mark_for_close(conn);
}

// The worker died with questions outstanding: their circuits will never get
// an answer, so they are closed rather than left waiting.
void cpuworker_abandon_questions(worker_info_t *info) {
  for (int i = info->n_answered; i < info->n_asked; ++i) {
    circuit_t *circ = cpuworker_circuit_by_tag(info->asked[i].tag);
    if (circ) circuit_mark_for_close(circ);
  }
  info->n_asked = info->n_answered = 0;
}

void cpuworker_died(connection_t *conn, worker_info_t *info) {
  if (conn->state == CPUWORKER_STATE_BUSY_ONION) {
    log_message(SEVERITY_WARN, "...and it left a circuit queued; abandoning circ.");
    --pool().busy;
    conn->state = CPUWORKER_STATE_IDLE;
    cpuworker_abandon_questions(info);
  }
  cpuworker_retire(conn);
  cpuworker_spawn_enough();
}

// Replaces idle workers keyed before the last rotation, each only once its
// replacement runs: a worker with old keys still answers the skins sealed
// to them, which beats having no worker at all. Returns false when a spawn
// failed (the rest wait for the next try).
bool cpuworkers_replace_idle_stale() {
  std::vector<connection_t *> stale;
  for (const auto &[conn, info] : pool().workers) {
    if (conn->state == CPUWORKER_STATE_IDLE && !conn->marked_for_close &&
        info.key_generation != pool().key_generation) {
      stale.push_back(conn);
    }
  }
  for (connection_t *conn : stale) {
    if (cpuworker_spawn_one() < 0) {
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "%s", "spawn failed!");
      return false;
    }
    // The new worker may have taken the queue; this one is still idle.
    cpuworker_retire(conn);
  }
  return true;
}

}  // namespace

// ---- The worker thread ----

namespace {

// Reads questions into in[*have..]: returns 1 once at least one whole
// question is there (with whatever else had arrived, up to a full batch), 0
// when the main thread closed its end between questions, -1 on an error or
// a question cut short. Whatever has arrived is taken in one call, as it
// nearly always has all arrived: the worker's system calls are part of what
// each answer costs.
int read_questions(int sock, uint8_t *in, size_t cap, size_t *have) {
  while (*have < LEN_ONION_QUESTION) {
    ssize_t n;
    do {
      n = recv(sock, in + *have, cap - *have, 0);
    } while (n < 0 && errno == EINTR);
    // A reset is the kiv process closing its end with our last answers
    // still unread (it stopped or retired us between questions): as orderly
    // as end of file.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return *have == 0 ? 0 : -1;
    if (n < 0) return -1;
    *have += static_cast<size_t>(n);
  }
  return 1;
}

// Answers one question into reply (LEN_ONION_RESPONSE bytes); returns the
// kind of skin it asked about.
onion_kind_t answer_question(std::span<const uint8_t> question, const onion_server_keys_t &keys,
                             onion_prepared_t *prepared, std::span<uint8_t> reply) {
  byte_reader_t r(question);
  uint8_t question_type = 0;
  uint8_t tag[CPUWORKER_TAG_LEN];
  std::span<const uint8_t> skin;
  const bool parsed = r.get_u8(&question_type) && r.get_bytes(tag, sizeof tag) &&
                      r.get_span(ONIONSKIN_REQUEST_LEN, &skin) && r.empty();
  kiv_assert(parsed && question_type == CPUWORKER_TASK_ONION);

  // The answer, keys and hash are written in place, in the reply's layout.
  byte_writer_t w(reply);
  const std::span<uint8_t> body = reply.subspan(1 + CPUWORKER_TAG_LEN);
  const bool ok =
      onion_skin_answer(onion_skin_view_t(skin.data(), ONIONSKIN_REQUEST_LEN), keys, prepared,
                        onion_answer_t(body.data(), ONIONSKIN_ANSWER_LEN),
                        onion_keys_out_t(body.data() + ONIONSKIN_ANSWER_LEN, CPATH_KEY_MATERIAL_LEN),
                        onion_key_hash_out_t(body.data() + ONIONSKIN_ANSWER_LEN + CPATH_KEY_MATERIAL_LEN,
                                             ONION_HANDSHAKE_DIGEST_LEN)) == 0;
  w.put_u8(ok ? 1 : 0);
  w.put_bytes(tag, sizeof tag);
  if (ok) {
    log_message(SEVERITY_DEBUG, "onion_skin_server_handshake succeeded.");
  } else {
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "%s",
                        "onion_skin_server_handshake failed.");
    w.put_zeros(ONIONSKIN_ANSWER_LEN + CPATH_KEY_MATERIAL_LEN + ONION_HANDSHAKE_DIGEST_LEN);
  }
  kiv_assert(w.ok());
  return onion_skin_kind(onion_skin_view_t(skin.data(), ONIONSKIN_REQUEST_LEN));
}

}  // namespace

onion_server_keys_t cpuworker_keys_now() {
  onion_server_keys_t keys;
  crypto_pk_t *key = nullptr, *previous = nullptr;
  onion_keys_snapshot(&key, &previous, &keys.x25519, &keys.previous_x25519);
  keys.onion_key.reset(key);
  keys.previous_onion_key.reset(previous);
  if (identity_key_is_set() &&
      crypto_pk_key_digest(identity_key_current(), keys.identity_digest) < 0) {
    // Without its identity digest no X25519 skin could verify.
    keys.x25519.reset();
    keys.previous_x25519.reset();
  }
  return keys;
}

void cpuworker_main_loop(int sock, onion_server_keys_t keys) {
  // The main thread writes a batch of questions at once; the worker answers
  // every whole question that has arrived and writes all their answers in
  // one write before it waits again, so that the main thread wakes once per
  // batch rather than once per answer. A batch is never larger than
  // CPUWORKER_BATCH_MAX, so the input always has room for the rest of a
  // question that arrives in pieces.
  //
  // From the second batch on, the key pair for an answer is made while the
  // worker waits for the question, not after it has arrived; each pair
  // answers one skin, and a pair is made for the kind just answered (the
  // next skin is most likely of the same kind). (Not at start: a worker that
  // is never asked anything, or whose process is exiting, does no work.)
  onion_prepared_t prepared;
  uint8_t in[CPUWORKER_BATCH_MAX * LEN_ONION_QUESTION];
  crypto_secret_t<CPUWORKER_BATCH_MAX * LEN_ONION_RESPONSE> out;
  size_t have = 0;
  for (;;) {
    const int got = read_questions(sock, in, sizeof in, &have);
    if (got == 0) {
      log_message(SEVERITY_INFO,
                  "cpuworker exiting because kiv process closed connection (either rotated keys "
                  "or died).");
      break;
    }
    if (got < 0) {
      log_message(SEVERITY_ERR, "read question failed. Exiting.");
      break;
    }
    const size_t n = have / LEN_ONION_QUESTION;
    onion_kind_t last = ONION_KIND_NONE;
    for (size_t i = 0; i < n; ++i) {
      last = answer_question(std::span<const uint8_t>(in + i * LEN_ONION_QUESTION, LEN_ONION_QUESTION),
                             keys, &prepared,
                             std::span<uint8_t>(out.b + i * LEN_ONION_RESPONSE, LEN_ONION_RESPONSE));
    }
    // A question cut short stays for the next read.
    have -= n * LEN_ONION_QUESTION;
    std::memmove(in, in + n * LEN_ONION_QUESTION, have);
    const size_t out_len = n * LEN_ONION_RESPONSE;
    const ssize_t written = write_all(sock, out.b, out_len, true);
    const int write_errno = errno;
    OPENSSL_cleanse(out.b, out_len);
    if (written != static_cast<ssize_t>(out_len)) {
      // The kiv process closing its end while we answered (it is stopping)
      // is no fault of ours.
      const bool closed = write_errno == EPIPE || write_errno == ECONNRESET;
      log_message(closed ? SEVERITY_INFO : SEVERITY_ERR, "writing response buf failed. Exiting.");
      break;
    }
    log_message(SEVERITY_DEBUG, "finished writing response.");
    onion_prepare_for(&prepared, last);
  }
  prepared = onion_prepared_t{};
  close(sock);
  keys = onion_server_keys_t{};
  // Releases the library's per-thread state (error queue, generators) now
  // rather than whenever the thread's exit handlers get to it.
  OPENSSL_thread_stop();
}

// ---- The pool ----

void cpuworker_tag_pack(uint8_t tag_out[CPUWORKER_TAG_LEN], uint32_t addr, uint16_t port,
                        uint16_t circ_id) {
  // The tag never leaves the process, so it is in the machine's own order.
  std::memcpy(tag_out, &addr, 4);
  std::memcpy(tag_out + 4, &port, 2);
  std::memcpy(tag_out + 6, &circ_id, 2);
}

void cpuworker_tag_unpack(const uint8_t tag[CPUWORKER_TAG_LEN], uint32_t *addr_out,
                          uint16_t *port_out, uint16_t *circ_id_out) {
  std::memcpy(addr_out, tag, 4);
  std::memcpy(port_out, tag + 4, 2);
  std::memcpy(circ_id_out, tag + 6, 2);
}

cpuworker_counts_t cpuworker_counts() {
  return {pool().total, pool().busy};
}

void cpuworkers_start() {
  pool().started = true;
  cpuworker_spawn_enough();
}

void cpuworkers_replace_all() {
  // Busy workers answer with their old keys and are replaced after their
  // replies, since they belong to an older key generation.
  ++pool().key_generation;
  if (cpuworkers_replace_idle_stale()) cpuworker_spawn_enough();
}

void cpuworkers_run_periodic() {
  if (!pool().started) return;
  // A spawn that failed (a full connection table, no descriptors) is tried
  // again here, so that the pool heals once the pressure is gone.
  if (cpuworkers_replace_idle_stale()) cpuworker_spawn_enough();
  // Idle workers and waiting circuits never coexist for longer than this.
  while (onion_queue_length() > 0) {
    connection_t *idle = nullptr;
    for (const auto &[conn, info] : pool().workers) {
      if (conn->state == CPUWORKER_STATE_IDLE && !conn->marked_for_close) idle = conn;
    }
    if (!idle) break;
    cpuworker_take_queued(idle);
    if (idle->state == CPUWORKER_STATE_IDLE) break;  // the queue held only dead circuits
  }
}

void cpuworker_spawn_enough() {
  int wanted = options.NumCpus;
  if (wanted < 1) wanted = 1;
  if (wanted > CPUWORKER_LIMIT) wanted = CPUWORKER_LIMIT;
  while (pool().total < wanted) {
    if (cpuworker_spawn_one() < 0) {
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "%s", "spawn failed!");
      return;
    }
  }
}

int cpuworker_spawn_one() {
  // The keys are taken under the onion-key lock now, so that a worker
  // spawned after a rotation always holds the new pair.
  auto keys = std::make_unique<onion_server_keys_t>(cpuworker_keys_now());
  ++pool().threads_alive;
  bool started = false;
  connection_t *conn = connection_spawn_worker(CONN_TYPE_CPUWORKER, CPUWORKER_STATE_IDLE,
                                               "localhost", cpuworker_thread_main, keys.get(),
                                               &started);
  if (started) {
    (void)keys.release();  // the thread's
  } else {
    --pool().threads_alive;
  }
  if (!conn) return -1;
  worker_info_t &info = pool().workers[conn];
  info = worker_info_t{};
  info.key_generation = pool().key_generation;
  ++pool().total;
  // Circuits may have queued while the pool was short.
  cpuworker_take_queued(conn);
  return 0;
}

namespace {

// Adds circ's question to the worker's batch: written to its connection (its
// output leaves with the rest of the pass's, in one write) and remembered
// in order. Returns 0, or -1 when the circuit cannot be served (its link is
// gone).
int cpuworker_ask(connection_t *worker, worker_info_t *info, circuit_t *circ) {
  if (!circ->p_conn) {
    log_message(SEVERITY_INFO, "circ->p_conn gone. Failing circ.");
    return -1;
  }
  kiv_assert(info->n_asked < CPUWORKER_BATCH_MAX);
  asked_t &a = info->asked[info->n_asked++];
  cpuworker_tag_pack(a.tag, circ->p_conn->addr, circ->p_conn->port, circ->p_circ_id);
  a.asked_usec = stats_now_usec();
  a.kind = onion_skin_kind(onion_skin_view_t(circ->onionskin, ONIONSKIN_REQUEST_LEN));
  if (worker->state != CPUWORKER_STATE_BUSY_ONION) {
    worker->state = CPUWORKER_STATE_BUSY_ONION;
    ++pool().busy;
  }

  uint8_t question[LEN_ONION_QUESTION];
  byte_writer_t w(question, sizeof question);
  w.put_u8(CPUWORKER_TASK_ONION);
  w.put_bytes(a.tag, CPUWORKER_TAG_LEN);
  w.put_bytes(circ->onionskin, ONIONSKIN_REQUEST_LEN);
  kiv_assert(w.ok() && w.written() == LEN_ONION_QUESTION);
  connection_write(question, sizeof question, worker);
  return 0;
}

worker_info_t &cpuworker_info(connection_t *worker) {
  auto it = pool().workers.find(worker);
  kiv_assert(it != pool().workers.end());
  return it->second;
}

}  // namespace

int assign_to_cpuworker(connection_t *worker, uint8_t question_type, circuit_t *circ) {
  kiv_assert(question_type == CPUWORKER_TASK_ONION);
  kiv_assert(circ);
  if (!worker && pool().busy < pool().total) {
    worker = connection_get_by_type_state(CONN_TYPE_CPUWORKER, CPUWORKER_STATE_IDLE);
  }
  if (!worker) {
    log_message(SEVERITY_DEBUG, "No idle cpuworkers. Queuing.");
    return onion_queue_push(circ, cpuworkers_questions_waiting());
  }
  worker_info_t &info = cpuworker_info(worker);
  kiv_assert(worker->state == CPUWORKER_STATE_IDLE && info.n_asked == 0);
  return cpuworker_ask(worker, &info, circ);
}

void cpuworker_take_queued(connection_t *worker) {
  // An idle worker takes as many queued circuits as a batch holds, in the
  // queue's order (the links taking turns). A queued circuit that can no
  // longer be served is closed, and the next one takes its place, so that
  // neither sits waiting for nothing.
  worker_info_t &info = cpuworker_info(worker);
  kiv_assert(worker->state == CPUWORKER_STATE_IDLE && info.n_asked == 0);
  while (info.n_asked < CPUWORKER_BATCH_MAX) {
    circuit_t *circ = onion_queue_pop();
    if (!circ) return;
    if (cpuworker_ask(worker, &info, circ) == 0) continue;
    log_message(SEVERITY_WARN, "assign_to_cpuworker failed. Ignoring.");
    if (!circ->marked_for_close) circuit_mark_for_close(circ);
  }
}

namespace {

// Hands one reply of the worker's to its circuit. Returns false when the
// reply is not the answer to the worker's next outstanding question (a
// worker that lost its way).
bool cpuworker_handle_reply(worker_info_t *info, std::span<const uint8_t> reply) {
  byte_reader_t r(reply);
  uint8_t success = 0;
  uint8_t tag[CPUWORKER_TAG_LEN];
  std::span<const uint8_t> answer, keys, key_hash;
  const bool parsed = r.get_u8(&success) && r.get_bytes(tag, sizeof tag) &&
                      r.get_span(ONIONSKIN_ANSWER_LEN, &answer) &&
                      r.get_span(CPATH_KEY_MATERIAL_LEN, &keys) &&
                      r.get_span(ONION_HANDSHAKE_DIGEST_LEN, &key_hash) && r.empty();
  kiv_assert(parsed);  // the span is one reply long
  const asked_t &asked = info->asked[info->n_answered];
  if (std::memcmp(tag, asked.tag, CPUWORKER_TAG_LEN) != 0) return false;
  ++info->n_answered;

  uint32_t addr;
  uint16_t port, circ_id;
  cpuworker_tag_unpack(tag, &addr, &port, &circ_id);
  if (log_enabled(SEVERITY_DEBUG)) {
    char addr_text[16];
    std::snprintf(addr_text, sizeof addr_text, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff,
                  (addr >> 8) & 0xff, addr & 0xff);
    log_message(SEVERITY_DEBUG, "onion was from %s:%d, circ_id %d.", addr_text, port, circ_id);
  }
  stats_histogram_observe(&node_stats.cpuworker_answer_seconds,
                          static_cast<double>(stats_now_usec() - asked.asked_usec) / 1e6);
  stats_count_circuit_handshake(asked.kind, STATS_SIDE_ROUTER, success != 0);
  circuit_t *circ = cpuworker_circuit_by_tag(tag);

  if (!success) {
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "%s",
                        "decoding onionskin failed. Closing.");
    if (circ) circuit_mark_for_close(circ);
  } else if (circ) {
    kiv_assert(circ->p_conn);
    if (cpuworker_answer_seam(circ, onion_answer_view_t(answer.data(), ONIONSKIN_ANSWER_LEN),
                  key_material_view_t(keys.data(), CPATH_KEY_MATERIAL_LEN),
                  key_hash_view_t(key_hash.data(), ONION_HANDSHAKE_DIGEST_LEN)) < 0) {
      log_message(SEVERITY_WARN, "onionskin_answer failed. Closing.");
      circuit_mark_for_close(circ);
    } else {
      log_message(SEVERITY_DEBUG, "onionskin_answer succeeded. Yay.");
    }
  } else {
    log_message(SEVERITY_INFO, "processed onion for a circ that's gone. Dropping.");
  }
  return true;
}

}  // namespace

int cpuworker_handle_input(connection_t *conn) {
  kiv_assert(conn && conn->type == CONN_TYPE_CPUWORKER);
  auto it = pool().workers.find(conn);
  if (it == pool().workers.end()) return 0;  // already retired; closing
  worker_info_t &info = it->second;

  if (conn->inbuf_eof) {
    log_message(SEVERITY_WARN, "Read eof. Worker died unexpectedly.");
    cpuworker_died(conn, &info);
    return 0;
  }

  // Every whole reply that has arrived is handled straight from the input
  // (a batch's answers come in one write), and all are removed at the end.
  const std::span<const uint8_t> data = buf_data(conn->inbuf.get());
  const size_t expected = static_cast<size_t>(info.outstanding()) * LEN_ONION_RESPONSE;
  if (conn->state != CPUWORKER_STATE_BUSY_ONION || data.size() > expected) {
    // The worker answers only what it was asked, so this is a worker that
    // has lost its way; it is replaced like one that died.
    log_message(SEVERITY_WARN, "Worker sent %d unexpected bytes in state %d. Replacing it.",
                static_cast<int>(data.size()), conn->state);
    cpuworker_died(conn, &info);
    return 0;
  }
  size_t used = 0;
  while (data.size() - used >= LEN_ONION_RESPONSE) {
    if (!cpuworker_handle_reply(&info, data.subspan(used, LEN_ONION_RESPONSE))) {
      log_message(SEVERITY_WARN, "Worker sent %d unexpected bytes in state %d. Replacing it.",
                  static_cast<int>(data.size() - used), conn->state);
      buf_remove_from_front(conn->inbuf.get(), used);
      cpuworker_died(conn, &info);
      return 0;
    }
    used += LEN_ONION_RESPONSE;
  }
  if (used) buf_remove_from_front(conn->inbuf.get(), used);
  if (info.outstanding() > 0) return 0;

  info.n_asked = info.n_answered = 0;
  conn->state = CPUWORKER_STATE_IDLE;
  --pool().busy;
  if (info.key_generation != pool().key_generation) {
    // Keyed before the last rotation: replaced now that its answers are in
    // (the new worker takes the queue), or kept on until a spawn works.
    if (cpuworkers_replace_idle_stale()) return 0;
  }
  if (pool().workers.count(conn)) cpuworker_take_queued(conn);
  return 0;
}

int cpuworker_flushed(connection_t *conn) {
  connection_stop_writing(conn);
  return 0;
}

void cpuworkers_free_all() {
  // Retired workers are still listed until the main loop closes them.
  std::vector<connection_t *> workers;
  for (connection_t *conn : connection_table_get()) {
    if (conn->type == CONN_TYPE_CPUWORKER) workers.push_back(conn);
  }
  pool().workers.clear();
  // Unlisting hands back the table's owner, which frees the record.
  for (connection_t *conn : workers) (void)connection_table_remove(conn);
  pool().total = 0;
  pool().busy = 0;
  pool().started = false;
  // Each thread sees end of file and exits promptly (one that is answering a
  // batch finishes it first); bounded, in case one is stuck.
  for (int waited_ms = 0; pool().threads_alive.load() > 0 && waited_ms < 5000; ++waited_ms) {
    usleep(1000);
  }
}

void cpuworker_connection_closing(connection_t *conn) {
  auto it = pool().workers.find(conn);
  if (it == pool().workers.end()) return;
  worker_info_t info = it->second;
  pool().workers.erase(it);
  // Closed by someone else (a read error, say) while still in the pool.
  log_message(SEVERITY_WARN, "cpuworker connection closed unexpectedly. Replacing it.");
  if (conn->state == CPUWORKER_STATE_BUSY_ONION) {
    --pool().busy;
    cpuworker_abandon_questions(&info);
  }
  --pool().total;
  cpuworker_spawn_enough();
}

}  // namespace kiv
