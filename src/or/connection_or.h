// OR connections: TLS links between this node and other routers (or between
// a router and a client). Opening links and reusing them, the TLS handshake
// steps, deciding who the peer is, cutting the decrypted byte stream into
// 512-byte cells for the dispatcher, and queueing outgoing cells. The cell
// wire format lives here and nowhere else.
//
// The generic socket work (connecting, reading from TLS into inbuf, flushing
// outbuf, closing) belongs to the connection layer; this module supplies the
// OR handlers it calls. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>

#include "or.h"
#include "seams.h"

namespace kiv {

struct connection_t;
struct crypto_pk_t;
struct routerinfo_t;

// Bandwidth (bytes per second, and the starting bucket) of a link to a
// client, and of every link on a node that is not a router.
constexpr int CLIENT_LINK_BANDWIDTH = 1024000;
// What such a link actually gets: CLIENT_LINK_BANDWIDTH, or the node's
// BandwidthRate when that is higher (defaults keep the fixed figure).
int client_link_bandwidth();

using cell_wire_t = std::span<uint8_t, CELL_WIRE_LEN>;
using cell_wire_view_t = std::span<const uint8_t, CELL_WIRE_LEN>;

// Packs a cell into its 512 wire bytes (circuit ID big-endian, command,
// payload).
void cell_to_wire(cell_wire_t wire_out, const cell_t &cell);
// Unpacks 512 wire bytes. Every byte pattern is a cell; judging the command
// is the dispatcher's business.
void cell_from_wire(cell_t *cell_out, cell_wire_view_t wire);
// The circuit ID and command alone; the payload stays in the wire form.
void cell_header_from_wire(cell_t *cell_out, cell_wire_view_t wire);

// Counts the cell, packs it and appends it to conn's output. conn must speak
// cells.
void connection_or_queue_cell(const cell_t *cell, connection_t *conn);

// The test seam of the link layer: where every cell queued on a link goes
// once counted (the real function packs it into the link's output). Tests
// capture what the node sends without a TLS peer.
extern seam_t<void(const cell_t *cell, connection_t *conn)> connection_or_send_seam;

// The OR connection to `router`: an existing one to its address and OR port
// (open or still being opened), or a new one whose connect has started.
// Null when the router is this node or the connect failed at once (the
// router is then marked down).
connection_t *connection_or_launch(routerinfo_t *router);

// Links a node opens at most at once when it links to every router it knows
// (a relay, and the authority, as routers come and go): a thousand routers
// new to it, some of whose addresses never answer, would otherwise open a
// thousand connections at once and fill its connection table. Every link
// this node has started and that is not open yet counts, whoever started it.
constexpr int LINK_ATTEMPTS_MAX = 32;
// A link this node started that is not open this long after the connect
// began is given up, and its router marked down: an address that never
// answers would otherwise hold its attempt for minutes (the kernel's own
// connect timeout).
constexpr time_t LINK_ATTEMPT_SECONDS = 30;

// Starts a round of linking to every router of the list that is not this
// node and to whose address and OR port no connection of any kind exists
// yet, in list order, as room allows: at most LINK_ATTEMPTS_MAX attempts in
// flight, and never into the last 2 * connection_table_reserve() slots of
// the connection table (half kept for connections from outside, half for
// the node's own circuits and workers). The rest wait for
// router_connect_more. Without a router list, nothing.
void router_connect_all();
// Once a second: starts the links the current round still waits to try, as
// room allows. A router the round has tried is not tried again before the
// next round.
void router_connect_more();
// The OR links this node started that are not open yet.
[[nodiscard]] int link_attempts_in_flight();
// The routers the current round has yet to try.
[[nodiscard]] size_t router_connect_waiting();

// Copies the router's address, OR port, bandwidth, identity key (a new
// reference) and nickname into conn.
void connection_or_copy_router_info(connection_t *conn, const routerinfo_t *router);

// Starts the TLS handshake on a connected socket; receiving is 1 on the
// accepting side. Returns 0, or -1 when the caller must close the link.
[[nodiscard]] int connection_or_start_tls(connection_t *conn, int receiving);

// Whether this node opened the OR connection conn (rather than accepting
// it), whatever its state.
[[nodiscard]] bool connection_or_we_initiated(const connection_t *conn);
// The tie-break between two links that this node and a router opened to
// each other at the same time. Both ends compute the same answer: the link
// opened by the router whose identity key digest is lower survives. True
// when that is the peer (so the peer's link stays and ours goes); false
// when it is this node, and also when either identity is unknown (the link
// already there is kept, as for any second link).
[[nodiscard]] bool connection_or_peer_link_wins(const crypto_pk_t *peer_identity);

// What a link's cells are handed to as they are read: each in its wire
// form, a view into the link's input valid for the call, so that the
// handler unpacks only what it needs (a relayed cell's payload is decrypted
// straight out of the input instead of being copied first).
using cell_wire_handler_fn_t = void (*)(cell_wire_view_t wire, connection_t *conn);

// Connection-layer handlers. Each returns 0, or -1 when the link must be
// closed (connection_or_handle_input marks it itself on end of file and
// returns 0). A handshake step that completes the handshake and passes
// every check leaves the link in OR_CONN_STATE_OPEN; whoever runs the step
// tells the rest of the node.
int connection_or_handle_input(connection_t *conn, cell_wire_handler_fn_t handle);
int connection_or_flushed(connection_t *conn);
int connection_or_connected(connection_t *conn);
int connection_or_step_handshake(connection_t *conn);

// Hands every complete cell waiting in conn's input to `handle`, in
// arrival order, leaving an incomplete tail in place. Returns 0.
int connection_or_read_cells(connection_t *conn, cell_wire_handler_fn_t handle);

// A relay lets a link from a client (or from a peer that never finished
// the handshake) go once it has carried no circuit and been written
// nothing for this long.
constexpr time_t CLIENT_LINK_IDLE_SECONDS = 60;
// Once a second for every unmarked link: one idle for KeepalivePeriod gets
// a PADDING cell when it is worth keeping (it carries circuits, or this
// relay's peer is a router), and is let go otherwise.
void connection_or_second_elapsed(connection_t *conn, time_t now, bool carries_circuits);

}  // namespace kiv
