// Relay and onion-skin throughput, each against its bare-crypto reference
// measured in the same run:
//  - a middle hop relaying a cell (unpack 512 bytes, take one layer off,
//    recognise-or-forward, pack) versus one AES-128-CTR pass over 509 bytes;
//  - a read of 128 relay cells handed to the command dispatch at a middle
//    hop, each cell timed by itself (Arg 0, the clock read twice per cell)
//    against runs of one command timed together (Arg 1, as links do);
//  - a CPU worker answering onion skins over its socket pair versus the
//    bare crypto of one answer (RSA-1024 OAEP decryption, DH-1024 key
//    generation and derivation) on one thread; the worker answers 0.0.7
//    skins (Arg 0) and X25519 skins (Arg 1) side by side, so that the
//    ratio of their rates is the X25519 handshake's gain;
//  - a hop's keys made from its 72 bytes of key material and freed, as a
//    relay does for every circuit, versus the bare key setup (two AES key
//    expansions and two SHA-1 digests started and fed) on contexts kept;
//  - a CPU worker given its X25519 questions one at a time (Arg 1, one
//    write and one read per answer) against batches of 16 (Arg 16).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "buffers.h"
#include "bytes.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "command.h"
#include "connection.h"
#include "connection_or.h"
#include "cpuworker.h"
#include "crypto.h"
#include "crypto_cipher.h"
#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_noise.h"
#include "crypto_pk.h"
#include "crypto_random.h"
#include "crypto_x25519.h"
#include "onion.h"
#include "platform.h"
#include "relay.h"

namespace kiv {
namespace {

// ---- Relaying at a middle hop ----

void BM_Aes128CtrCellReference(benchmark::State &state) {
  uint8_t key[16], iv[16] = {};
  crypto_fast_random(sizeof key, key);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
  uint8_t payload[CELL_PAYLOAD_LEN];
  crypto_fast_random(sizeof payload, payload);
  int outl = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, payload, &outl, payload, static_cast<int>(sizeof payload));
    benchmark::DoNotOptimize(payload);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Aes128CtrCellReference);

uint8_t g_wire_out[CELL_WIRE_LEN];

void pack_cell(const cell_t *cell, connection_t *) {
  byte_writer_t w(g_wire_out, sizeof g_wire_out);
  w.put_u16(cell->circ_id);
  w.put_u8(cell->command);
  w.put_bytes(cell->payload, CELL_PAYLOAD_LEN);
}

// An open relay circuit from p_link (ID 0x1234) to n_link (ID 0x4321) with
// random hop keys, as a middle hop holds one.
circuit_t *open_relay_circuit(connection_t *p_link, connection_t *n_link) {
  circuit_t *circ = circuit_create(0x1234, p_link);
  circ->purpose = CIRCUIT_PURPOSE_RELAY;
  circ->state = CIRCUIT_STATE_OPEN;
  circuit_set_n_circid_conn(circ, 0x4321, n_link);
  uint8_t m[CPATH_KEY_MATERIAL_LEN];
  crypto_fast_random(sizeof m, m);
  circ->n_digest.reset(crypto_digest_new());
  crypto_digest_feed(circ->n_digest.get(), m, DIGEST_LEN);
  circ->p_digest.reset(crypto_digest_new());
  crypto_digest_feed(circ->p_digest.get(), m + 20, DIGEST_LEN);
  circ->n_crypto.reset(crypto_cipher_new_with_key(m + 40, 1));
  circ->p_crypto.reset(crypto_cipher_new_with_key(m + 56, 0));
  return circ;
}

void BM_RelayCellAtMiddleHop(benchmark::State &state) {
  connection_or_send_seam.replace_for_tests(pack_cell);
  connection_ptr p_link = connection_create(CONN_TYPE_OR);
  connection_ptr n_link = connection_create(CONN_TYPE_OR);
  circuit_t *circ = open_relay_circuit(p_link.get(), n_link.get());

  // A cell addressed further on: to this hop it is noise.
  uint8_t wire_in[CELL_WIRE_LEN];
  crypto_fast_random(sizeof wire_in, wire_in);
  wire_in[0] = 0x12;
  wire_in[1] = 0x34;
  wire_in[2] = CELL_CMD_RELAY;
  int64_t failures = 0;
  // Unpacking overwrites every field, so one record serves every cell. The
  // payload is unpacked as this hop's layer comes off (one pass), then the
  // forwarded cell is packed for the next link.
  cell_t cell;
  cpath_hop_t *layer_hint = nullptr;
  for (auto _ : state) {
    if (circuit_receive_relay_wire(wire_in, circ, CELL_DIRECTION_OUT, &cell, &layer_hint) < 0)
      ++failures;
    benchmark::DoNotOptimize(g_wire_out);
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
  circuit_list_free_all();
  connection_or_send_seam.restore();
}
BENCHMARK(BM_RelayCellAtMiddleHop);

// A middle hop's read: 128 relay cells of one circuit in a link's input,
// each forwarded (packed for the next link).
void BM_ReadOfRelayCellsDispatched(benchmark::State &state) {
  constexpr int kCells = 128;
  connection_or_send_seam.replace_for_tests(pack_cell);
  connection_ptr p_link = connection_create(CONN_TYPE_OR);
  connection_ptr n_link = connection_create(CONN_TYPE_OR);
  p_link->state = OR_CONN_STATE_OPEN;
  (void)open_relay_circuit(p_link.get(), n_link.get());
  std::vector<uint8_t> read(kCells * CELL_WIRE_LEN);
  crypto_fast_random(read.size(), read.data());
  for (int i = 0; i < kCells; ++i) {
    uint8_t *wire = read.data() + i * CELL_WIRE_LEN;
    wire[0] = 0x12;
    wire[1] = 0x34;
    wire[2] = CELL_CMD_RELAY;
  }
  const bool runs = state.range(0) == 1;
  for (auto _ : state) {
    if (write_to_buf(read.data(), read.size(), p_link->inbuf.get()) < 0) {
      state.SkipWithError("write_to_buf");
      break;
    }
    if (runs)
      (void)command_dispatch_input(p_link.get());
    else
      (void)connection_or_handle_input(p_link.get(), command_dispatch_cell);
    benchmark::DoNotOptimize(g_wire_out);
  }
  state.SetItemsProcessed(state.iterations() * kCells);
  circuit_list_free_all();
  connection_or_send_seam.restore();
}
// Arg 0: every cell timed by itself; Arg 1: runs of one command.
BENCHMARK(BM_ReadOfRelayCellsDispatched)->Arg(0)->Arg(1);

// ---- A hop's keys ----

// Many circuits' keys at once, so that the states are not simply the last
// ones freed: a relay's circuits come and go in bursts.
void BM_HopKeysMadeAndFreed(benchmark::State &state) {
  constexpr int kHops = 32;
  uint8_t m[CPATH_KEY_MATERIAL_LEN];
  crypto_fast_random(sizeof m, m);
  int64_t failures = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<cpath_hop_t>> hops;
    for (int i = 0; i < kHops; ++i) {
      hops.push_back(std::make_unique<cpath_hop_t>());
      failures += cpath_hop_init_keys(hops.back().get(), key_material_view_t(m, sizeof m), 0) < 0;
    }
    benchmark::DoNotOptimize(hops.data());
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations() * kHops);
}
BENCHMARK(BM_HopKeysMadeAndFreed);

void BM_HopKeysBareCryptoReference(benchmark::State &state) {
  uint8_t m[CPATH_KEY_MATERIAL_LEN], iv[16] = {}, out[20];
  crypto_fast_random(sizeof m, m);
  ossl_ptr<EVP_CIPHER_CTX> c1(EVP_CIPHER_CTX_new()), c2(EVP_CIPHER_CTX_new());
  ossl_ptr<EVP_MD_CTX> d1(EVP_MD_CTX_new()), d2(EVP_MD_CTX_new());
  ossl_ptr<EVP_CIPHER> aes(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr));
  ossl_ptr<EVP_MD> sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr));
  EVP_EncryptInit_ex2(c1.get(), aes.get(), m + 40, iv, nullptr);
  EVP_EncryptInit_ex2(c2.get(), aes.get(), m + 56, iv, nullptr);
  for (auto _ : state) {
    EVP_EncryptInit_ex2(c1.get(), nullptr, m + 40, iv, nullptr);
    EVP_EncryptInit_ex2(c2.get(), nullptr, m + 56, iv, nullptr);
    EVP_DigestInit_ex2(d1.get(), sha1.get(), nullptr);
    EVP_DigestUpdate(d1.get(), m, 20);
    EVP_DigestInit_ex2(d2.get(), sha1.get(), nullptr);
    EVP_DigestUpdate(d2.get(), m + 20, 20);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HopKeysBareCryptoReference);

// ---- Answering onion skins ----

constexpr int kSkins = 16;

struct skin_set_t {
  crypto_pk_ptr key;
  std::shared_ptr<crypto_x25519_t> x25519 = std::make_shared<crypto_x25519_t>();
  uint8_t identity_digest[DIGEST_LEN] = {7};
  uint8_t skins[kSkins][ONIONSKIN_REQUEST_LEN];
  uint8_t x25519_skins[kSkins][ONIONSKIN_REQUEST_LEN];
  skin_set_t() : key(crypto_pk_new()) {
    if (crypto_pk_generate(key.get()) < 0 || crypto_x25519_generate(x25519.get()) < 0) std::abort();
    for (auto &skin : skins) {
      crypto_dh_t *dh = nullptr;
      if (onion_skin_create(key.get(), &dh, skin) < 0) std::abort();
      crypto_dh_release(dh);
    }
    for (auto &skin : x25519_skins) {
      crypto_noise_handshake_ptr st;
      if (onion_x25519_skin_create(identity_digest, x25519->public_key, &st, skin) < 0)
        std::abort();
    }
  }
  // What a worker of this router holds.
  onion_server_keys_t worker_keys() const {
    onion_server_keys_t k;
    k.onion_key.reset(crypto_pk_ref(key.get()));
    k.x25519 = x25519;
    std::memcpy(k.identity_digest, identity_digest, DIGEST_LEN);
    return k;
  }
};
skin_set_t &skin_set() {
  static skin_set_t s;
  return s;
}

void BM_OnionAnswerBareCryptoReference(benchmark::State &state) {
  skin_set_t &s = skin_set();
  int i = 0;
  for (auto _ : state) {
    const uint8_t *skin = s.skins[i++ % kSkins];
    uint8_t x[PK_BYTES];
    const int n = crypto_pk_decrypt_raw(s.key.get(), skin, PK_BYTES, x, sizeof x,
                                        PK_PADDING_PKCS1_OAEP, 0);
    crypto_dh_ptr dh(crypto_dh_create());
    uint8_t y[DH_KEY_LEN];
    uint8_t derived[ONION_DERIVED_LEN];
    // The peer value of a real skin is X: its first 70 bytes come from the
    // RSA block, the rest from the AES tail; using the RSA part padded with
    // the tail keeps the work identical.
    uint8_t peer[DH_KEY_LEN];
    std::memcpy(peer, x + 16, n - 16);
    std::memcpy(peer + (n - 16), skin + PK_BYTES, sizeof peer - (n - 16));
    if (crypto_dh_export_public(dh.get(), y, sizeof y) < 0 ||
        crypto_dh_derive_keys(dh.get(), peer, sizeof peer, derived, sizeof derived) < 0) {
      state.SkipWithError("bare crypto failed");
      break;
    }
    benchmark::DoNotOptimize(derived);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnionAnswerBareCryptoReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One answer to an X25519 skin on this thread, against its bare crypto: an
// X25519 key generation and two key agreements.
void BM_OnionAnswerX25519(benchmark::State &state) {
  skin_set_t &s = skin_set();
  const onion_x25519_server_keys_t keys{s.x25519.get(), nullptr, s.identity_digest};
  int i = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    uint8_t answer[ONIONSKIN_ANSWER_LEN], hop_keys[CPATH_KEY_MATERIAL_LEN], key_hash[DIGEST_LEN];
    if (onion_x25519_server_handshake(s.x25519_skins[i++ % kSkins], keys, answer, hop_keys,
                                      key_hash) < 0)
      ++failures;
    benchmark::DoNotOptimize(answer);
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnionAnswerX25519)->Unit(benchmark::kMicrosecond);

void BM_OnionAnswerX25519BareCryptoReference(benchmark::State &state) {
  skin_set_t &s = skin_set();
  crypto_x25519_t e;
  if (crypto_x25519_generate(&e) < 0) std::abort();
  for (auto _ : state) {
    crypto_x25519_t r;
    crypto_secret_t<X25519_KEY_LEN> es, ee;
    if (crypto_x25519_generate(&r) < 0 ||
        crypto_x25519_derive(s.x25519.get(), e.public_key, &es) < 0 ||
        crypto_x25519_derive(&r, e.public_key, &ee) < 0) {
      state.SkipWithError("bare crypto failed");
      break;
    }
    benchmark::DoNotOptimize(ee.b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnionAnswerX25519BareCryptoReference)->Unit(benchmark::kMicrosecond);

// A CPU worker thread answering on one end of a socket pair; the bench
// asks on `fd`. stop() closes that end, which ends the worker, and waits.
struct worker_on_pair_t {
  int fd = -1;
  std::thread thread;
  bool start(skin_set_t &s) {
    int fds[2];
    if (make_socket_pair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) return false;
    fd = fds[0];
    thread = std::thread(cpuworker_main_loop, fds[1], s.worker_keys());
    return true;
  }
  void stop() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (thread.joinable()) thread.join();
  }
  ~worker_on_pair_t() { stop(); }
};

void BM_CpuWorkerAnswersSkins(benchmark::State &state) {
  skin_set_t &s = skin_set();
  worker_on_pair_t worker;
  if (!worker.start(s)) {
    state.SkipWithError("socketpair");
    return;
  }
  const bool x25519 = state.range(0) == 1;
  int i = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    uint8_t question[LEN_ONION_QUESTION];
    byte_writer_t w(question, sizeof question);
    w.put_u8(CPUWORKER_TASK_ONION);
    w.put_zeros(CPUWORKER_TAG_LEN);
    w.put_bytes(x25519 ? s.x25519_skins[i++ % kSkins] : s.skins[i++ % kSkins],
                ONIONSKIN_REQUEST_LEN);
    uint8_t reply[LEN_ONION_RESPONSE];
    if (write_all(worker.fd, question, sizeof question, true) < 0 ||
        read_all(worker.fd, reply, sizeof reply, true) < 0) {
      state.SkipWithError("worker I/O failed");
      break;
    }
    if (reply[0] != 1) ++failures;
  }
  worker.stop();
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
}
// Arg 0: 0.0.7 skins; Arg 1: X25519 skins.
BENCHMARK(BM_CpuWorkerAnswersSkins)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// X25519 skins (the cheap handshake, where the worker's own I/O shows)
// given one question per write (Arg 1) or in batches (Arg 16): the time per
// answer, the worker and this thread together.
void BM_CpuWorkerAnswersBatches(benchmark::State &state) {
  skin_set_t &s = skin_set();
  worker_on_pair_t worker;
  if (!worker.start(s)) {
    state.SkipWithError("socketpair");
    return;
  }
  const int batch = static_cast<int>(state.range(0));
  std::vector<uint8_t> questions(static_cast<size_t>(batch) * LEN_ONION_QUESTION);
  std::vector<uint8_t> replies(static_cast<size_t>(batch) * LEN_ONION_RESPONSE);
  for (int q = 0; q < batch; ++q) {
    byte_writer_t w(questions.data() + q * LEN_ONION_QUESTION, LEN_ONION_QUESTION);
    w.put_u8(CPUWORKER_TASK_ONION);
    w.put_zeros(CPUWORKER_TAG_LEN);
    w.put_bytes(s.x25519_skins[q % kSkins], ONIONSKIN_REQUEST_LEN);
  }
  int64_t failures = 0;
  for (auto _ : state) {
    if (write_all(worker.fd, questions.data(), questions.size(), true) < 0 ||
        read_all(worker.fd, replies.data(), replies.size(), true) < 0) {
      state.SkipWithError("worker I/O failed");
      break;
    }
    for (int q = 0; q < batch; ++q) failures += replies[q * LEN_ONION_RESPONSE] != 1;
  }
  worker.stop();
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CpuWorkerAnswersBatches)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kiv
