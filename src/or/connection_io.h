// Socket and TLS I/O of the connection records: outgoing connects and their
// outcome, reading into a connection's input under the bandwidth buckets,
// flushing its output (through the TLS session on a link), and the last
// flush of a connection marked for close. Every byte moved is counted in
// the node's traffic statistics.
//
// Main thread only. Nothing here marks or frees a connection; the caller
// (the per-type dispatch) decides what a failure means.
#pragma once

#include <cstdint>

#include "connection.h"

namespace kiv {

// Starts a non-blocking connect of the record *conn holds (unlisted,
// without a socket) to addr:port (host order). Returns 1 if connected at
// once, 0 if the connect is in progress (the caller then polls for reading,
// writing and errors and puts the record in its connecting state); on both
// the record is listed and *conn left empty. -1 on failure: *conn still
// owns the record.
[[nodiscard]] int connection_start_connect(connection_ptr *conn, const char *address,
                                           uint32_t addr, uint16_t port);

// How an outgoing connect in progress has fared.
enum connect_result_t { CONNECT_IN_PROGRESS, CONNECT_FAILED, CONNECT_DONE };
connect_result_t connection_connect_result(connection_t *conn);

// Reads what the buckets allow from the socket (or, on an open OR link, the
// TLS session) into inbuf; pauses reading when a bucket is dry. Returns 0,
// or -1 when the socket or TLS session failed.
[[nodiscard]] int connection_read_into_inbuf(connection_t *conn);

// Writes what the socket (or TLS session) takes of the output.
enum flush_result_t { FLUSH_FAILED, FLUSH_MORE, FLUSH_DONE };
flush_result_t connection_flush_outbuf(connection_t *conn);

// The close pass's last flush of a marked connection. True when the
// connection asked to be held open until flushed and still has output (it
// stays listed for another pass); false when it may go (what could not be
// written is lost, with a warning, and the connection is then reset, so
// that its peer never takes what it got for the whole).
bool connection_flush_before_close(connection_t *conn);

}  // namespace kiv
