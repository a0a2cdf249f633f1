// Edge connections: the two ends of a stream carried by a circuit. An
// application connection (CONN_TYPE_AP) is a local SOCKS client accepted on
// the SOCKS port; an exit connection (CONN_TYPE_EXIT) is the TCP connection
// an exit opens to the destination. This module reads the application's
// SOCKS request, answers it, and handles what arrives on either kind of edge
// socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "circuitbuild.h"
#include "connection.h"
#include "or.h"
#include "relay.h"

namespace kiv {

struct circuit_t;
struct connection_t;
struct cpath_hop_t;
struct routerinfo_t;

// What edge_process_input and ap_read_socks_request return for a complete
// request for a hidden service (the service ID in conn->rend_query, the
// stream still in AP_CONN_STATE_SOCKS_WAIT): the rendezvous client takes it
// from there.
constexpr int AP_ONION_REQUEST = 2;

// Bytes have been read from the edge socket, or end of file seen. Returns 0,
// AP_ONION_REQUEST, or -1 after marking the connection for close.
//
// End of file stops reading. What came before it is packaged first (a
// stream not open yet keeps it, with the end of file, until it opens); then
// edge_input_ended ends the stream.
[[nodiscard]] int edge_process_input(connection_t *conn);

// Everything the edge socket sent before its end of file is on its way. An
// application stream whose exit (or hidden service) takes a half-close
// tells it with END_REASON_DONE_SENDING and goes on delivering the answer;
// any other stream sends END_REASON_DONE and closes once its output is
// flushed. Nothing for a stream marked or half-closed already.
void edge_input_ended(connection_t *conn);

// The stream ends in error: if it is open, its socket will be reset when it
// closes, so that the application or destination reads an error rather
// than an end of file that would pass the data so far for all there was.
// (A stream not open yet answers its SOCKS client with the failure reply.)
void edge_mark_broken(connection_t *conn);

// Ends the stream: records that no END is due from this side any more.
// Returns 0, or -1 (with a warning) if that was already so. Marking the
// connection is the caller's business.
int edge_send_end(connection_t *conn, uint8_t reason, cpath_hop_t *layer_hint);

// Everything queued for the edge socket has been written. Returns 0, or -1
// in a state where that cannot happen.
[[nodiscard]] int edge_flushed(connection_t *conn);

// Whether the stream belongs to a hidden service.
bool edge_is_rend_stream(const connection_t *conn);

// In AP_CONN_STATE_SOCKS_WAIT: frames the SOCKS request out of the input,
// sending any reply the framing prepared. Returns 0 while more is needed; once
// a whole request has been read, the stream goes to AP_CONN_STATE_CIRCUIT_WAIT
// and the result is that of ap_attach_to_circuit (1 attached, 0 waiting); a
// request for "<16 base32 chars>.onion" (any case) returns AP_ONION_REQUEST
// with the service ID in conn->rend_query. -1 if the request was refused (the
// failure reply, if any, is queued; the caller closes the connection).
[[nodiscard]] int ap_read_socks_request(connection_t *conn);
// Closes an application connection whose request was refused, holding it
// until a prepared refusal has reached the client.
void ap_refuse_request(connection_t *conn);

// A connection just accepted on the SOCKS port: 0, or -1 (logged) when the
// SocksPolicy does not let its address in.
int ap_accepted(connection_t *conn);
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
// A half-closed exit stream (its client is done sending) whose destination
// has sent nothing for this long is given up: END_REASON_TIMEOUT to the
// client, and the destination's socket is reset.
constexpr time_t HALF_CLOSED_SILENCE_SECONDS = 10 * 60;
// Once a second for every exit stream: see HALF_CLOSED_SILENCE_SECONDS.
void exit_check_half_closed_silence(connection_t *conn, time_t now);
// An application connection is about to be freed: a client still owed an
// answer gets the SOCKS failure reply.
void ap_about_to_close(connection_t *conn);
// An edge's socket has failed: the other end of the stream learns it (an
// exit that could not connect says so), since no data will ever come again.
// Other connections: nothing.
void edge_socket_failed(connection_t *conn);
// Whether `address` lies in the .onion domain ("onion" as its last label,
// in any case, with or without a final "."), well-formed or not.
bool ap_names_onion_domain(const char *address);

// Announces the stream on circ (to which it is already linked): a BEGIN with
// "host:port" (the cached address of the name when known) on a general
// circuit, ":port" on a rendezvous circuit. The stream then waits in
// AP_CONN_STATE_CONNECT_WAIT. Returns 0, or -1 (no stream ID left, or the
// circuit failed; the stream and the circuit are marked as needed).
[[nodiscard]] int ap_send_begin(connection_t *conn, circuit_t *circ);

// A stream ID not used by any application stream of circ, or 0 when none is
// left.
uint16_t circuit_pick_stream_id(circuit_t *circ);

// ---- Relay cells for streams ----

// The stream a recognised cell for stream_id belongs to on circ, or null.
connection_t *edge_stream_for_cell(uint16_t stream_id, circuit_t *circ, int direction);
// Whether the stream is open (streams not open yet take only END and
// CONNECTED).
bool edge_stream_is_open(const connection_t *stream);
// Handles a recognised DATA, END, CONNECTED or SENDME (stream or circuit
// level), or any cell for a stream that is not open yet; `data` is the
// cell's data (its length already checked). Returns 0, or -1 when the
// circuit must be closed.
[[nodiscard]] int connection_edge_process_relay_cell(const relay_header_t &rh,
                                                     std::span<const uint8_t> data,
                                                     circuit_t *circ, connection_t *stream,
                                                     cpath_hop_t *layer_hint);

// ---- Flow control ----

// Turns the bytes waiting in a stream's input into DATA cells while the
// windows allow. Returns 0, or -1 if the stream has no circuit.
[[nodiscard]] int edge_package_input(connection_t *stream);
// Sends stream-level SENDMEs while the stream's deliver window is low (unless
// its output is too full to take more).
void stream_maybe_send_sendme(connection_t *stream);
// If the circuit-level package window is closed, stops reading on the streams
// it feeds and returns 1; else 0.
int circuit_maybe_block_streams(circuit_t *circ, cpath_hop_t *layer_hint);
// Restarts reading and packaging on the streams a reopened window feeds.
void circuit_resume_streams(circuit_t *circ, cpath_hop_t *layer_hint);

// ---- Attaching streams to circuits ----

// A stream waiting this long for a circuit (since it was accepted) is given up.
constexpr time_t AP_CIRCUIT_WAIT_MAX_SECONDS = 60;
// A waiting stream counts as served once this many builds could carry it.
constexpr int STREAM_PENDING_CIRCUITS_ENOUGH = 2;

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
// Finds an open circuit of desired_purpose for the stream (1), else one being
// built (0, *circ_out set) or none (0, *circ_out null); -1 when the stream
// cannot be served at all (no router lets it out).
[[nodiscard]] int circuit_find_for_stream(connection_t *conn, uint8_t desired_purpose,
                                          circuit_t **circ_out);
// The preferred circuit among those that suit the stream, or null.
circuit_t *circuit_best_for_stream(connection_t *conn, bool must_be_open, uint8_t desired_purpose,
                                   time_t now);
// Whether circ could carry conn (or, with a null conn, any stream of the
// purpose).
bool circuit_suits_stream(const circuit_t *circ, connection_t *conn, bool must_be_open,
                          uint8_t desired_purpose, time_t now);
// Whether a is a better choice than b: for general streams, circuits already
// in use (most recently dirtied first), then the newest clean one; for the
// rendezvous purposes, the one further along.
bool circuit_preferred_over(const circuit_t *a, const circuit_t *b, uint8_t desired_purpose);
// Links the stream at the last (open) hop of an origin circuit.
void ap_link_to_circuit(connection_t *conn, circuit_t *circ);
// Whether at least STREAM_PENDING_CIRCUITS_ENOUGH general circuits being
// built could carry the stream.
bool stream_has_pending_circuits(connection_t *conn);
// The destinations of the streams waiting for a circuit that no circuit
// being built will serve, for choosing the exit of a new general circuit.
std::vector<exit_want_t> ap_unserved_destinations();

// Once a second: a stream whose BEGIN has gone unanswered for
// AP_CONNECT_WAIT_SECONDS is retried on another circuit (general streams,
// up to three times) or given up.
void ap_expire_connect_waits(time_t now);

// Tries to attach every stream (but hidden-service ones, which the
// rendezvous client attaches) waiting for a circuit; those that cannot be
// served are closed.
void ap_attach_all_pending();

// Opens an anonymous stream to address:port for the node itself (directory
// and hidden-service fetches): an application connection with no SOCKS
// dialogue on one end of a local socket pair, waiting for (or attached to) a
// circuit. Returns the other end, which the caller owns: bytes written there
// go to the destination once the stream opens, bytes from the destination
// arrive there, and end of file either way ends the stream. -1 on failure
// (logged; nothing is left behind).
[[nodiscard]] int ap_make_local_bridge(const char *address, uint16_t port);

// Whether the router's exit policy lets the stream out: -1 rejected, 0
// accepted, 1 maybe (the name's address is not known yet).
[[nodiscard]] int ap_exit_accepts_stream(connection_t *conn, const routerinfo_t *router);

// ---- The client's address cache: names to the addresses exits reported ----

// How long an address reported for a name is used.
constexpr time_t ADDR_CACHE_TTL = 900;
// Streams to a name that this many exits failed to resolve are given up.
constexpr int MAX_RESOLVE_FAILURES = 3;
// A stream in connect-wait this long without an answer is retried.
constexpr time_t AP_CONNECT_WAIT_SECONDS = 15;
// General streams are retried this many times before being given up.
constexpr int AP_MAX_RETRIES = 3;
// A rendezvous stream is given up after waiting this long.
constexpr time_t AP_REND_CONNECT_WAIT_SECONDS = 45;

void addr_cache_init();
void addr_cache_free_all();
// The address (host order) known for name, or 0. A dotted quad is its own
// address.
uint32_t addr_cache_lookup(const char *name);
// Remembers addr (host order, non-zero) for name for ADDR_CACHE_TTL.
void addr_cache_set(const char *name, uint32_t addr);
// Counts one more exit that could not resolve name; returns the count.
int addr_cache_note_failure(const char *name);
// Forgets entries that expired before now.
void addr_cache_expire(time_t now);
int addr_cache_size();

// ---- Exit streams ----

// Reads a BEGIN cell's data: the host, a colon and a decimal port of 1 to
// 65535 (digits only), then a NUL. On ok the host (possibly empty) and the
// port are set; otherwise nothing is.
enum class begin_parse_result_t { ok, no_nul, no_colon, bad_port };
[[nodiscard]] begin_parse_result_t exit_begin_parse(std::span<const uint8_t> data,
                                                    std::string *host_out, uint16_t *port_out);
// Reads a BEGIN's data; a malformed one is logged and refused with an END
// for stream_id, and false returned.
[[nodiscard]] bool exit_begin_read(std::span<const uint8_t> data, uint16_t stream_id,
                                   circuit_t *circ, cpath_hop_t *layer_hint,
                                   std::string *host_out, uint16_t *port_out);
// Refuses a BEGIN that could not make a stream: the client learns at once,
// instead of waiting for its stream to time out.
void exit_refuse_begin(circuit_t *circ, uint16_t stream_id, cpath_hop_t *layer_hint);
// A new, unlisted exit stream with its windows at their start.
connection_ptr exit_stream_new(uint16_t stream_id, uint16_t port);

// CONNECTED data as an exit (rend false) or a hidden service (rend true)
// sends it: with half_close, the destination's address (zero from a hidden
// service) and the flags byte with CONNECTED_FLAG_HALF_CLOSE; without,
// exactly what version 0.0.7 sends (the address; nothing from a hidden
// service). Returns the number of bytes written to out.
size_t connected_payload_write(uint32_t addr, bool rend, bool half_close,
                               uint8_t out[CONNECTED_PAYLOAD_LEN]);
// Reads CONNECTED data: *addr_out is the address when there are at least 4
// bytes (else 0), *flags_out the byte after it (else 0); later bytes are
// ignored. Never fails: 0.0.7 peers send 4 bytes or none.
void connected_payload_read(std::span<const uint8_t> data, uint32_t *addr_out,
                            uint8_t *flags_out);

// A BEGIN that names no existing stream arrived at the last hop of a
// circuit relayed for someone else: opens the exit side of the stream.
// Failures end only the new stream (with an END), never the circuit. Always
// returns 0.
int exit_handle_begin(const relay_header_t &rh, std::span<const uint8_t> data, circuit_t *circ);
// Checks the exit policy and starts the TCP connection of a stream whose
// addr is known (unlisted, owned by its circuit's lists): the connection
// table takes it, or a refused or failed stream gets its END and is freed.
void exit_start_connect(connection_t *stream);
// The TCP connection of a stream in EXIT_CONN_STATE_CONNECTING has
// completed: CONNECTED goes to the client. Returns 0, or -1 as
// edge_process_input.
[[nodiscard]] int exit_connect_finished(connection_t *stream);


// Sends a SOCKS reply: `reply` as given when non-null, otherwise the success
// or failure reply of the request's SOCKS version (nothing before the
// version is known). Every SOCKS reply goes through here.
void ap_send_socks_reply(connection_t *conn, const uint8_t *reply, size_t reply_len,
                         bool success);

// Whether a client at addr (host order) may use the SOCKS port, by the
// SocksPolicy lines (built on first use, every entry covering all ports).
// Without SocksPolicy lines every client may.
bool socks_policy_allows(uint32_t addr);
// Forgets the built SOCKS policy, so that the next check builds it again
// from the options.
void socks_policy_free();

}  // namespace kiv
