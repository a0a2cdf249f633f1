// Application streams. See ap.h.
#include "ap.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "addrcache.h"
#include "buffers.h"
#include "bytes.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "connection_edge.h"
#include "crypto_random.h"
#include "log.h"
#include "platform.h"
#include "policies.h"
#include "relay.h"
#include "rendcommon.h"
#include "routerlist.h"
#include "stats.h"
#include "util.h"

namespace kiv {

// ---- The SOCKS request ---------------------------------------------------------

namespace {

// Who may use the SOCKS port: the SocksPolicy lines.
void socks_policy_configure(exit_policy_t *entries) {
  exit_policy_parse_lines(options.SocksPolicy, entries);
}
client_policy_t socks_policy{"socks", socks_policy_configure};

// Queues a SOCKS reply. The reply is owed to the client even by a
// connection already marked for close (the reject sent as it goes), so this
// does not stop at the mark as connection_write does.
void queue_socks_reply(connection_t *conn, const uint8_t *bytes, size_t len) {
  if (!len || conn->s < 0) return;
  if (write_to_buf(bytes, len, conn->outbuf.get()) < 0) return;  // warned; nothing queued
  conn->outbuf_flush_len += static_cast<int>(len);
  connection_start_writing(conn);
}

// In AP_CONN_STATE_SOCKS_WAIT: frames the SOCKS request out of the input,
// sending any reply the framing prepared, as ap_process_input says. A
// refused request closes the connection once the failure reply, if any, has
// reached the client.
ap_input_t ap_read_socks_request(connection_t *conn) {
  kiv_assert(conn->type == CONN_TYPE_AP && conn->state == AP_CONN_STATE_SOCKS_WAIT);
  socks_request_t *req = conn->socks_request.get();
  log_message(SEVERITY_DEBUG, "entered.");

  int r = fetch_from_buf_socks(conn->inbuf.get(), req);
  // A SOCKS 5 client may send its request right behind its method
  // selection; once the selection is answered, look again instead of
  // waiting for bytes that have already arrived.
  while (r == 0 && req->reply_len > 0 && buf_datalen(conn->inbuf.get()) > 0) {
    log_message(SEVERITY_DEBUG, "reply is already set for us. Using it.");
    ap_send_socks_reply(conn, req->reply, static_cast<size_t>(req->reply_len), false);
    req->reply_len = 0;
    r = fetch_from_buf_socks(conn->inbuf.get(), req);
  }

  if (r != 1) {
    if (req->reply_len > 0) {
      log_message(SEVERITY_DEBUG, "reply is already set for us. Using it.");
      ap_send_socks_reply(conn, req->reply, static_cast<size_t>(req->reply_len), false);
      req->reply_len = 0;
    } else if (r == -1) {
      log_message(SEVERITY_WARN, "Fetching socks handshake failed. Closing.");
      ap_send_socks_reply(conn, nullptr, 0, false);
    } else {
      log_message(SEVERITY_DEBUG, "socks handshake not all here yet.");
    }
    if (r == 0) return ap_input_t::handled;
    req->has_finished = 1;
    ap_refuse_request(conn);
    return ap_input_t::closed;
  }

  // A whole request. A hidden service's address is for the rendezvous
  // client, which fetches the service's descriptor first.
  char service_id[SOCKS_ADDRESS_MAX];
  strlcpy(service_id, req->address, sizeof service_id);
  if (rend_onion_address_parse(service_id) == 0) {
    strlcpy(conn->rend_query, service_id, sizeof conn->rend_query);
    log_message(SEVERITY_INFO, "Got a hidden service request for ID '%s'", conn->rend_query);
    return ap_input_t::hidden_service;
  }
  // Any other name in the .onion domain is a mistyped hidden-service
  // address. An exit would only fail to resolve it, after the name had
  // crossed the network in the clear to the exit and its resolver.
  if (ap_names_onion_domain(req->address)) {
    log_message(SEVERITY_WARN,
                "Refusing request for '%s': not a valid hidden-service address (16 characters "
                "a-z and 2-7, then \".onion\"). Not sending it to an exit.",
                req->address);
    ap_refuse_request(conn);
    return ap_input_t::closed;
  }
  conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
  if (ap_attach_to_circuit(conn) >= 0) return ap_input_t::handled;
  ap_refuse_request(conn);
  return ap_input_t::closed;
}

}  // namespace

ap_input_t ap_process_input(connection_t *conn) {
  kiv_assert(conn->type == CONN_TYPE_AP);
  // An end of file, and whatever comes once the request is framed, is the
  // stream core's.
  if (conn->inbuf_eof || conn->state != AP_CONN_STATE_SOCKS_WAIT)
    return edge_process_input(conn) < 0 ? ap_input_t::closed : ap_input_t::handled;
  return ap_read_socks_request(conn);
}

void ap_send_socks_reply(connection_t *conn, const uint8_t *reply, size_t reply_len,
                         bool success) {
  kiv_assert(conn->type == CONN_TYPE_AP);
  if (reply) {
    queue_socks_reply(conn, reply, reply_len);
    return;
  }
  // (Replies the parser prepares are steps of the handshake; these end it.)
  ++(success ? node_stats.streams_opened : node_stats.streams_failed);
  uint8_t buf[SOCKS5_REPLY_LEN];
  byte_writer_t w(buf, sizeof buf);
  switch (conn->socks_request->socks_version) {
    case SOCKS4_VERSION:
      // Version byte 0, the status, then port and address (unused).
      w.put_u8(0);
      w.put_u8(success ? SOCKS4_REPLY_GRANTED : SOCKS4_REPLY_REJECTED);
      w.put_zeros(SOCKS4_REPLY_LEN - 2);
      break;
    case SOCKS5_VERSION:
      // Version, status, reserved, an IPv4 address type, then address and
      // port (unused).
      w.put_u8(SOCKS5_VERSION);
      w.put_u8(success ? SOCKS5_REPLY_SUCCEEDED : SOCKS5_REPLY_FAILURE);
      w.put_u8(0);
      w.put_u8(SOCKS5_ATYPE_IPV4);
      w.put_zeros(SOCKS5_REPLY_LEN - 4);
      break;
    default:
      return;  // no version yet: nothing the client would understand
  }
  kiv_assert(w.ok());
  queue_socks_reply(conn, buf, w.written());
}

bool ap_socks_policy_allows(uint32_t addr) { return client_policy_allows(&socks_policy, addr); }

void ap_socks_policy_forget() { client_policy_forget(&socks_policy); }

bool ap_names_onion_domain(const char *address) {
  size_t len = strlen(address);
  if (len > 0 && address[len - 1] == '.') --len;  // a fully qualified name
  static constexpr char SUFFIX[] = "onion";
  constexpr size_t suffix_len = sizeof SUFFIX - 1;
  if (len < suffix_len || strncasecmp(address + len - suffix_len, SUFFIX, suffix_len) != 0) {
    return false;
  }
  return len == suffix_len || address[len - suffix_len - 1] == '.';
}

// ---- Application connections: accepting, refusing, closing -------------------------

int ap_accepted(connection_t *conn) {
  kiv_assert(conn->type == CONN_TYPE_AP && conn->state == AP_CONN_STATE_SOCKS_WAIT);
  if (ap_socks_policy_allows(conn->addr)) return 0;
  ++node_stats.connections_refused[STATS_REFUSED_POLICY];
  log_message(SEVERITY_WARN, "Denying socks connection from untrusted address %s.",
              conn->address.c_str());
  // Nothing was asked, so nothing is owed: no reply, no END.
  conn->socks_request->has_finished = 1;
  conn->has_sent_end = 1;
  return -1;
}

void ap_refuse_request(connection_t *conn) {
  conn->has_sent_end = 1;  // the stream never reached a circuit
  if (!conn->marked_for_close) connection_mark_for_close(conn);
  // So that a prepared refusal still reaches the client.
  conn->hold_until_flushed = 1;
}

void ap_check_request_timeout(connection_t *conn, time_t now) {
  if (conn->state == AP_CONN_STATE_REND_DESC_WAIT || conn->state == AP_CONN_STATE_CIRCUIT_WAIT) {
    // Nothing else may ever wake such a stream: a descriptor fetch that
    // could not even start, a network without a directory. The client gets
    // its failure reply when the connection closes.
    if (now - conn->created_time <= AP_CIRCUIT_WAIT_MAX_SECONDS) return;
    log_message(SEVERITY_WARN, "Giving up on %s conn waiting for %s (%d sec old).",
                conn->rend_query[0] ? "hidden-service" : "unattached",
                conn->state == AP_CONN_STATE_REND_DESC_WAIT ? "its service descriptor" : "a circuit",
                static_cast<int>(now - conn->created_time));
    conn->has_sent_end = 1;
    connection_mark_for_close(conn);
    return;
  }
  // A SOCKS client has a while to finish its request; one that holds a
  // table slot without asking for anything is let go without a reply.
  if (conn->state != AP_CONN_STATE_SOCKS_WAIT || now < conn->created_time + SOCKS_REQUEST_TIMEOUT_SECONDS)
    return;
  log_message(SEVERITY_INFO, "SOCKS client %s:%d sent no complete request in %d seconds. Closing.",
              conn->address.c_str(), conn->port, static_cast<int>(SOCKS_REQUEST_TIMEOUT_SECONDS));
  conn->socks_request->has_finished = 1;
  conn->has_sent_end = 1;
  connection_mark_for_close(conn);
}

void ap_about_to_close(connection_t *conn) {
  socks_request_t *req = conn->socks_request.get();
  if (req->has_finished) return;
  log_message(SEVERITY_INFO, "Cleaning up AP -- sending socks reject.");
  ap_send_socks_reply(conn, nullptr, 0, false);
  req->has_finished = 1;
  conn->hold_until_flushed = 1;
  // The final flush has already run for this pass and the record goes
  // right after this; a few bytes on a live socket almost always go out
  // in one try, so try once now rather than never.
  if (conn->s >= 0 && conn->outbuf_flush_len)
    (void)flush_buf(conn->s, conn->outbuf.get(), &conn->outbuf_flush_len);
}

// ---- Choosing a circuit for a stream ---------------------------------------------

namespace {

bool is_rend_purpose(uint8_t purpose) {
  return purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT ||
         purpose == CIRCUIT_PURPOSE_C_REND_JOINED;
}

// The exit of an origin circuit, or null when it has vanished from the
// router list.
const routerinfo_t *exit_router_of(const circuit_t *circ) {
  return circ->build_state ? router_by_nickname(circ->build_state->chosen_exit.c_str()) : nullptr;
}

// Whether the router's exit policy lets the stream out: -1 rejected, 0
// accepted, 1 maybe (the name's address is not known yet).
int ap_exit_accepts_stream(connection_t *conn, const routerinfo_t *router) {
  kiv_assert(conn->type == CONN_TYPE_AP && conn->socks_request);
  const socks_request_t *req = conn->socks_request.get();
  log_message(SEVERITY_DEBUG, "considering nickname %s, for address %s / port %d:",
              router->nickname.c_str(), req->address, req->port);
  return exit_policy_check(addr_cache_lookup(req->address), req->port, router->exit_policy.get());
}

// Whether at least STREAM_PENDING_CIRCUITS_ENOUGH general circuits being
// built could carry the stream.
bool ap_has_pending_circuits(connection_t *conn) {
  const time_t now = time(nullptr);
  int n = 0;
  for (circuit_t *circ = circuit_list_get_head(); circ; circ = circ->next) {
    if (!CIRCUIT_IS_ORIGIN(circ) || circ->state == CIRCUIT_STATE_OPEN || circ->marked_for_close ||
        circ->purpose != CIRCUIT_PURPOSE_C_GENERAL) {
      continue;
    }
    if (circ->timestamp_dirty && circ->timestamp_dirty + options.NewCircuitPeriod <= now) continue;
    const routerinfo_t *exit = exit_router_of(circ);
    if (!exit || ap_exit_accepts_stream(conn, exit) == EXIT_POLICY_REJECTED) continue;
    if (++n >= STREAM_PENDING_CIRCUITS_ENOUGH) return true;
  }
  return false;
}

// The preferred circuit among those that suit the stream, or null.
circuit_t *ap_best_circuit(connection_t *conn, bool must_be_open, uint8_t desired_purpose,
                           time_t now) {
  circuit_t *best = nullptr;
  for (circuit_t *circ = circuit_list_get_head(); circ; circ = circ->next) {
    if (!ap_circuit_suits(circ, conn, must_be_open, desired_purpose, now)) continue;
    if (!best || ap_circuit_preferred(circ, best, desired_purpose)) best = circ;
  }
  return best;
}

}  // namespace

int ap_find_circuit(connection_t *conn, uint8_t desired_purpose, circuit_t **circ_out) {
  kiv_assert(circ_out);
  *circ_out = nullptr;
  const time_t now = time(nullptr);
  if (circuit_t *circ = ap_best_circuit(conn, true, desired_purpose, now)) {
    *circ_out = circ;
    return 1;
  }
  const socks_request_t *req = conn->socks_request.get();
  if (desired_purpose == CIRCUIT_PURPOSE_C_GENERAL &&
      no_router_allows(addr_cache_lookup(req->address), req->port)) {
    log_message(SEVERITY_WARN, "No Kiv server exists that allows exit to %s:%d. Rejecting.",
                req->address, req->port);
    return -1;
  }
  *circ_out = ap_best_circuit(conn, false, desired_purpose, now);
  return 0;
}

bool ap_circuit_suits(const circuit_t *circ, connection_t *conn, bool must_be_open,
                      uint8_t desired_purpose, time_t now) {
  if (!CIRCUIT_IS_ORIGIN(circ) || circ->marked_for_close) return false;
  if (must_be_open && (circ->state != CIRCUIT_STATE_OPEN || !circ->n_conn)) return false;
  if (!must_be_open && desired_purpose == CIRCUIT_PURPOSE_C_REND_JOINED) {
    if (circ->purpose < CIRCUIT_PURPOSE_C_ESTABLISH_REND ||
        circ->purpose > CIRCUIT_PURPOSE_C_REND_JOINED) {
      return false;
    }
  } else if (!must_be_open && desired_purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT) {
    if (circ->purpose != CIRCUIT_PURPOSE_C_INTRODUCING &&
        circ->purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT) {
      return false;
    }
  } else if (circ->purpose != desired_purpose) {
    return false;
  }
  if (desired_purpose == CIRCUIT_PURPOSE_C_GENERAL && circ->timestamp_dirty &&
      circ->timestamp_dirty + options.NewCircuitPeriod <= now) {
    return false;
  }
  if (!conn) return true;

  const routerinfo_t *exit = exit_router_of(circ);
  if (!exit) {
    log_message(SEVERITY_INFO, "Skipping broken circ (exit router vanished)");
    return false;
  }
  if (desired_purpose == CIRCUIT_PURPOSE_C_GENERAL) {
    return ap_exit_accepts_stream(conn, exit) != EXIT_POLICY_REJECTED;
  }
  if (is_rend_purpose(desired_purpose)) {
    if (circ->rend_query[0]) return strcasecmp(circ->rend_query, conn->rend_query) == 0;
    return desired_purpose == CIRCUIT_PURPOSE_C_REND_JOINED;
  }
  return true;
}

bool ap_circuit_preferred(const circuit_t *a, const circuit_t *b, uint8_t desired_purpose) {
  switch (desired_purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
      // Circuits already in use first (the most recently used), so that
      // clean ones are kept for later; among clean ones the newest.
      if (b->timestamp_dirty) return a->timestamp_dirty && a->timestamp_dirty > b->timestamp_dirty;
      return a->timestamp_dirty || a->timestamp_born > b->timestamp_born;
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
    case CIRCUIT_PURPOSE_C_REND_JOINED:
      return a->purpose > b->purpose;  // further along
    default:
      return false;
  }
}

std::vector<exit_want_t> ap_unserved_destinations() {
  std::vector<exit_want_t> wants;
  for (connection_t *conn : connection_table_get()) {
    if (conn->type != CONN_TYPE_AP || conn->state != AP_CONN_STATE_CIRCUIT_WAIT ||
        conn->marked_for_close || ap_has_pending_circuits(conn)) {
      continue;
    }
    const socks_request_t *req = conn->socks_request.get();
    wants.push_back({addr_cache_lookup(req->address), req->port});
  }
  return wants;
}

// ---- Attaching streams to circuits --------------------------------------------------

bool ap_waited_too_long(const connection_t *conn, time_t now, int *age_out) {
  kiv_assert(conn->type == CONN_TYPE_AP && conn->state == AP_CONN_STATE_CIRCUIT_WAIT);
  kiv_assert(conn->socks_request);
  *age_out = static_cast<int>(now - conn->created_time);
  if (*age_out <= AP_CIRCUIT_WAIT_MAX_SECONDS) return false;
  log_message(SEVERITY_WARN, "Giving up on unattached conn (%d sec old).", *age_out);
  return true;
}

int ap_attach_to_circuit(connection_t *conn) {
  kiv_assert(!edge_is_rend_stream(conn));
  const time_t now = time(nullptr);
  int age = 0;
  if (ap_waited_too_long(conn, now, &age)) return -1;
  circuit_t *circ = nullptr;
  int r = ap_find_circuit(conn, CIRCUIT_PURPOSE_C_GENERAL, &circ);
  if (r < 0) return -1;
  if (r == 0) {
    if (!circ) {
      const std::vector<exit_want_t> wants = ap_unserved_destinations();
      circ = circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, nullptr, wants);
      if (!circ)
        log_message(SEVERITY_INFO, "No safe circuit (purpose %d) ready for edge connection; delaying.",
                    CIRCUIT_PURPOSE_C_GENERAL);
    }
    return 0;
  }
  log_message(SEVERITY_DEBUG, "Attaching apconn to general circ %d (stream %d sec old).",
              circ->n_circ_id, age);
  circuit_log_route(SEVERITY_INFO, circ);
  if (!circ->timestamp_dirty) circ->timestamp_dirty = now;
  // A BEGIN that cannot be sent has already marked the stream (no stream ID
  // left) or the circuit, which marks its streams.
  (void)ap_begin_on_circuit(conn, circ);
  return 1;
}

void ap_link_to_circuit(connection_t *conn, circuit_t *circ) {
  log_message(SEVERITY_DEBUG, "attaching new conn to circ. n_circ_id %d.", circ->n_circ_id);
  kiv_assert(CIRCUIT_IS_ORIGIN(circ) && circ->cpath);
  cpath_hop_t *last = circ->cpath->prev;
  kiv_assert(last && last->state == CPATH_STATE_OPEN);
  circuit_link_stream(circ, &circ->p_streams, conn);
  conn->cpath_layer = last;
}

uint16_t ap_pick_stream_id(circuit_t *circ) {
  if (!circ->stream_ids_drawn) {
    circ->next_stream_id = static_cast<uint16_t>(crypto_random_below(65536));
    circ->stream_ids_drawn = true;
  }
  for (int attempts = 0; attempts <= 65536; ++attempts) {
    const uint16_t candidate = circ->next_stream_id++;
    if (candidate == 0) continue;
    bool used = false;
    for (connection_t *s = circ->p_streams; s; s = s->next_stream) {
      if (s->stream_id == candidate) {
        used = true;
        break;
      }
    }
    if (!used) return candidate;
  }
  log_message(SEVERITY_WARN, "No unused stream IDs. Failing.");
  return 0;
}

namespace {

// The BEGIN of ap_begin_on_circuit, for a stream already linked to circ.
int ap_send_begin(connection_t *conn, circuit_t *circ) {
  kiv_assert(conn->type == CONN_TYPE_AP && conn->state == AP_CONN_STATE_CIRCUIT_WAIT);
  kiv_assert(conn->socks_request);
  conn->stream_id = ap_pick_stream_id(circ);
  if (!conn->stream_id) {
    conn->has_sent_end = 1;
    connection_mark_for_close(conn);
    circuit_mark_for_close(circ);
    return -1;
  }
  const socks_request_t *req = conn->socks_request.get();
  char payload[RELAY_PAYLOAD_SIZE];
  if (circ->purpose == CIRCUIT_PURPOSE_C_GENERAL) {
    // The exit gets the address an earlier exit reported for this name, if
    // any, so that it need not resolve it again.
    const uint32_t addr = addr_cache_lookup(req->address);
    std::string host = req->address;
    if (addr) host = format_ipv4(addr);
    std::snprintf(payload, sizeof payload, "%s:%d", host.c_str(), req->port);
  } else {
    // A hidden service needs only the port.
    std::snprintf(payload, sizeof payload, ":%d", req->port);
  }
  log_message(SEVERITY_DEBUG, "Sending relay cell to begin stream %d.", conn->stream_id);
  if (relay_send_command(circ, conn->cpath_layer, conn->stream_id, RELAY_BEGIN,
                         reinterpret_cast<uint8_t *>(payload), strlen(payload) + 1) < 0) {
    return -1;  // the circuit is already marked
  }
  conn->package_window = STREAM_WINDOW_START;
  conn->deliver_window = STREAM_WINDOW_START;
  conn->state = AP_CONN_STATE_CONNECT_WAIT;
  // The wait for CONNECTED starts now, not when the application last wrote
  // (it may have waited a while for the circuit).
  conn->begin_sent_time = time(nullptr);
  log_message(SEVERITY_INFO, "Address/port sent, ap socket %d, n_circ_id %d", conn->s,
              circ->n_circ_id);
  return 0;
}

}  // namespace

int ap_begin_on_circuit(connection_t *conn, circuit_t *circ) {
  ap_link_to_circuit(conn, circ);
  return ap_send_begin(conn, circ);
}

void ap_attach_all_pending() {
  for (size_t i = 0; i < connection_table_get().size(); ++i) {
    connection_t *conn = connection_table_get()[i];
    if (conn->type != CONN_TYPE_AP || conn->marked_for_close ||
        conn->state != AP_CONN_STATE_CIRCUIT_WAIT || edge_is_rend_stream(conn)) {
      continue;
    }
    if (ap_attach_to_circuit(conn) < 0) {
      conn->has_sent_end = 1;
      connection_mark_for_close(conn);
    }
  }
}

void ap_expire_connect_waits(time_t now) {
  // Attaching may list new connections (links to first hops); they are
  // appended and are no streams, so an index walk stays correct.
  for (size_t i = 0; i < connection_table_get().size(); ++i) {
    connection_t *conn = connection_table_get()[i];
    if (conn->type != CONN_TYPE_AP || conn->state != AP_CONN_STATE_CONNECT_WAIT ||
        conn->marked_for_close) {
      continue;
    }
    const int waited = static_cast<int>(now - conn->begin_sent_time);
    if (waited < AP_CONNECT_WAIT_SECONDS) continue;
    ++conn->retry_count;
    circuit_t *circ = circuit_find_by_conn(conn);
    if (!circ) {
      log_message(SEVERITY_INFO, "Conn is in connect-wait, but lost its circ.");
      conn->has_sent_end = 1;
      connection_mark_for_close(conn);
      continue;
    }
    if (circ->purpose == CIRCUIT_PURPOSE_C_REND_JOINED) {
      // Rendezvous streams are never moved: only that circuit reaches the
      // service.
      if (waited > AP_REND_CONNECT_WAIT_SECONDS) {
        log_message(SEVERITY_WARN, "Rend stream is %d seconds late. Giving up.", waited);
        (void)edge_send_end(conn, END_REASON_TIMEOUT, conn->cpath_layer);
        connection_mark_for_close(conn);
      }
      continue;
    }
    if (conn->retry_count <= AP_MAX_RETRIES) {
      log_message(SEVERITY_WARN, "Stream is %d seconds late. Retrying.", waited);
      circuit_log_route(SEVERITY_WARN, circ);
      (void)edge_send_end(conn, END_REASON_TIMEOUT, conn->cpath_layer);
      conn->has_sent_end = 0;  // the stream lives on, on another circuit
      conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
      circuit_unlink_stream(circ, conn);
      conn->cpath_layer = nullptr;
      // This circuit takes no new streams from now on.
      circ->timestamp_dirty -= options.NewCircuitPeriod;
      conn->begin_sent_time += AP_CONNECT_WAIT_SECONDS;
      if (ap_attach_to_circuit(conn) < 0) {
        conn->has_sent_end = 1;
        connection_mark_for_close(conn);
      }
    } else {
      log_message(SEVERITY_WARN, "Stream is %d seconds late. Giving up.",
                  conn->retry_count * static_cast<int>(AP_CONNECT_WAIT_SECONDS));
      circuit_log_route(SEVERITY_WARN, circ);
      (void)edge_send_end(conn, END_REASON_TIMEOUT, conn->cpath_layer);
      connection_mark_for_close(conn);
    }
  }
}

int ap_make_local_bridge(const char *address, uint16_t port) {
  log_message(SEVERITY_INFO, "Making AP bridge to %s:%d ...", address, port);
  int fd[2];
  if (make_socket_pair(AF_UNIX, SOCK_STREAM, 0, fd) < 0) {
    log_message(SEVERITY_WARN, "Couldn't construct socketpair (%s). Network down? Delaying.",
                socket_strerror(errno));
    return -1;
  }
  (void)set_socket_nonblocking(fd[0]);
  (void)set_socket_nonblocking(fd[1]);

  connection_ptr owner = connection_create(CONN_TYPE_AP);
  owner->s = fd[0];
  // Version 0: no SOCKS reply is ever written into the bridge.
  socks_request_t *req = owner->socks_request.get();
  req->socks_version = 0;
  req->has_finished = 0;
  strlcpy(req->address, address, sizeof req->address);
  req->port = port;
  owner->address = "(local bridge)";
  owner->addr = 0;
  owner->port = 0;
  connection_t *conn = connection_add(&owner);
  if (!conn) {
    close(fd[1]);  // fd[0] goes with the record
    return -1;
  }
  conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
  connection_start_reading(conn);
  if (ap_attach_to_circuit(conn) < 0) {
    conn->has_sent_end = 1;
    connection_mark_for_close(conn);
    close(fd[1]);
    return -1;
  }
  log_message(SEVERITY_INFO, "... AP bridge created and connected.");
  return fd[1];
}

// ---- Relay cells for streams not open yet --------------------------------------------

namespace {

// Moves an application stream back to waiting for a circuit and tries the
// next one. True when it lives on (waiting for or attached to another
// circuit).
bool ap_retry_elsewhere(connection_t *stream, circuit_t *circ, const char *why) {
  stream->state = AP_CONN_STATE_CIRCUIT_WAIT;
  circuit_unlink_stream(circ, stream);
  stream->cpath_layer = nullptr;
  if (ap_attach_to_circuit(stream) >= 0) return true;
  log_message(SEVERITY_INFO, "Giving up on retrying (from %s); conn can't be handled.", why);
  return false;
}

// An END for an application stream still waiting for CONNECTED on a general
// circuit: an exit that refuses the destination by policy, or could not
// resolve its name, sends the stream elsewhere. True when the stream lives
// on (waiting for or attached to another circuit); false when it must end.
bool ap_end_retries(std::span<const uint8_t> data, circuit_t *circ, connection_t *stream) {
  if (circ->purpose != CIRCUIT_PURPOSE_C_GENERAL || data.empty()) return false;
  const socks_request_t *req = stream->socks_request.get();
  byte_reader_t r(data);
  uint8_t reason = 0;
  (void)r.get_u8(&reason);
  if (reason == END_REASON_EXIT_POLICY && data.size() >= 5) {
    log_message(SEVERITY_INFO, "Address %s refused due to exit policy. Retrying.", req->address);
    uint32_t addr = 0;
    if (r.get_u32(&addr) && addr) addr_cache_set(req->address, addr);
    // An exit whose real policy is stricter than the one the directory shows
    // would otherwise get the same stream straight back, for ever.
    if (circ->timestamp_dirty) circ->timestamp_dirty -= options.NewCircuitPeriod;
    return ap_retry_elsewhere(stream, circ, "exitpolicy");
  }
  if (reason == END_REASON_RESOLVE_FAILED) {
    if (addr_cache_note_failure(req->address) >= MAX_RESOLVE_FAILURES) {
      log_message(SEVERITY_WARN, "Have tried resolving address %s at %d different places. Giving up.",
                  req->address, MAX_RESOLVE_FAILURES);
      return false;
    }
    log_message(SEVERITY_INFO, "Resolve of '%s' failed, trying again.", req->address);
    circuit_log_route(SEVERITY_INFO, circ);
    // This circuit's exit has had its chance: the stream goes elsewhere.
    if (circ->timestamp_dirty) circ->timestamp_dirty -= options.NewCircuitPeriod;
    stream->begin_sent_time = time(nullptr);
    return ap_retry_elsewhere(stream, circ, "resolvefailed");
  }
  return false;
}

// CONNECTED for a stream waiting for it: the stream opens, the client gets
// its success reply, and what it sent meanwhile goes out.
int ap_connected(std::span<const uint8_t> data, circuit_t *circ, connection_t *stream) {
  if (stream->state != AP_CONN_STATE_CONNECT_WAIT) {
    log_message(SEVERITY_WARN, "Got 'connected' while not in state connect_wait. Dropping.");
    return 0;
  }
  stream->state = AP_CONN_STATE_OPEN;
  connection_reset_if_killed(stream);
  // The exit tells where the name led; later streams to it say so in
  // their BEGIN, and the choice of exits can use it. It may also say that
  // it takes a half-close.
  uint32_t addr = 0;
  uint8_t flags = 0;
  edge_connected_payload_read(data, &addr, &flags);
  if (addr) addr_cache_set(stream->socks_request->address, addr);
  stream->peer_half_close = (flags & CONNECTED_FLAG_HALF_CLOSE) != 0;
  log_message(SEVERITY_INFO, "'connected' received after %d seconds.",
              static_cast<int>(time(nullptr) - stream->begin_sent_time));
  if (CIRCUIT_IS_ORIGIN(circ)) circuit_log_route(SEVERITY_INFO, circ);
  ap_send_socks_reply(stream, nullptr, 0, true);
  stream->socks_request->has_finished = 1;
  // Whatever the application sent meanwhile goes out now.
  if (edge_package_input(stream) < 0) edge_break_stream(stream, END_REASON_MISC);
  return 0;
}

}  // namespace

int ap_process_pending_cell(uint8_t command, std::span<const uint8_t> data, circuit_t *circ,
                            connection_t *stream) {
  if (command == RELAY_END) {
    if (ap_end_retries(data, circ, stream)) return 0;
    edge_end_before_open(data, circ, stream);
    if (!stream->marked_for_close) connection_mark_for_close(stream);
    return 0;
  }
  if (command == RELAY_CONNECTED) return ap_connected(data, circ, stream);
  return edge_refuse_pending_cell(command, stream);
}

}  // namespace kiv
