// Application streams (CONN_TYPE_AP): a local SOCKS client accepted on the
// SOCKS port, or an anonymous stream the node opens for itself (directory
// and hidden-service fetches). Who may connect (SocksPolicy), framing and
// answering the SOCKS request, choosing a circuit for a stream and attaching
// it, BEGIN, the cells that arrive before the stream opens (CONNECTED, or an
// END that sends it to another exit), and giving up on streams that wait
// too long.
//
// A request for a hidden service is handed on to the rendezvous client
// (rendclient), which drives its pair of circuits with the circuit choice
// here. Once open, a stream is carried by the stream core (connection_edge)
// like any other. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

#include "circuitbuild.h"

namespace kiv {

struct circuit_t;
struct connection_t;

// ---- The SOCKS request ----

// A connection just accepted on the SOCKS port: 0, or -1 (logged) when the
// SocksPolicy does not let its address in.
int ap_accepted(connection_t *conn);

// What an application connection's input came to.
enum class ap_input_t {
  handled,         // framed (or waiting for more), attached or waiting, packaged
  hidden_service,  // a whole request for a hidden service, its ID in
                   // conn->rend_query, still in AP_CONN_STATE_SOCKS_WAIT: the
                   // rendezvous client takes it from here
  closed,          // refused or failed: the connection is marked for close
};
// Bytes have been read from an application's socket, or end of file seen.
// In AP_CONN_STATE_SOCKS_WAIT the SOCKS request is framed (any reply the
// framing prepared is sent); a whole request for a general destination puts
// the stream in AP_CONN_STATE_CIRCUIT_WAIT and attaches it when it can. A
// request for "<16 base32 chars>.onion" (any case) is a hidden service's; any
// other name in the .onion domain is refused. Past the request (and at end
// of file) the stream core takes the input (edge_process_input).
[[nodiscard]] ap_input_t ap_process_input(connection_t *conn);
// Closes an application connection whose request was refused, holding it
// until a prepared refusal has reached the client.
void ap_refuse_request(connection_t *conn);
// Whether `address` lies in the .onion domain ("onion" as its last label,
// in any case, with or without a final "."), well-formed or not.
bool ap_names_onion_domain(const char *address);

// Sends a SOCKS reply: `reply` as given when non-null, otherwise the success
// or failure reply of the request's SOCKS version (nothing before the
// version is known). Every SOCKS reply goes through here.
void ap_send_socks_reply(connection_t *conn, const uint8_t *reply, size_t reply_len,
                         bool success);

// Whether a client at addr (host order) may use the SOCKS port, by the
// SocksPolicy lines (built on first use, every entry covering all ports).
// Without SocksPolicy lines every client may.
bool ap_socks_policy_allows(uint32_t addr);
// Forgets the built SOCKS policy, so that the next check builds it again
// from the options.
void ap_socks_policy_forget();

// A SOCKS connection that has not completed its request this long after
// it was accepted is closed.
constexpr time_t SOCKS_REQUEST_TIMEOUT_SECONDS = 60;
// Once a second: closes the connection (without a reply) when it has not
// completed its SOCKS request within SOCKS_REQUEST_TIMEOUT_SECONDS, and gives
// up (with the SOCKS failure reply) on a stream that has waited for a
// hidden service's descriptor, or for a circuit, longer than
// AP_CIRCUIT_WAIT_MAX_SECONDS since it was accepted, whether or not
// anything is still under way for it.
void ap_check_request_timeout(connection_t *conn, time_t now);
// An application connection is about to be freed: a client still owed an
// answer gets the SOCKS failure reply.
void ap_about_to_close(connection_t *conn);

// ---- Choosing a circuit for a stream ----

// A stream waiting this long for a circuit (since it was accepted) is given up.
constexpr time_t AP_CIRCUIT_WAIT_MAX_SECONDS = 60;
// A waiting stream counts as served once this many builds could carry it.
constexpr int STREAM_PENDING_CIRCUITS_ENOUGH = 2;

// Finds an open circuit of desired_purpose for the stream (1), else one being
// built (0, *circ_out set) or none (0, *circ_out null); -1 when the stream
// cannot be served at all (no router lets it out).
[[nodiscard]] int ap_find_circuit(connection_t *conn, uint8_t desired_purpose,
                                  circuit_t **circ_out);
// Whether circ could carry conn (or, with a null conn, any stream of the
// purpose).
bool ap_circuit_suits(const circuit_t *circ, connection_t *conn, bool must_be_open,
                      uint8_t desired_purpose, time_t now);
// Whether a is a better choice than b: for general streams, circuits already
// in use (most recently dirtied first), then the newest clean one; for the
// rendezvous purposes, the one further along.
bool ap_circuit_preferred(const circuit_t *a, const circuit_t *b, uint8_t desired_purpose);
// The destinations of the streams waiting for a circuit that no circuit
// being built will serve, for choosing the exit of a new general circuit.
std::vector<exit_want_t> ap_unserved_destinations();

// ---- Attaching streams to circuits ----

// A stream in connect-wait this long without an answer is retried.
constexpr time_t AP_CONNECT_WAIT_SECONDS = 15;
// General streams are retried this many times before being given up.
constexpr int AP_MAX_RETRIES = 3;
// A rendezvous stream is given up after waiting this long.
constexpr time_t AP_REND_CONNECT_WAIT_SECONDS = 45;

// Whether a stream in AP_CONN_STATE_CIRCUIT_WAIT has waited for a circuit
// longer than AP_CIRCUIT_WAIT_MAX_SECONDS since it was accepted (then it is
// given up, with a warning); *age_out is its age in seconds.
bool ap_waited_too_long(const connection_t *conn, time_t now, int *age_out);
// Tries to give an application stream (not a hidden-service one) in
// AP_CONN_STATE_CIRCUIT_WAIT a general circuit and send its BEGIN, launching
// a circuit when none is open or being built. Returns 1 when attached, 0
// when the stream must keep waiting, -1 when it must be closed (the caller
// marks it).
[[nodiscard]] int ap_attach_to_circuit(connection_t *conn);
// Links the stream at the last (open) hop of an origin circuit.
void ap_link_to_circuit(connection_t *conn, circuit_t *circ);
// A stream ID not used by any application stream of circ, or 0 when none is
// left.
uint16_t ap_pick_stream_id(circuit_t *circ);
// Links a stream in AP_CONN_STATE_CIRCUIT_WAIT to circ (open, with its last
// hop open) and announces it: a BEGIN with "host:port" (the cached address
// of the name when known) on a general circuit, ":port" on a rendezvous
// circuit. The stream then waits in AP_CONN_STATE_CONNECT_WAIT. Returns 0,
// or -1 (no stream ID left, or the circuit failed; the stream and the
// circuit are marked as needed).
[[nodiscard]] int ap_begin_on_circuit(connection_t *conn, circuit_t *circ);

// Tries to attach every stream (but hidden-service ones, which the
// rendezvous client attaches) waiting for a circuit; those that cannot be
// served are closed.
void ap_attach_all_pending();
// Once a second: a stream whose BEGIN has gone unanswered for
// AP_CONNECT_WAIT_SECONDS is retried on another circuit (general streams,
// up to three times) or given up.
void ap_expire_connect_waits(time_t now);

// Opens an anonymous stream to address:port for the node itself (directory
// and hidden-service fetches): an application connection with no SOCKS
// dialogue on one end of a local socket pair, waiting for (or attached to) a
// circuit. Returns the other end, which the caller owns: bytes written there
// go to the destination once the stream opens, bytes from the destination
// arrive there, and end of file either way ends the stream. -1 on failure
// (logged; nothing is left behind).
[[nodiscard]] int ap_make_local_bridge(const char *address, uint16_t port);

// ---- Relay cells for streams not open yet ----

// A relay cell for an application stream waiting for CONNECTED: CONNECTED
// opens it (the exit's address goes into the address cache, the client
// gets its success reply); an END from an exit that refuses the
// destination by policy, or could not resolve its name, sends a general
// stream to another circuit; any other END ends it, and anything else is
// refused as edge_refuse_pending_cell refuses it. Returns 0, or -1 when the
// circuit must be closed.
[[nodiscard]] int ap_process_pending_cell(uint8_t command, std::span<const uint8_t> data,
                                          circuit_t *circ, connection_t *stream);

}  // namespace kiv
