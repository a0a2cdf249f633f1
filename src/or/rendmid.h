// Routers as introduction points and rendezvous points.
//
// An introduction point holds a service's circuit (registered with a signed
// ESTABLISH_INTRO bound to that very circuit) and forwards clients'
// INTRODUCE1 payloads to it unread. A rendezvous point holds a client's
// circuit under a random cookie until the service arrives with the same
// cookie in RENDEZVOUS1, then splices the two circuits. Every payload is read
// through the bounds-checked reader; a malformed one affects only the circuit
// it came on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv {

struct circuit_t;
struct crypto_pk_t;

// Payload sizes of the rendezvous relay commands.
constexpr size_t REND_COOKIE_LEN = 20;
// ESTABLISH_INTRO: key length (2), DER key, hash of the circuit's key
// material (20), signature.
constexpr size_t REND_ESTABLISH_INTRO_MIN_LEN = 2 + 20;
// INTRODUCE1: service key digest (20) and a hybrid-sealed 168 bytes (226
// bytes under a 1024-bit key).
constexpr size_t REND_INTRODUCE1_MIN_LEN = 246;
// Shortest INTRODUCE2 a service reads at all; the sealed part is checked
// against the service key's size after that.
constexpr size_t REND_INTRODUCE2_MIN_LEN = 230;
// The sealed plaintext: rendezvous point nickname (20, NUL-padded), cookie
// (20), g^x (128).
constexpr size_t REND_INTRODUCE_PLAINTEXT_LEN = 20 + REND_COOKIE_LEN + 128;
// RENDEZVOUS1: cookie, g^y (128), key hash (20); RENDEZVOUS2 drops the cookie.
constexpr size_t REND_RENDEZVOUS1_LEN = REND_COOKIE_LEN + 128 + 20;
constexpr size_t REND_RENDEZVOUS2_LEN = 128 + 20;
// What ESTABLISH_INTRO's hash binds the circuit's key hash to.
constexpr char REND_INTRODUCE_TAG[] = "INTRODUCE";
constexpr size_t REND_INTRODUCE_TAG_LEN = sizeof REND_INTRODUCE_TAG - 1;

// Builds the ESTABLISH_INTRO payload a service sends to register `key` at an
// introduction point over the circuit whose last hop shares the key hash
// `kh` (20 bytes): the DER key after its length, SHA-1(kh, "INTRODUCE"), and
// the service's signature over both. 0, or -1 when the key cannot be
// encoded or signed with.
[[nodiscard]] int rend_establish_intro_build(crypto_pk_t *key, const uint8_t *kh,
                                             std::vector<uint8_t> *out);

// Router-side handlers. Each returns 0, or -1 after closing the circuit (or,
// for INTRODUCE1, after answering with a negative acknowledgement).
int intro_point_establish(circuit_t *circ, const uint8_t *payload, size_t length);
int intro_point_introduce(circuit_t *circ, const uint8_t *payload, size_t length);
int rend_point_establish(circuit_t *circ, const uint8_t *payload, size_t length);
int rend_point_join(circuit_t *circ, const uint8_t *payload, size_t length);

}  // namespace kiv
