#include "connection_edge.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "buffers.h"
#include "bytes.h"
#include "circuitlist.h"
#include "circuituse.h"
#include "config.h"
#include "connection.h"
#include "dns.h"
#include "platform.h"
#include "rendservice.h"
#include "router.h"
#include "log.h"
#include "main.h"
#include "or.h"
#include "policies.h"
#include "relay.h"
#include "routerlist.h"
#include "util.h"

namespace kiv {

ap_rend_hooks_t ap_rend_hooks;

namespace {

// Who may use the SOCKS port; built from SocksPolicy on first use.
exit_policy_t socks_policy;
bool socks_policy_built = false;

// Dotted-quad text of a host-order address.
std::string ipv4_to_string(uint32_t addr) {
  struct in_addr in;
  in.s_addr = htonl(addr);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

bool is_edge(const connection_t *conn) {
  return conn->type == CONN_TYPE_AP || conn->type == CONN_TYPE_EXIT;
}

// Queues a SOCKS reply. The reply is owed to the client even by a
// connection already marked for close (the reject sent as it goes), so this
// does not stop at the mark as connection_write does.
void queue_socks_reply(connection_t *conn, const uint8_t *bytes, size_t len) {
  if (!len || conn->s < 0) return;
  if (write_to_buf(bytes, len, conn->outbuf.get()) < 0) return;  // warned; nothing queued
  conn->outbuf_flush_len += static_cast<int>(len);
  connection_start_writing(conn);
}

}  // namespace

int edge_process_input(connection_t *conn) {
  kiv_assert(is_edge(conn));

  if (conn->inbuf_eof) {
    log_message(SEVERITY_INFO, "conn (fd %d) reached eof. Closing.", conn->s);
    (void)edge_send_end(conn, END_REASON_DONE, conn->cpath_layer);
    connection_mark_for_close(conn);
    conn->hold_until_flushed = 1;
    return 0;
  }

  switch (conn->state) {
    case AP_CONN_STATE_SOCKS_WAIT:
      if (ap_read_socks_request(conn) < 0) {
        conn->has_sent_end = 1;  // the stream never reached a circuit
        connection_mark_for_close(conn);
        // So that a prepared refusal still reaches the client.
        conn->hold_until_flushed = 1;
        return -1;
      }
      return 0;
    case AP_CONN_STATE_OPEN:
    case EXIT_CONN_STATE_OPEN:
      if (conn->package_window <= 0) {
        // The bytes stay buffered until a SENDME reopens the window.
        log_message(SEVERITY_WARN, "called with package_window %d. Tell Garvik.",
                    conn->package_window);
        return 0;
      }
      if (edge_package_input(conn) < 0) {
        (void)edge_send_end(conn, END_REASON_MISC, conn->cpath_layer);
        if (!conn->marked_for_close) connection_mark_for_close(conn);
        return -1;
      }
      return 0;
    case EXIT_CONN_STATE_CONNECTING:
    case AP_CONN_STATE_REND_DESC_WAIT:
    case AP_CONN_STATE_CIRCUIT_WAIT:
    case AP_CONN_STATE_CONNECT_WAIT:
      log_message(SEVERITY_INFO, "data from edge while in '%s' state. Leaving it on buffer.",
                  connection_state_name(conn->type, conn->state));
      return 0;
    default:
      log_message(SEVERITY_WARN, "Got unexpected state %d. Closing.", conn->state);
      (void)edge_send_end(conn, END_REASON_MISC, conn->cpath_layer);
      connection_mark_for_close(conn);
      return -1;
  }
}

int edge_send_end(connection_t *conn, uint8_t reason, cpath_hop_t *layer_hint) {
  if (conn->has_sent_end) {
    log_message(SEVERITY_WARN, "It appears I've already sent the end. Are you calling me twice?");
    return -1;
  }
  // The reason, and for an exit-policy refusal the address refused.
  uint8_t payload[1 + 4];
  byte_writer_t w(payload, sizeof payload);
  w.put_u8(reason);
  if (reason == END_REASON_EXIT_POLICY) w.put_u32(conn->addr);
  kiv_assert(w.ok());

  circuit_t *circ = circuit_find_by_conn(conn);
  if (circ && !circ->marked_for_close) {
    log_message(SEVERITY_DEBUG, "Marking conn (fd %d) and sending end.", conn->s);
    (void)connection_edge_send_command(conn, circ, RELAY_END, payload, w.written(), layer_hint);
  } else {
    log_message(SEVERITY_DEBUG, "Marking conn (fd %d); no circ to send end.", conn->s);
  }
  conn->has_sent_end = 1;
  return 0;
}

int edge_flushed(connection_t *conn) {
  kiv_assert(is_edge(conn));
  switch (conn->state) {
    case AP_CONN_STATE_OPEN:
    case EXIT_CONN_STATE_OPEN:
      connection_stop_writing(conn);
      // A SENDME held back while the output was full may be due now.
      stream_maybe_send_sendme(conn);
      return 0;
    case AP_CONN_STATE_SOCKS_WAIT:
    case AP_CONN_STATE_REND_DESC_WAIT:
    case AP_CONN_STATE_CIRCUIT_WAIT:
    case AP_CONN_STATE_CONNECT_WAIT:
      connection_stop_writing(conn);
      return 0;
    default:
      log_message(SEVERITY_WARN, "BUG: called in unexpected state %d.", conn->state);
      return -1;
  }
}

bool edge_is_rend_stream(const connection_t *conn) { return conn->rend_query[0] != '\0'; }

int ap_read_socks_request(connection_t *conn) {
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
    if (r == -1) req->has_finished = 1;
    return r;
  }

  // A whole request. A hidden service's address goes to the rendezvous
  // client, which fetches the service's descriptor first.
  char service_id[REND_SERVICE_ID_LEN + 1];
  if (ap_parse_onion_address(req->address, service_id)) {
    strlcpy(conn->rend_query, service_id, sizeof conn->rend_query);
    log_message(SEVERITY_INFO, "Got a hidden service request for ID '%s'", conn->rend_query);
    if (!ap_rend_hooks.handle_onion_request) {
      log_message(SEVERITY_WARN, "Hidden services are not reachable from this node. Refusing.");
      return -1;
    }
    return ap_rend_hooks.handle_onion_request(conn);
  }
  // Any other name in the .onion domain is a mistyped hidden-service
  // address. An exit would only fail to resolve it, after the name had
  // crossed the network in the clear to the exit and its resolver.
  if (ap_names_onion_domain(req->address)) {
    log_message(SEVERITY_WARN,
                "Refusing request for '%s': not a valid hidden-service address (16 characters "
                "a-z and 2-7, then \".onion\"). Not sending it to an exit.",
                req->address);
    return -1;
  }
  conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
  return ap_attach_to_circuit(conn);
}

void ap_send_socks_reply(connection_t *conn, const uint8_t *reply, size_t reply_len,
                         bool success) {
  kiv_assert(conn->type == CONN_TYPE_AP);
  if (reply) {
    queue_socks_reply(conn, reply, reply_len);
    return;
  }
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

bool socks_policy_allows(uint32_t addr) {
  if (!socks_policy_built && options.SocksPolicy) {
    exit_policy_parse_lines(options.SocksPolicy, &socks_policy);
    // The policy is about clients, not their destinations: any port given
    // in an entry is ignored.
    for (exit_policy_entry_t *e = socks_policy.get(); e; e = e->next.get()) {
      e->port_min = 1;
      e->port_max = PORT_MAX;
    }
    socks_policy_built = true;
  }
  switch (exit_policy_check(addr, 1, socks_policy.get())) {
    case EXIT_POLICY_ACCEPTED:
      return true;
    case EXIT_POLICY_REJECTED:
      return false;
    default:
      log_message(SEVERITY_WARN, "Got unexpected 'maybe' answer from socks policy");
      return false;
  }
}

void socks_policy_free() {
  exit_policy_release(&socks_policy);
  socks_policy_built = false;
}

void edge_circuit_destroyed(uint16_t circ_id, connection_t *conn) {
  if (conn->marked_for_close) return;
  log_message(SEVERITY_INFO, "CircID %d: At an edge. Marking connection for close.", circ_id);
  conn->has_sent_end = 1;  // there is no circuit left to carry an END
  connection_mark_for_close(conn);
  conn->hold_until_flushed = 1;
}

bool ap_parse_onion_address(const char *address, char id_out[REND_SERVICE_ID_LEN + 1]) {
  static constexpr char SUFFIX[] = ".onion";
  constexpr size_t suffix_len = sizeof SUFFIX - 1;
  const size_t len = strlen(address);
  if (len != REND_SERVICE_ID_LEN + suffix_len) return false;
  if (strcasecmp(address + REND_SERVICE_ID_LEN, SUFFIX) != 0) return false;
  for (size_t i = 0; i < REND_SERVICE_ID_LEN; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(address[i])));
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
    id_out[i] = c;
  }
  id_out[REND_SERVICE_ID_LEN] = '\0';
  return true;
}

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

uint16_t circuit_pick_stream_id(circuit_t *circ) {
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

int ap_send_begin(connection_t *conn, circuit_t *circ) {
  kiv_assert(conn->type == CONN_TYPE_AP && conn->state == AP_CONN_STATE_CIRCUIT_WAIT);
  kiv_assert(conn->socks_request);
  conn->stream_id = circuit_pick_stream_id(circ);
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
    if (addr) host = ipv4_to_string(addr);
    std::snprintf(payload, sizeof payload, "%s:%d", host.c_str(), req->port);
  } else {
    // A hidden service needs only the port.
    std::snprintf(payload, sizeof payload, ":%d", req->port);
  }
  log_message(SEVERITY_DEBUG, "Sending relay cell to begin stream %d.", conn->stream_id);
  if (connection_edge_send_command(conn, circ, RELAY_BEGIN, reinterpret_cast<uint8_t *>(payload),
                                   strlen(payload) + 1, conn->cpath_layer) < 0) {
    return -1;  // the circuit is already marked
  }
  conn->package_window = STREAM_WINDOW_START;
  conn->deliver_window = STREAM_WINDOW_START;
  conn->state = AP_CONN_STATE_CONNECT_WAIT;
  // The wait for CONNECTED starts now, not when the application last wrote
  // (it may have waited a while for the circuit).
  conn->last_read_time = time(nullptr);
  log_message(SEVERITY_INFO, "Address/port sent, ap socket %d, n_circ_id %d", conn->s,
              circ->n_circ_id);
  return 0;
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
    const int waited = static_cast<int>(now - conn->last_read_time);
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
      conn->last_read_time += AP_CONNECT_WAIT_SECONDS;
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

void ap_attach_all_pending() {
  for (size_t i = 0; i < connection_table_get().size(); ++i) {
    connection_t *conn = connection_table_get()[i];
    if (conn->type != CONN_TYPE_AP || conn->marked_for_close ||
        conn->state != AP_CONN_STATE_CIRCUIT_WAIT) {
      continue;
    }
    if (ap_attach_to_circuit(conn) < 0) {
      conn->has_sent_end = 1;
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

  connection_t *conn = connection_create(CONN_TYPE_AP);
  conn->s = fd[0];
  // Version 0: no SOCKS reply is ever written into the bridge.
  socks_request_t *req = conn->socks_request.get();
  req->socks_version = 0;
  req->has_finished = 0;
  strlcpy(req->address, address, sizeof req->address);
  req->port = port;
  conn->address = "(local bridge)";
  conn->addr = 0;
  conn->port = 0;
  if (connection_add(conn) < 0) {
    connection_destroy(conn);  // closes fd[0]
    close(fd[1]);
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

int ap_exit_accepts_stream(connection_t *conn, const routerinfo_t *router) {
  kiv_assert(conn->type == CONN_TYPE_AP && conn->socks_request);
  const socks_request_t *req = conn->socks_request.get();
  log_message(SEVERITY_DEBUG, "considering nickname %s, for address %s / port %d:",
              router->nickname.c_str(), req->address, req->port);
  return exit_policy_check(addr_cache_lookup(req->address), req->port, router->exit_policy.get());
}

// ---- Address cache ----

namespace {

struct addr_cache_entry_t {
  uint32_t addr = 0;  // host order; 0 when only failures are known
  time_t expires = 0;
  int n_failures = 0;
};

std::unordered_map<std::string, addr_cache_entry_t> addr_cache;

}  // namespace

void addr_cache_init() { addr_cache.clear(); }
void addr_cache_free_all() { addr_cache.clear(); }
int addr_cache_size() { return static_cast<int>(addr_cache.size()); }

uint32_t addr_cache_lookup(const char *name) {
  uint32_t addr_net = 0;
  if (parse_ipv4(name, &addr_net)) {
    log_message(SEVERITY_DEBUG, "Using static address %s (%08lX)", name,
                static_cast<unsigned long>(ntohl(addr_net)));
    return ntohl(addr_net);
  }
  auto it = addr_cache.find(name);
  if (it == addr_cache.end() || it->second.addr == 0) {
    log_message(SEVERITY_DEBUG, "No entry found for address %s", name);
    return 0;
  }
  if (it->second.expires < time(nullptr)) {
    log_message(SEVERITY_DEBUG, "Expired entry found for address %s", name);
    addr_cache.erase(it);
    return 0;
  }
  log_message(SEVERITY_DEBUG, "Found cached entry for address %s: %s", name,
              ipv4_to_string(it->second.addr).c_str());
  return it->second.addr;
}

void addr_cache_set(const char *name, uint32_t addr) {
  uint32_t ignored;
  if (!addr || parse_ipv4(name, &ignored)) return;
  addr_cache_entry_t &entry = addr_cache[name];
  log_message(SEVERITY_DEBUG, "Updating entry for address %s: %s", name,
              ipv4_to_string(addr).c_str());
  entry.addr = addr;
  entry.expires = time(nullptr) + ADDR_CACHE_TTL;
  entry.n_failures = 0;
}

int addr_cache_note_failure(const char *name) {
  auto [it, created] = addr_cache.try_emplace(name);
  if (created) it->second.expires = time(nullptr) + ADDR_CACHE_TTL;
  ++it->second.n_failures;
  log_message(SEVERITY_DEBUG, "Address %s now has %d resolve failures.", name,
              it->second.n_failures);
  return it->second.n_failures;
}

void addr_cache_expire(time_t now) {
  std::erase_if(addr_cache, [now](const auto &kv) { return kv.second.expires < now; });
}

// ---- Exit streams ----

namespace {

// The stream will never be used: off its circuit and freed. It has no
// listed socket (it never got that far, or the connect failed at once).
void exit_stream_discard(connection_t *stream) {
  if (circuit_t *circ = circuit_find_by_conn(stream)) circuit_unlink_stream(circ, stream);
  if (connection_in_array(stream)) {
    // A connect that failed after listing: the close pass frees it.
    if (!stream->marked_for_close) connection_mark_for_close(stream);
    return;
  }
  connection_destroy(stream);
}

// Announces an opened stream to the client. Returns 0 or -1 (circuit gone).
int exit_send_connected(connection_t *stream, circuit_t *circ) {
  uint8_t addr[4];
  size_t len = 0;
  if (!edge_is_rend_stream(stream)) {
    byte_writer_t w(addr, sizeof addr);
    w.put_u32(stream->addr);
    kiv_assert(w.ok());
    len = w.written();
  }
  return connection_edge_send_command(stream, circ, RELAY_CONNECTED, len ? addr : nullptr, len,
                                      stream->cpath_layer);
}

// Refuses a BEGIN that could not make a stream: the client learns at once,
// instead of waiting for its stream to time out.
void exit_refuse_begin(circuit_t *circ, uint16_t stream_id, cpath_hop_t *layer_hint) {
  if (!stream_id) return;
  connection_t tmp;  // a stand-in that carries only the stream ID
  tmp.stream_id = stream_id;
  const uint8_t reason = END_REASON_MISC;
  (void)connection_edge_send_command(&tmp, circ, RELAY_END, &reason, 1, layer_hint);
}

}  // namespace

begin_parse_result_t exit_begin_parse(const uint8_t *data, size_t len, std::string *host_out,
                                      uint16_t *port_out) {
  const void *nul = len ? std::memchr(data, '\0', len) : nullptr;
  if (!nul) return begin_parse_result_t::no_nul;
  const std::string text(reinterpret_cast<const char *>(data),
                         static_cast<const uint8_t *>(nul) - data);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return begin_parse_result_t::no_colon;
  const std::string port_text = text.substr(colon + 1);
  // A port is 1 to 5 decimal digits and nothing else, 1 to 65535.
  long port = 0;
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos) {
    port = std::strtol(port_text.c_str(), nullptr, 10);
  }
  if (port <= 0 || port > PORT_MAX) return begin_parse_result_t::bad_port;
  *host_out = text.substr(0, colon);
  *port_out = static_cast<uint16_t>(port);
  return begin_parse_result_t::ok;
}

int exit_handle_begin(const cell_t *cell, circuit_t *circ) {
  relay_header_t rh;
  relay_header_read(&rh, cell->payload);
  kiv_assert(rh.length <= RELAY_PAYLOAD_SIZE);  // refused before dispatch
  cpath_hop_t *layer_hint =
      circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED && circ->cpath ? circ->cpath->prev : nullptr;
  std::string host;
  uint16_t port = 0;
  switch (exit_begin_parse(cell->payload + RELAY_HEADER_LEN, rh.length, &host, &port)) {
    case begin_parse_result_t::no_nul:
      log_message(SEVERITY_WARN, "relay begin cell has no \\0. Dropping.");
      exit_refuse_begin(circ, rh.stream_id, layer_hint);
      return 0;
    case begin_parse_result_t::no_colon:
      log_message(SEVERITY_WARN, "relay begin cell has no colon. Dropping.");
      exit_refuse_begin(circ, rh.stream_id, layer_hint);
      return 0;
    case begin_parse_result_t::bad_port:
      log_message(SEVERITY_WARN, "relay begin cell has invalid port. Dropping.");
      exit_refuse_begin(circ, rh.stream_id, layer_hint);
      return 0;
    case begin_parse_result_t::ok:
      break;
  }
  // Only a router opens connections for others (and only a router has an
  // exit policy); a hidden service serves its own joined circuits.
  if (circ->purpose != CIRCUIT_PURPOSE_S_REND_JOINED && !options.ORPort) {
    log_message(SEVERITY_WARN, "begin cell at a node that is not a router. Dropping.");
    exit_refuse_begin(circ, rh.stream_id, layer_hint);
    return 0;
  }

  log_message(SEVERITY_DEBUG, "Creating new exit connection.");
  connection_t *stream = connection_create(CONN_TYPE_EXIT);
  stream->stream_id = rh.stream_id;
  stream->port = port;
  stream->package_window = STREAM_WINDOW_START;
  stream->deliver_window = STREAM_WINDOW_START;

  if (circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED) {
    log_message(SEVERITY_DEBUG, "begin is for rendezvous. configuring stream.");
    stream->address = "(rendezvous)";
    stream->state = EXIT_CONN_STATE_CONNECTING;
    kiv_assert(circ->rend_query[0]);
    strlcpy(stream->rend_query, circ->rend_query, sizeof stream->rend_query);
    if (hidden_service_map_stream(stream, circ) < 0) {
      log_message(SEVERITY_INFO, "Didn't find rendezvous service (port %d)", stream->port);
      uint8_t end[1] = {END_REASON_EXIT_POLICY};
      connection_t tmp;
      tmp.stream_id = rh.stream_id;
      (void)connection_edge_send_command(&tmp, circ, RELAY_END, end, 1, layer_hint);
      stream->has_sent_end = 1;
      connection_destroy(stream);
      if (!circ->marked_for_close) circuit_mark_for_close(circ);
      return 0;
    }
    log_message(SEVERITY_DEBUG, "Finished assigning addr/port");
    stream->cpath_layer = layer_hint;
    circuit_link_stream(circ, &circ->n_streams, stream);
    exit_start_connect(stream);
    return 0;
  }

  stream->address = host;
  stream->state = EXIT_CONN_STATE_RESOLVE_FAILED;
  // Linked first, so that whatever happens next (an END, a failed connect)
  // finds the stream's circuit.
  circuit_link_stream(circ, &circ->resolving_streams, stream);
  switch (exit_resolve(stream)) {
    case -1:
      log_message(SEVERITY_INFO, "Resolve failed (%s).", stream->address.c_str());
      (void)edge_send_end(stream, END_REASON_RESOLVE_FAILED, nullptr);
      exit_stream_discard(stream);
      return 0;
    case 0:
      return 0;  // waits in resolving_streams; the resolver moves it on
    default:
      circuit_unlink_stream(circ, stream);
      circuit_link_stream(circ, &circ->n_streams, stream);
      exit_start_connect(stream);
      return 0;
  }
}

void exit_start_connect(connection_t *stream) {
  kiv_assert(stream->type == CONN_TYPE_EXIT);
  circuit_t *circ = circuit_find_by_conn(stream);
  kiv_assert(circ);
  // 0.0.0.0 is no destination (and no policy is asked about it).
  if (!edge_is_rend_stream(stream) &&
      (stream->addr == 0 || my_exit_policy_check(stream) == EXIT_POLICY_REJECTED)) {
    log_message(SEVERITY_INFO, "%s:%d failed exit policy. Closing.", stream->address.c_str(),
                stream->port);
    (void)edge_send_end(stream, END_REASON_EXIT_POLICY, stream->cpath_layer);
    exit_stream_discard(stream);
    return;
  }
  log_message(SEVERITY_DEBUG, "about to try connecting");
  const std::string dest = ipv4_to_string(stream->addr);
  switch (connection_start_connect(stream, dest.c_str(), stream->addr, stream->port)) {
    case -1:
      (void)edge_send_end(stream, END_REASON_CONNECT_FAILED, stream->cpath_layer);
      exit_stream_discard(stream);
      return;
    case 0:
      stream->state = EXIT_CONN_STATE_CONNECTING;
      connection_set_poll_events(stream, POLLIN | POLLOUT | POLLERR);
      return;
    default:
      break;
  }
  stream->state = EXIT_CONN_STATE_OPEN;
  if (connection_has_pending_output(stream)) {
    log_message(SEVERITY_WARN, "tell garvik: newly connected conn had data waiting!");
  }
  connection_set_poll_events(stream, POLLIN);
  (void)exit_send_connected(stream, circ);
}

int exit_connect_finished(connection_t *stream) {
  kiv_assert(stream->type == CONN_TYPE_EXIT && stream->state == EXIT_CONN_STATE_CONNECTING);
  log_message(SEVERITY_INFO, "Exit connection to %s:%u established.", stream->address.c_str(),
              static_cast<unsigned>(stream->port));
  stream->state = EXIT_CONN_STATE_OPEN;
  connection_set_poll_events(stream, POLLIN);
  if (connection_has_pending_output(stream)) connection_start_writing(stream);
  circuit_t *circ = circuit_find_by_conn(stream);
  if (!circ || exit_send_connected(stream, circ) < 0) return 0;  // the circuit is going
  kiv_assert(stream->package_window > 0);
  return edge_process_input(stream);
}

}  // namespace kiv
