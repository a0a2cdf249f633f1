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

// Secrets live on the stack only as long as a handshake runs, and are wiped
// on every way out.
template <size_t N>
using wiped_buf_t = crypto_secret_t<N>;

onion_kind_t onion_skin_kind(onion_skin_view_t skin) {
  // The magic is public; an ordinary comparison will do.
  return std::memcmp(skin.data(), ONION_X25519_MAGIC, ONION_X25519_MAGIC_LEN) == 0
             ? ONION_KIND_X25519
             : ONION_KIND_TAP;
}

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

// ---- The X25519 handshake ----

namespace {

// Bytes of the handshake's final HKDF: the hop's 72 bytes, then its key hash.
constexpr size_t X25519_FINAL_LEN = SHA256_LEN * HKDF_MAX_OUTPUTS;
static_assert(CPATH_KEY_MATERIAL_LEN + ONION_HANDSHAKE_DIGEST_LEN <= X25519_FINAL_LEN);
constexpr size_t X25519_SKIN_PADDING_LEN = ONIONSKIN_REQUEST_LEN - ONION_X25519_SKIN_USED_LEN;
constexpr size_t X25519_ANSWER_PADDING_LEN = ONIONSKIN_ANSWER_LEN - ONION_X25519_ANSWER_USED_LEN;

// Whether every byte of p is zero, looking at every byte whatever it finds.
bool all_zero_ct(std::span<const uint8_t> p) {
  uint8_t acc = 0;
  for (uint8_t b : p) acc |= b;
  return acc == 0;
}

// Initialise with the protocol name, then the prologue (the label and the
// router's identity digest) and the router's static key, the pre-message
// of NK.
bool noise_start(crypto_noise_symmetric_t *st, const uint8_t *router_id,
                 const uint8_t *router_key) {
  uint8_t prologue[ONION_X25519_PROLOGUE_LABEL_LEN + DIGEST_LEN];
  std::memcpy(prologue, ONION_X25519_PROLOGUE_LABEL, ONION_X25519_PROLOGUE_LABEL_LEN);
  std::memcpy(prologue + ONION_X25519_PROLOGUE_LABEL_LEN, router_id, DIGEST_LEN);
  const auto *name = reinterpret_cast<const uint8_t *>(ONION_X25519_PROTOCOL_NAME);
  return crypto_noise_init(st, {name, sizeof ONION_X25519_PROTOCOL_NAME - 1}) == 0 &&
         crypto_noise_mix_hash(st, prologue) == 0 &&
         crypto_noise_mix_hash(st, {router_key, X25519_KEY_LEN}) == 0;
}

// The end of both sides: HKDF(ck, empty, 3), whose first 72 bytes key the
// hop and whose next 20 are its key hash.
bool noise_finish(crypto_noise_symmetric_t *st, onion_keys_out_t key_out,
                  onion_key_hash_out_t key_hash_out) {
  wiped_buf_t<X25519_FINAL_LEN> final_keys;
  if (crypto_hkdf_sha256(st->ck.b, {}, HKDF_MAX_OUTPUTS, final_keys.b) < 0) return false;
  std::memcpy(key_out.data(), final_keys.b, CPATH_KEY_MATERIAL_LEN);
  std::memcpy(key_hash_out.data(), final_keys.b + CPATH_KEY_MATERIAL_LEN,
              ONION_HANDSHAKE_DIGEST_LEN);
  return true;
}

// Why a router refused a skin, for its log only.
const char *x25519_refusal(bool magic_ok, bool padding_ok, bool known_key, bool dh_ok) {
  if (!magic_ok || !padding_ok) return "malformed skin";
  if (!known_key) return "unknown key id: client may be using an old onion key";
  if (!dh_ok) return "low-order ephemeral key";
  return "bad tag";
}

}  // namespace

int onion_x25519_key_id(const uint8_t *public_key, uint8_t *id_out) {
  uint8_t digest[SHA256_LEN];
  if (crypto_sha256({{public_key, X25519_KEY_LEN}}, digest) < 0) return -1;
  std::memcpy(id_out, digest, ONION_X25519_KEY_ID_LEN);
  return 0;
}

int onion_x25519_skin_create(const uint8_t *router_id, const uint8_t *router_key,
                             crypto_noise_handshake_ptr *state_out, onion_skin_t skin_out) {
  crypto_x25519_t ephemeral;
  if (crypto_x25519_generate(&ephemeral) < 0) {
    state_out->reset();
    std::memset(skin_out.data(), 0, skin_out.size());
    return -1;
  }
  return onion_x25519_skin_create_with(std::move(ephemeral), router_id, router_key, state_out,
                                       skin_out);
}

int onion_x25519_skin_create_with(crypto_x25519_t ephemeral, const uint8_t *router_id,
                                  const uint8_t *router_key, crypto_noise_handshake_ptr *state_out,
                                  onion_skin_t skin_out) {
  kiv_assert(router_id && router_key && state_out);
  kiv_assert(ephemeral.key && ephemeral.has_private);
  state_out->reset();
  std::memset(skin_out.data(), 0, skin_out.size());

  auto st = std::make_unique<crypto_noise_handshake_t>();
  st->e = std::move(ephemeral);
  crypto_noise_symmetric_t *sym = &st->symmetric;
  wiped_buf_t<X25519_KEY_LEN> es;
  uint8_t key_id[ONION_X25519_KEY_ID_LEN];
  uint8_t tag[ONION_X25519_TAG_LEN];
  // e, es: the ephemeral key in the clear, then the first key agreement.
  if (!noise_start(sym, router_id, router_key) ||
      crypto_noise_mix_hash(sym, {st->e.public_key, X25519_KEY_LEN}) < 0 ||
      onion_x25519_key_id(router_key, key_id) < 0) {
    return -1;
  }
  if (crypto_x25519_derive(&st->e, router_key, &es) < 0) {
    log_message(SEVERITY_WARN, "The router's X25519 onion key is unusable (low order).");
    return -1;
  }
  if (crypto_noise_mix_key(sym, es.b) < 0 || crypto_noise_encrypt_and_hash_empty(sym, tag) < 0) {
    return -1;
  }

  byte_writer_t w(skin_out);
  w.put_bytes(ONION_X25519_MAGIC, ONION_X25519_MAGIC_LEN);
  w.put_bytes(key_id, sizeof key_id);
  w.put_bytes(st->e.public_key, X25519_KEY_LEN);
  w.put_bytes(tag, sizeof tag);
  w.put_zeros(X25519_SKIN_PADDING_LEN);
  kiv_assert(w.ok() && w.written() == ONIONSKIN_REQUEST_LEN);
  *state_out = std::move(st);
  return 0;
}

int onion_x25519_client_handshake(crypto_noise_handshake_t *state, onion_answer_view_t answer,
                                  onion_keys_out_t key_out, onion_key_hash_out_t key_hash_out) {
  kiv_assert(state);
  std::memset(key_out.data(), 0, key_out.size());
  std::memset(key_hash_out.data(), 0, key_hash_out.size());

  byte_reader_t r(answer);
  std::span<const uint8_t> r_pub, tag, padding;
  if (!r.get_span(ONION_X25519_PUBLIC_LEN, &r_pub) || !r.get_span(ONION_X25519_TAG_LEN, &tag) ||
      !r.get_span(X25519_ANSWER_PADDING_LEN, &padding) || !r.empty()) {
    return -1;  // cannot happen: the span has the answer's fixed size
  }
  const bool padding_ok = all_zero_ct(padding);

  // e, ee. The key agreement and the tag check run whatever the answer
  // holds; only the end says whether it was good.
  crypto_noise_symmetric_t *sym = &state->symmetric;
  wiped_buf_t<X25519_KEY_LEN> ee;
  const bool hashed = crypto_noise_mix_hash(sym, r_pub) == 0;
  const bool dh_ok = crypto_x25519_derive(&state->e, r_pub.data(), &ee) == 0;
  const bool keyed = crypto_noise_mix_key(sym, ee.b) == 0;
  const bool tag_ok = crypto_noise_decrypt_and_hash_empty(sym, tag.data()) == 0;
  wiped_buf_t<CPATH_KEY_MATERIAL_LEN> keys;
  wiped_buf_t<ONION_HANDSHAKE_DIGEST_LEN> key_hash;
  const bool finished = noise_finish(sym, onion_keys_out_t(keys.b, CPATH_KEY_MATERIAL_LEN),
                                     onion_key_hash_out_t(key_hash.b, ONION_HANDSHAKE_DIGEST_LEN));
  if (!(padding_ok & hashed & dh_ok & keyed & tag_ok & finished)) return -1;
  std::memcpy(key_out.data(), keys.b, key_out.size());
  std::memcpy(key_hash_out.data(), key_hash.b, key_hash_out.size());
  return 0;
}

int onion_x25519_server_handshake(onion_skin_view_t skin, const onion_x25519_server_keys_t &keys,
                                  onion_answer_t answer_out, onion_keys_out_t key_out,
                                  onion_key_hash_out_t key_hash_out,
                                  std::unique_ptr<crypto_x25519_t> ephemeral) {
  kiv_assert(keys.current && keys.current->has_private && keys.identity_digest);
  std::memset(answer_out.data(), 0, answer_out.size());
  std::memset(key_out.data(), 0, key_out.size());
  std::memset(key_hash_out.data(), 0, key_hash_out.size());

  byte_reader_t r(skin);
  std::span<const uint8_t> magic, key_id, e_pub, tag, padding;
  if (!r.get_span(ONION_X25519_MAGIC_LEN, &magic) ||
      !r.get_span(ONION_X25519_KEY_ID_LEN, &key_id) ||
      !r.get_span(ONION_X25519_PUBLIC_LEN, &e_pub) || !r.get_span(ONION_X25519_TAG_LEN, &tag) ||
      !r.get_span(X25519_SKIN_PADDING_LEN, &padding) || !r.empty()) {
    return -1;  // cannot happen: the span has the skin's fixed size
  }
  const bool magic_ok =
      CRYPTO_memcmp(magic.data(), ONION_X25519_MAGIC, ONION_X25519_MAGIC_LEN) == 0;
  const bool padding_ok = all_zero_ct(padding);

  // The key id picks the current or the previous key. An id that names
  // neither goes through the same work with the current key, so that the
  // answer comes as late as for a bad tag.
  uint8_t current_id[ONION_X25519_KEY_ID_LEN], previous_id[ONION_X25519_KEY_ID_LEN] = {};
  bool ids_made = onion_x25519_key_id(keys.current->public_key, current_id) == 0;
  if (keys.previous)
    ids_made = ids_made && onion_x25519_key_id(keys.previous->public_key, previous_id) == 0;
  const bool is_current = CRYPTO_memcmp(key_id.data(), current_id, sizeof current_id) == 0;
  const bool is_previous =
      keys.previous && CRYPTO_memcmp(key_id.data(), previous_id, sizeof previous_id) == 0;
  const bool known_key = ids_made && (is_current || is_previous);
  const crypto_x25519_t *s = !is_current && is_previous ? keys.previous : keys.current;

  // e, es.
  crypto_noise_symmetric_t sym;
  wiped_buf_t<X25519_KEY_LEN> es;
  const bool started = noise_start(&sym, keys.identity_digest, s->public_key) &&
                       crypto_noise_mix_hash(&sym, e_pub) == 0;
  const bool dh_ok = crypto_x25519_derive(s, e_pub.data(), &es) == 0;
  const bool keyed = crypto_noise_mix_key(&sym, es.b) == 0;
  const bool tag_ok = crypto_noise_decrypt_and_hash_empty(&sym, tag.data()) == 0;
  if (!(magic_ok & padding_ok & known_key & started & dh_ok & keyed & tag_ok)) {
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                        "Couldn't answer X25519 onion skin: %s.",
                        x25519_refusal(magic_ok, padding_ok, known_key, dh_ok));
    return -1;
  }

  // e, ee: the router's own ephemeral key and the second key agreement.
  std::unique_ptr<crypto_x25519_t> r_key = std::move(ephemeral);
  if (!r_key) {
    r_key = std::make_unique<crypto_x25519_t>();
    if (crypto_x25519_generate(r_key.get()) < 0) return -1;
  }
  wiped_buf_t<X25519_KEY_LEN> ee;
  uint8_t tag2[ONION_X25519_TAG_LEN];
  wiped_buf_t<CPATH_KEY_MATERIAL_LEN> hop_keys;
  wiped_buf_t<ONION_HANDSHAKE_DIGEST_LEN> key_hash;
  if (crypto_noise_mix_hash(&sym, {r_key->public_key, X25519_KEY_LEN}) < 0 ||
      crypto_x25519_derive(r_key.get(), e_pub.data(), &ee) < 0 ||
      crypto_noise_mix_key(&sym, ee.b) < 0 || crypto_noise_encrypt_and_hash_empty(&sym, tag2) < 0 ||
      !noise_finish(&sym, onion_keys_out_t(hop_keys.b, CPATH_KEY_MATERIAL_LEN),
                    onion_key_hash_out_t(key_hash.b, ONION_HANDSHAKE_DIGEST_LEN))) {
    return -1;
  }
  byte_writer_t w(answer_out);
  w.put_bytes(r_key->public_key, X25519_KEY_LEN);
  w.put_bytes(tag2, sizeof tag2);
  w.put_zeros(X25519_ANSWER_PADDING_LEN);
  kiv_assert(w.ok() && w.written() == ONIONSKIN_ANSWER_LEN);
  std::memcpy(key_out.data(), hop_keys.b, key_out.size());
  std::memcpy(key_hash_out.data(), key_hash.b, key_hash_out.size());
  return 0;
}

// ---- Router side, either kind ----

int onion_skin_answer(onion_skin_view_t skin, const onion_server_keys_t &keys,
                      onion_prepared_t *prepared, onion_answer_t answer_out,
                      onion_keys_out_t key_out, onion_key_hash_out_t key_hash_out) {
  kiv_assert(prepared);
  if (onion_skin_kind(skin) == ONION_KIND_X25519) {
    if (!keys.x25519) {
      std::memset(answer_out.data(), 0, answer_out.size());
      std::memset(key_out.data(), 0, key_out.size());
      std::memset(key_hash_out.data(), 0, key_hash_out.size());
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "%s",
                          "Couldn't answer X25519 onion skin: this router has no X25519 key.");
      return -1;
    }
    const onion_x25519_server_keys_t x{keys.x25519.get(), keys.previous_x25519.get(),
                                       keys.identity_digest};
    return onion_x25519_server_handshake(skin, x, answer_out, key_out, key_hash_out,
                                         std::move(prepared->x25519));
  }
  std::memset(key_hash_out.data(), 0, key_hash_out.size());
  if (!keys.onion_key) {
    std::memset(answer_out.data(), 0, answer_out.size());
    std::memset(key_out.data(), 0, key_out.size());
    return -1;
  }
  if (onion_skin_server_handshake(skin, keys.onion_key.get(), keys.previous_onion_key.get(),
                                  answer_out, key_out, prepared->dh.release()) < 0)
    return -1;
  // The 0.0.7 key hash travels in the answer itself.
  std::memcpy(key_hash_out.data(), answer_out.data() + DH_KEY_LEN, ONION_HANDSHAKE_DIGEST_LEN);
  return 0;
}

void onion_prepare_for(onion_prepared_t *prepared, onion_kind_t kind) {
  kiv_assert(prepared);
  if (kind == ONION_KIND_X25519) {
    if (prepared->x25519) return;
    auto key = std::make_unique<crypto_x25519_t>();
    if (crypto_x25519_generate(key.get()) == 0) prepared->x25519 = std::move(key);
  } else if (kind == ONION_KIND_TAP && !prepared->dh) {
    prepared->dh.reset(onion_dh_make_prepared());
  }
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

int onion_queue_push(circuit_t *circ, int waiting_elsewhere) {
  kiv_assert(circ);
  auto &q = onion_queue();
  const int ol_length = static_cast<int>(q.size());
  if (ol_length > 0 && ol_length + waiting_elsewhere >= options.MaxOnionsPending) {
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
