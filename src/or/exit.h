// Exit streams: the far end of a stream, where a BEGIN that arrived on a
// circuit relayed for someone else becomes a TCP connection to the
// destination (CONN_TYPE_EXIT). Reading the BEGIN, resolving the name (the
// resolver, `dns`), the exit policy, the connect, CONNECTED back to the
// client, the cells that arrive for a stream before it opens, and the
// silence of a half-closed stream. A hidden service opens its streams the
// same way (rendservice), from a BEGIN on its rendezvous circuit.
//
// Once open, an exit stream is carried by the stream core
// (connection_edge) like any other. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>

#include "connection.h"
#include "relay.h"

namespace kiv {

struct circuit_t;
struct connection_t;
struct cpath_hop_t;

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

// A relay cell for an exit stream that is not open yet (resolving its name
// or connecting): an END ends it, and a stream still waiting for its name
// goes at once; anything else is refused as edge_process_pending_cell
// refuses it. Returns 0, or -1 when the circuit must be closed.
[[nodiscard]] int exit_process_pending_cell(uint8_t command, std::span<const uint8_t> data,
                                            circuit_t *circ, connection_t *stream);

// A half-closed exit stream (its client is done sending) whose destination
// has sent nothing for this long is given up: END_REASON_TIMEOUT to the
// client, and the destination's socket is reset.
constexpr time_t HALF_CLOSED_SILENCE_SECONDS = 10 * 60;
// Once a second for every exit stream: see HALF_CLOSED_SILENCE_SECONDS.
void exit_check_half_closed_silence(connection_t *conn, time_t now);

}  // namespace kiv
