// Onion-skin handshake and the pending-onion queue.
#include "onion.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "bytes.h"
#include "circuitlist.h"
#include "config.h"
#include "log.h"
#include "util.h"

namespace kiv {

static_assert(ONIONSKIN_ANSWER_LEN == DH_KEY_LEN + DIGEST_LEN);
static_assert(ONION_HANDSHAKE_DIGEST_LEN == DIGEST_LEN);

namespace {

// Secrets live on the stack only as long as a handshake runs, and are wiped
// on every way out.
template <size_t N>
struct wiped_buf_t {
  uint8_t b[N] = {};
  ~wiped_buf_t() { OPENSSL_cleanse(b, N); }
  wiped_buf_t() = default;
  wiped_buf_t(const wiped_buf_t &) = delete;
  wiped_buf_t &operator=(const wiped_buf_t &) = delete;
};


}  // namespace

int onion_skin_create(crypto_pk_t *onion_key, crypto_dh_t **handshake_state_out,
                      onion_skin_t onion_skin_out, crypto_dh_t *prepared) {
  crypto_dh_ptr owned_prepared(prepared);
  kiv_assert(onion_key);
  kiv_assert(handshake_state_out);
  *handshake_state_out = nullptr;
  std::memset(onion_skin_out.data(), 0, onion_skin_out.size());

  crypto_dh_ptr dh(owned_prepared ? owned_prepared.release() : crypto_dh_create());
  if (!dh) return -1;
  const int dhbytes = crypto_dh_get_bytes(dh.get());
  const int pkbytes = crypto_pk_size(onion_key);
  kiv_assert(dhbytes == 128);
  kiv_assert(pkbytes == 128);

  uint8_t pub[DH_KEY_LEN] = {};
  if (crypto_dh_export_public(dh.get(), pub, sizeof pub) < 0) return -1;

  // The skin is the hybrid seal with force set: a 128-byte OAEP block holding
  // a fresh AES key and the first 70 bytes of X, then the other 58 bytes of X
  // under that key.
  uint8_t sealed[ONIONSKIN_REQUEST_LEN + 16];
  const int r = crypto_pk_hybrid_seal(onion_key, pub, sizeof pub, sealed, sizeof sealed,
                                      PK_PADDING_PKCS1_OAEP, 1);
  if (r != static_cast<int>(ONIONSKIN_REQUEST_LEN)) {
    if (r >= 0) log_message(SEVERITY_WARN, "Onion skin came out %d bytes long.", r);
    return -1;
  }
  std::memcpy(onion_skin_out.data(), sealed, ONIONSKIN_REQUEST_LEN);
  *handshake_state_out = dh.release();
  return 0;
}

int onion_skin_server_handshake(onion_skin_view_t onion_skin, crypto_pk_t *onion_key,
                                crypto_pk_t *previous_onion_key, onion_answer_t answer_out,
                                std::span<uint8_t> key_out, crypto_dh_t *prepared) {
  crypto_dh_ptr owned_prepared(prepared);
  kiv_assert(onion_key);
  kiv_assert(key_out.size() <= CPATH_KEY_MATERIAL_LEN);
  std::memset(answer_out.data(), 0, answer_out.size());
  std::memset(key_out.data(), 0, key_out.size());

  // Room for anything the open could produce: never more than its input.
  wiped_buf_t<ONIONSKIN_REQUEST_LEN> challenge;
  int len = crypto_pk_hybrid_open(onion_key, onion_skin.data(), onion_skin.size(), challenge.b,
                                  sizeof challenge.b, PK_PADDING_PKCS1_OAEP, 0);
  if (len <= 0 && previous_onion_key) {
    len = crypto_pk_hybrid_open(previous_onion_key, onion_skin.data(), onion_skin.size(),
                                challenge.b, sizeof challenge.b, PK_PADDING_PKCS1_OAEP, 0);
  }
  if (len < 0) {
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "%s",
                        "Couldn't decrypt onionskin: client may be using old onion key");
    return -1;
  }
  if (len != static_cast<int>(DH_KEY_LEN)) {
    log_message(SEVERITY_WARN, "Unexpected onionskin length after decryption: %d", len);
    return -1;
  }

  crypto_dh_ptr dh(owned_prepared ? owned_prepared.release() : crypto_dh_create());
  if (!dh) return -1;
  uint8_t y[DH_KEY_LEN] = {};
  if (crypto_dh_export_public(dh.get(), y, sizeof y) < 0) return -1;

  // 92 bytes: the handshake digest SHA-1(S, 0) first, then the 72 bytes of
  // hop key material SHA-1(S, 1) ... The peer value is checked by the
  // derivation (0, 1, p-1 and above are refused).
  wiped_buf_t<ONION_DERIVED_LEN> derived;
  if (crypto_dh_derive_keys(dh.get(), challenge.b, DH_KEY_LEN, derived.b,
                            ONION_HANDSHAKE_DIGEST_LEN + key_out.size()) < 0) {
    return -1;
  }

  byte_writer_t w(answer_out);
  w.put_bytes(y, sizeof y);
  w.put_bytes(derived.b, ONION_HANDSHAKE_DIGEST_LEN);
  kiv_assert(w.ok() && w.written() == ONIONSKIN_ANSWER_LEN);
  std::memcpy(key_out.data(), derived.b + ONION_HANDSHAKE_DIGEST_LEN, key_out.size());
  return 0;
}

int onion_skin_client_handshake(crypto_dh_t *handshake_state, onion_answer_view_t answer,
                                std::span<uint8_t> key_out) {
  kiv_assert(handshake_state);
  kiv_assert(key_out.size() <= CPATH_KEY_MATERIAL_LEN);
  kiv_assert(crypto_dh_get_bytes(handshake_state) == static_cast<int>(DH_KEY_LEN));
  std::memset(key_out.data(), 0, key_out.size());

  byte_reader_t r(answer);
  std::span<const uint8_t> y, digest;
  if (!r.get_span(DH_KEY_LEN, &y) || !r.get_span(ONION_HANDSHAKE_DIGEST_LEN, &digest) ||
      !r.empty()) {
    return -1;  // cannot happen: the span has the answer's fixed size
  }

  wiped_buf_t<ONION_DERIVED_LEN> derived;
  if (crypto_dh_derive_keys(handshake_state, y.data(), y.size(), derived.b,
                            ONION_HANDSHAKE_DIGEST_LEN + key_out.size()) < 0) {
    return -1;
  }
  if (CRYPTO_memcmp(derived.b, digest.data(), ONION_HANDSHAKE_DIGEST_LEN) != 0) {
    log_message(SEVERITY_WARN, "Digest DOES NOT MATCH on onion handshake. Bug or attack.");
    return -1;
  }
  std::memcpy(key_out.data(), derived.b + ONION_HANDSHAKE_DIGEST_LEN, key_out.size());
  return 0;
}

// ---- Key pairs made ahead ----

namespace {
// The origin's slot: one key pair is enough, since the next skin of a build
// waits for the answer to the last, and the slot is refilled meanwhile. A
// plain pointer: a key still waiting at exit is left to the process's end
// rather than freed by a static destructor after the library's own clean-up.
crypto_dh_t *prepared_dh = nullptr;
// Set by the first take: a node that never builds circuits makes no keys.
bool prepared_dh_wanted = false;
}  // namespace

crypto_dh_t *onion_dh_make_prepared() {
  crypto_dh_ptr dh(crypto_dh_create());
  if (!dh || crypto_dh_make_public(dh.get()) < 0) return nullptr;
  return dh.release();
}

crypto_dh_t *onion_dh_take() {
  prepared_dh_wanted = true;
  if (crypto_dh_t *dh = prepared_dh) {
    prepared_dh = nullptr;
    return dh;
  }
  return onion_dh_make_prepared();
}

bool onion_dh_prepare_ahead() {
  if (!onion_dh_needs_preparing()) return false;
  prepared_dh = onion_dh_make_prepared();
  return prepared_dh != nullptr;
}

bool onion_dh_needs_preparing() { return prepared_dh_wanted && !prepared_dh; }

// ---- Pending-onion queue ----

namespace {
// Oldest at the front. Removal searches, as the queue is short (bounded by
// MaxOnionsPending) and removals are rare.
std::deque<circuit_t *> &onion_queue() {
  static std::deque<circuit_t *> q;
  return q;
}
}  // namespace

// When the queue is full, the link holding the most queued circuits gives
// up its newest one to a link holding fewer, so that one peer flooding
// CREATEs cannot shut every other peer out. Returns the circuit to give up,
// or null when the newcomer's link already holds as many as any other.
static circuit_t *onion_queue_victim_for(const circuit_t *newcomer) {
  auto &q = onion_queue();
  std::unordered_map<const connection_t *, int> per_link;
  for (const circuit_t *c : q) ++per_link[c->p_conn];
  const connection_t *heaviest = nullptr;
  int most = 0;
  for (const auto &[link, n] : per_link) {
    if (n > most) {
      most = n;
      heaviest = link;
    }
  }
  auto mine = per_link.find(newcomer->p_conn);
  const int newcomer_holds = mine == per_link.end() ? 0 : mine->second;
  if (newcomer_holds + 1 >= most) return nullptr;
  for (auto it = q.rbegin(); it != q.rend(); ++it) {
    if ((*it)->p_conn == heaviest) return *it;
  }
  return nullptr;
}

int onion_queue_push(circuit_t *circ) {
  kiv_assert(circ);
  auto &q = onion_queue();
  const int ol_length = static_cast<int>(q.size());
  if (ol_length > 0 && ol_length >= options.MaxOnionsPending) {
    circuit_t *victim = onion_queue_victim_for(circ);
    if (!victim) {
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                          "Already have %d onions queued. Closing.", ol_length);
      return -1;
    }
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_INFO, "%s",
                        "Onion queue full; closing the newest CREATE of the link holding the "
                        "most, to make room for another link's.");
    // Off the queue now, so that the next push in this pass sees the room
    // it left (its close is handed on only after the current handler);
    // marking tells its link.
    onion_queue_remove(victim);
    circuit_mark_for_close(victim);
  }
  q.push_back(circ);
  return 0;
}

circuit_t *onion_queue_pop() {
  auto &q = onion_queue();
  if (q.empty()) return nullptr;
  // Oldest first, but a link that was just served yields to the oldest
  // CREATE of any other link: two links with CREATEs waiting take turns,
  // however many one of them has queued.
  static const connection_t *last_served = nullptr;
  auto it = q.begin();
  if ((*it)->p_conn == last_served) {
    auto other = std::find_if(q.begin(), q.end(),
                              [](const circuit_t *c) { return c->p_conn != last_served; });
    if (other != q.end()) it = other;
  }
  circuit_t *circ = *it;
  kiv_assert(circ);
  q.erase(it);
  last_served = circ->p_conn;
  return circ;
}

void onion_queue_remove(circuit_t *circ) {
  auto &q = onion_queue();
  if (q.empty()) return;
  auto it = std::find(q.begin(), q.end(), circ);
  if (it == q.end()) {
    log_message(SEVERITY_DEBUG, "circ (p_circ_id %d) not in list, probably at cpuworker.",
                circ ? circ->p_circ_id : 0);
    return;
  }
  q.erase(it);
}

int onion_queue_length() { return static_cast<int>(onion_queue().size()); }

}  // namespace kiv
