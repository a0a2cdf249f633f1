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

int cpuworkers_total = 0;
int cpuworkers_busy = 0;

namespace {

// What the main thread knows about each worker in the pool beyond its
// connection record; a worker is listed here exactly while it counts in
// cpuworkers_total. Keys are handed to a worker once, when it is spawned,
// so a worker is current exactly when its key generation is.
struct worker_info_t {
  uint64_t key_generation = 0;
  bool has_question = false;
  int64_t asked_usec = 0;  // when the outstanding question was written
  onion_kind_t asked_kind = ONION_KIND_NONE;  // what its skin asked for
  uint8_t tag[CPUWORKER_TAG_LEN] = {};
};
std::unordered_map<connection_t *, worker_info_t> &worker_table() {
  static std::unordered_map<connection_t *, worker_info_t> t;
  return t;
}
uint64_t cpuworkers_key_generation = 0;
time_t cpuworkers_keyed_at = 0;
// Set once the pool is started, so that the once-a-second upkeep only
// tends a pool that exists.
bool cpuworkers_started = false;

// Worker threads started and not yet finished. Threads are detached; this
// lets a test (or process exit) wait for them to be gone.
std::atomic<int> cpuworker_threads_alive{0};

void cpuworker_thread_main(int fd, void *arg) {
  std::unique_ptr<onion_server_keys_t> keys(static_cast<onion_server_keys_t *>(arg));
  cpuworker_main_loop(fd, std::move(*keys));
  --cpuworker_threads_alive;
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

// Takes a worker out of the pool: it is no longer counted or known here, and
// its connection is closed (which makes its thread exit).
void cpuworker_retire(connection_t *conn) {
  auto it = worker_table().find(conn);
  if (it != worker_table().end()) {
    --cpuworkers_total;
    worker_table().erase(it);
  }
  if (!conn->marked_for_close) connection_mark_for_close(conn);
}

// The worker died with a question outstanding: its circuit will never get an
// answer, so it is closed rather than left waiting.
void cpuworker_abandon_question(worker_info_t *info) {
  if (!info->has_question) return;
  info->has_question = false;
  circuit_t *circ = cpuworker_circuit_by_tag(info->tag);
  if (circ) circuit_mark_for_close(circ);
}

void cpuworker_died(connection_t *conn, worker_info_t *info) {
  if (conn->state == CPUWORKER_STATE_BUSY_ONION) {
    log_message(SEVERITY_WARN, "...and it left a circuit queued; abandoning circ.");
    --cpuworkers_busy;
    conn->state = CPUWORKER_STATE_IDLE;
    cpuworker_abandon_question(info);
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
  for (const auto &[conn, info] : worker_table()) {
    if (conn->state == CPUWORKER_STATE_IDLE && !conn->marked_for_close &&
        info.key_generation != cpuworkers_key_generation) {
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

// Reads one whole question: 1 when it came, 0 when the main thread closed
// its end before one began, -1 on an error or a question cut short.
int read_question(int sock, uint8_t (&question)[LEN_ONION_QUESTION]) {
  ssize_t n;
  do {
    n = recv(sock, question, sizeof question, 0);
  } while (n < 0 && errno == EINTR);
  // A reset is the kiv process closing its end with our last answer still
  // unread (it stopped or retired us between questions): as orderly as end
  // of file.
  if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
  if (n < 0) return -1;
  const size_t got = static_cast<size_t>(n);
  if (got < sizeof question &&
      read_all(sock, question + got, sizeof question - got, true) != static_cast<ssize_t>(sizeof question - got))
    return -1;
  return 1;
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
  // From the second question on, the key pair for an answer is made while
  // the worker waits for the question, not after it has arrived; each pair
  // answers one skin, and a pair is made for the kind just answered (the
  // next skin is most likely of the same kind). (Not at start: a worker that
  // is never asked anything, or whose process is exiting, does no work.)
  onion_prepared_t prepared;
  for (;;) {
    // A question is read whole in one call when it has all arrived, as it
    // nearly always has: the worker's system calls are part of what each
    // answer costs.
    uint8_t question[LEN_ONION_QUESTION];
    const int got = read_question(sock, question);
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
    byte_reader_t r(question, sizeof question);
    uint8_t question_type = 0;
    uint8_t tag[CPUWORKER_TAG_LEN];
    uint8_t skin[ONIONSKIN_REQUEST_LEN];
    const bool parsed = r.get_u8(&question_type) && r.get_bytes(tag, sizeof tag) &&
                        r.get_bytes(skin, sizeof skin);
    kiv_assert(parsed && question_type == CPUWORKER_TASK_ONION);

    uint8_t answer[ONIONSKIN_ANSWER_LEN];
    crypto_secret_t<CPATH_KEY_MATERIAL_LEN> hop_keys;
    crypto_secret_t<ONION_HANDSHAKE_DIGEST_LEN> key_hash;
    const bool ok = onion_skin_answer(skin, keys, &prepared, answer, onion_keys_out_t(hop_keys.b),
                                      onion_key_hash_out_t(key_hash.b)) == 0;
    crypto_secret_t<LEN_ONION_RESPONSE> reply;
    byte_writer_t w(reply.b, sizeof reply.b);
    w.put_u8(ok ? 1 : 0);
    w.put_bytes(tag, sizeof tag);
    if (ok) {
      log_message(SEVERITY_DEBUG, "onion_skin_server_handshake succeeded.");
      w.put_bytes(answer, sizeof answer);
      w.put_bytes(hop_keys.b, sizeof hop_keys.b);
      w.put_bytes(key_hash.b, sizeof key_hash.b);
    } else {
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "%s",
                          "onion_skin_server_handshake failed.");
      w.put_zeros(ONIONSKIN_ANSWER_LEN + CPATH_KEY_MATERIAL_LEN + ONION_HANDSHAKE_DIGEST_LEN);
    }
    kiv_assert(w.ok() && w.written() == LEN_ONION_RESPONSE);
    const ssize_t written = write_all(sock, reply.b, sizeof reply.b, true);
    if (written != static_cast<ssize_t>(sizeof reply.b)) {
      // The kiv process closing its end while we answered (it is stopping)
      // is no fault of ours.
      const bool closed = errno == EPIPE || errno == ECONNRESET;
      log_message(closed ? SEVERITY_INFO : SEVERITY_ERR, "writing response buf failed. Exiting.");
      break;
    }
    log_message(SEVERITY_DEBUG, "finished writing response.");
    onion_prepare_for(&prepared, onion_skin_kind(skin));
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

void cpuworkers_start() {
  cpuworkers_started = true;
  cpuworkers_keyed_at = time(nullptr);
  cpuworker_spawn_enough();
}

void cpuworkers_replace_all() {
  // Busy workers answer with their old keys and are replaced after the
  // reply, since they belong to an older key generation.
  ++cpuworkers_key_generation;
  cpuworkers_keyed_at = time(nullptr);
  if (cpuworkers_replace_idle_stale()) cpuworker_spawn_enough();
}

void cpuworkers_run_periodic() {
  if (!cpuworkers_started) return;
  // A spawn that failed (a full connection table, no descriptors) is tried
  // again here, so that the pool heals once the pressure is gone.
  if (cpuworkers_replace_idle_stale()) cpuworker_spawn_enough();
  // Idle workers and waiting circuits never coexist for longer than this.
  while (onion_queue_length() > 0) {
    connection_t *idle = nullptr;
    for (const auto &[conn, info] : worker_table()) {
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
  while (cpuworkers_total < wanted) {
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
  ++cpuworker_threads_alive;
  bool started = false;
  connection_t *conn = connection_spawn_worker(CONN_TYPE_CPUWORKER, CPUWORKER_STATE_IDLE,
                                               "localhost", cpuworker_thread_main, keys.get(),
                                               &started);
  if (started) {
    (void)keys.release();  // the thread's
  } else {
    --cpuworker_threads_alive;
  }
  if (!conn) return -1;
  worker_info_t &info = worker_table()[conn];
  info = worker_info_t{};
  info.key_generation = cpuworkers_key_generation;
  ++cpuworkers_total;
  // Circuits may have queued while the pool was short.
  cpuworker_take_queued(conn);
  return 0;
}

int assign_to_cpuworker(connection_t *worker, uint8_t question_type, circuit_t *circ) {
  kiv_assert(question_type == CPUWORKER_TASK_ONION);
  kiv_assert(circ);
  if (!worker && cpuworkers_busy < cpuworkers_total) {
    worker = connection_get_by_type_state(CONN_TYPE_CPUWORKER, CPUWORKER_STATE_IDLE);
  }
  if (!worker) {
    log_message(SEVERITY_DEBUG, "No idle cpuworkers. Queuing.");
    return onion_queue_push(circ);
  }
  if (!circ->p_conn) {
    log_message(SEVERITY_INFO, "circ->p_conn gone. Failing circ.");
    return -1;
  }
  auto it = worker_table().find(worker);
  kiv_assert(it != worker_table().end());
  worker_info_t &info = it->second;
  kiv_assert(worker->state == CPUWORKER_STATE_IDLE);

  cpuworker_tag_pack(info.tag, circ->p_conn->addr, circ->p_conn->port, circ->p_circ_id);
  info.has_question = true;
  info.asked_usec = stats_now_usec();
  info.asked_kind = onion_skin_kind(onion_skin_view_t(circ->onionskin, ONIONSKIN_REQUEST_LEN));
  worker->state = CPUWORKER_STATE_BUSY_ONION;
  ++cpuworkers_busy;

  uint8_t question[LEN_ONION_QUESTION];
  byte_writer_t w(question, sizeof question);
  w.put_u8(CPUWORKER_TASK_ONION);
  w.put_bytes(info.tag, CPUWORKER_TAG_LEN);
  w.put_bytes(circ->onionskin, ONIONSKIN_REQUEST_LEN);
  kiv_assert(w.ok() && w.written() == LEN_ONION_QUESTION);
  connection_write(question, sizeof question, worker);
  return 0;
}

void cpuworker_take_queued(connection_t *worker) {
  // A queued circuit that can no longer be served is closed, and the next
  // one gets the worker, so that neither sits waiting for nothing.
  while (circuit_t *circ = onion_queue_pop()) {
    if (assign_to_cpuworker(worker, CPUWORKER_TASK_ONION, circ) == 0) return;
    log_message(SEVERITY_WARN, "assign_to_cpuworker failed. Ignoring.");
    if (!circ->marked_for_close) circuit_mark_for_close(circ);
  }
}

int cpuworker_handle_input(connection_t *conn) {
  kiv_assert(conn && conn->type == CONN_TYPE_CPUWORKER);
  auto it = worker_table().find(conn);
  if (it == worker_table().end()) return 0;  // already retired; closing
  worker_info_t &info = it->second;

  if (conn->inbuf_eof) {
    log_message(SEVERITY_WARN, "Read eof. Worker died unexpectedly.");
    cpuworker_died(conn, &info);
    return 0;
  }

  const size_t have = buf_datalen(conn->inbuf.get());
  if (conn->state != CPUWORKER_STATE_BUSY_ONION || have > LEN_ONION_RESPONSE) {
    // One question is outstanding at a time, so this is a worker that has
    // lost its way; it is replaced like one that died.
    log_message(SEVERITY_WARN, "Worker sent %d unexpected bytes in state %d. Replacing it.",
                static_cast<int>(have), conn->state);
    cpuworker_died(conn, &info);
    return 0;
  }
  if (have < LEN_ONION_RESPONSE) return 0;

  uint8_t reply[LEN_ONION_RESPONSE];
  (void)fetch_from_buf(reply, sizeof reply, conn->inbuf.get());
  byte_reader_t r(reply, sizeof reply);
  uint8_t success = 0;
  uint8_t tag[CPUWORKER_TAG_LEN];
  std::span<const uint8_t> answer, keys, key_hash;
  const bool parsed = r.get_u8(&success) && r.get_bytes(tag, sizeof tag) &&
                      r.get_span(ONIONSKIN_ANSWER_LEN, &answer) &&
                      r.get_span(CPATH_KEY_MATERIAL_LEN, &keys) &&
                      r.get_span(ONION_HANDSHAKE_DIGEST_LEN, &key_hash) && r.empty();
  kiv_assert(parsed);

  uint32_t addr;
  uint16_t port, circ_id;
  cpuworker_tag_unpack(tag, &addr, &port, &circ_id);
  char addr_text[16];
  std::snprintf(addr_text, sizeof addr_text, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff,
                (addr >> 8) & 0xff, addr & 0xff);
  log_message(SEVERITY_DEBUG, "onion was from %s:%d, circ_id %d.", addr_text, port, circ_id);
  info.has_question = false;
  stats_histogram_observe(&node_stats.cpuworker_answer_seconds,
                          static_cast<double>(stats_now_usec() - info.asked_usec) / 1e6);
  stats_count_circuit_handshake(info.asked_kind, STATS_SIDE_ROUTER, success != 0);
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
  OPENSSL_cleanse(reply, sizeof reply);

  conn->state = CPUWORKER_STATE_IDLE;
  --cpuworkers_busy;
  if (info.key_generation != cpuworkers_key_generation) {
    // Keyed before the last rotation: replaced now that its answer is in
    // (the new worker takes the queue), or kept on until a spawn works.
    if (cpuworkers_replace_idle_stale()) return 0;
  }
  if (worker_table().count(conn)) cpuworker_take_queued(conn);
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
  worker_table().clear();
  // Unlisting hands back the table's owner, which frees the record.
  for (connection_t *conn : workers) (void)connection_table_remove(conn);
  cpuworkers_total = 0;
  cpuworkers_busy = 0;
  cpuworkers_started = false;
  // Each thread sees end of file and exits promptly (one that is answering a
  // skin finishes it first); bounded, in case one is stuck.
  for (int waited_ms = 0; cpuworker_threads_alive.load() > 0 && waited_ms < 5000; ++waited_ms) {
    usleep(1000);
  }
}

void cpuworker_connection_closing(connection_t *conn) {
  auto it = worker_table().find(conn);
  if (it == worker_table().end()) return;
  worker_info_t info = it->second;
  worker_table().erase(it);
  // Closed by someone else (a read error, say) while still in the pool.
  log_message(SEVERITY_WARN, "cpuworker connection closed unexpectedly. Replacing it.");
  if (conn->state == CPUWORKER_STATE_BUSY_ONION) {
    --cpuworkers_busy;
    cpuworker_abandon_question(&info);
  }
  --cpuworkers_total;
  cpuworker_spawn_enough();
}

}  // namespace kiv
