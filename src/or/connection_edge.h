// Edge connections: the two ends of a stream carried by a circuit. An
// application connection (CONN_TYPE_AP) is a local SOCKS client accepted on
// the SOCKS port; an exit connection (CONN_TYPE_EXIT) is the TCP connection
// an exit opens to the destination. This module reads the application's
// SOCKS request, answers it, and handles what arrives on either kind of edge
// socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

struct connection_t;
struct cpath_hop_t;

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

// In AP_CONN_STATE_SOCKS_WAIT: frames the SOCKS request out of the input,
// sending any reply the framing prepared. Returns 0 while more is needed and
// once a whole request has been read (the connection then waits in
// AP_CONN_STATE_CIRCUIT_WAIT), -1 if the request was refused (the failure
// reply, if any, is queued; the caller closes the connection).
[[nodiscard]] int ap_read_socks_request(connection_t *conn);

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
