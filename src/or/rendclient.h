// The client side of the rendezvous protocol.
//
// For a stream to "<service ID>.onion" the client needs the service's
// descriptor, a circuit to a rendezvous point of its own choosing on which it
// registers a random cookie, and a circuit to one of the service's
// introduction points over which it sends the sealed introduction. When the
// service answers at the rendezvous point the client completes the
// Diffie-Hellman handshake and the service becomes the last hop of the
// rendezvous circuit. Stream attachment drives the pair of circuits; this
// module holds the protocol steps it calls and the handlers of the answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace kiv {

struct circuit_t;
struct connection_t;

// A SOCKS request for a hidden service (conn->rend_query holds its ID): with
// a fresh descriptor cached the stream goes on to circuit attachment;
// otherwise it waits in AP_CONN_STATE_REND_DESC_WAIT for a fetch. -1 to
// refuse, else 0 or 1 as attachment returns.
int rend_client_handle_onion_request(connection_t *conn);

// Stream attachment for a hidden-service stream in
// AP_CONN_STATE_CIRCUIT_WAIT: advances the pair of circuits (rendezvous and
// introduction, launching them as needed), sends the introduction once both
// are ready, and attaches the stream once the service has joined the
// rendezvous circuit. Returns 1 when attached, 0 when the stream must keep
// waiting, -1 when it must be closed (the caller marks it).
[[nodiscard]] int rend_client_attach_stream(connection_t *conn);
// Tries to attach every hidden-service stream waiting for a circuit; those
// that cannot be served are closed.
void rend_client_attach_pending_streams();

// A descriptor fetch for service_id ended: success 1 after the descriptor
// was stored, 0 when the fetch failed. Streams waiting for it go on to
// circuit attachment when a descriptor is cached, and are closed otherwise.
void rend_client_descriptor_arrived(const char *service_id, int success);
// A descriptor fetch for service_id from the directory server `server`
// failed (no answer, or none that the cache took): the fetch goes on to a
// trusted directory server not asked yet for it, so that the service stays
// reachable while any one of them is up; once every one has been asked,
// rend_client_descriptor_arrived(service_id, 0).
void rend_client_descriptor_fetch_failed(const char *service_id, const char *server);

// An introduction circuit (CIRCUIT_PURPOSE_C_INTRODUCING) or a rendezvous
// circuit (CIRCUIT_PURPOSE_C_ESTABLISH_REND) has been built.
void rend_client_intro_circ_opened(circuit_t *circ);
void rend_client_rend_circ_opened(circuit_t *circ);

// A copy of one of the cached descriptor's introduction points that has not
// failed us (rend_client_drop_intro_point) at `now`, chosen at random; ""
// when none is left, or (after a warning) when the service is not cached or
// the ID is malformed.
std::string rend_client_pick_intro_point(const char *service_id, time_t now = time(nullptr));
// How many of the cached descriptor's introduction points are still worth
// trying at `now`; 0 when the service is not cached.
int rend_client_usable_intro_points(const char *service_id, time_t now = time(nullptr));

// Records that an introduction point (ignoring case) failed us, beside the
// cached descriptor: it is not picked again until the descriptor is
// fetched again or REND_INTRO_FAILURE_TTL has passed. 1 when others remain;
// 0 when none remain or the service is not cached, after starting a new
// fetch; -1 for a malformed ID.
int rend_client_drop_intro_point(const char *nickname, const char *service_id,
                                 time_t now = time(nullptr));

// Starts fetching the service's descriptor unless a fetch for it is already
// running. True when a fetch is under way; false when none could be started
// (no directory server known, no stream to one could be opened).
bool rend_client_fetch_descriptor(const char *service_id);

// Registers a random cookie at the rendezvous point (the circuit's last
// hop). 0, or -1 (the circuit is closed).
int rend_client_establish_rendezvous(circuit_t *circ);

// Sends the introduction for rend_circ (CIRCUIT_PURPOSE_C_REND_READY) over
// intro_circ (CIRCUIT_PURPOSE_C_INTRODUCING, open), both for the same
// service. 0, or -1 (both circuits closed, except when only the sending
// failed).
int rend_client_send_introduce1(circuit_t *intro_circ, circuit_t *rend_circ);

// Answers from the introduction and rendezvous points, handed over by the
// rendezvous dispatch. 0, or -1 (logged; the circuit is closed).
int rend_client_handle_introduce_ack(circuit_t *circ, const uint8_t *payload, size_t len);
int rend_client_handle_rendezvous_established(circuit_t *circ, const uint8_t *payload,
                                              size_t len);
int rend_client_handle_rendezvous2(circuit_t *circ, const uint8_t *payload, size_t len);

}  // namespace kiv
