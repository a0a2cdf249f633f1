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
#include <string>

#include "or.h"

namespace kiv {

struct cell_t;
struct circuit_t;
struct connection_t;
struct cpath_hop_t;
struct routerinfo_t;

// Bytes have been read from the edge socket, or end of file seen. Returns 0,
// or -1 after marking the connection for close.
[[nodiscard]] int edge_process_input(connection_t *conn);

// Ends the stream: records that no END is due from this side any more.
// Returns 0, or -1 (with a warning) if that was already so. Marking the
// connection is the caller's business.
int edge_send_end(connection_t *conn, uint8_t reason, cpath_hop_t *layer_hint);

// Everything queued for the edge socket has been written. Returns 0, or -1
// in a state where that cannot happen.
[[nodiscard]] int edge_flushed(connection_t *conn);

// Whether the stream belongs to a hidden service.
bool edge_is_rend_stream(const connection_t *conn);

// The stream's circuit is going away: the stream is marked for close (held
// until its output is flushed) without an END, since no circuit can carry it.
void edge_circuit_destroyed(uint16_t circ_id, connection_t *conn);

// In AP_CONN_STATE_SOCKS_WAIT: frames the SOCKS request out of the input,
// sending any reply the framing prepared. Returns 0 while more is needed; once
// a whole request has been read, the stream goes to AP_CONN_STATE_CIRCUIT_WAIT
// and the result is that of ap_attach_to_circuit (1 attached, 0 waiting), or
// a hidden-service address goes to the rendezvous hook. -1 if the request was
// refused (the failure reply, if any, is queued; the caller closes the
// connection).
[[nodiscard]] int ap_read_socks_request(connection_t *conn);

// Hidden-service requests. A request for "<16 base32 chars>.onion" (any case)
// is handed to handle_onion_request with the service ID already copied into
// conn->rend_query and the stream still in AP_CONN_STATE_SOCKS_WAIT. The hook
// returns -1 to refuse (the caller closes the stream with a SOCKS failure),
// or 0/1 after putting the stream in AP_CONN_STATE_REND_DESC_WAIT (the
// descriptor is being fetched; the hook's owner later sets
// AP_CONN_STATE_CIRCUIT_WAIT and calls ap_attach_to_circuit, or
// ap_attach_all_pending) or in AP_CONN_STATE_CIRCUIT_WAIT (returning the
// result of ap_attach_to_circuit). Without a hook such requests are refused.
struct ap_rend_hooks_t {
  int (*handle_onion_request)(connection_t *conn) = nullptr;
};
extern ap_rend_hooks_t ap_rend_hooks;
// Whether `address` is a hidden-service address; on success the service ID
// (lower case, NUL-terminated) is written to id_out.
bool ap_parse_onion_address(const char *address, char id_out[REND_SERVICE_ID_LEN + 1]);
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

// Once a second: a stream whose BEGIN has gone unanswered for
// AP_CONNECT_WAIT_SECONDS is retried on another circuit (general streams,
// up to three times) or given up.
void ap_expire_connect_waits(time_t now);

// Tries to attach every stream waiting for a circuit; those that cannot be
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
// 65535 (digits only), then a NUL, all within the first len bytes. On ok the
// host (possibly empty) and the port are set; otherwise nothing is.
enum class begin_parse_result_t { ok, no_nul, no_colon, bad_port };
[[nodiscard]] begin_parse_result_t exit_begin_parse(const uint8_t *data, size_t len,
                                                    std::string *host_out, uint16_t *port_out);

// A BEGIN that names no existing stream arrived at the hop it is addressed
// to: opens the exit side of the stream. Failures end only the new stream
// (with an END), never the circuit, except an unknown hidden-service port.
// Always returns 0.
int exit_handle_begin(const cell_t *cell, circuit_t *circ);
// Checks the exit policy and starts the TCP connection of a stream whose
// addr is known; a refused or failed stream gets its END and is freed.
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
