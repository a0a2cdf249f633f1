// Circuit construction, hop keys and path selection. See circuitbuild.h.
#include "circuitbuild.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "bytes.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto.h"
#include "crypto_cipher.h"
#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "log.h"
#include "nodestate.h"
#include "onion.h"
#include "platform.h"
#include "policies.h"
#include "relay.h"
#include "router.h"
#include "routerlist.h"
#include "stats.h"
#include "util.h"

namespace kiv {

namespace {
// Lets a std::unique_ptr release an slist_t through slist_free, so that each early return below
// still frees the temporary lists.
struct slist_deleter {
  void operator()(slist_t *sl) const { slist_free(sl); }
};
// Owns the list, never its elements (routers belong to the router list).
using slist_ptr = std::unique_ptr<slist_t, slist_deleter>;
}  // namespace

// Route lengths by purpose.
constexpr int ROUTE_LEN_GENERAL = 3;
// Intro and rendezvous-join circuits get one hop more than general ones. route_length_for_purpose
// may still cut either length to the number of usable routers.
constexpr int ROUTE_LEN_INTRO_OR_REND_JOIN = 4;

// Layout of a hop's key material.
constexpr size_t KEY_OFFSET_FORWARD_DIGEST = 0;
// Key material is laid out as forward digest seed, backward digest seed, forward cipher key,
// backward cipher key, each part starting where the one before it ends.
constexpr size_t KEY_OFFSET_BACKWARD_DIGEST = DIGEST_LEN;
constexpr size_t KEY_OFFSET_FORWARD_CIPHER = 2 * DIGEST_LEN;
constexpr size_t KEY_OFFSET_BACKWARD_CIPHER = 2 * DIGEST_LEN + CIPHER_KEY_LEN;
// Checks at compile time that the four parts fill CPATH_KEY_MATERIAL_LEN exactly, with no bytes
// left over or missing.
static_assert(KEY_OFFSET_BACKWARD_CIPHER + CIPHER_KEY_LEN == CPATH_KEY_MATERIAL_LEN);

// ---------------------------------------------------------------------------
// Failure counter

void circuit_failures_bump() {
  // circuit_launch refuses new circuits once this count exceeds MAX_CIRCUIT_FAILURES.
  // circuit_has_opened puts it back to zero.
  ++node_state().circuit_failures;
  log_message(SEVERITY_DEBUG, "n_circuit_failures now %d.", node_state().circuit_failures);
}

void circuit_failures_reset() { node_state().circuit_failures = 0; }

// ---------------------------------------------------------------------------
// Circuit IDs

int circ_id_half_for_link(const char *my_nickname, const char *peer_nickname) {
  // With no nickname of its own this node takes the low half. A named node facing an unnamed peer
  // takes the high half. Two named nodes compare names case-insensitively, and the greater one
  // takes the high half, so both ends of a link reach opposite answers.
  if (!my_nickname || !*my_nickname) return CIRC_ID_LOW_HALF;
  // A peer that is not a router (no nickname) always picks the low half.
  if (!peer_nickname || !*peer_nickname) return CIRC_ID_HIGH_HALF;
  // Equal names cannot happen between two honest routers (a router only
  // accepts a peer that proves another identity); either half will do, and
  // the search below still never reuses an ID in use on the link.
  return strcasecmp(my_nickname, peer_nickname) > 0 ? CIRC_ID_HIGH_HALF : CIRC_ID_LOW_HALF;
}

// Returns a nonzero ID in the requested half that no circuit on or_conn uses, or 0 on failure. The
// counter is shared by both halves; only the high bit tells them apart.
uint16_t or_conn_pick_circ_id(connection_t *or_conn, int half) {
  kiv_assert(or_conn);
  // A full half fails at once; otherwise the walk below meets at most the
  // IDs in use before a free one, each checked in constant time.
  if (circuit_ids_in_use(or_conn, half == CIRC_ID_HIGH_HALF) >= CIRC_ID_HIGH_BIT - 1) {
    log_message(SEVERITY_WARN, "No unused circ IDs. Failing.");
    return 0;
  }
  // CIRC_ID_MAX_ATTEMPTS bounds the walk even though the fullness check above has passed.
  for (int attempts = 0;; ++attempts) {
    if (attempts >= CIRC_ID_MAX_ATTEMPTS) {
      log_message(SEVERITY_WARN, "No unused circ IDs. Failing.");
      return 0;
    }
    // Candidates run 1 .. CIRC_ID_HIGH_BIT-1, which is CIRC_ID_HIGH_BIT-1 values per half and
    // matches the fullness test above. The post-increment leaves the counter on the next value to
    // try.
    uint16_t candidate = or_conn->circ_id_counter++;
    // Zero is never an ID, and a counter that has passed the top of the half wraps. The candidate
    // becomes 1 and the counter becomes 2, the value after it.
    if (candidate == 0 || candidate >= CIRC_ID_HIGH_BIT) {
      candidate = 1;
      or_conn->circ_id_counter = 2;
    }
    // Setting the high bit moves the same low bits into the high half. For example, candidate 5 in
    // the high half becomes CIRC_ID_HIGH_BIT|5.
    if (half == CIRC_ID_HIGH_HALF) candidate |= CIRC_ID_HIGH_BIT;
    if (!circuit_find_by_id_on_conn(candidate, or_conn)) return candidate;
  }
}

// ---------------------------------------------------------------------------
// Hop keys

// The key hash that follows g^y in a CREATED or EXTENDED answer.
static void copy_key_hash(onion_answer_view_t answer, uint8_t out[DIGEST_LEN]) {
  std::memcpy(out, answer.subspan<DH_KEY_LEN, DIGEST_LEN>().data(), DIGEST_LEN);
}

// Reads four bytes in host order, for the debug logs only. memcpy avoids any alignment needs of
// the key bytes.
static uint32_t first_word(std::span<const uint8_t, 4> p) {
  uint32_t v;
  std::memcpy(&v, p.data(), sizeof v);
  return v;
}

// Builds the hop's two running digests and two ciphers from key_material. A nonzero reverse swaps
// which pair serves the forward direction and which serves the backward one. Returns 0, or -1 if a
// cipher cannot be made.
int cpath_hop_init_keys(cpath_hop_t *hop, key_material_view_t key_material, int reverse) {
  kiv_assert(hop);
  // The hop must not be keyed yet; keying twice would replace live digest and cipher state.
  kiv_assert(!hop->f_crypto && !hop->b_crypto && !hop->f_digest && !hop->b_digest);
  // The four views have fixed sizes taken from the layout constants, so a wrong offset fails to
  // compile rather than reading past the material.
  const auto forward_seed = key_material.subspan<KEY_OFFSET_FORWARD_DIGEST, DIGEST_LEN>();
  const auto backward_seed = key_material.subspan<KEY_OFFSET_BACKWARD_DIGEST, DIGEST_LEN>();
  const auto forward_key = key_material.subspan<KEY_OFFSET_FORWARD_CIPHER, CIPHER_KEY_LEN>();
  const auto backward_key = key_material.subspan<KEY_OFFSET_BACKWARD_CIPHER, CIPHER_KEY_LEN>();

  log_message(SEVERITY_DEBUG, "hop init digest forward 0x%.8x, backward 0x%.8x.",
              first_word(forward_seed.first<4>()), first_word(backward_seed.first<4>()));
  // Each digest starts out fed with its seed. Later relay digests then continue from that state.
  crypto_digest_ptr forward_digest(crypto_digest_new());
  crypto_digest_feed(forward_digest.get(), forward_seed.data(), DIGEST_LEN);
  crypto_digest_ptr backward_digest(crypto_digest_new());
  crypto_digest_feed(backward_digest.get(), backward_seed.data(), DIGEST_LEN);

  log_message(SEVERITY_DEBUG, "hop init cipher forward 0x%.8x, backward 0x%.8x.",
              first_word(forward_key.first<4>()), first_word(backward_key.first<4>()));
  crypto_cipher_ptr forward_cipher(
      crypto_cipher_new_with_key(forward_key.data(), 1));
  // hop is not touched until both ciphers exist. A failure here or at the backward cipher
  // therefore leaves the hop unkeyed.
  if (!forward_cipher) {
    log_message(SEVERITY_WARN, "forward cipher initialization failed.");
    return -1;
  }
  crypto_cipher_ptr backward_cipher(
      crypto_cipher_new_with_key(backward_key.data(), 0));
  if (!backward_cipher) {
    log_message(SEVERITY_WARN, "backward cipher initialization failed.");
    return -1;
  }

  if (reverse) {
    std::swap(forward_digest, backward_digest);
    std::swap(forward_cipher, backward_cipher);
  }
  // Moving the owners into the hop makes the hop responsible for freeing them.
  hop->f_digest = std::move(forward_digest);
  hop->b_digest = std::move(backward_digest);
  hop->f_crypto = std::move(forward_cipher);
  hop->b_crypto = std::move(backward_cipher);
  return 0;
}

// ---------------------------------------------------------------------------
// Origin side

circuit_t *circuit_launch(uint8_t purpose, const char *exit_nickname,
                          std::span<const exit_want_t> wants) {
  // Once failures pass the limit, no circuit is launched until one opens again.
  if (node_state().circuit_failures > MAX_CIRCUIT_FAILURES) return nullptr;
  return circuit_start_build(purpose, exit_nickname, wants);
}

// Makes an origin circuit, plans its route and starts its first hop. If a link to the first router
// is already open, the first CREATE goes out at once. Otherwise a connection is launched, and
// circuit_first_hop_link_open continues the circuit when that link opens. Returns null after
// marking the circuit for close on any failure.
circuit_t *circuit_start_build(uint8_t purpose, const char *exit_nickname,
                               std::span<const exit_want_t> wants) {
  // An origin circuit has no link or ID toward a previous hop, hence the 0 and null.
  circuit_t *circ = circuit_create(0, nullptr);
  circ->state = CIRCUIT_STATE_OR_WAIT;
  // circuit_build_msec reports elapsed time from this moment when the circuit opens.
  get_time_of_day(&circ->build_started);
  log_message(SEVERITY_INFO, "Building a circuit (purpose %d).", purpose);
  circ->build_state.reset(build_state_create(purpose, exit_nickname, wants));
  // The purpose is set even without a plan, so that the close below is
  // counted as the failed build of an origin circuit.
  circ->purpose = purpose;
  if (!circ->build_state) {
    log_message(SEVERITY_INFO, "Generating cpath failed.");
    circuit_mark_for_close(circ);
    return nullptr;
  }

  // With an empty cpath this picks the entry router and appends its hop in state CLOSED.
  routerinfo_t *firsthop = nullptr;
  if (cpath_extend_by_one(&circ->cpath, circ->build_state.get(), &firsthop) != 0 || !firsthop) {
    log_message(SEVERITY_INFO, "Generating first cpath hop failed.");
    circuit_mark_for_close(circ);
    return nullptr;
  }

  log_message(SEVERITY_DEBUG, "Looking for firsthop '%s:%u'", firsthop->address.c_str(),
              firsthop->or_port);
  // Only a link that is already open is used here; any other state falls through to launching a
  // connection below.
  connection_t *n_conn = connection_twin_get_by_addr_port(firsthop->addr, firsthop->or_port);
  if (n_conn && n_conn->state == OR_CONN_STATE_OPEN) {
    circ->n_addr = n_conn->addr;
    circ->n_port = n_conn->port;
    // Attaches the link with ID 0. circuit_send_first_skin picks the real ID just before sending
    // CREATE.
    circuit_set_n_circid_conn(circ, 0, n_conn);
    log_message(SEVERITY_DEBUG, "Conn open. Delivering first onion skin.");
    if (circuit_send_next_onion_skin(circ) < 0) {
      log_message(SEVERITY_INFO, "circuit_send_next_onion_skin failed.");
      circuit_mark_for_close(circ);
      return nullptr;
    }
    return circ;
  }

  // Records where the first hop is so that circuit_first_hop_link_open can match this circuit to
  // the link once it opens.
  circ->n_addr = firsthop->addr;
  circ->n_port = firsthop->or_port;
  if (!connection_or_launch(firsthop)) {
    log_message(SEVERITY_INFO, "connect to firsthop failed. Closing.");
    circuit_mark_for_close(circ);
    return nullptr;
  }
  log_message(SEVERITY_DEBUG, "connecting in progress (or finished). Good.");
  // connection_or_launch may have finished the whole handshake at once and
  // sent the first CREATE already; either way the circuit is under way.
  return circ;
}

// Called when a link to a router opens. Sends the first CREATE of every origin circuit that is
// waiting in OR_WAIT for that address and port.
void circuit_first_hop_link_open(connection_t *or_conn) {
  for (circuit_t *circ = circuit_list_get_head(); circ; circ = circ->next) {
    if (circ->marked_for_close || !CIRCUIT_IS_ORIGIN(circ)) continue;
    // Matching is by address and port, as recorded in circuit_start_build, because the circuit has
    // no link yet.
    if (circ->n_addr != or_conn->addr || circ->n_port != or_conn->port) continue;
    // Only circuits still waiting for their first link; one already under
    // way to the same router keeps the link it has.
    if (circ->state != CIRCUIT_STATE_OR_WAIT) continue;
    log_message(SEVERITY_DEBUG, "Found circ %d, sending onion skin.", circ->n_circ_id);
    // Attaches the link with ID 0, as circuit_start_build does for a link already open; the skin
    // step then picks the ID.
    circuit_set_n_circid_conn(circ, 0, or_conn);
    if (circuit_send_next_onion_skin(circ) < 0) {
      log_message(SEVERITY_INFO, "send_next_onion_skin failed; circuit marked for closing.");
      circuit_mark_for_close(circ);
    }
  }
}

// Makes hop's onion skin for router: the X25519 kind when ModernCrypto is
// on (read now, so that a reload changes the hops made after it) and the
// router's descriptor publishes its X25519 key, the 0.0.7 kind otherwise.
// The prologue binds the X25519 handshake to the identity of the router
// being reached. Returns 0, or -1 after logging `failure`.
static int hop_make_skin(cpath_hop_t *hop, const routerinfo_t *router, onion_skin_t skin,
                         const char *failure) {
  // Both conditions must hold for X25519. A router without a published X25519 key is reached with
  // the TAP kind even when ModernCrypto is on.
  if (options.ModernCrypto && router->has_onion_x25519) {
    uint8_t identity_digest[DIGEST_LEN];
    if (crypto_pk_key_digest(router->identity_pkey, identity_digest) < 0 ||
        onion_x25519_skin_create(identity_digest, router->onion_x25519, &hop->x25519_state, skin) <
            0) {
      log_message(SEVERITY_WARN, "%s", failure);
      return -1;
    }
    hop->handshake_kind = ONION_KIND_X25519;
    return 0;
  }
  // onion_skin_create fills dh with the client's half of the exchange. The hop keeps it until the
  // CREATED or EXTENDED answer arrives.
  crypto_dh_t *dh = nullptr;
  if (onion_skin_create(router->onion_pkey, &dh, skin, onion_dh_take()) < 0) {
    log_message(SEVERITY_WARN, "%s", failure);
    return -1;
  }
  // circuit_finish_handshake uses the state that is present, handshake_state or x25519_state, to
  // pick the matching client handshake.
  hop->handshake_state.reset(dh);
  hop->handshake_kind = ONION_KIND_TAP;
  return 0;
}

// The first CREATE of an origin circuit, on its open first link.
static int circuit_send_first_skin(circuit_t *circ) {
  // The caller has attached an open link, so n_conn is set and is an OR connection.
  connection_t *n_conn = circ->n_conn;
  kiv_assert(n_conn && n_conn->type == CONN_TYPE_OR);
  log_message(SEVERITY_DEBUG, "First skin; sending create cell.");

  // The half rule gives this node and the peer opposite halves, so IDs they choose on the same
  // link never collide.
  uint16_t circ_id =
      or_conn_pick_circ_id(n_conn, circ_id_half_for_link(options.Nickname, n_conn->nickname.c_str()));
  if (!circ_id) return -1;
  // The ID is attached before the router lookup. If the lookup fails, the caller closes a circuit
  // that already holds its ID.
  circuit_set_n_circid_conn(circ, circ_id, n_conn);

  // The router's descriptor supplies the onion key, and the X25519 key when present, that the skin
  // is built for.
  routerinfo_t *router = router_by_nickname(n_conn->nickname.c_str());
  if (n_conn->nickname.empty() || !router) {
    log_message(SEVERITY_WARN, "Couldn't find routerinfo for %s", n_conn->nickname.c_str());
    return -1;
  }
  cell_t cell;
  cell.command = CELL_CMD_CREATE;
  cell.circ_id = circ->n_circ_id;
  // The skin is written straight into the cell payload, filling ONIONSKIN_REQUEST_LEN bytes.
  if (hop_make_skin(circ->cpath, router, onion_skin_t(cell.payload, ONIONSKIN_REQUEST_LEN),
                    "onion_skin_create (first hop) failed.") < 0)
    return -1;
  connection_or_queue_cell(&cell, n_conn);
  // The first hop now awaits keys, which is the state circuit_finish_handshake looks for in the
  // head hop.
  circ->cpath->state = CPATH_STATE_AWAITING_KEYS;
  circ->state = CIRCUIT_STATE_BUILDING;
  log_message(SEVERITY_DEBUG, "first skin; finished sending create cell.");
  return 0;
}

// The path is complete: the circuit opens.
static void circuit_has_opened(circuit_t *circ) {
  circ->state = CIRCUIT_STATE_OPEN;
  log_message(SEVERITY_INFO, "circuit built!");
  // With the route on the next line: what an operator (or a picture of the
  // network) needs to follow this node's circuits through their lives.
  log_message(SEVERITY_INFO, "Circuit %s opened after %ld ms.", circuit_log_name(circ).c_str(),
              circuit_build_msec(circ));
  circuit_log_route(SEVERITY_INFO, circ);
  // Any open circuit clears the failure count that circuit_launch checks.
  circuit_failures_reset();
  // The notice and the platform status go out only for the first circuit this process opens.
  if (!node_state().circuit_ever_built) {
    node_state().circuit_ever_built = true;
    log_message(SEVERITY_NOTICE, "Kiv has successfully opened a circuit. Looks like it's working.");
    platform_notify("STATUS=Circuit opened; carrying streams");
  }
  // Whoever waits for it (streams, the rendezvous protocol) hears of it
  // once this handler is done.
  circuit_event_push(circ, CIRCUIT_EVENT_OPENED);
}

// Advances an origin circuit by one hop. A head hop in state CLOSED gets a CREATE. Otherwise the
// next hop is chosen and an EXTEND goes to the last open hop, or the circuit opens when the path
// is complete. Returns -1 when the caller must close the circuit.
int circuit_send_next_onion_skin(circuit_t *circ) {
  kiv_assert(circ && CIRCUIT_IS_ORIGIN(circ) && circ->cpath && circ->build_state);

  // A head hop in state CLOSED means nothing has been sent yet, so this is the first skin.
  if (circ->cpath->state == CPATH_STATE_CLOSED) return circuit_send_first_skin(circ);

  // A CREATED or EXTENDED that names no hop awaiting keys never gets here:
  // circuit_finish_handshake refuses it first.
  if (circ->cpath->state != CPATH_STATE_OPEN || circ->state != CIRCUIT_STATE_BUILDING) {
    log_message(SEVERITY_WARN, "send_next_onion_skin on a circuit in the wrong state. Closing.");
    return -1;
  }
  log_message(SEVERITY_DEBUG, "starting to send subsequent skin.");
  routerinfo_t *router = nullptr;
  int r = cpath_extend_by_one(&circ->cpath, circ->build_state.get(), &router);
  // 1 means the path already has desired_len hops, all keyed, so the circuit opens.
  if (r == 1) {
    circuit_has_opened(circ);
    return 0;
  }
  if (r < 0 || !router) {
    log_message(SEVERITY_INFO, "Unable to extend circuit path.");
    return -1;
  }

  // The cpath is circular, so the head's prev is the last hop, the one just appended.
  cpath_hop_t *hop = circ->cpath->prev;  // the hop just appended
  uint8_t payload[RELAY_EXTEND_LEN];
  // The EXTEND payload is the next router's address (4 bytes), its OR port (2 bytes) and the onion
  // skin. The assert below shows RELAY_EXTEND_LEN is exactly these 6 bytes plus
  // ONIONSKIN_REQUEST_LEN.
  byte_writer_t w(payload, sizeof payload);
  w.put_u32(hop->addr);
  w.put_u16(hop->port);
  uint8_t skin[ONIONSKIN_REQUEST_LEN];
  if (hop_make_skin(hop, router, onion_skin_t(skin, sizeof skin), "onion_skin_create failed.") < 0)
    return -1;
  w.put_bytes(skin, sizeof skin);
  kiv_assert(w.ok() && w.written() == RELAY_EXTEND_LEN);

  log_message(SEVERITY_DEBUG, "Sending extend relay cell.");
  // Addressed to the hop before the new one, which sends the CREATE.
  if (relay_send_command(circ, hop->prev, 0, RELAY_EXTEND, payload, sizeof payload) < 0) {
    // The new hop stays CLOSED in this case.
    return 0;  // the circuit is already marked
  }
  // circuit_finish_handshake will look for this hop, the first after the head that is not OPEN.
  hop->state = CPATH_STATE_AWAITING_KEYS;
  return 0;
}

// Takes a CREATED or EXTENDED answer, finds the hop it belongs to and derives that hop's keys.
// Returns -1 when the circuit must close.
int circuit_finish_handshake(circuit_t *circ, onion_answer_view_t reply) {
  kiv_assert(circ && CIRCUIT_IS_ORIGIN(circ) && circ->cpath);
  cpath_hop_t *hop = nullptr;
  // A CREATED answer belongs to the head hop while the head awaits keys. Otherwise the answer
  // belongs to the first hop after the head that is not yet OPEN.
  if (circ->cpath->state == CPATH_STATE_AWAITING_KEYS) {
    hop = circ->cpath;
  } else {
    // Hops open in path order, so the first hop that is not OPEN is the one whose EXTEND went out.
    for (cpath_hop_t *h = circ->cpath->next; h != circ->cpath; h = h->next) {
      if (h->state != CPATH_STATE_OPEN) {
        hop = h;
        break;
      }
    }
    if (!hop) {
      log_message(SEVERITY_WARN, "got extended when circ already built? Closing.");
      return -1;
    }
  }
  // An answer for a hop whose skin was never sent is the peer's mistake or
  // an attack, not ours.
  if (hop->state != CPATH_STATE_AWAITING_KEYS || (!hop->handshake_state && !hop->x25519_state)) {
    log_message(SEVERITY_WARN, "got an answer for a hop that sent no onion skin. Closing.");
    return -1;
  }

  // The derived key material and key hash are held in crypto_secret_t buffers.
  crypto_secret_t<CPATH_KEY_MATERIAL_LEN> keys;
  crypto_secret_t<ONION_HANDSHAKE_DIGEST_LEN> key_hash;
  int done;
  // The X25519 handshake produces the key hash itself. The TAP path takes it from the answer,
  // after g^y.
  if (hop->x25519_state) {
    done = onion_x25519_client_handshake(hop->x25519_state.get(), reply, onion_keys_out_t(keys.b),
                                         onion_key_hash_out_t(key_hash.b));
  } else {
    done = onion_skin_client_handshake(hop->handshake_state.get(), reply,
                                       std::span<uint8_t>(keys.b, sizeof keys.b));
    copy_key_hash(reply, key_hash.b);
  }
  // Successes and failures are both counted by handshake kind.
  stats_count_circuit_handshake(hop->handshake_kind, STATS_SIDE_CLIENT, done == 0);
  if (done < 0) {
    log_message(SEVERITY_WARN, "onion_skin_client_handshake failed.");
    return -1;
  }
  // Dropping the handshake states means a second answer for this hop fails the check above.
  hop->handshake_state.reset();
  hop->x25519_state.reset();
  std::memcpy(hop->handshake_digest, key_hash.b, DIGEST_LEN);
  // reverse is 0, so this hop's forward keys come from the forward part of the material.
  if (cpath_hop_init_keys(hop, key_material_view_t(keys.b), 0) < 0) return -1;
  hop->state = CPATH_STATE_OPEN;
  log_message(SEVERITY_INFO, "finished");
  return 0;
}

// ---------------------------------------------------------------------------
// Router side

int onionskin_answer(circuit_t *circ, onion_answer_view_t created_payload,
                     key_material_view_t key_material, key_hash_view_t key_hash) {
  // The router side's reply to a CREATE, once the onion skin has been processed. It keys the
  // circuit, opens it and queues CREATED toward the origin. Returns -1 when the caller must close
  // the circuit.
  kiv_assert(circ);
  // A worker's answer finds its circuit by link and ID. If that ID was
  // destroyed and reused while the worker was busy, the answer may reach a
  // circuit that is no longer waiting for one: never key a circuit twice.
  if (circ->state != CIRCUIT_STATE_PROCESSING_ONION) {
    log_message(SEVERITY_WARN, "Onion-skin answer for a circuit not waiting for one. Closing.");
    return -1;
  }
  // (A stale answer can also reach a circuit still queued for a worker.)
  onion_queue_remove(circ);
  // The CREATED cell goes back on the ID the origin chose, p_circ_id, and carries the answer
  // unchanged.
  cell_t cell;
  cell.command = CELL_CMD_CREATED;
  cell.circ_id = circ->p_circ_id;
  std::memcpy(cell.payload, created_payload.data(), ONIONSKIN_ANSWER_LEN);
  log_message(SEVERITY_DEBUG, "Entering.");

  log_message(SEVERITY_INFO, "init digest forward 0x%.8x, backward 0x%.8x.",
              first_word(key_material.subspan<KEY_OFFSET_FORWARD_DIGEST, 4>()),
              first_word(key_material.subspan<KEY_OFFSET_BACKWARD_DIGEST, 4>()));
  // A temporary hop derives the keys with reverse 0, so the same material yields the same pairs as
  // on the origin side.
  cpath_hop_t tmp;
  if (cpath_hop_init_keys(&tmp, key_material, 0) < 0) {
    log_message(SEVERITY_WARN, "Circuit initialization failed");
    return -1;
  }
  // The link toward the origin may have gone while the worker was busy.
  if (!circ->p_conn) return -1;
  // The origin's forward pair becomes the next-side pair (cells heading away from the origin), and
  // its backward pair becomes the previous-side pair. If an early return happens, tmp's destructor
  // frees the keys instead.
  circ->n_digest = std::move(tmp.f_digest);
  circ->n_crypto = std::move(tmp.f_crypto);
  circ->p_digest = std::move(tmp.b_digest);
  circ->p_crypto = std::move(tmp.b_crypto);
  std::memcpy(circ->handshake_digest, key_hash.data(), DIGEST_LEN);
  // The circuit is marked OPEN before CREATED is queued. This is the state the check at the top
  // refuses a second answer with.
  circ->state = CIRCUIT_STATE_OPEN;

  connection_or_queue_cell(&cell, circ->p_conn);
  log_message(SEVERITY_DEBUG, "Finished sending 'created' cell.");
  return 0;
}

// Handles an EXTEND arriving at this node. If the named router already has a link to this node, a
// CREATE carrying the client's skin unchanged goes out on it. Returns -1 for a refusal the caller
// must close on. Returns 0 both when CREATE was sent and when this function has already marked the
// circuit for close itself.
int circuit_handle_extend(std::span<const uint8_t> data, circuit_t *circ) {
  // A circuit is extended at most once from this node; a second EXTEND would replace its next hop.
  if (circ->n_conn) {
    log_message(SEVERITY_WARN, "n_conn already set. Bug/attack. Closing.");
    return -1;
  }
  byte_reader_t r(data);
  uint32_t addr = 0;
  uint16_t port = 0;
  std::span<const uint8_t> skin;
  // The size is checked first, so every EXTEND must carry the full RELAY_EXTEND_LEN bytes; the
  // reader checks each field as well.
  if (data.size() < RELAY_EXTEND_LEN || !r.get_u32(&addr) || !r.get_u16(&port) ||
      !r.get_span(ONIONSKIN_REQUEST_LEN, &skin)) {
    log_message(SEVERITY_WARN, "'extend' cell too short (%d bytes). Closing.",
                static_cast<int>(data.size()));
    return -1;
  }
  circ->n_addr = addr;
  circ->n_port = port;

  // No connection is launched here. An EXTEND to a router without a link ends the circuit.
  connection_t *n_conn = connection_twin_get_by_addr_port(addr, port);
  if (!n_conn || n_conn->type != CONN_TYPE_OR) {
    struct in_addr in;
    in.s_addr = htonl(addr);
    log_message(SEVERITY_INFO, "Next router (%s:%d) not connected. Closing.", inet_ntoa(in),
                port);
    circuit_mark_for_close(circ);
    // Returns 0 because the circuit is already marked.
    return 0;
  }
  if (n_conn->nickname.empty() || !n_conn->identity_pkey) {
    // Only a router that proved its identity is a next hop. A client's link
    // (its ephemeral port) would let anyone send circuits back down a link
    // of their own choosing.
    log_message(SEVERITY_INFO, "Next hop %s:%d is not a verified router. Closing.",
                n_conn->address.c_str(), port);
    circuit_mark_for_close(circ);
    return 0;
  }
  // The address and port are taken from the link itself rather than from the cell.
  circ->n_addr = n_conn->addr;
  circ->n_port = n_conn->port;
  log_message(SEVERITY_DEBUG, "n_conn is %s:%u", n_conn->address.c_str(), n_conn->port);

  // The ID is picked in this node's half on the next link, independent of the ID the origin used
  // on the previous link.
  uint16_t circ_id = or_conn_pick_circ_id(
      n_conn, circ_id_half_for_link(options.Nickname, n_conn->nickname.c_str()));
  if (!circ_id) {
    log_message(SEVERITY_WARN, "failed to get unique circID.");
    return -1;
  }
  circuit_set_n_circid_conn(circ, circ_id, n_conn);
  log_message(SEVERITY_DEBUG, "Chosen circID %u.", circ->n_circ_id);

  cell_t create;
  create.command = CELL_CMD_CREATE;
  create.circ_id = circ->n_circ_id;
  std::memcpy(create.payload, skin.data(), ONIONSKIN_REQUEST_LEN);
  connection_or_queue_cell(&create, n_conn);
  return 0;
}

// ---------------------------------------------------------------------------
// Path selection

bool routers_are_twins(const routerinfo_t *a, const routerinfo_t *b) {
  // The same pointer always counts as a twin, including two nulls. Otherwise twins are two routers
  // with equal onion keys.
  if (a == b) return true;
  if (!a || !b || !a->onion_pkey || !b->onion_pkey) return false;
  return crypto_pk_compare(a->onion_pkey, b->onion_pkey) == 0;
}

// Removes every entry that is router itself or shares its onion key. A null router removes
// nothing.
void router_list_drop_twins(slist_t *list, const routerinfo_t *router) {
  if (!router) return;
  // Walking backwards means each deletion shifts only entries already checked.
  for (int i = slist_len(list) - 1; i >= 0; --i) {
    if (routers_are_twins(static_cast<routerinfo_t *>(slist_get(list, i)), router)) {
      slist_del_keep_order(list, i);
    }
  }
}

// A node with an ORPort counts as a router. The circuit-building rules below then require open
// links to the routers it counts.
static bool this_node_is_router() { return options.ORPort != 0; }

// Counts the routers that could serve as hops: running, linked when this node is a router, and the
// first of their twin set. Each entry is compared with every earlier entry, whether or not that
// entry was counted.
int routers_count_usable(const slist_t *routers) {
  int num = 0;
  for (int i = 0; i < slist_len(routers); ++i) {
    auto *r = static_cast<routerinfo_t *>(slist_get(routers, i));
    log_message(SEVERITY_DEBUG, "Contemplating whether router %d (%s) is a new option...", i,
                r->nickname.c_str());
    if (!r->running) {
      log_message(SEVERITY_DEBUG, "Nope, the directory says %d is not running.", i);
      continue;
    }
    if (this_node_is_router()) {
      connection_t *conn = connection_get_by_addr_port(r->addr, r->or_port);
      if (!conn || conn->type != CONN_TYPE_OR || conn->state != OR_CONN_STATE_OPEN) {
        log_message(SEVERITY_DEBUG, "Nope, %d is not connected.", i);
        continue;
      }
    }
    int twin_of = -1;
    for (int j = 0; j < i; ++j) {
      if (routers_are_twins(static_cast<routerinfo_t *>(slist_get(routers, j)), r)) {
        twin_of = j;
        break;
      }
    }
    if (twin_of >= 0) {
      log_message(SEVERITY_DEBUG, "Nope, %d is a twin of %d.", i, twin_of);
      continue;
    }
    ++num;
    log_message(SEVERITY_DEBUG, "I like %d. num_acceptable_routers now %d.", i, num);
  }
  return num;
}

namespace {
// Two-hop circuits are said at most this often (and every one is counted).
constexpr int SHORT_ROUTE_NOTICE_INTERVAL = 60;
// Shared by every call, so the notice about short circuits is rate-limited across all builds.
log_ratelim_t short_route_notice{SHORT_ROUTE_NOTICE_INTERVAL};
}  // namespace

// Returns the number of hops for a circuit of this purpose, cut down to the number of usable
// routers, or -1 if the purpose is unknown or too few routers are usable.
int route_length_for_purpose(double coin_weight, uint8_t purpose, const slist_t *routers,
                             time_t now) {
  kiv_assert(coin_weight >= 0.0 && coin_weight < 1.0);
  int routelen;
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      routelen = ROUTE_LEN_GENERAL;
      break;
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
      routelen = ROUTE_LEN_INTRO_OR_REND_JOIN;
      break;
    default:
      log_message(SEVERITY_WARN, "Unhandled purpose %d", purpose);
      return -1;
  }
  log_message(SEVERITY_DEBUG, "Chosen route length %d (%d routers available).", routelen,
              slist_len(routers));
  // Routers are counted on every call, so the result follows the current links and directory.
  int num_acceptable = routers_count_usable(routers);
  if (num_acceptable < MIN_USABLE_ROUTERS) {
    log_message(SEVERITY_INFO, "Not enough acceptable routers (%d). Discarding this circuit.",
                num_acceptable);
    return -1;
  }
  // For example, an introducing circuit wants 4 hops. If 3 routers are usable (and 3 passes the
  // minimum check above), it gets 3 hops and no notice. If 2 are usable, it gets 2 hops and counts
  // a short circuit.
  if (num_acceptable < routelen) {
    log_message(SEVERITY_INFO, "Not enough routers: cutting routelen from %d to %d.", routelen,
                num_acceptable);
    if (num_acceptable < ROUTE_LEN_GENERAL) {
      // Fewer hops than any circuit should have (the first hop sees the
      // last): the operator should know, not only the debug log.
      ++node_stats.circuits_short;
      // The rate limiter reports how many notices it held back since the last one it let through;
      // that count goes into the message.
      unsigned held = 0;
      if (log_ratelim_check(&short_route_notice, now, &held)) {
        char held_text[48] = "";
        if (held) std::snprintf(held_text, sizeof held_text, " [%u similar messages suppressed]", held);
        log_message(SEVERITY_NOTICE,
                    "Only %d usable routers known: building circuits of %d hops instead of %d "
                    "until more are known.%s",
                    num_acceptable, num_acceptable, routelen, held_text);
      }
    }
    routelen = num_acceptable;
  }
  return routelen;
}

// Picks the exit of a general circuit, preferring routers whose policy does not reject the most
// pending streams. ExcludeNodes then narrows the choice, and ExitNodes narrows it further only
// where it overlaps. Returns null when nothing is left.
routerinfo_t *exit_choose_general(const slist_t *routers, std::span<const exit_want_t> wants) {
  const int n_pending = static_cast<int>(wants.size());
  log_message(SEVERITY_DEBUG, "Choosing exit node; %d connections are pending", n_pending);

  const int n = slist_len(routers);
  // -1 marks routers never eligible (this node, not running, rejecting everything). Others count
  // the pending streams they do not reject.
  std::vector<int> n_supported(static_cast<size_t>(n), -1);
  int best_support = -1, n_best_support = 0;
  for (int i = 0; i < n; ++i) {
    auto *r = static_cast<routerinfo_t *>(slist_get(routers, i));
    if (options.Nickname && strcasecmp(r->nickname.c_str(), options.Nickname) == 0) {
      log_message(SEVERITY_DEBUG, "Skipping node %s -- it's me.", r->nickname.c_str());
      continue;
    }
    if (!r->running) {
      log_message(SEVERITY_DEBUG, "Skipping node %s (index %d) -- directory says it's not running.",
                  r->nickname.c_str(), i);
      continue;
    }
    if (exit_policy_blocks_everything(r->exit_policy.get())) {
      log_message(SEVERITY_DEBUG, "Skipping node %s (index %d) -- it rejects all.",
                  r->nickname.c_str(), i);
      continue;
    }
    // Any result other than EXIT_POLICY_REJECTED counts as support.
    n_supported[i] = 0;
    for (const exit_want_t &want : wants) {
      if (exit_policy_check(want.addr, want.port, r->exit_policy.get()) != EXIT_POLICY_REJECTED) {
        ++n_supported[i];
        log_message(SEVERITY_DEBUG, "%s is supported. n_supported[%d] now %d.",
                    r->nickname.c_str(), i, n_supported[i]);
      } else {
        log_message(SEVERITY_DEBUG, "%s (index %d) would reject this stream.",
                    r->nickname.c_str(), i);
      }
    }
    // For example, with 3 pending streams and routers supporting 2, 2 and 1, best_support ends at
    // 2 and the first two become candidates.
    if (n_supported[i] > best_support) {
      best_support = n_supported[i];
      n_best_support = 1;
      log_message(SEVERITY_DEBUG, "%s is new best supported option so far.", r->nickname.c_str());
    } else if (n_supported[i] == best_support) {
      ++n_best_support;
    }
  }
  log_message(SEVERITY_INFO, "Found %d servers that might support %d/%d pending connections.",
              n_best_support, best_support, n_pending);

  slist_ptr candidates(slist_new());
  if (best_support < 0) {
    // Every router is down, this node, or rejects everything; no exit can
    // serve anything, so none is chosen and the launch fails.
    log_message(SEVERITY_WARN,
                "All routers are down or middleman -- choosing a doomed exit at random.");
  } else {
    for (int i = 0; i < n; ++i) {
      // With no pending streams, or none supported anywhere, best_support is 0 and every eligible
      // router is a candidate.
      if (best_support > 0 ? n_supported[i] == best_support : n_supported[i] != -1) {
        slist_add(candidates.get(), slist_get(routers, i));
      }
    }
  }

  // Excluded routers are removed even when that leaves no candidate at all.
  slist_ptr excluded(slist_new());
  nicknames_to_routers(excluded.get(), options.ExcludeNodes ? options.ExcludeNodes : "");
  slist_remove_all_of(candidates.get(), excluded.get());
  slist_ptr preferred(slist_new());
  nicknames_to_routers(preferred.get(), options.ExitNodes ? options.ExitNodes : "");
  // ExitNodes only narrows the set when at least one preferred router is already a candidate;
  // otherwise it is ignored.
  if (slist_overlaps(candidates.get(), preferred.get())) {
    slist_keep_common(candidates.get(), preferred.get());
  }

  if (slist_len(candidates.get()) == 0) {
    log_message(SEVERITY_WARN, "No exit routers seem to be running; can't choose an exit.");
    return nullptr;
  }
  // One candidate is chosen at random.
  auto *chosen = static_cast<routerinfo_t *>(slist_choose(candidates.get()));
  log_message(SEVERITY_INFO, "Chose exit server '%s'", chosen->nickname.c_str());
  return chosen;
}

routerinfo_t *exit_choose_for_purpose(uint8_t purpose, const slist_t *routers,
                                      std::span<const exit_want_t> wants) {
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
      return exit_choose_general(routers, wants);
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      // A rendezvous point is a random router from RendNodes, skipping RendExcludeNodes.
      return router_pick_random(options.RendNodes ? options.RendNodes : "",
                                options.RendExcludeNodes ? options.RendExcludeNodes : "",
                                nullptr);
    default:
      // Launches of every other purpose name their exit.
      log_message(SEVERITY_WARN, "Unhandled purpose %d", purpose);
      return nullptr;
  }
}

// Plans a route: its length, and its exit by nickname. A requested exit is taken as given;
// otherwise one is chosen for the purpose. Returns a new build state that the caller owns, or
// null.
build_state_t *build_state_create(uint8_t purpose, const char *exit_nickname,
                                  std::span<const exit_want_t> wants) {
  // Without a router list no route can be planned; the log reports zero acceptable routers.
  routerlist_t *rl = routerlist_current();
  if (!rl) {
    log_message(SEVERITY_INFO, "Not enough acceptable routers (%d). Discarding this circuit.", 0);
    return nullptr;
  }
  slist_ptr routers(slist_new());
  all_routers_collect(routers.get());
  // The length is fixed here, once per circuit; cpath_extend_by_one stops when the path reaches
  // it.
  int len = route_length_for_purpose(options.PathlenCoinWeight, purpose, routers.get(),
                                     time(nullptr));
  if (len < 0) return nullptr;
  auto state = std::make_unique<build_state_t>();
  state->desired_len = len;
  // A requested exit is not looked up here. If it is missing from the directory, the build fails
  // when the last hop is chosen.
  if (exit_nickname) {
    log_message(SEVERITY_INFO, "Using requested exit node '%s'", exit_nickname);
    state->chosen_exit = exit_nickname;
    return state.release();
  }
  routerinfo_t *exit = exit_choose_for_purpose(purpose, routers.get(), wants);
  if (!exit) {
    log_message(SEVERITY_WARN, "failed to choose an exit server");
    return nullptr;
  }
  // Only the nickname is stored. cpath_extend_by_one looks the exit up again each time it adds a
  // hop.
  state->chosen_exit = exit->nickname;
  return state.release();
}

// Appends hop at the end of a circular doubly-linked path whose head's prev is the last hop.
void cpath_append_hop(cpath_hop_t **head, cpath_hop_t *hop) {
  if (!*head) {
    *head = hop;
    // The first hop links to itself in both directions.
    hop->next = hop->prev = hop;
    return;
  }
  // For example, appending B to a path holding only A gives A→B→A in both directions, and A's prev
  // becomes B.
  cpath_hop_t *last = (*head)->prev;
  hop->prev = last;
  hop->next = *head;
  last->next = hop;
  (*head)->prev = hop;
}

// Returns the number of hops in the ring, 0 for an empty path.
static int cpath_len(const cpath_hop_t *head) {
  if (!head) return 0;
  int n = 1;
  for (const cpath_hop_t *h = head->next; h != head; h = h->next) ++n;
  return n;
}

// Removes from `list` the chosen exit, this node's own router and everything
// named in ExcludeNodes, each with its twins.
static void drop_exit_self_and_excluded(slist_t *list, const routerinfo_t *exit) {
  // A null exit drops nothing here.
  router_list_drop_twins(list, exit);
  // A client has no router of its own to avoid.
  if (this_node_is_router() && options.Nickname) {
    router_list_drop_twins(list, router_by_nickname(options.Nickname));
  }
  // Excluded routers are removed by exact entry, through slist_remove_all_of.
  slist_ptr excluded(slist_new());
  nicknames_to_routers(excluded.get(), options.ExcludeNodes ? options.ExcludeNodes : "");
  slist_remove_all_of(list, excluded.get());
}

static routerinfo_t *pick_uniform(const slist_t *list) {
  return static_cast<routerinfo_t *>(slist_choose(list));
}

// The entry is picked from EntryNodes when any of them survives the filter. Otherwise it is picked
// from all usable routers, under the same filter.
static routerinfo_t *choose_entry(const routerinfo_t *exit) {
  slist_ptr candidates(slist_new());
  nicknames_to_routers(candidates.get(), options.EntryNodes ? options.EntryNodes : "");
  drop_exit_self_and_excluded(candidates.get(), exit);
  routerinfo_t *choice = pick_uniform(candidates.get());
  // A null choice means no EntryNodes candidate survived, so the pick falls back to all usable
  // routers.
  if (choice) return choice;
  slist_clear(candidates.get());
  usable_routers_collect(candidates.get());
  drop_exit_self_and_excluded(candidates.get(), exit);
  return pick_uniform(candidates.get());
}

// Picks a middle hop at random among usable routers. It skips the exit, this node, excluded
// routers and every router already on the path.
static routerinfo_t *choose_middle(const cpath_hop_t *head, const routerinfo_t *exit) {
  log_message(SEVERITY_DEBUG, "Contemplating intermediate hop: random choice.");
  slist_ptr candidates(slist_new());
  usable_routers_collect(candidates.get());
  drop_exit_self_and_excluded(candidates.get(), exit);
  // Every hop already in the ring is avoided, the head included.
  if (head) {
    const cpath_hop_t *h = head;
    do {
      // A hop whose router has since left the list can no longer be told
      // apart by key; its address and port are excluded instead.
      routerinfo_t *r = router_by_addr_port(h->addr, h->port);
      // A router still listed is dropped together with its twins.
      if (r) {
        router_list_drop_twins(candidates.get(), r);
      } else {
        for (int i = slist_len(candidates.get()) - 1; i >= 0; --i) {
          auto *c = static_cast<routerinfo_t *>(slist_get(candidates.get(), i));
          if (c->addr == h->addr && c->or_port == h->port) slist_del_keep_order(candidates.get(), i);
        }
      }
      h = h->next;
    } while (h != head);
  }
  return pick_uniform(candidates.get());
}

// Appends one hop to the path, choosing its router by position. Returns 1 when the path already
// has desired_len hops, 0 with *router_out set after appending, or -1 when no router can be
// chosen.
int cpath_extend_by_one(cpath_hop_t **head, build_state_t *state, routerinfo_t **router_out) {
  kiv_assert(head && state && router_out);
  const int cur_len = cpath_len(*head);
  // For example, with desired_len 3: length 0 picks the entry, 1 a middle, 2 the exit, and 3
  // returns 1.
  if (cur_len >= state->desired_len) {
    log_message(SEVERITY_DEBUG, "Path is complete: %d steps long", state->desired_len);
    return 1;
  }
  log_message(SEVERITY_DEBUG, "Path is %d long; we want %d", cur_len, state->desired_len);

  // The exit is looked up on every call, so that the entry and middle choices can avoid it. When
  // it is missing, nothing is dropped for it.
  routerinfo_t *exit = router_by_nickname(state->chosen_exit.c_str());
  routerinfo_t *choice = nullptr;
  // The last-hop test comes first, so a one-hop route starts at the exit rather than at an entry.
  if (cur_len == state->desired_len - 1) {
    log_message(SEVERITY_DEBUG, "Contemplating last hop: choice already made: %s",
                state->chosen_exit.c_str());
    choice = exit;
    if (!choice) {
      log_message(SEVERITY_WARN,
                  "Our chosen exit %s is no longer in the directory? Discarding this circuit.",
                  state->chosen_exit.c_str());
      return -1;
    }
  } else if (cur_len == 0) {
    // The entry choice already avoids the chosen exit and this node.
    choice = choose_entry(exit);
    if (!choice) {
      log_message(SEVERITY_WARN,
                  "No acceptable routers while picking entry node. Discarding this circuit.");
      return -1;
    }
  } else {
    // Middle hops avoid the exit and every hop already in the path.
    choice = choose_middle(*head, exit);
    if (!choice) {
      log_message(SEVERITY_WARN,
                  "No acceptable routers while picking intermediate node. Discarding this circuit.");
      return -1;
    }
  }
  log_message(SEVERITY_DEBUG, "Chose router %s for hop %d (exit is %s)", choice->nickname.c_str(),
              cur_len, state->chosen_exit.c_str());

  // The path owns the new hop.
  auto *hop = new cpath_hop_t();
  // New hops start CLOSED; they move to AWAITING_KEYS once their skin is sent, and to OPEN once
  // keyed.
  hop->state = CPATH_STATE_CLOSED;
  hop->addr = choice->addr;
  hop->port = choice->or_port;
  hop->package_window = CIRCUIT_WINDOW_START;
  hop->deliver_window = CIRCUIT_WINDOW_START;
  // The hop becomes the last in the ring, where circuit_send_next_onion_skin finds it as the
  // head's prev.
  cpath_append_hop(head, hop);
  log_message(SEVERITY_DEBUG, "Extended circuit path with %s for hop %d", choice->nickname.c_str(),
              cur_len);
  *router_out = choice;
  return 0;
}

}  // namespace kiv
