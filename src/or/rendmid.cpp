// Introduction points, rendezvous points and the rendezvous command dispatch.
#include "rendmid.h"

#include <cstring>

#include "bytes.h"
#include "circuitlist.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "log.h"
#include "relay.h"
#include "rendcommon.h"
#include "util.h"

namespace kiv {

namespace {

// The router-side commands are only served at the end of someone else's
// circuit: never on our own circuits, and never in the middle of one.
bool ends_here(const circuit_t *circ) {
  // Both conditions must hold: the circuit has the plain relay purpose, and it has no onward
  // connection, so this router is its last hop.
  return circ->purpose == CIRCUIT_PURPOSE_RELAY && !circ->n_conn;
}

// Logs the warning (if any), closes circ and returns -1.
int close_circ(circuit_t *circ, const char *warning) {
  if (warning) log_message(SEVERITY_WARN, "%s", warning);
  // A circuit that is already marked is not marked a second time, so callers may come here after
  // another path has begun closing it.
  if (!circ->marked_for_close) circuit_mark_for_close(circ);
  return -1;
}

int send_back(circuit_t *circ, uint8_t command, const uint8_t *data, size_t len) {
  // Every reply and forward in this file goes through here, with stream id 0 and no layer hint.
  return relay_send_command(circ, nullptr, 0, command, data, len);
}

// Answers an INTRODUCE1 it cannot serve with a one-byte refusal, so that the
// client moves on to another introduction point. The circuit stays open
// unless even the refusal cannot be sent.
int intro_nack(circuit_t *circ) {
  const uint8_t nack = 1;
  // The one-byte body 1 means refusal; an empty INTRODUCE_ACK, sent by intro_point_introduce,
  // means acceptance. Nothing is written to a circuit already marked for close, and such a
  // circuit, like a failed send, leads to closing.
  if (circ->marked_for_close || send_back(circ, RELAY_INTRODUCE_ACK, &nack, 1) < 0) {
    return close_circ(circ, "Unable to send NAK to OP");
  }
  // The result is still -1, so the caller sees a failed request even though the circuit stays
  // open.
  return -1;
}

// SHA-1 of a circuit's key hash followed by the tag: binds an introduction
// registration to the circuit it was made on.
int intro_session_hash(const uint8_t *kh, uint8_t *out) {
  // The buffer is exactly 29 bytes: the 20-byte key hash followed by the 9 characters of the tag,
  // with no terminating NUL.
  uint8_t buf[DIGEST_LEN + REND_INTRODUCE_TAG_LEN];
  byte_writer_t w(buf, sizeof buf);
  w.put_bytes(kh, DIGEST_LEN);
  w.put_bytes(REND_INTRODUCE_TAG, REND_INTRODUCE_TAG_LEN);
  kiv_assert(w.ok() && w.written() == sizeof buf);
  return crypto_sha1(buf, sizeof buf, out);
}

}  // namespace

int rend_establish_intro_build(crypto_pk_t *key, const uint8_t *kh, std::vector<uint8_t> *out) {
  kiv_assert(key && kh && out);
  // The key, its hash and the signature share one relay payload.
  uint8_t der[RELAY_PAYLOAD_SIZE];
  // The buffer is one payload long, so any key that encodes at all reaches the size check below.
  const int kl = crypto_pk_to_der(key, der, sizeof der);
  const int sig_len = crypto_pk_size(key);
  // All four parts must fit in one cell. For example, a 140-byte DER key with a 128-byte signature
  // needs 2 + 140 + 20 + 128 = 290 bytes.
  if (kl < 0 || sig_len <= 0 ||
      2 + static_cast<size_t>(kl) + DIGEST_LEN + static_cast<size_t>(sig_len) > RELAY_PAYLOAD_SIZE) {
    return -1;
  }
  uint8_t hs[DIGEST_LEN];
  if (intro_session_hash(kh, hs) < 0) return -1;
  std::vector<uint8_t> buf;
  byte_writer_t w(&buf);
  w.put_u16(static_cast<uint16_t>(kl));
  w.put_bytes(der, static_cast<size_t>(kl));
  w.put_bytes(hs, sizeof hs);
  // The signature covers everything written before it: the length prefix, the key and the hash.
  // intro_point_establish verifies exactly this prefix, using r.consumed().
  const size_t signed_len = buf.size();
  buf.resize(signed_len + static_cast<size_t>(sig_len));
  // A signature shorter than the key size counts as failure, because sig_len bytes were reserved
  // for it.
  if (crypto_pk_sign_digest(key, buf.data(), signed_len, buf.data() + signed_len,
                            static_cast<size_t>(sig_len)) != sig_len) {
    return -1;
  }
  *out = std::move(buf);
  return 0;
}

int intro_point_establish(circuit_t *circ, const uint8_t *payload, size_t length) {
  log_message(SEVERITY_INFO, "Received an ESTABLISH_INTRO request on circuit %d", circ->p_circ_id);
  if (!ends_here(circ)) {
    return close_circ(circ, "Rejecting ESTABLISH_INTRO on non-OR or non-edge circuit");
  }
  byte_reader_t r(payload, length);
  uint16_t kl = 0;
  std::span<const uint8_t> der, hs;
  // The length prefix chosen by the sender bounds the key span. A kl that runs past the payload
  // makes the span read fail, and the cell is rejected.
  if (!r.get_u16(&kl) || !r.get_span(kl, &der) || !r.get_span(DIGEST_LEN, &hs)) {
    return close_circ(circ, "Rejecting truncated ESTABLISH_INTRO cell");
  }
  crypto_pk_ptr key(crypto_pk_from_der(der.data(), der.size()));
  if (!key) return close_circ(circ, "Couldn't decode public key");

  // The hash of this circuit's own key material proves that the request was
  // made for this circuit and is not a replay from another one.
  uint8_t expected[DIGEST_LEN];
  // This circuit's own handshake digest stands in for the kh the service passed to
  // rend_establish_intro_build. Both ends derived it from the same hop's key exchange.
  if (intro_session_hash(circ->handshake_digest, expected) < 0) {
    return close_circ(circ, "Error computing digest");
  }
  if (std::memcmp(expected, hs.data(), DIGEST_LEN) != 0) {
    return close_circ(circ, "Hash of session info was not as expected");
  }
  // consumed() is 2 + kl + 20 here. Whatever follows is treated as the signature, whatever its
  // length, and verification decides whether it is acceptable.
  const size_t signed_len = r.consumed();
  std::span<const uint8_t> sig = r.rest();
  if (crypto_pk_verify_digest(key.get(), payload, signed_len, sig.data(), sig.size()) < 0) {
    return close_circ(circ, "Incorrect signature on ESTABLISH_INTRO cell; rejecting");
  }
  uint8_t pk_id[DIGEST_LEN];
  char service_id[REND_SERVICE_ID_LEN + 1];
  // pk_id is the identifier stored on the circuit and later matched. service_id is only used in
  // log text.
  if (crypto_pk_key_digest(key.get(), pk_id) < 0 ||
      rend_service_id_from_digest(pk_id, service_id) < 0) {
    return close_circ(circ, "Couldn't hash public key.");
  }

  // One introduction circuit per service here: a newer registration takes
  // over from any older one.
  for (circuit_t *old = circuit_find_next_by_service_key(nullptr, pk_id,
                                                         CIRCUIT_PURPOSE_INTRO_LISTENING);
       old; old = circuit_find_next_by_service_key(old, pk_id, CIRCUIT_PURPOSE_INTRO_LISTENING)) {
    if (old == circ) continue;
    log_message(SEVERITY_INFO, "Replacing old circuit %d for service %s", old->p_circ_id,
                service_id);
    // Each other circuit already listening for the same key digest is marked for close.
    circuit_mark_for_close(old);
  }

  // The acknowledgement goes out before the purpose changes. If it fails, the circuit closes
  // without ever becoming a listening circuit.
  if (send_back(circ, RELAY_INTRO_ESTABLISHED, nullptr, 0) < 0) {
    return close_circ(circ, "Couldn't send INTRO_ESTABLISHED cell");
  }
  // The purpose and digest set here are what circuit_find_next_by_service_key matches when a
  // client's INTRODUCE1 names this service.
  circ->purpose = CIRCUIT_PURPOSE_INTRO_LISTENING;
  std::memcpy(circ->rend_pk_digest, pk_id, DIGEST_LEN);
  log_message(SEVERITY_INFO, "Established introduction point on circuit %d for service %s",
              circ->p_circ_id, service_id);
  return 0;
}

int intro_point_introduce(circuit_t *circ, const uint8_t *payload, size_t length) {
  if (!ends_here(circ)) {
    log_message(SEVERITY_WARN, "Rejecting INTRODUCE1 on non-OR or non-edge circuit %d",
                circ->p_circ_id);
    // Our own circuits have nobody behind them to refuse to.
    if (CIRCUIT_IS_ORIGIN(circ)) return close_circ(circ, nullptr);
    return intro_nack(circ);
  }
  // The minimum is 246 bytes: the 20-byte service digest plus a 226-byte sealed part.
  if (length < REND_INTRODUCE1_MIN_LEN) {
    log_message(SEVERITY_WARN,
                "Impossibly short INTRODUCE1 cell on circuit %d; responding with nack.",
                circ->p_circ_id);
    return intro_nack(circ);
  }
  byte_reader_t r(payload, length);
  uint8_t pk_id[DIGEST_LEN];
  (void)r.get_bytes(pk_id, sizeof pk_id);  // length checked above
  char service_id[REND_SERVICE_ID_LEN + 1];
  // An empty string is used for the log text only. The lookup below uses the raw digest.
  if (rend_service_id_from_digest(pk_id, service_id) < 0) service_id[0] = '\0';
  circuit_t *service_circ =
      circuit_find_next_by_service_key(nullptr, pk_id, CIRCUIT_PURPOSE_INTRO_LISTENING);
  if (!service_circ) {
    log_message(SEVERITY_WARN,
                "No intro circ found for INTRODUCE1 cell (%s) from circuit %d; responding with nack",
                service_id, circ->p_circ_id);
    return intro_nack(circ);
  }
  log_message(SEVERITY_INFO, "Sending introduction request for service %s from circ %d to circ %d",
              service_id, circ->p_circ_id, service_circ->p_circ_id);
  // The whole payload is forwarded, service digest included. The service reads that digest again
  // and checks it against its own circuit.
  if (send_back(service_circ, RELAY_INTRODUCE2, payload, length) < 0) {
    log_message(SEVERITY_WARN, "Unable to send INTRODUCE2 cell to OP.");
    // If forwarding fails, only the client is told no. The service's circuit is not touched here.
    return intro_nack(circ);
  }
  if (send_back(circ, RELAY_INTRODUCE_ACK, nullptr, 0) < 0) {
    return close_circ(circ, "Unable to send INTRODUCE_ACK cell to OP.");
  }
  return 0;
}

int rend_point_establish(circuit_t *circ, const uint8_t *payload, size_t length) {
  if (!ends_here(circ)) {
    return close_circ(circ, "Tried to establish rendezvous on non-OR or non-edge circuit");
  }
  // The payload must be exactly the 20-byte cookie and nothing else.
  if (length != REND_COOKIE_LEN) return close_circ(circ, "Invalid length on ESTABLISH_RENDEZVOUS");
  // When a cookie is already waiting, the newcomer is closed and the first holder keeps the
  // cookie.
  if (circuit_find_rend_point_by_cookie(payload)) {
    return close_circ(circ, "Duplicate rendezvous cookie in ESTABLISH_RENDEZVOUS");
  }
  if (send_back(circ, RELAY_RENDEZVOUS_ESTABLISHED, nullptr, 0) < 0) {
    return close_circ(circ, "Couldn't send RENDEZVOUS_ESTABLISHED cell");
  }
  // The waiting purpose and the cookie are set only after the acknowledgement is sent, so a
  // circuit whose acknowledgement failed is never left waiting.
  circ->purpose = CIRCUIT_PURPOSE_REND_AWAITING_SERVICE;
  std::memcpy(circ->rend_cookie, payload, REND_COOKIE_LEN);
  log_message(SEVERITY_INFO, "Established rendezvous point on circuit %d for cookie %s",
              circ->p_circ_id, hex_str(payload, 4));
  return 0;
}

int rend_point_join(circuit_t *circ, const uint8_t *payload, size_t length) {
  // The length guard keeps the four-byte cookie preview in the log from reading past a short
  // payload.
  if (length >= 4) {
    log_message(SEVERITY_INFO, "Got request for rendezvous from circuit %d to cookie %s",
                circ->p_circ_id, hex_str(payload, 4));
  }
  if (!ends_here(circ)) {
    log_message(SEVERITY_WARN, "Tried to complete rendezvous on non-OR or non-edge circuit %d",
                circ->p_circ_id);
    return close_circ(circ, nullptr);
  }
  // RENDEZVOUS1 must be exactly 168 bytes: the 20-byte cookie, 128 bytes of g^y and a 20-byte key
  // hash.
  if (length != REND_RENDEZVOUS1_LEN) {
    log_message(SEVERITY_WARN, "Rejecting RENDEZVOUS1 cell with bad length (%d) on circuit %d",
                static_cast<int>(length), circ->p_circ_id);
    return close_circ(circ, nullptr);
  }
  byte_reader_t r(payload, length);
  std::span<const uint8_t> cookie, answer;
  (void)r.get_span(REND_COOKIE_LEN, &cookie);  // length checked above
  (void)r.get_span(REND_RENDEZVOUS2_LEN, &answer);
  circuit_t *waiting = circuit_find_rend_point_by_cookie(cookie.data());
  if (!waiting) {
    log_message(SEVERITY_WARN, "Rejecting RENDEZVOUS1 cell with unrecognized rendezvous cookie %s",
                hex_str(cookie.data(), 4));
    return close_circ(circ, nullptr);
  }
  // The waiting circuit receives only the last 148 bytes. The cookie is not passed on.
  if (send_back(waiting, RELAY_RENDEZVOUS2, answer.data(), answer.size()) < 0) {
    log_message(SEVERITY_WARN, "Unable to send RENDEZVOUS2 cell to OP on circuit %d",
                waiting->p_circ_id);
    // Only the circuit that carried RENDEZVOUS1 closes here. The waiting circuit keeps its cookie.
    return close_circ(circ, nullptr);
  }
  log_message(SEVERITY_INFO, "Completing rendezvous: circuit %d joins circuit %d (cookie %s)",
              circ->p_circ_id, waiting->p_circ_id, hex_str(cookie.data(), 4));
  // Both circuits change purpose, and the splice is symmetric: each circuit records the other in
  // rend_splice.
  circ->purpose = CIRCUIT_PURPOSE_REND_ESTABLISHED;
  waiting->purpose = CIRCUIT_PURPOSE_REND_ESTABLISHED;
  circ->rend_splice = waiting;
  waiting->rend_splice = circ;
  return 0;
}

}  // namespace kiv
