// Edge connections: the two ends of a stream carried by a circuit. An
// application connection (CONN_TYPE_AP) is a local SOCKS client accepted on
// the SOCKS port (its request, attaching it to a circuit: `ap`); an exit
// connection (CONN_TYPE_EXIT) is the TCP connection an exit opens to the
// destination (`exit`). This module is the stream core both ends share:
// what arrives on an edge socket once the stream is under way, the stream's
// end, the relay cells of open streams, stream flow control, and the
// CONNECTED cell's data. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "or.h"
#include "relay.h"

namespace kiv {

struct circuit_t;
struct connection_t;
struct cpath_hop_t;

// Bytes have been read from the edge socket of a stream past its SOCKS
// request (an application's request is `ap`'s), or end of file seen.
// Returns 0, or -1 after marking the connection for close.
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

// The stream breaks: an END for it (unless one went already), and it is
// marked, to be reset if it was open.
void edge_break_stream(connection_t *stream, uint8_t reason);

// Everything queued for the edge socket has been written. Returns 0, or -1
// in a state where that cannot happen.
[[nodiscard]] int edge_flushed(connection_t *conn);

// Whether the stream belongs to a hidden service.
bool edge_is_rend_stream(const connection_t *conn);

// An edge's socket has failed: the other end of the stream learns it (an
// exit that could not connect says so), since no data will ever come again.
// Other connections: nothing.
void edge_socket_failed(connection_t *conn);

// ---- Flow control ----

// Turns the bytes waiting in a stream's input into DATA cells while the
// windows allow. Returns 0, or -1 if the stream has no circuit.
[[nodiscard]] int edge_package_input(connection_t *stream);
// Sends stream-level SENDMEs while the stream's deliver window is low (unless
// its output is too full to take more).
void edge_maybe_send_sendme(connection_t *stream);

// ---- CONNECTED data ----

// CONNECTED data as an exit (rend false) or a hidden service (rend true)
// sends it: with half_close, the destination's address (zero from a hidden
// service) and the flags byte with CONNECTED_FLAG_HALF_CLOSE; without,
// exactly what version 0.0.7 sends (the address; nothing from a hidden
// service). Returns the number of bytes written to out.
size_t edge_connected_payload_write(uint32_t addr, bool rend, bool half_close,
                                    uint8_t out[CONNECTED_PAYLOAD_LEN]);
// Reads CONNECTED data: *addr_out is the address when there are at least 4
// bytes (else 0), *flags_out the byte after it (else 0); later bytes are
// ignored. Never fails: 0.0.7 peers send 4 bytes or none.
void edge_connected_payload_read(std::span<const uint8_t> data, uint32_t *addr_out,
                                 uint8_t *flags_out);

// ---- Relay cells for streams ----
//
// The cell dispatch finds the stream a cell is for (circuit_stream_for_cell)
// and hands a cell for a stream not open yet to that stream's end
// (ap_process_pending_cell, exit_process_pending_cell), and the stream
// commands for open streams (or for none) to edge_process_relay_cell.

// Whether the stream is open (streams not open yet take only END and
// CONNECTED).
bool edge_stream_is_open(const connection_t *stream);
// Handles a recognised DATA, END, CONNECTED or SENDME (stream or circuit
// level) for an open stream or for none; `data` is the cell's data (its
// length already checked). Returns 0, or -1 when the circuit must be closed.
[[nodiscard]] int edge_process_relay_cell(const relay_header_t &rh,
                                          std::span<const uint8_t> data, circuit_t *circ,
                                          connection_t *stream, cpath_hop_t *layer_hint);
// An END arrived for a stream that is not open yet: logged, and no END is
// due from this side any more. Marking (or freeing) the stream is the
// caller's business.
void edge_end_before_open(std::span<const uint8_t> data, circuit_t *circ, connection_t *stream);
// Any other cell its end does not take for a stream that is not open yet:
// a protocol violation. The stream breaks, and -1 is returned (the circuit
// closes).
[[nodiscard]] int edge_refuse_pending_cell(uint8_t command, connection_t *stream);

}  // namespace kiv
