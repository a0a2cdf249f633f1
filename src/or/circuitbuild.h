// Circuit construction and path selection.
//
// The origin builds a circuit one hop at a time: it makes a plan (route
// length and exit), opens or reuses a link to the first router and sends it
// CREATE; each CREATED (or RELAY_EXTENDED) answer keys one hop, and the next
// hop is reached with RELAY_EXTEND through the last one. A router answers a
// CREATE through its CPU workers and turns an EXTEND into a CREATE on a link
// it already has open. Also: circuit IDs on a link, the split of a hop's 72
// bytes of key material into digests and ciphers, and the failure counter
// that stops launching after repeated failed builds.
//
// Path selection chooses the route length by purpose, the exit (the router
// serving the most waiting streams for general circuits), and each first and
// middle hop just before it is reached, honouring the node lists of the
// configuration and never using a router or its twin (same onion key) twice
// in one path. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>

#include "onion.h"
#include "or.h"

namespace kiv {

struct circuit_t;
struct connection_t;
struct cpath_hop_t;
struct build_state_t;
struct routerinfo_t;
struct slist_t;

// Which half of the 16-bit circuit-ID space this end of a link picks from.
constexpr int CIRC_ID_LOW_HALF = 0;
constexpr int CIRC_ID_HIGH_HALF = 1;
constexpr uint16_t CIRC_ID_HIGH_BIT = 0x8000;
// Candidates tried before giving up on a link.
constexpr int CIRC_ID_MAX_ATTEMPTS = 0x8000;

// No circuit is launched while more builds than this have failed in a row.
constexpr int MAX_CIRCUIT_FAILURES = 5;
// Fewest usable routers a circuit can be built over.
constexpr int MIN_USABLE_ROUTERS = 2;

// The destination of an application stream that is waiting for a circuit:
// the address known for it (host order; 0 while only a name is known) and
// its port. The exit of a new general circuit is the router whose policy
// serves the most of them.
struct exit_want_t {
  uint32_t addr = 0;
  uint16_t port = 0;
};

// Key material of one hop, and its key hash (the 0.0.7 answer's last 20
// bytes, or what the X25519 handshake derives for it).
using key_material_view_t = std::span<const uint8_t, CPATH_KEY_MATERIAL_LEN>;
using key_hash_view_t = std::span<const uint8_t, ONION_HANDSHAKE_DIGEST_LEN>;

// ---- Construction (origin side) -------------------------------------------

// Null without doing anything while more than MAX_CIRCUIT_FAILURES builds
// have failed in a row (node_state().circuit_failures), else
// circuit_start_build.
circuit_t *circuit_launch(uint8_t purpose, const char *exit_nickname,
                          std::span<const exit_want_t> wants = {});
// Creates an origin circuit, makes its plan and its first hop, and sends the
// first CREATE (or waits for the link to the first hop). Without an exit
// named, a general circuit's exit is chosen to serve the most of `wants`.
// Returns the circuit, or null after marking it for close. When the last
// hop is keyed the circuit opens, and CIRCUIT_EVENT_OPENED is queued.
circuit_t *circuit_start_build(uint8_t purpose, const char *exit_nickname,
                               std::span<const exit_want_t> wants = {});
// A link has opened: every origin circuit waiting for it sends its CREATE.
void circuit_first_hop_link_open(connection_t *or_conn);
// Sends the first CREATE, or the next EXTEND, or completes the circuit.
// Returns 0, or -1 (the caller marks the circuit).
[[nodiscard]] int circuit_send_next_onion_skin(circuit_t *circ);
// Keys the hop awaiting keys from the 148-byte CREATED/EXTENDED data,
// finishing whichever handshake its skin began (counted by kind and
// result). Returns 0 or -1.
[[nodiscard]] int circuit_finish_handshake(circuit_t *circ, onion_answer_view_t reply);

// ---- Router side ------------------------------------------------------------

// RELAY_EXTEND at a router (`data` is the cell's data): sends CREATE over
// the already open link to the named router. Returns 0 (also after closing
// the circuit for want of a link), or -1 when the circuit must be closed.
[[nodiscard]] int circuit_handle_extend(std::span<const uint8_t> data, circuit_t *circ);
// A CPU worker answered a CREATE: keys the circuit, keeps its key hash and
// sends CREATED. Returns 0, or -1 (the caller marks the circuit).
[[nodiscard]] int onionskin_answer(circuit_t *circ, onion_answer_view_t created_payload,
                                   key_material_view_t key_material, key_hash_view_t key_hash);

// ---- Keys and circuit IDs --------------------------------------------------

// Sets a hop's digests and ciphers from 72 bytes of key material (forward
// digest seed, backward seed, forward key, backward key); reverse swaps
// forward and backward. The hop must have no keys yet. Returns 0 or -1.
[[nodiscard]] int cpath_hop_init_keys(cpath_hop_t *hop, key_material_view_t key_material,
                                      int reverse);
// A circuit ID unused on the link, from the given half; 0 when none is free.
uint16_t or_conn_pick_circ_id(connection_t *or_conn, int half);
// The half this node picks from on a link to `peer_nickname`. Without an own
// nickname, the low half. A peer without a nickname (a client) always picks
// the low half, so a router picks the high one on such a link.
int circ_id_half_for_link(const char *my_nickname, const char *peer_nickname);

void circuit_failures_bump();
void circuit_failures_reset();

// ---- Path selection ----------------------------------------------------------

// A new plan with desired_len and chosen_exit set, or null.
build_state_t *build_state_create(uint8_t purpose, const char *exit_nickname,
                                  std::span<const exit_want_t> wants = {});
// Hops for the purpose, cut to the number of usable routers; -1 when the
// purpose is not built here or fewer than MIN_USABLE_ROUTERS are usable. A
// route cut below three hops is counted (node_stats.circuits_short) and
// said at notice, at most once a minute by `now`.
int route_length_for_purpose(double coin_weight, uint8_t purpose, const slist_t *routers,
                             time_t now);
routerinfo_t *exit_choose_for_purpose(uint8_t purpose, const slist_t *routers,
                                      std::span<const exit_want_t> wants = {});
routerinfo_t *exit_choose_general(const slist_t *routers, std::span<const exit_want_t> wants = {});
// Routers that could appear in a path: running, linked to (on a router) and
// not a twin of an earlier router of the list.
int routers_count_usable(const slist_t *routers);
// 1 when the ring already has desired_len hops; 0 after appending one (and
// setting *router_out); -1 when no hop could be chosen.
[[nodiscard]] int cpath_extend_by_one(cpath_hop_t **head, build_state_t *state,
                                      routerinfo_t **router_out);
// Appends hop at the end of the ring (which takes ownership).
void cpath_append_hop(cpath_hop_t **head, cpath_hop_t *hop);
// Removes `router` and every twin of it (same onion key) from the list; null
// removes nothing.
void router_list_drop_twins(slist_t *list, const routerinfo_t *router);
// Whether two routers share an onion key.
bool routers_are_twins(const routerinfo_t *a, const routerinfo_t *b);

}  // namespace kiv
