// CPU workers: the worker loop over its socket pair, and the main thread's
// pool (assigning, queueing, rotation, and replacing a worker that breaks).
#include "cpuworker.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "buffers.h"
#include "bytes.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_noise.h"
#include "crypto_pk.h"
#include "crypto_x25519.h"
#include "log_capture.h"
#include "main.h"
#include "onion.h"
#include "platform.h"
#include "relay.h"
#include "router.h"
#include "stats.h"

namespace kiv {
namespace {

crypto_pk_t *shared_key() {
  static crypto_pk_t *key = [] {
    crypto_pk_t *k = crypto_pk_new();
    if (crypto_pk_generate(k) < 0) std::abort();
    return k;
  }();
  return key;
}

crypto_x25519_ref shared_x25519() {
  static crypto_x25519_ref key = [] {
    auto k = std::make_shared<crypto_x25519_t>();
    if (crypto_x25519_generate(k.get()) < 0) std::abort();
    return k;
  }();
  return key;
}

// The identity digest the router of these tests answers X25519 skins as
// (shared_key doubles as its identity key).
const uint8_t *shared_identity_digest() {
  static uint8_t digest[DIGEST_LEN];
  static bool made = crypto_pk_key_digest(shared_key(), digest) == 0;
  EXPECT_TRUE(made);
  return digest;
}

// What a worker of that router holds.
onion_server_keys_t worker_keys() {
  onion_server_keys_t k;
  k.onion_key.reset(crypto_pk_ref(shared_key()));
  k.x25519 = shared_x25519();
  std::memcpy(k.identity_digest, shared_identity_digest(), DIGEST_LEN);
  return k;
}

// An origin's half of either handshake.
struct client_half_t {
  crypto_dh_ptr dh;
  crypto_noise_handshake_ptr x25519;
};

// Makes a skin of `kind` for the test router into skin_out.
void make_skin(onion_kind_t kind, client_half_t *half, onion_skin_t skin_out) {
  if (kind == ONION_KIND_X25519) {
    ASSERT_EQ(0, onion_x25519_skin_create(shared_identity_digest(), shared_x25519()->public_key,
                                          &half->x25519, skin_out));
    return;
  }
  crypto_dh_t *dh = nullptr;
  ASSERT_EQ(0, onion_skin_create(shared_key(), &dh, skin_out));
  half->dh.reset(dh);
}

// Finishes the origin's half from the router's answer: its keys and key hash.
void finish_half(client_half_t *half, onion_answer_view_t answer,
                 uint8_t keys[CPATH_KEY_MATERIAL_LEN], uint8_t key_hash[DIGEST_LEN]) {
  if (half->x25519) {
    ASSERT_EQ(0, onion_x25519_client_handshake(half->x25519.get(), answer,
                                               onion_keys_out_t(keys, CPATH_KEY_MATERIAL_LEN),
                                               onion_key_hash_out_t(key_hash, DIGEST_LEN)));
    return;
  }
  ASSERT_EQ(0, onion_skin_client_handshake(half->dh.get(), answer,
                                           std::span<uint8_t>(keys, CPATH_KEY_MATERIAL_LEN)));
  std::memcpy(key_hash, answer.data() + DH_KEY_LEN, DIGEST_LEN);
}

struct question_t {
  client_half_t half;
  uint8_t bytes[LEN_ONION_QUESTION];
};

question_t make_question(const uint8_t tag[CPUWORKER_TAG_LEN], onion_kind_t kind = ONION_KIND_TAP) {
  question_t q;
  uint8_t skin[ONIONSKIN_REQUEST_LEN];
  make_skin(kind, &q.half, skin);
  byte_writer_t w(q.bytes, sizeof q.bytes);
  w.put_u8(CPUWORKER_TASK_ONION);
  w.put_bytes(tag, CPUWORKER_TAG_LEN);
  w.put_bytes(skin, sizeof skin);
  EXPECT_TRUE(w.ok());
  return q;
}

TEST(CpuWorkerLoopTest, AnswersOverItsSocketPairAndExitsOnClose) {
  int fds[2];
  ASSERT_EQ(0, make_socket_pair(AF_UNIX, SOCK_STREAM, 0, fds));
  std::thread worker(cpuworker_main_loop, fds[1], worker_keys());

  uint8_t tag[CPUWORKER_TAG_LEN];
  cpuworker_tag_pack(tag, 0x7f000001, 9001, 0x8123);
  // Both kinds, each twice (the second answer uses a key pair made ahead),
  // in an order that switches kinds.
  question_t q;
  for (onion_kind_t kind : {ONION_KIND_TAP, ONION_KIND_X25519, ONION_KIND_X25519, ONION_KIND_TAP}) {
    SCOPED_TRACE(kind);
    q = make_question(tag, kind);
    ASSERT_EQ(static_cast<ssize_t>(LEN_ONION_QUESTION),
              write_all(fds[0], q.bytes, sizeof q.bytes, true));
    uint8_t reply[LEN_ONION_RESPONSE];
    ASSERT_EQ(static_cast<ssize_t>(LEN_ONION_RESPONSE),
              read_all(fds[0], reply, sizeof reply, true));
    EXPECT_EQ(1, reply[0]);
    EXPECT_EQ(0, std::memcmp(reply + 1, tag, CPUWORKER_TAG_LEN));
    uint8_t keys[CPATH_KEY_MATERIAL_LEN], key_hash[DIGEST_LEN];
    finish_half(&q.half, onion_answer_view_t(reply + 9, ONIONSKIN_ANSWER_LEN), keys, key_hash);
    EXPECT_EQ(0, std::memcmp(keys, reply + 9 + ONIONSKIN_ANSWER_LEN, sizeof keys));
    EXPECT_EQ(0, std::memcmp(key_hash, reply + 9 + ONIONSKIN_ANSWER_LEN + sizeof keys, DIGEST_LEN));
  }
  uint8_t reply[LEN_ONION_RESPONSE];

  // A skin no key opens: a failure reply with the tag and zeros after it.
  q.bytes[20] ^= 0xff;
  ASSERT_EQ(static_cast<ssize_t>(LEN_ONION_QUESTION),
            write_all(fds[0], q.bytes, sizeof q.bytes, true));
  ASSERT_EQ(static_cast<ssize_t>(LEN_ONION_RESPONSE), read_all(fds[0], reply, sizeof reply, true));
  EXPECT_EQ(0, reply[0]);
  EXPECT_EQ(0, std::memcmp(reply + 1, tag, CPUWORKER_TAG_LEN));
  const uint8_t zero[LEN_ONION_RESPONSE - 9] = {};
  EXPECT_EQ(0, std::memcmp(reply + 9, zero, sizeof zero));

  // Closing our end ends the thread, which closes its end.
  close(fds[0]);
  worker.join();
}

// A question may reach the worker in pieces; one cut short by a close is an
// error, a close between questions is the normal end, even with the last
// answer left unread (the process stopping reads a reset there).
TEST(CpuWorkerLoopTest, QuestionsInPiecesAndEndings) {
  uint8_t tag[CPUWORKER_TAG_LEN];
  cpuworker_tag_pack(tag, 0x7f000001, 9001, 7);
  question_t q = make_question(tag);
  struct {
    size_t first_piece;  // bytes written before a pause
    bool rest;           // the rest follows (else our end closes)
    bool read_answer;    // we read the answer before closing
    const char *log;
  } cases[] = {
      {60, true, true, "cpuworker exiting because kiv process closed connection"},
      {60, true, false, "cpuworker exiting because kiv process closed connection"},
      {10, false, false, "read question failed. Exiting."},
      {0, false, false, "cpuworker exiting because kiv process closed connection"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first_piece);
    LogCapture log;
    int fds[2];
    ASSERT_EQ(0, make_socket_pair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::thread worker(cpuworker_main_loop, fds[1], worker_keys());
    if (c.first_piece) {
      ASSERT_EQ(static_cast<ssize_t>(c.first_piece), write_all(fds[0], q.bytes, c.first_piece, true));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (c.rest) {
      const size_t rest = sizeof q.bytes - c.first_piece;
      ASSERT_EQ(static_cast<ssize_t>(rest), write_all(fds[0], q.bytes + c.first_piece, rest, true));
    }
    if (c.read_answer) {
      uint8_t reply[LEN_ONION_RESPONSE];
      ASSERT_EQ(static_cast<ssize_t>(sizeof reply), read_all(fds[0], reply, sizeof reply, true));
      EXPECT_EQ(1, reply[0]);
      EXPECT_EQ(0, std::memcmp(reply + 1, tag, CPUWORKER_TAG_LEN));
    } else if (c.rest) {
      // The answer is written but not read when our end closes.
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_EQ(1, poll(&p, 1, 5000));
    }
    close(fds[0]);
    worker.join();
    EXPECT_TRUE(log.contains(c.log)) << log.text();
  }
}

// Questions written at once are a batch: every answer, in the order asked,
// comes back in one write (the main thread wakes once for them all).
TEST(CpuWorkerLoopTest, ABatchIsAnsweredInOrderInOneWrite) {
  int fds[2];
  ASSERT_EQ(0, make_socket_pair(AF_UNIX, SOCK_STREAM, 0, fds));
  std::thread worker(cpuworker_main_loop, fds[1], worker_keys());
  constexpr int N = 3;
  question_t q[N];
  uint8_t tags[N][CPUWORKER_TAG_LEN];
  std::vector<uint8_t> batch;
  for (int i = 0; i < N; ++i) {
    cpuworker_tag_pack(tags[i], 0x7f000001, 9001, static_cast<uint16_t>(100 + i));
    q[i] = make_question(tags[i], i == 1 ? ONION_KIND_X25519 : ONION_KIND_TAP);
    batch.insert(batch.end(), q[i].bytes, q[i].bytes + sizeof q[i].bytes);
  }
  ASSERT_EQ(static_cast<ssize_t>(batch.size()), write_all(fds[0], batch.data(), batch.size(), true));
  struct pollfd p = {fds[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000));
  // The answers were computed one after the other, hundreds of
  // microseconds apart; had each been written as it was made, the first
  // read would find the first alone.
  uint8_t replies[N * LEN_ONION_RESPONSE];
  ASSERT_EQ(static_cast<ssize_t>(sizeof replies), recv(fds[0], replies, sizeof replies, MSG_DONTWAIT));
  for (int i = 0; i < N; ++i) {
    SCOPED_TRACE(i);
    const uint8_t *reply = replies + i * LEN_ONION_RESPONSE;
    EXPECT_EQ(1, reply[0]);
    EXPECT_EQ(0, std::memcmp(reply + 1, tags[i], CPUWORKER_TAG_LEN));
    uint8_t keys[CPATH_KEY_MATERIAL_LEN], key_hash[DIGEST_LEN];
    finish_half(&q[i].half, onion_answer_view_t(reply + 9, ONIONSKIN_ANSWER_LEN), keys, key_hash);
    EXPECT_EQ(0, std::memcmp(keys, reply + 9 + ONIONSKIN_ANSWER_LEN, sizeof keys));
  }
  close(fds[0]);
  worker.join();
}

TEST(CpuWorkerLoopTest, TagRoundTrips) {
  uint8_t tag[CPUWORKER_TAG_LEN];
  cpuworker_tag_pack(tag, 0xC0A80101, 443, 0xFFFF);
  uint32_t addr;
  uint16_t port, id;
  cpuworker_tag_unpack(tag, &addr, &port, &id);
  EXPECT_EQ(0xC0A80101u, addr);
  EXPECT_EQ(443, port);
  EXPECT_EQ(0xFFFF, id);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// ---- The pool, driven by hand in place of the main loop ----

struct answered_t {
  circuit_t *circ;
  uint8_t answer[ONIONSKIN_ANSWER_LEN];
  uint8_t keys[CPATH_KEY_MATERIAL_LEN];
  uint8_t key_hash[DIGEST_LEN];
};
std::vector<answered_t> g_answered;
int capture_answer(circuit_t *circ, onion_answer_view_t answer, key_material_view_t keys,
                   key_hash_view_t key_hash) {
  answered_t a;
  a.circ = circ;
  std::memcpy(a.answer, answer.data(), sizeof a.answer);
  std::memcpy(a.keys, keys.data(), sizeof a.keys);
  std::memcpy(a.key_hash, key_hash.data(), sizeof a.key_hash);
  g_answered.push_back(a);
  circ->state = CIRCUIT_STATE_OPEN;  // as the real answer does
  return 0;
}

std::vector<connection_t *> listed_workers() {
  std::vector<connection_t *> out;
  for (connection_t *c : connection_table_get()) {
    if (c->type == CONN_TYPE_CPUWORKER && !c->marked_for_close) out.push_back(c);
  }
  return out;
}

class CpuWorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cpus_ = options.NumCpus;
    saved_pending_ = options.MaxOnionsPending;
    saved_max_conn_ = options.MaxConn;
    options.MaxOnionsPending = 10;
    options.MaxConn = 100;
    onion_key_install(crypto_pk_ref(shared_key()));
    onion_x25519_key_install(shared_x25519());
    identity_key_install(crypto_pk_ref(shared_key()));
    stats_reset();
    cpuworker_answer_seam.replace_for_tests(capture_answer);
    g_answered.clear();
    ASSERT_EQ(0, make_socket_pair(AF_UNIX, SOCK_STREAM, 0, link_fds_));
    connection_ptr link = connection_create(CONN_TYPE_OR);
    link->s = link_fds_[0];
    link->addr = 0x7f000002;
    link->port = 9001;
    link->address = "127.0.0.2";
    link->state = OR_CONN_STATE_OPEN;
    link_ = connection_add(&link);
    ASSERT_NE(nullptr, link_);
  }
  void TearDown() override {
    cpuworkers_free_all();
    // Emptied while its circuits are alive: freeing them leaves it alone.
    while (onion_queue_pop()) {
    }
    circuit_list_free_all();
    if (connection_in_array(link_)) (void)connection_table_remove(link_);
    close(link_fds_[1]);
    cpuworker_answer_seam.restore();
    onion_x25519_key_install(nullptr);
    identity_key_install(nullptr);
    options.NumCpus = saved_cpus_;
    options.MaxOnionsPending = saved_pending_;
    options.MaxConn = saved_max_conn_;
  }

  // A circuit as a CREATE leaves it, with a fresh skin for our onion key.
  circuit_t *create_circ(uint16_t id, crypto_dh_ptr *dh_out) {
    circuit_t *circ = circuit_create(id, link_);
    circ->purpose = CIRCUIT_PURPOSE_RELAY;
    circ->state = CIRCUIT_STATE_PROCESSING_ONION;
    crypto_dh_t *dh = nullptr;
    EXPECT_EQ(0, onion_skin_create(shared_key(), &dh, circ->onionskin));
    dh_out->reset(dh);
    return circ;
  }
  // The same with a skin of either kind.
  circuit_t *create_circ(uint16_t id, onion_kind_t kind, client_half_t *half) {
    circuit_t *circ = circuit_create(id, link_);
    circ->purpose = CIRCUIT_PURPOSE_RELAY;
    circ->state = CIRCUIT_STATE_PROCESSING_ONION;
    make_skin(kind, half, circ->onionskin);
    return circ;
  }

  // What the main loop would do for a worker: flush its question, wait for
  // its reply (or its end of file) and hand it to the read handler.
  static void pump(connection_t *worker) {
    if (buf_datalen(worker->outbuf.get()) > 0) {
      int flushlen = static_cast<int>(buf_datalen(worker->outbuf.get()));
      (void)flush_buf(worker->s, worker->outbuf.get(), &flushlen);
      worker->outbuf_flush_len = 0;
    }
    while (buf_datalen(worker->inbuf.get()) < LEN_ONION_RESPONSE && !worker->inbuf_eof) {
      struct pollfd p = {worker->s, POLLIN, 0};
      ASSERT_EQ(1, poll(&p, 1, 10000));
      ASSERT_LE(0, read_to_buf(worker->s, 4096, worker->inbuf.get(), &worker->inbuf_eof));
    }
    (void)cpuworker_handle_input(worker);
  }

  static void expect_keys_match(const answered_t &a, crypto_dh_t *dh) {
    uint8_t keys[CPATH_KEY_MATERIAL_LEN];
    ASSERT_EQ(0, onion_skin_client_handshake(dh, a.answer, keys));
    EXPECT_EQ(0, std::memcmp(keys, a.keys, sizeof keys));
  }

  int saved_cpus_ = 0, saved_pending_ = 0, saved_max_conn_ = 0;
  int link_fds_[2] = {-1, -1};
  connection_t *link_ = nullptr;
};

TEST_F(CpuWorkerPoolTest, PoolSizeFollowsNumCpus) {
  for (auto [cpus, want] : {std::pair{0, 1}, std::pair{3, 3}, std::pair{40, CPUWORKER_LIMIT}}) {
    SCOPED_TRACE(cpus);
    options.NumCpus = cpus;
    cpuworkers_start();
    EXPECT_EQ(want, cpuworker_counts().total);
    EXPECT_EQ(static_cast<size_t>(want), listed_workers().size());
    cpuworkers_free_all();
  }
}

TEST_F(CpuWorkerPoolTest, BusyWorkersQueueAndIdleOnesTakeTheQueue) {
  options.NumCpus = 2;
  cpuworkers_start();
  // The workers answer either kind; the middle one is an X25519 skin.
  client_half_t half[3];
  circuit_t *circ[3];
  for (int i = 0; i < 3; ++i) {
    circ[i] = create_circ(static_cast<uint16_t>(10 + i),
                          i == 1 ? ONION_KIND_X25519 : ONION_KIND_TAP, &half[i]);
    ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, circ[i]));
  }
  EXPECT_EQ(2, cpuworker_counts().busy);
  EXPECT_EQ(1, onion_queue_length());

  std::vector<connection_t *> workers = listed_workers();
  ASSERT_EQ(2u, workers.size());
  pump(workers[1]);  // answers one circuit, then takes the queued one
  EXPECT_EQ(0, onion_queue_length());
  EXPECT_EQ(2, cpuworker_counts().busy);
  pump(workers[0]);
  pump(workers[1]);
  EXPECT_EQ(0, cpuworker_counts().busy);
  ASSERT_EQ(3u, g_answered.size());
  for (int i = 0; i < 3; ++i) {
    const answered_t *a = nullptr;
    for (const answered_t &x : g_answered) {
      if (x.circ == circ[i]) a = &x;
    }
    ASSERT_NE(nullptr, a);
    uint8_t keys[CPATH_KEY_MATERIAL_LEN], key_hash[DIGEST_LEN];
    finish_half(&half[i], a->answer, keys, key_hash);
    EXPECT_EQ(0, std::memcmp(keys, a->keys, sizeof keys));
    EXPECT_EQ(0, std::memcmp(key_hash, a->key_hash, sizeof key_hash));
  }
  // Counted as this router's answers, by kind.
  EXPECT_EQ(2u, node_stats.circuit_handshakes[STATS_HANDSHAKE_TAP][STATS_SIDE_ROUTER][0]);
  EXPECT_EQ(1u, node_stats.circuit_handshakes[STATS_HANDSHAKE_X25519][STATS_SIDE_ROUTER][0]);

  // A reply for a circuit that went away meanwhile is dropped.
  crypto_dh_ptr late_dh;
  circuit_t *late = create_circ(20, &late_dh);
  ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, late));
  circuit_mark_for_close(late);
  LogCapture log;
  for (connection_t *w : workers) {
    if (w->state == CPUWORKER_STATE_BUSY_ONION) pump(w);
  }
  EXPECT_TRUE(log.contains("processed onion for a circ that's gone. Dropping."));
  EXPECT_EQ(0, cpuworker_counts().busy);
}

TEST_F(CpuWorkerPoolTest, FailedHandshakeClosesExactlyItsCircuit) {
  for (onion_kind_t kind : {ONION_KIND_TAP, ONION_KIND_X25519}) {
    SCOPED_TRACE(kind);
    g_answered.clear();
    stats_reset();
    options.NumCpus = 1;
    cpuworkers_start();
    client_half_t half1, half2;
    circuit_t *bad = create_circ(30, kind, &half1);
    circuit_t *good = create_circ(31, kind, &half2);
    bad->onionskin[60] ^= 0x40;  // no key opens it; the X25519 tag is wrong
    ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, bad));
    ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, good));
    LogCapture log;
    connection_t *w = listed_workers().at(0);
    pump(w);
    EXPECT_TRUE(log.contains("decoding onionskin failed. Closing."));
    EXPECT_NE(0, bad->marked_for_close);
    EXPECT_EQ(0, good->marked_for_close);
    pump(w);
    ASSERT_EQ(1u, g_answered.size());
    EXPECT_EQ(good, g_answered[0].circ);
    const int k = kind == ONION_KIND_X25519 ? STATS_HANDSHAKE_X25519 : STATS_HANDSHAKE_TAP;
    EXPECT_EQ(1u, node_stats.circuit_handshakes[k][STATS_SIDE_ROUTER][0]);
    EXPECT_EQ(1u, node_stats.circuit_handshakes[k][STATS_SIDE_ROUTER][1]);
    cpuworkers_free_all();
    circuit_list_free_all();
  }
}

TEST_F(CpuWorkerPoolTest, DeadWorkerIsReplacedAndItsCircuitClosed) {
  options.NumCpus = 1;
  cpuworkers_start();
  connection_t *w = listed_workers().at(0);
  crypto_dh_ptr dh;
  circuit_t *circ = create_circ(40, &dh);
  ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, circ));
  // Break the pair before the question gets through: the worker reads end
  // of file and exits, and we see its end close.
  ASSERT_EQ(0, shutdown(w->s, SHUT_WR));
  buf_clear(w->outbuf.get());
  w->outbuf_flush_len = 0;
  LogCapture log;
  pump(w);
  EXPECT_TRUE(log.contains("Read eof. Worker died unexpectedly."));
  EXPECT_TRUE(log.contains("...and it left a circuit queued; abandoning circ."));
  EXPECT_NE(0, circ->marked_for_close);  // not left waiting for ever
  EXPECT_NE(0, w->marked_for_close);
  EXPECT_EQ(1, cpuworker_counts().total);
  EXPECT_EQ(0, cpuworker_counts().busy);

  // The replacement serves the next CREATE.
  std::vector<connection_t *> now = listed_workers();
  ASSERT_EQ(1u, now.size());
  EXPECT_NE(w, now[0]);
  crypto_dh_ptr dh2;
  circuit_t *next = create_circ(41, &dh2);
  ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, next));
  pump(now[0]);
  ASSERT_EQ(1u, g_answered.size());
  expect_keys_match(g_answered[0], dh2.get());
}

TEST_F(CpuWorkerPoolTest, RotationReplacesIdleAtOnceAndBusyAfterItsReply) {
  options.NumCpus = 2;
  cpuworkers_start();
  crypto_dh_ptr dh;
  circuit_t *circ = create_circ(50, &dh);
  ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, circ));
  std::vector<connection_t *> before = listed_workers();
  connection_t *busy = before[0]->state == CPUWORKER_STATE_BUSY_ONION ? before[0] : before[1];
  connection_t *idle = busy == before[0] ? before[1] : before[0];

  cpuworkers_replace_all();
  EXPECT_NE(0, idle->marked_for_close);
  EXPECT_EQ(0, busy->marked_for_close);
  EXPECT_EQ(2, cpuworker_counts().total);  // the busy one and a new one
  EXPECT_EQ(1, cpuworker_counts().busy);

  pump(busy);  // its skin, sealed to the old key, is still answered
  ASSERT_EQ(1u, g_answered.size());
  expect_keys_match(g_answered[0], dh.get());
  EXPECT_NE(0, busy->marked_for_close);
  EXPECT_EQ(2, cpuworker_counts().total);
  EXPECT_EQ(0, cpuworker_counts().busy);
  for (connection_t *c : listed_workers()) {
    EXPECT_NE(c, busy);
    EXPECT_NE(c, idle);
  }
}

// A pool that could not spawn (a full connection table) heals from the
// once-a-second events, and the new worker takes the queued CREATE at once.
TEST_F(CpuWorkerPoolTest, FailedSpawnIsRetriedEverySecondAndDrainsTheQueue) {
  options.NumCpus = 1;
  options.MaxConn = static_cast<int>(connection_table_get().size());  // no free slot
  LogCapture log;
  cpuworkers_start();
  EXPECT_TRUE(log.contains("spawn failed!"));
  EXPECT_EQ(0, cpuworker_counts().total);
  crypto_dh_ptr dh;
  circuit_t *circ = create_circ(60, &dh);
  ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, circ));
  EXPECT_EQ(1, onion_queue_length());

  cpuworkers_run_periodic();  // still full: still waiting
  EXPECT_EQ(0, cpuworker_counts().total);
  options.MaxConn = 100;
  cpuworkers_run_periodic();  // what run_periodic_events does each second
  EXPECT_EQ(1, cpuworker_counts().total);
  EXPECT_EQ(0, onion_queue_length());
  EXPECT_EQ(1, cpuworker_counts().busy);
  pump(listed_workers().at(0));
  ASSERT_EQ(1u, g_answered.size());
  expect_keys_match(g_answered[0], dh.get());
}

// With one worker busy and a CREATE queued behind it, a rotation must not
// strand the queued one: the replacement spawned after the busy worker's
// reply takes it at once.
TEST_F(CpuWorkerPoolTest, ReplacementAfterRotationTakesTheQueue) {
  options.NumCpus = 1;
  cpuworkers_start();
  crypto_dh_ptr dh1, dh2;
  circuit_t *first = create_circ(70, &dh1);
  circuit_t *second = create_circ(71, &dh2);
  ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, first));
  ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, second));
  connection_t *old = listed_workers().at(0);
  cpuworkers_replace_all();
  EXPECT_EQ(1, cpuworker_counts().total);
  pump(old);
  EXPECT_NE(0, old->marked_for_close);
  EXPECT_EQ(0, onion_queue_length());
  std::vector<connection_t *> now = listed_workers();
  ASSERT_EQ(1u, now.size());
  EXPECT_EQ(CPUWORKER_STATE_BUSY_ONION, now[0]->state);
  pump(now[0]);
  ASSERT_EQ(2u, g_answered.size());
  EXPECT_EQ(second, g_answered[1].circ);
}

// What the main loop would do until `n` replies of the worker's are in its
// input, then the read handler once: several answers in one read.
void pump_replies(connection_t *worker, size_t n) {
  if (buf_datalen(worker->outbuf.get()) > 0) {
    int flushlen = static_cast<int>(buf_datalen(worker->outbuf.get()));
    (void)flush_buf(worker->s, worker->outbuf.get(), &flushlen);
    worker->outbuf_flush_len = 0;
  }
  while (buf_datalen(worker->inbuf.get()) < n * LEN_ONION_RESPONSE && !worker->inbuf_eof) {
    struct pollfd p = {worker->s, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    ASSERT_LE(0, read_to_buf(worker->s, 4096, worker->inbuf.get(), &worker->inbuf_eof));
  }
  (void)cpuworker_handle_input(worker);
}

// An idle worker takes the queued circuits as one batch, in the queue's
// order, and every answer of the batch, read at once, reaches its circuit.
TEST_F(CpuWorkerPoolTest, IdleWorkerTakesTheQueueAsOneBatch) {
  options.NumCpus = 1;
  cpuworkers_start();
  client_half_t half[4];
  circuit_t *circ[4];
  for (int i = 0; i < 4; ++i) {
    circ[i] = create_circ(static_cast<uint16_t>(80 + i), i % 2 ? ONION_KIND_X25519 : ONION_KIND_TAP,
                          &half[i]);
    ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, circ[i]));
  }
  EXPECT_EQ(3, onion_queue_length());
  connection_t *w = listed_workers().at(0);
  pump(w);  // the first answer; the worker then takes the other three at once
  EXPECT_EQ(0, onion_queue_length());
  EXPECT_EQ(1, cpuworker_counts().busy);
  EXPECT_EQ(3 * LEN_ONION_QUESTION, buf_datalen(w->outbuf.get()));
  pump_replies(w, 3);
  EXPECT_EQ(0, cpuworker_counts().busy);
  ASSERT_EQ(4u, g_answered.size());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(circ[i], g_answered[i].circ);
    uint8_t keys[CPATH_KEY_MATERIAL_LEN], key_hash[DIGEST_LEN];
    finish_half(&half[i], g_answered[i].answer, keys, key_hash);
    EXPECT_EQ(0, std::memcmp(keys, g_answered[i].keys, sizeof keys));
  }
  EXPECT_EQ(4u, node_stats.cpuworker_answer_seconds.count);
}

// A worker that dies with a batch outstanding leaves none of its circuits
// waiting; one that answers what it was not asked (a reply out of order) is
// replaced the same way.
TEST_F(CpuWorkerPoolTest, WorkerLostMidBatchClosesEveryCircuitOfIt) {
  for (const bool out_of_order : {false, true}) {
    SCOPED_TRACE(out_of_order);
    options.NumCpus = 1;
    cpuworkers_start();
    crypto_dh_ptr dh[3];
    circuit_t *circ[3];
    for (int i = 0; i < 3; ++i) {
      circ[i] = create_circ(static_cast<uint16_t>(90 + i), &dh[i]);
      ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, circ[i]));
    }
    connection_t *w = listed_workers().at(0);
    pump(w);  // the first answered; the other two are the worker's batch
    ASSERT_EQ(1u, g_answered.size());
    LogCapture log;
    if (out_of_order) {
      // Its two replies, the second first.
      pump_replies(w, 0);  // flushes the batch
      while (buf_datalen(w->inbuf.get()) < 2 * LEN_ONION_RESPONSE) {
        struct pollfd p = {w->s, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 10000));
        ASSERT_LE(0, read_to_buf(w->s, 4096, w->inbuf.get(), &w->inbuf_eof));
      }
      uint8_t replies[2 * LEN_ONION_RESPONSE];
      (void)fetch_from_buf(replies, sizeof replies, w->inbuf.get());
      ASSERT_LE(0, write_to_buf(replies + LEN_ONION_RESPONSE, LEN_ONION_RESPONSE, w->inbuf.get()));
      ASSERT_LE(0, write_to_buf(replies, LEN_ONION_RESPONSE, w->inbuf.get()));
      (void)cpuworker_handle_input(w);
      EXPECT_TRUE(log.contains("unexpected bytes"));
    } else {
      buf_clear(w->outbuf.get());
      w->outbuf_flush_len = 0;
      ASSERT_EQ(0, shutdown(w->s, SHUT_WR));
      pump(w);
      EXPECT_TRUE(log.contains("Read eof. Worker died unexpectedly."));
    }
    EXPECT_TRUE(log.contains("...and it left a circuit queued; abandoning circ."));
    EXPECT_EQ(1u, g_answered.size());
    EXPECT_NE(0, circ[1]->marked_for_close);
    EXPECT_NE(0, circ[2]->marked_for_close);
    EXPECT_NE(0, w->marked_for_close);
    EXPECT_EQ(1, cpuworker_counts().total);  // replaced
    EXPECT_EQ(0, cpuworker_counts().busy);
    cpuworkers_free_all();
    circuit_list_free_all();
    g_answered.clear();
  }
}

// Questions waiting at a worker behind another of its batch still count
// toward MaxOnionsPending, as they would if they had waited in the queue.
TEST_F(CpuWorkerPoolTest, QuestionsWaitingInABatchCountTowardTheQueueLimit) {
  options.NumCpus = 1;
  options.MaxOnionsPending = 3;
  cpuworkers_start();
  crypto_dh_ptr dh[6];
  circuit_t *circ[6];
  for (int i = 0; i < 6; ++i) circ[i] = create_circ(static_cast<uint16_t>(110 + i), &dh[i]);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, circ[i]));
  pump(listed_workers().at(0));  // the worker now holds the three others
  EXPECT_EQ(0, onion_queue_length());
  // One more queues (an empty queue always takes one); then three wait,
  // two of them behind the worker's current question, and the queue is full.
  EXPECT_EQ(0, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, circ[4]));
  EXPECT_EQ(-1, assign_to_cpuworker(nullptr, CPUWORKER_TASK_ONION, circ[5]));
  EXPECT_EQ(1, onion_queue_length());
}

// Running out of descriptors for a socket pair is a failed spawn, not the
// end of the process.
TEST(CpuWorkerSpawnTest, SocketPairFailureIsNotFatal) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 3;  // every descriptor above stderr is refused
    setrlimit(RLIMIT_NOFILE, &lim);
    _exit(cpuworker_spawn_one() == -1 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace kiv
