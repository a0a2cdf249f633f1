// OR connections and cell transport. See connection_or.h.
#include "connection_or.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>

#include "bytes.h"
#include "config.h"
#include "connection.h"
#include "connection_io.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "kivtls.h"
#include "log.h"
#include "nodestate.h"
#include "rephist.h"
#include "router.h"
#include "routerlist.h"
#include "stats.h"
#include "util.h"

namespace kiv {

// ---------------------------------------------------------------------------
// Cell format

void cell_to_wire(cell_wire_t wire_out, const cell_t &cell) {
  byte_writer_t w(wire_out);
  w.put_u16(cell.circ_id);
  w.put_u8(cell.command);
  w.put_bytes(cell.payload, CELL_PAYLOAD_LEN);
  kiv_assert(w.ok() && w.written() == CELL_WIRE_LEN);
}

void cell_header_from_wire(cell_t *cell_out, cell_wire_view_t wire) {
  byte_reader_t r(wire);
  // A fixed-size span always holds the whole cell; the getters cannot fail.
  bool ok = r.get_u16(&cell_out->circ_id) && r.get_u8(&cell_out->command);
  kiv_assert(ok);
}

void cell_from_wire(cell_t *cell_out, cell_wire_view_t wire) {
  byte_reader_t r(wire);
  bool ok = r.get_u16(&cell_out->circ_id) && r.get_u8(&cell_out->command) &&
            r.get_bytes(cell_out->payload, CELL_PAYLOAD_LEN);
  kiv_assert(ok && r.empty());
}

namespace {

void connection_or_write_cell(const cell_t *cell, connection_t *conn) {
  kiv_assert(connection_speaks_cells(conn));
  // Packed straight into the link's output: every cell a relay forwards
  // passes here, and a copy through the stack was a visible part of it.
  uint8_t *wire = connection_write_space(CELL_WIRE_LEN, conn);
  if (wire) cell_to_wire(cell_wire_t(wire, CELL_WIRE_LEN), *cell);
}

}  // namespace

seam_t<void(const cell_t *, connection_t *)> connection_or_send_seam{connection_or_write_cell};

void connection_or_queue_cell(const cell_t *cell, connection_t *conn) {
  kiv_assert(cell);
  kiv_assert(conn);
  stats_count_cell(cell->command, true);
  connection_or_send_seam(cell, conn);
}

// ---------------------------------------------------------------------------
// Opening links

void connection_or_copy_router_info(connection_t *conn, const routerinfo_t *router) {
  conn->addr = router->addr;
  conn->port = router->or_port;
  // The burst comes from the router's descriptor: a link's refill must be
  // positive and fit an int whatever a descriptor says.
  conn->bandwidth = static_cast<int>(
      std::clamp<uint32_t>(router->bandwidthburst, 1, static_cast<uint32_t>(INT_MAX)));
  conn->receiver_bucket = conn->bandwidth;
  conn->identity_pkey.reset(router->identity_pkey ? crypto_pk_ref(router->identity_pkey) : nullptr);
  conn->nickname = router->nickname;
  conn->address = router->address;
}

int client_link_bandwidth() {
  // An operator who raises BandwidthRate above the fixed figure means the
  // node to move that much; a link capped below it would silently undo that.
  return std::max(CLIENT_LINK_BANDWIDTH, options.BandwidthRate);
}

connection_t *connection_or_launch(routerinfo_t *router) {
  kiv_assert(router);
  if (router_is_self(router)) {
    log_message(SEVERITY_WARN, "You asked me to connect to myself! Failing.");
    return nullptr;
  }
  // A link that is open or still being opened serves as well as a new one.
  // (Only a link: another kind of connection to the same address and port
  // cannot carry cells.)
  connection_t *existing = connection_get_by_addr_port(router->addr, router->or_port);
  if (existing && existing->type == CONN_TYPE_OR) return existing;

  connection_ptr owner = connection_create(CONN_TYPE_OR);
  connection_t *conn = owner.get();
  connection_or_copy_router_info(conn, router);
  conn->state = OR_CONN_STATE_CONNECTING;

  switch (connection_start_connect(&owner, conn->address.c_str(), router->addr, router->or_port)) {
    case -1:
      // Unreachable: path selection stops choosing it. (The router at hand,
      // not a search of the list by name: a round of linking to thousands of
      // routers meets thousands of these.)
      log_message(SEVERITY_DEBUG, "Marking %s as down.", router->nickname.c_str());
      router->running = 0;
      return nullptr;
    case 0:
      connection_set_poll_events(conn, POLL_EVENTS_CONNECTING);
      return conn;
    default:
      break;
  }
  // Connected at once (possible on loopback).
  if (connection_or_start_tls(conn, 0) < 0) {
    connection_mark_for_close(conn);
    return nullptr;
  }
  return conn;
}

int connection_or_connected(connection_t *conn) {
  kiv_assert(conn->state == OR_CONN_STATE_CONNECTING);
  log_message(SEVERITY_INFO, "OR connect() to router %s:%u finished.", conn->address.c_str(),
              conn->port);
  if (connection_or_start_tls(conn, 0) < 0) {
    connection_mark_for_close(conn);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TLS handshake and peer verification

int connection_or_start_tls(connection_t *conn, int receiving) {
  conn->state = OR_CONN_STATE_HANDSHAKING;
  conn->tls.reset(kiv_tls_new(conn->s, receiving));
  if (!conn->tls) {
    log_message(SEVERITY_WARN, "kiv_tls_new failed. Closing.");
    return -1;
  }
  connection_start_reading(conn);
  log_message(SEVERITY_DEBUG, "starting the handshake");
  if (connection_or_step_handshake(conn) < 0) return -1;
  return 0;
}

static int connection_or_verify_peer(connection_t *conn);

int connection_or_step_handshake(connection_t *conn) {
  kiv_assert(conn->state == OR_CONN_STATE_HANDSHAKING);
  kiv_assert(conn->tls);
  switch (kiv_tls_run_handshake(conn->tls.get())) {
    case KIV_TLS_DONE:
      return connection_or_verify_peer(conn);
    case KIV_TLS_NEED_READ:
      log_message(SEVERITY_DEBUG, "wanted read");
      return 0;
    case KIV_TLS_NEED_WRITE:
      connection_start_writing(conn);
      log_message(SEVERITY_DEBUG, "wanted write");
      return 0;
    default:  // KIV_TLS_FAILED, KIV_TLS_CLOSED
      log_message(SEVERITY_INFO, "tls error. breaking.");
      return -1;
  }
}

static bool this_node_is_router() { return options.ORPort != 0; }

// The link passed every check: it carries cells from now on.
static void link_opened(connection_t *conn) {
  conn->state = OR_CONN_STATE_OPEN;
  const int version = kiv_tls_protocol_version(conn->tls.get());
  stats_count_link_opened(version);
  log_message(SEVERITY_INFO, "Link with %s (%s:%d) open under TLS %s.",
              conn->nickname.empty() ? "a client" : conn->nickname.c_str(), conn->address.c_str(),
              conn->port, stats_tls_version_name(stats_tls_version_index(version)));
}

bool connection_or_we_initiated(const connection_t *conn) {
  kiv_assert(conn->type == CONN_TYPE_OR);
  // A link has no TLS object only while its connect is still under way, and
  // only outgoing links connect.
  return !conn->tls || !conn->tls->is_server;
}

bool connection_or_peer_link_wins(const crypto_pk_t *peer_identity) {
  if (!peer_identity || !identity_key_is_set()) return false;
  uint8_t mine[DIGEST_LEN], theirs[DIGEST_LEN];
  if (crypto_pk_key_digest(identity_key_current(), mine) < 0 ||
      crypto_pk_key_digest(peer_identity, theirs) < 0)
    return false;
  return memcmp(theirs, mine, DIGEST_LEN) < 0;
}

// A router takes a link without a certificate as coming from a client; two
// clients talking to each other cannot be routers. Returns 0, or -1 to
// close the link.
static int connection_or_accept_certless_peer(connection_t *conn) {
  if (!this_node_is_router()) {
    // Two clients talking to each other: neither can be a router.
    log_message(SEVERITY_WARN, "Neither peer sent a cert! Closing.");
    return -1;
  }
  conn->bandwidth = conn->receiver_bucket = client_link_bandwidth();
  conn->nickname.clear();
  conn->identity_pkey.reset();
  link_opened(conn);
  return 0;
}

// The router the peer's certificate names (its nickname into nickname,
// which holds MAX_NICKNAME_LEN + 1 bytes), once the certificate checks out
// against that router's listed identity key; null, after a message, when
// it has no valid nickname, names no router we know, or does not check out.
static routerinfo_t *connection_or_peer_router(connection_t *conn, char *nickname) {
  if (kiv_tls_peer_nickname(conn->tls.get(), nickname, MAX_NICKNAME_LEN + 1) < 0) {
    log_message(SEVERITY_WARN, "Other side (%s:%d) has a cert without a valid nickname. Closing.",
                conn->address.c_str(), conn->port);
    return nullptr;
  }
  log_message(SEVERITY_DEBUG, "Other side (%s:%d) claims to be '%s'", conn->address.c_str(),
              conn->port, nickname);

  routerinfo_t *router = router_by_nickname(nickname);
  if (!router) {
    log_message(SEVERITY_INFO, "Unrecognized router with nickname '%s' at %s:%d", nickname,
                conn->address.c_str(), conn->port);
    // Perhaps a router that published after our last fetch; the directory
    // is then fetched early. Only a peer that proves the identity its chain
    // presents counts (anyone can put a name in a certificate), and only
    // once a name: the next directory lacking it too, the name is no news.
    if (kiv_tls_peer_proves_identity(conn->tls.get()) && node_unknown_router_linked(nickname))
      log_message(SEVERITY_INFO, "Router '%s' is missing from our directory.", nickname);
    return nullptr;
  }
  if (kiv_tls_verify(conn->tls.get(), router->identity_pkey) < 0) {
    log_message(SEVERITY_WARN, "Other side '%s' (%s:%d) has a cert but it's invalid. Closing.",
                nickname, conn->address.c_str(), conn->port);
    return nullptr;
  }
  log_message(SEVERITY_DEBUG, "The router's cert is valid.");
  return router;
}

// The peer connected to us. A link from it that we accepted earlier stays
// and this one is refused (false). Our own attempt to reach it means both
// sides connected at once: each end then sees its own attempt, so both
// ends settle it with the same tie-break and exactly one link survives.
// That holds whatever state our attempt is in here: it may already be open
// at our end while the peer is refusing it by the same rule.
static bool connection_or_settle_duplicate_links(connection_t *conn, const routerinfo_t *router,
                                                 const char *nickname) {
  for (;;) {
    connection_t *existing = connection_get_by_addr_port(router->addr, router->or_port);
    if (!existing || existing == conn) return true;
    if (existing->type != CONN_TYPE_OR || !connection_or_we_initiated(existing) ||
        !connection_or_peer_link_wins(router->identity_pkey)) {
      log_message(SEVERITY_INFO, "Router %s is already connected on fd %d. Dropping fd %d.",
                  nickname, existing->s, conn->s);
      return false;
    }
    log_message(SEVERITY_INFO,
                "Router %s and this node connected to each other at once; keeping its link "
                "(fd %d) and closing ours (fd %d).",
                nickname, conn->s, existing->s);
    // Circuits still waiting for a first hop there wait for the router's
    // address and port, not for our attempt; this link takes them over as
    // soon as it has the router's details (connection_or_copy_router_info).
    existing->superseded = 1;
    connection_mark_for_close(existing);
  }
}

// Decides whether the peer of a finished handshake is acceptable, in a fixed
// order: certificate present, a nickname in it, a known router of that
// name, a certificate signed by that router's listed identity key, and no
// second link to the same router. Returns 0, or -1 to close the link.
// The link stays in the handshaking state until every check has passed, so
// that one refused here is closed as a failed connect, not as a link that
// opened and then dropped.
static int connection_or_verify_peer(connection_t *conn) {
  connection_set_poll_events(conn, POLLIN);
  log_message(SEVERITY_DEBUG, "tls handshake done. verifying.");

  if (!kiv_tls_peer_sent_cert(conn->tls.get())) return connection_or_accept_certless_peer(conn);

  // Room for the longest nickname and its NUL, so that 19 characters come
  // through whole.
  char nickname[MAX_NICKNAME_LEN + 1];
  routerinfo_t *router = connection_or_peer_router(conn, nickname);
  if (!router) return -1;

  if (conn->nickname.empty()) {
    if (!connection_or_settle_duplicate_links(conn, router, nickname)) return -1;
    connection_or_copy_router_info(conn, router);
  } else if (strcasecmp(conn->nickname.c_str(), nickname) != 0) {
    log_message(options.DirPort ? SEVERITY_WARN : SEVERITY_INFO,
                "Other side (%s:%d) is '%s', but we tried to connect to '%s'",
                conn->address.c_str(), conn->port, nickname, conn->nickname.c_str());
    return -1;
  }

  if (!this_node_is_router()) {
    conn->bandwidth = conn->receiver_bucket = client_link_bandwidth();
  }

  link_opened(conn);
  if (!conn->nickname.empty()) reputation_connect_ok(conn->nickname.c_str(), time(nullptr));
  return 0;
}

// ---------------------------------------------------------------------------
// Reading cells

int connection_or_handle_input(connection_t *conn, cell_wire_handler_fn_t handle) {
  if (conn->inbuf_eof) {
    log_message(SEVERITY_INFO, "OR connection reached EOF. Closing.");
    connection_mark_for_close(conn);
    return 0;
  }
  if (conn->state != OR_CONN_STATE_OPEN) return 0;
  return connection_or_read_cells(conn, handle);
}

int connection_or_read_cells(connection_t *conn, cell_wire_handler_fn_t handle) {
  // Cells are handed over straight out of the contiguous input and removed
  // in one step at the end: taking them off the front one at a time would
  // move the rest of a full read once per cell. The dispatcher never touches
  // this link's input, so the view stays valid while cells are handled.
  std::span<const uint8_t> data = buf_data(conn->inbuf.get());
  size_t used = 0;
  const bool debug = log_enabled(SEVERITY_DEBUG);
  while (!conn->marked_for_close) {
    if (debug)
      log_message(SEVERITY_DEBUG, "%d: starting, inbuf_datalen %d (%d pending in tls object).",
                  conn->s, static_cast<int>(data.size() - used),
                  conn->tls ? kiv_tls_pending_input(conn->tls.get()) : 0);
    if (data.size() - used < CELL_WIRE_LEN) break;
    const cell_wire_view_t wire = data.subspan(used).first<CELL_WIRE_LEN>();
    used += CELL_WIRE_LEN;
    stats_count_cell(wire[CELL_WIRE_COMMAND_OFFSET], false);
    handle(wire, conn);
  }
  if (used) buf_consume(conn->inbuf.get(), used);
  return 0;
}

int connection_or_flushed(connection_t *conn) {
  connection_assert_valid(conn, time(nullptr));
  if (conn->state == OR_CONN_STATE_OPEN) {
    connection_stop_writing(conn);
    return 0;
  }
  log_message(SEVERITY_WARN, "BUG: called in unexpected state %d", conn->state);
  return -1;
}

void connection_or_second_elapsed(connection_t *conn, time_t now, bool carries_circuits) {
  // A link quiet for a whole second gives its record buffers back: a busy
  // link reuses them pass after pass, but most links are idle most of the
  // time, and each would otherwise hold about 90 KiB.
  if (conn->tls && conn->state == OR_CONN_STATE_OPEN && now > conn->last_read_time &&
      now > conn->last_write_time)
    kiv_tls_release_buffers(conn->tls.get());
  // Keepalive and idle expiry of links: a relay keeps its links to routers
  // alive with PADDING; a link that carries no circuit lapses, at a client,
  // and at a relay when its peer is not a router (a client, or a peer that
  // never finished the handshake), which goes sooner.
  const bool from_client = options.ORPort && conn->nickname.empty();
  const bool keep = carries_circuits || (options.ORPort && !from_client);
  const time_t idle_limit = keep || !from_client
                                ? options.KeepalivePeriod
                                : std::min<time_t>(options.KeepalivePeriod, CLIENT_LINK_IDLE_SECONDS);
  if (now < conn->last_write_time + idle_limit) return;
  if (keep && connection_is_open(conn)) {
    log_message(SEVERITY_DEBUG, "Sending keepalive to (%s:%d)", conn->address.c_str(), conn->port);
    cell_t cell;
    cell.command = CELL_CMD_PADDING;
    connection_or_queue_cell(&cell, conn);
  } else {
    log_message(SEVERITY_INFO, "Expiring connection to %d (%s:%d).", conn->poll_index,
                conn->address.c_str(), conn->port);
    connection_mark_for_close(conn);
    conn->hold_until_flushed = 1;
  }
}

namespace {

// The routers the current round of router_connect_all has yet to try: their
// slot in the router list when the round began and their nickname (a slot
// that holds another router by now is looked up by name).
struct link_wanted_t {
  size_t slot;
  std::string nickname;
};
std::deque<link_wanted_t> links_wanted;

uint64_t addr_port_key(uint32_t addr, uint16_t port) { return uint64_t{addr} << 16 | port; }

// The table size past which no link is started for a round.
size_t round_table_limit() {
  return static_cast<size_t>(std::max(options.MaxConn - 1 - 2 * connection_table_reserve(), 0));
}

}  // namespace

int link_attempts_in_flight() {
  int n = 0;
  for (const connection_t *conn : connection_table_get())
    if (conn->type == CONN_TYPE_OR && !conn->marked_for_close &&
        conn->state != OR_CONN_STATE_OPEN && connection_or_we_initiated(conn))
      ++n;
  return n;
}

size_t router_connect_waiting() { return links_wanted.size(); }

void router_connect_all() {
  links_wanted.clear();
  routerlist_t *rl = routerlist_current();
  if (!rl) return;
  // Every connection's address once, rather than a walk of the table per
  // router: a thousand routers and as many links.
  std::unordered_set<uint64_t> taken;
  for (const connection_t *conn : connection_table_get())
    if (!conn->marked_for_close) taken.insert(addr_port_key(conn->addr, conn->port));
  for (size_t i = 0; i < rl->routers.size(); ++i) {
    const routerinfo_t *router = rl->routers[i].get();
    if (router_is_self(router) || taken.count(addr_port_key(router->addr, router->or_port)))
      continue;
    links_wanted.push_back({i, router->nickname});
  }
  router_connect_more();
}

void router_connect_more() {
  if (links_wanted.empty()) return;
  routerlist_t *rl = routerlist_current();
  if (!rl) {
    links_wanted.clear();
    return;
  }
  int in_flight = link_attempts_in_flight();
  while (!links_wanted.empty() && in_flight < LINK_ATTEMPTS_MAX) {
    if (connection_table_get().size() >= round_table_limit()) {
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                          "Connection table nearly full (MaxConn %d): not linking to %d more "
                          "routers for now.",
                          options.MaxConn, static_cast<int>(links_wanted.size()));
      links_wanted.clear();
      return;
    }
    const link_wanted_t want = std::move(links_wanted.front());
    links_wanted.pop_front();
    routerinfo_t *router =
        want.slot < rl->routers.size() && rl->routers[want.slot]->nickname == want.nickname
            ? rl->routers[want.slot].get()
            : router_by_nickname(want.nickname.c_str());
    if (!router || router_is_self(router) ||
        connection_get_by_addr_port(router->addr, router->or_port))
      continue;
    log_message(SEVERITY_DEBUG, "connecting to OR %s:%u.", router->address.c_str(),
                router->or_port);
    // A connect that fails at once is logged by the connection layer; the
    // next round tries again.
    if (connection_or_launch(router)) ++in_flight;
  }
}

}  // namespace kiv
