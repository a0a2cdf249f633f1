// The onion-skin handshakes that key each hop of a circuit, and the queue in
// which a router keeps CREATE requests while every CPU worker is busy.
//
// Two kinds share the CREATE and CREATED fields. The 0.0.7 kind ("tap"):
// the origin seals its Diffie-Hellman value to the router's RSA onion key
// (the 186-byte skin of a CREATE); the router answers with its own value
// and the first 20 bytes of the derived material (the 148-byte answer of a
// CREATED); both sides then take the hop's 72 bytes of key material from
// the rest. The X25519 kind: a Noise NK handshake against the router's
// X25519 onion key, told apart by the skin's first 16 bytes; its wire form
// and key schedule are in docs/circuit-handshake.md. Both give the same 72
// bytes of key material and a 20-byte key hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_noise.h"
#include "crypto_pk.h"
#include "crypto_x25519.h"
#include "or.h"

namespace kiv {

struct circuit_t;

using onion_skin_t = std::span<uint8_t, ONIONSKIN_REQUEST_LEN>;
using onion_skin_view_t = std::span<const uint8_t, ONIONSKIN_REQUEST_LEN>;
using onion_answer_t = std::span<uint8_t, ONIONSKIN_ANSWER_LEN>;
using onion_answer_view_t = std::span<const uint8_t, ONIONSKIN_ANSWER_LEN>;
using onion_keys_out_t = std::span<uint8_t, CPATH_KEY_MATERIAL_LEN>;
using onion_key_hash_out_t = std::span<uint8_t, ONION_HANDSHAKE_DIGEST_LEN>;

// The kind a CREATE's skin asks for: x25519 exactly when its first 16 bytes
// are the X25519 magic, tap otherwise.
onion_kind_t onion_skin_kind(onion_skin_view_t skin);

// Origin side. Seals a Diffie-Hellman public value to onion_key: that of
// `prepared`, a key pair made ahead of need (taken over whatever happens; see
// onion_dh_take), or of a fresh one made now when it is null. Returns 0 with
// the handle in *handshake_state_out (the caller keeps it until the answer
// arrives) and the skin in onion_skin_out, or -1 with *handshake_state_out
// null and the skin zeroed.
[[nodiscard]] int onion_skin_create(crypto_pk_t *onion_key, crypto_dh_t **handshake_state_out,
                                    onion_skin_t onion_skin_out,
                                    crypto_dh_t *prepared = nullptr);

// Router side, run by a CPU worker. Opens the skin with onion_key, or failing
// that with previous_onion_key (may be null), answers with a new public value
// (that of `prepared`, a key pair made ahead of need and taken over whatever
// happens, or of one made now when it is null) and the handshake digest, and
// writes key_out.size() bytes of hop key material (at most
// CPATH_KEY_MATERIAL_LEN). Returns 0, or -1 with the outputs zeroed. Safe to
// call from any thread.
[[nodiscard]] int onion_skin_server_handshake(onion_skin_view_t onion_skin,
                                              crypto_pk_t *onion_key,
                                              crypto_pk_t *previous_onion_key,
                                              onion_answer_t answer_out,
                                              std::span<uint8_t> key_out,
                                              crypto_dh_t *prepared = nullptr);

// Diffie-Hellman key pairs made ahead of need, so that generating one (about
// a fifth of a hop's cryptography) is not on the path of a circuit being
// built. Each pair is handed out once and never reused. A key pair with its
// public value computed, or null when none could be made.
crypto_dh_t *onion_dh_make_prepared();
// Main thread, origin side: the key pair made ahead for the next onion skin
// (made now if none is waiting); the caller owns it. After the first call
// the slot is refilled by onion_dh_prepare_ahead.
crypto_dh_t *onion_dh_take();
// Main thread: refills the slot onion_dh_take emptied. The loop calls it
// once a pass has nothing left to write, so the key is made while the
// answer to the skin just sent is on its way. Returns true when it made one.
bool onion_dh_prepare_ahead();
// Whether the slot is empty after a take: onion_dh_prepare_ahead would make
// a key pair.
bool onion_dh_needs_preparing();

// Origin side. Derives the key material from the router's answer and checks
// the answer's handshake digest. Returns 0 with key_out.size() bytes (at most
// CPATH_KEY_MATERIAL_LEN) of hop key material, or -1 (key_out zeroed) when
// the derivation fails or the digest does not match. The handle stays the
// caller's.
[[nodiscard]] int onion_skin_client_handshake(crypto_dh_t *handshake_state,
                                              onion_answer_view_t answer,
                                              std::span<uint8_t> key_out);

// ---- The X25519 handshake ----

// The key id of an X25519 onion key: the first ONION_X25519_KEY_ID_LEN bytes
// of SHA-256 of its public key. 0 or -1.
[[nodiscard]] int onion_x25519_key_id(const uint8_t *public_key, uint8_t *id_out);

// Origin side. Makes the skin for the router whose identity digest is
// router_id (DIGEST_LEN bytes) and whose X25519 onion key is router_key
// (32 bytes), with a fresh ephemeral key. Returns 0 with the handshake
// state in *state_out (kept until the answer arrives) and the skin in
// skin_out; -1 (logged) with *state_out empty and the skin zeroed (as when
// the router's key is of low order).
[[nodiscard]] int onion_x25519_skin_create(const uint8_t *router_id, const uint8_t *router_key,
                                           crypto_noise_handshake_ptr *state_out,
                                           onion_skin_t skin_out);
// The same with the given ephemeral key pair (taken over): the entry point
// that lets a test reproduce fixed bytes. Never use one ephemeral twice.
[[nodiscard]] int onion_x25519_skin_create_with(crypto_x25519_t ephemeral, const uint8_t *router_id,
                                                const uint8_t *router_key,
                                                crypto_noise_handshake_ptr *state_out,
                                                onion_skin_t skin_out);
// Origin side. Reads the router's answer and finishes the handshake in
// state (which is used up: drop it afterwards). Returns 0 with the hop's
// 72 bytes and its key hash; -1 (outputs zeroed, nothing logged: the caller
// reports it) for a bad tag, a low-order key or non-zero padding. The work
// done is the same for every answer.
[[nodiscard]] int onion_x25519_client_handshake(crypto_noise_handshake_t *state,
                                                onion_answer_view_t answer,
                                                onion_keys_out_t key_out,
                                                onion_key_hash_out_t key_hash_out);

// The X25519 keys a router answers with: the current pair, the previous one
// (null when none) and its identity digest (DIGEST_LEN bytes).
struct onion_x25519_server_keys_t {
  const crypto_x25519_t *current = nullptr;
  const crypto_x25519_t *previous = nullptr;
  const uint8_t *identity_digest = nullptr;
};
// Router side. Answers an X25519 skin with the key its key id names, and a
// fresh ephemeral key pair (ephemeral: one made ahead, taken over; null:
// made now). Returns 0 with the answer, the hop's 72 bytes and its key
// hash; -1 (outputs zeroed, a rate-limited warning) for an unknown key id,
// a bad tag, a wrong magic, a low-order key or non-zero padding. Every
// failure costs the same one key agreement and one tag check. Any thread.
[[nodiscard]] int onion_x25519_server_handshake(
    onion_skin_view_t skin, const onion_x25519_server_keys_t &keys, onion_answer_t answer_out,
    onion_keys_out_t key_out, onion_key_hash_out_t key_hash_out,
    std::unique_ptr<crypto_x25519_t> ephemeral = nullptr);

// ---- Router side, either kind ----

// Every key a router answers CREATEs with; each CPU worker holds its own
// references. x25519 may be null (a router that has none answers only
// 0.0.7 skins).
struct onion_server_keys_t {
  crypto_pk_ptr onion_key, previous_onion_key;
  crypto_x25519_ref x25519, previous_x25519;
  uint8_t identity_digest[DIGEST_LEN] = {};
};
// Key pairs a worker makes ahead of its next answer of each kind.
struct onion_prepared_t {
  crypto_dh_ptr dh;
  std::unique_ptr<crypto_x25519_t> x25519;
};
// Answers a CREATE's skin of either kind (onion_skin_kind), using the
// prepared key pair of that kind if one waits. Returns 0 with the answer,
// the hop's 72 bytes and its key hash, or -1 with them zeroed. Any thread.
[[nodiscard]] int onion_skin_answer(onion_skin_view_t skin, const onion_server_keys_t &keys,
                                    onion_prepared_t *prepared, onion_answer_t answer_out,
                                    onion_keys_out_t key_out, onion_key_hash_out_t key_hash_out);
// Makes ahead the key pair the next answer of `kind` uses, unless one waits.
void onion_prepare_for(onion_prepared_t *prepared, onion_kind_t kind);

// The pending-onion queue: circuits in CIRCUIT_STATE_PROCESSING_ONION waiting
// for an idle CPU worker, oldest first. It holds pointers; the circuits stay
// owned by the circuit list.
//
// Appends circ. An empty queue always takes it; otherwise the queue refuses
// (warns, returns -1) once it holds MaxOnionsPending circuits, counting
// `waiting_elsewhere` more that wait outside it (at a CPU worker, behind
// another question). Returns 0.
[[nodiscard]] int onion_queue_push(circuit_t *circ, int waiting_elsewhere = 0);
// Removes and returns the oldest queued circuit, or null when empty; when
// that one came over the same link as the circuit handed out last, the
// oldest from any other link goes first, so that links take turns.
circuit_t *onion_queue_pop();
// Removes circ if it is queued; otherwise logs at debug (it is probably at a
// worker) and does nothing.
void onion_queue_remove(circuit_t *circ);
// Number of queued circuits.
int onion_queue_length();

}  // namespace kiv
