// The onion-skin handshake that keys each hop of a circuit, and the queue in
// which a router keeps CREATE requests while every CPU worker is busy.
//
// The origin seals its Diffie-Hellman value to the router's onion key (the
// 186-byte skin of a CREATE); the router answers with its own value and the
// first 20 bytes of the derived material (the 148-byte answer of a CREATED);
// both sides then take the hop's 72 bytes of key material from the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto.h"
#include "or.h"

namespace kiv {

struct circuit_t;

using onion_skin_t = std::span<uint8_t, ONIONSKIN_REQUEST_LEN>;
using onion_skin_view_t = std::span<const uint8_t, ONIONSKIN_REQUEST_LEN>;
using onion_answer_t = std::span<uint8_t, ONIONSKIN_ANSWER_LEN>;
using onion_answer_view_t = std::span<const uint8_t, ONIONSKIN_ANSWER_LEN>;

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

// The pending-onion queue: circuits in CIRCUIT_STATE_PROCESSING_ONION waiting
// for an idle CPU worker, oldest first. It holds pointers; the circuits stay
// owned by the circuit list.
//
// Appends circ. An empty queue always takes it; otherwise the queue refuses
// (warns, returns -1) once it holds MaxOnionsPending circuits. Returns 0.
[[nodiscard]] int onion_queue_push(circuit_t *circ);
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
