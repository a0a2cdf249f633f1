#include "connection_edge.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "buffers.h"
#include "bytes.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "dns.h"
#include "log.h"
#include "nodestate.h"
#include "or.h"
#include "platform.h"
#include "policies.h"
#include "relay.h"
#include "rendcommon.h"
#include "router.h"
#include "routerlist.h"
#include "stats.h"
#include "util.h"

namespace kiv {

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

// The edge socket has reached end of file. What it sent before still goes
// to the other end first (edge_package_input calls edge_input_ended once it
// has all been packaged); a stream not open yet keeps its request and the
// end of file until it opens.
int edge_reached_eof(connection_t *conn) {
  connection_stop_reading(conn);
  if (conn->done_sending) return 0;  // the other end knows already
  switch (conn->state) {
    case AP_CONN_STATE_OPEN:
    case EXIT_CONN_STATE_OPEN:
      // A closed window is reopened by a SENDME, which packages the rest.
      if (conn->package_window <= 0) return 0;
      if (edge_package_input(conn) < 0) {
        (void)edge_send_end(conn, END_REASON_MISC, conn->cpath_layer);
        edge_mark_broken(conn);
        connection_mark_for_close(conn);
        return -1;
      }
      return 0;
    case AP_CONN_STATE_SOCKS_WAIT:
      // Gone before its request was whole: nothing more will come of it.
      edge_input_ended(conn);
      return 0;
    default:
      log_message(SEVERITY_INFO,
                  "conn (fd %d) reached eof in state '%s'. Ending the stream once it opens.",
                  conn->s, connection_state_name(conn->type, conn->state));
      return 0;
  }
}

}  // namespace

void edge_mark_broken(connection_t *conn) {
  if (edge_stream_is_open(conn)) conn->reset_on_close = 1;
}

void edge_input_ended(connection_t *conn) {
  if (conn->marked_for_close || conn->done_sending) return;
  circuit_t *circ = circuit_find_by_conn(conn);
  if (conn->type == CONN_TYPE_AP && conn->peer_half_close && options.HalfClose && circ &&
      !circ->marked_for_close && edge_stream_is_open(conn)) {
    // The application may still be reading the answer, as over plain TCP.
    log_message(SEVERITY_INFO, "conn (fd %d) reached eof. Half-closing the stream; reading on.",
                conn->s);
    conn->done_sending = 1;
    (void)relay_send_end(circ, conn->cpath_layer, conn->stream_id, END_REASON_DONE_SENDING, 0);
    return;
  }
  log_message(SEVERITY_INFO, "conn (fd %d) reached eof. Closing.", conn->s);
  (void)edge_send_end(conn, END_REASON_DONE, conn->cpath_layer);
  connection_mark_for_close(conn);
  conn->hold_until_flushed = 1;
}

int edge_process_input(connection_t *conn) {
  kiv_assert(is_edge(conn));

  if (conn->inbuf_eof) return edge_reached_eof(conn);

  switch (conn->state) {
    case AP_CONN_STATE_SOCKS_WAIT: {
      const int r = ap_read_socks_request(conn);
      if (r < 0) {
        ap_refuse_request(conn);
        return -1;
      }
      return r == AP_ONION_REQUEST ? AP_ONION_REQUEST : 0;
    }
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
        edge_mark_broken(conn);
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
  circuit_t *circ = circuit_find_by_conn(conn);
  if (circ && !circ->marked_for_close) {
    log_message(SEVERITY_DEBUG, "Marking conn (fd %d) and sending end.", conn->s);
    (void)relay_send_end(circ, layer_hint, conn->stream_id, reason, conn->addr);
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
      // The other end is done sending, and all it sent is out: the peer of
      // this socket reads its end of file.
      if (conn->done_receiving) connection_shutdown_write(conn);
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

  // A whole request. A hidden service's address is for the rendezvous
  // client, which fetches the service's descriptor first.
  char service_id[SOCKS_ADDRESS_MAX];
  strlcpy(service_id, req->address, sizeof service_id);
  if (rend_onion_address_parse(service_id) == 0) {
    strlcpy(conn->rend_query, service_id, sizeof conn->rend_query);
    log_message(SEVERITY_INFO, "Got a hidden service request for ID '%s'", conn->rend_query);
    return AP_ONION_REQUEST;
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
  uint8_t payload[CONNECTED_PAYLOAD_LEN];
  stream->half_close_offered = options.HalfClose != 0;
  const size_t len = connected_payload_write(stream->addr, edge_is_rend_stream(stream),
                                             stream->half_close_offered, payload);
  return relay_send_command(circ, stream->cpath_layer, stream->stream_id, RELAY_CONNECTED,
                            len ? payload : nullptr, len);
}

}  // namespace

size_t connected_payload_write(uint32_t addr, bool rend, bool half_close,
                               uint8_t out[CONNECTED_PAYLOAD_LEN]) {
  byte_writer_t w(out, CONNECTED_PAYLOAD_LEN);
  if (half_close) {
    // A hidden service has no address to tell, but the flags come after
    // the address's place.
    w.put_u32(rend ? 0 : addr);
    w.put_u8(CONNECTED_FLAG_HALF_CLOSE);
  } else if (!rend) {
    w.put_u32(addr);
  }
  kiv_assert(w.ok());
  return w.written();
}

void connected_payload_read(std::span<const uint8_t> data, uint32_t *addr_out,
                            uint8_t *flags_out) {
  *addr_out = 0;
  *flags_out = 0;
  byte_reader_t r(data);
  // The flags sit behind a whole address; bytes after them are for later
  // versions.
  if (r.get_u32(addr_out)) (void)r.get_u8(flags_out);
}

void exit_refuse_begin(circuit_t *circ, uint16_t stream_id, cpath_hop_t *layer_hint) {
  if (!stream_id) return;
  const uint8_t reason = END_REASON_MISC;
  (void)relay_send_command(circ, layer_hint, stream_id, RELAY_END, &reason, 1);
}

begin_parse_result_t exit_begin_parse(std::span<const uint8_t> data, std::string *host_out,
                                      uint16_t *port_out) {
  const auto nul = std::find(data.begin(), data.end(), uint8_t{0});
  if (nul == data.end()) return begin_parse_result_t::no_nul;
  const std::string text(data.begin(), nul);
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

bool exit_begin_read(std::span<const uint8_t> data, uint16_t stream_id, circuit_t *circ,
                     cpath_hop_t *layer_hint, std::string *host_out, uint16_t *port_out) {
  switch (exit_begin_parse(data, host_out, port_out)) {
    case begin_parse_result_t::no_nul:
      log_message(SEVERITY_WARN, "relay begin cell has no \\0. Dropping.");
      break;
    case begin_parse_result_t::no_colon:
      log_message(SEVERITY_WARN, "relay begin cell has no colon. Dropping.");
      break;
    case begin_parse_result_t::bad_port:
      log_message(SEVERITY_WARN, "relay begin cell has invalid port. Dropping.");
      break;
    case begin_parse_result_t::ok:
      return true;
  }
  exit_refuse_begin(circ, stream_id, layer_hint);
  return false;
}

connection_ptr exit_stream_new(uint16_t stream_id, uint16_t port) {
  log_message(SEVERITY_DEBUG, "Creating new exit connection.");
  connection_ptr stream = connection_create(CONN_TYPE_EXIT);
  stream->stream_id = stream_id;
  stream->port = port;
  stream->package_window = STREAM_WINDOW_START;
  stream->deliver_window = STREAM_WINDOW_START;
  return stream;
}

int exit_handle_begin(const relay_header_t &rh, std::span<const uint8_t> data, circuit_t *circ) {
  kiv_assert(circ->purpose != CIRCUIT_PURPOSE_S_REND_JOINED);
  std::string host;
  uint16_t port = 0;
  if (!exit_begin_read(data, rh.stream_id, circ, nullptr, &host, &port)) return 0;
  // Only a router opens connections for others (and only a router has an
  // exit policy).
  if (!options.ORPort) {
    log_message(SEVERITY_WARN, "begin cell at a node that is not a router. Dropping.");
    exit_refuse_begin(circ, rh.stream_id, nullptr);
    return 0;
  }

  // The circuit's resolving list owns the stream until it is listed or freed.
  connection_t *stream = exit_stream_new(rh.stream_id, port).release();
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
  if (stream->marked_for_close) {
    // Given up while its name was being resolved: the client has gone.
    exit_stream_discard(stream);
    return;
  }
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
  // Unlisted until now, the stream goes to the table if the connect starts.
  connection_ptr owner(stream);
  const int connected = connection_start_connect(&owner, dest.c_str(), stream->addr, stream->port);
  if (connected < 0) (void)owner.release();  // freed just below, once the client is told
  switch (connected) {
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
  connection_reset_if_killed(stream);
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
  connection_reset_if_killed(stream);
  connection_set_poll_events(stream, POLLIN);
  if (connection_has_pending_output(stream)) connection_start_writing(stream);
  circuit_t *circ = circuit_find_by_conn(stream);
  if (!circ || exit_send_connected(stream, circ) < 0) return 0;  // the circuit is going
  kiv_assert(stream->package_window > 0);
  return edge_process_input(stream);
}

}  // namespace kiv

// ---- Relay cells for streams -------------------------------------------------

namespace kiv {

namespace {

// The stream breaks: an END for it (unless one went already), and it is
// marked, to be reset if it was open.
void relay_end_stream(connection_t *stream, uint8_t reason) {
  if (!stream->has_sent_end) (void)edge_send_end(stream, reason, stream->cpath_layer);
  edge_mark_broken(stream);
  if (!stream->marked_for_close) connection_mark_for_close(stream);
}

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
bool relay_pending_end_retries(std::span<const uint8_t> data, circuit_t *circ,
                               connection_t *stream) {
  if (stream->type != CONN_TYPE_AP || circ->purpose != CIRCUIT_PURPOSE_C_GENERAL || data.empty()) {
    return false;
  }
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

// A stream that exists but is not open yet: only its end, or (for an
// application stream) its CONNECTED, may arrive.
int relay_process_pending_stream(uint8_t command, std::span<const uint8_t> data, circuit_t *circ,
                                 connection_t *stream) {
  if (command == RELAY_END) {
    if (relay_pending_end_retries(data, circ, stream)) return 0;
    log_message(SEVERITY_INFO, "Edge got end (%s) before we're connected. Marking for close.",
                end_reason_text(data.data(), data.size()));
    if (CIRCUIT_IS_ORIGIN(circ)) circuit_log_route(SEVERITY_INFO, circ);
    stream->has_sent_end = 1;
    if (stream->type == CONN_TYPE_EXIT && stream->state == EXIT_CONN_STATE_RESOLVING) {
      // Waiting for its name, it has no socket and no slot in the table:
      // it goes now, so that the answer opens no connection for a client
      // that has gone. (The lookup goes on and fills the cache.)
      resolve_cancel_for_conn(stream);
      exit_stream_discard(stream);
      return 0;
    }
    if (!stream->marked_for_close) connection_mark_for_close(stream);
    return 0;
  }
  if (command == RELAY_CONNECTED && stream->type == CONN_TYPE_AP) {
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
    connected_payload_read(data, &addr, &flags);
    if (addr) addr_cache_set(stream->socks_request->address, addr);
    stream->peer_half_close = (flags & CONNECTED_FLAG_HALF_CLOSE) != 0;
    log_message(SEVERITY_INFO, "'connected' received after %d seconds.",
                static_cast<int>(time(nullptr) - stream->begin_sent_time));
    if (CIRCUIT_IS_ORIGIN(circ)) circuit_log_route(SEVERITY_INFO, circ);
    ap_send_socks_reply(stream, nullptr, 0, true);
    stream->socks_request->has_finished = 1;
    // Whatever the application sent meanwhile goes out now.
    if (edge_package_input(stream) < 0) relay_end_stream(stream, END_REASON_MISC);
    return 0;
  }
  log_message(SEVERITY_WARN, "Got an unexpected relay command %d, in state %d (%s). Closing.",
              command, stream->state, connection_state_name(stream->type, stream->state));
  relay_end_stream(stream, END_REASON_MISC);
  return -1;
}

int relay_process_data(std::span<const uint8_t> data, circuit_t *circ, connection_t *stream,
                       cpath_hop_t *layer_hint) {
  int *window = circuit_deliver_window(circ, layer_hint);
  // Checked before the decrement, so that a window never goes negative
  // (the circuit's own invariants hold while it is being closed).
  if (*window <= 0) {
    log_message(SEVERITY_WARN, "(relay data) circ deliver_window below 0. Killing.");
    if (stream) relay_end_stream(stream, END_REASON_MISC);
    return -1;
  }
  --*window;
  log_message(SEVERITY_DEBUG, "circ deliver_window now %d.", *window);
  // The data of a circuit this node built is its own traffic (its SOCKS or
  // hidden-service streams), not traffic it relays: the read that brought
  // it is not charged to the buckets. Only data under the window is, so
  // that no hop can make this node read past its buckets for nothing.
  if (layer_hint && circ->n_conn) connection_bucket_refund(circ->n_conn, CELL_WIRE_LEN);
  circuit_maybe_send_sendme(circ, layer_hint);
  if (circ->marked_for_close) return 0;
  if (!stream) {
    log_message(SEVERITY_INFO, "data cell dropped, unknown stream.");
    return 0;
  }
  if (stream->done_receiving) {
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                        "data cell for stream %d after its sender was done sending. Closing "
                        "the stream.",
                        stream->stream_id);
    relay_end_stream(stream, END_REASON_MISC);
    return 0;
  }
  if (stream->deliver_window <= 0) {
    log_message(SEVERITY_WARN, "(relay data) conn deliver_window below 0. Killing.");
    return -1;
  }
  --stream->deliver_window;
  // A stream that cannot take the data has lost it: the circuit goes too.
  if (connection_write(data.data(), data.size(), stream) < 0) return -1;
  stream_maybe_send_sendme(stream);
  return 0;
}

// The other end of an open stream has shut down its sending side and reads
// on: once all it sent is flushed, this end's socket is shut down for
// sending too, and the stream goes on carrying the other way.
void relay_other_end_done_sending(connection_t *stream) {
  log_message(SEVERITY_INFO, "end cell (done sending) for stream %d. Half-closing.",
              stream->stream_id);
  if (stream->done_receiving || stream->marked_for_close) return;
  stream->done_receiving = 1;
  stream->silent_since = time(nullptr);
  if (!connection_has_pending_output(stream)) connection_shutdown_write(stream);
}

int relay_process_sendme(uint16_t stream_id, circuit_t *circ, connection_t *stream,
                         cpath_hop_t *layer_hint) {
  if (stream) {
    if (stream->package_window > STREAM_WINDOW_START - STREAM_WINDOW_STEP) {
      log_message(SEVERITY_WARN, "Unexpected stream-level sendme: package window already %d. Closing.",
                  stream->package_window);
      return -1;
    }
    stream->package_window += STREAM_WINDOW_STEP;
    log_message(SEVERITY_DEBUG, "stream-level sendme, packagewindow now %d.", stream->package_window);
    connection_start_reading(stream);
    (void)edge_package_input(stream);  // a stream without a circuit closes itself
    return 0;
  }
  if (stream_id != 0) {
    // A late acknowledgement for a stream that has just closed: the
    // circuit's window is not the stream's, and raising it would let the
    // next honest circuit-level SENDME look like a violation.
    log_message(SEVERITY_INFO, "sendme cell dropped, unknown stream %d.", stream_id);
    return 0;
  }
  if (circuit_sendme_received(circ, layer_hint) < 0) return -1;
  circuit_resume_streams(circ, layer_hint);
  return 0;
}

}  // namespace

connection_t *edge_stream_for_cell(uint16_t stream_id, circuit_t *circ, int direction) {
  if (!stream_id) return nullptr;
  // A hidden service's own streams hang off n_streams at the origin; other
  // exit streams only take cells that travelled away from the origin.
  for (connection_t *s = circ->n_streams; s; s = s->next_stream) {
    if (s->stream_id == stream_id && (direction == CELL_DIRECTION_OUT || s->rend_query[0] != '\0')) {
      log_message(SEVERITY_DEBUG, "found conn for stream %d.", stream_id);
      return s;
    }
  }
  for (connection_t *list : {circ->p_streams, circ->resolving_streams}) {
    for (connection_t *s = list; s; s = s->next_stream) {
      if (s->stream_id == stream_id) {
        log_message(SEVERITY_DEBUG, "found conn for stream %d.", stream_id);
        return s;
      }
    }
  }
  return nullptr;
}

bool edge_stream_is_open(const connection_t *stream) {
  // EXIT_CONN_STATE_OPEN (3) also names an open OR connection's state, but
  // a stream is always an application or exit connection.
  return stream->state == AP_CONN_STATE_OPEN || stream->state == EXIT_CONN_STATE_OPEN;
}

int connection_edge_process_relay_cell(const relay_header_t &rh, std::span<const uint8_t> data,
                                       circuit_t *circ, connection_t *stream,
                                       cpath_hop_t *layer_hint) {
  kiv_assert(circ);
  if (stream && !edge_stream_is_open(stream)) {
    return relay_process_pending_stream(rh.command, data, circ, stream);
  }
  switch (rh.command) {
    case RELAY_DATA:
      return relay_process_data(data, circ, stream, layer_hint);
    case RELAY_END: {
      if (!stream) {
        log_message(SEVERITY_INFO, "end cell (%s) dropped, unknown stream.",
                    end_reason_text(data.data(), data.size()));
        return 0;
      }
      byte_reader_t r(data);
      uint8_t reason = 0;
      (void)r.get_u8(&reason);
      // Only clients half-close, and only open streams whose CONNECTED
      // made the offer: anywhere else the signal ends the stream in order,
      // as it would at a node without the extension.
      if (reason == END_REASON_DONE_SENDING && stream->half_close_offered &&
          stream->type == CONN_TYPE_EXIT && stream->state == EXIT_CONN_STATE_OPEN) {
        relay_other_end_done_sending(stream);
        return 0;
      }
      log_message(SEVERITY_INFO, "end cell (%s) for stream %d. Removing stream.",
                  end_reason_text(data.data(), data.size()), rh.stream_id);
      // No END goes back, and what the application has not read yet still
      // reaches it.
      stream->has_sent_end = 1;
      if (!stream->marked_for_close) {
        connection_mark_for_close(stream);
        stream->hold_until_flushed = 1;
        // Only a normal close (or, to a node without the half-close, the
        // half-close taken for one) ends the socket with an end of file.
        if (reason != END_REASON_DONE && reason != END_REASON_DONE_SENDING)
          edge_mark_broken(stream);
      }
      return 0;
    }
    case RELAY_CONNECTED:
      if (stream) {
        log_message(SEVERITY_WARN, "'connected' unsupported while open. Closing circ.");
        return -1;
      }
      log_message(SEVERITY_INFO, "'connected' received, no conn attached anymore. Ignoring.");
      return 0;
    case RELAY_SENDME:
      return relay_process_sendme(rh.stream_id, circ, stream, layer_hint);
    default:
      kiv_assert(0);  // the dispatcher hands over stream commands only
      return -1;
  }
}

// ---- Flow control ----------------------------------------------------------------

namespace {

// The stream's input is packaged straight out of its buffer, and what went
// into cells is taken off the front once, when packaging stops: taking each
// cell's bytes off in turn would move the rest of a full read once per cell.
// Nothing that packaging calls touches the stream's input.
struct packaged_input_t {
  buf_t *buf;
  size_t used = 0;
  explicit packaged_input_t(buf_t *b) : buf(b) {}
  ~packaged_input_t() {
    if (used) buf_remove_from_front(buf, used);
  }
  packaged_input_t(const packaged_input_t &) = delete;
  packaged_input_t &operator=(const packaged_input_t &) = delete;
};

}  // namespace

int edge_package_input(connection_t *stream) {
  kiv_assert(stream);
  kiv_assert(stream->type == CONN_TYPE_AP || stream->type == CONN_TYPE_EXIT);
  // Until its stream opens what the application sent waits (an exit would
  // take DATA before CONNECTED for a protocol violation); after the END
  // nothing more goes.
  if (!edge_stream_is_open(stream) || stream->marked_for_close) return 0;
  packaged_input_t input(stream->inbuf.get());
  for (;;) {
    circuit_t *circ = circuit_find_by_conn(stream);
    if (!circ) {
      log_message(SEVERITY_INFO, "conn has no circuits! Closing.");
      return -1;
    }
    if (circuit_maybe_block_streams(circ, stream->cpath_layer)) return 0;
    if (stream->package_window <= 0) {
      log_message(SEVERITY_WARN, "called with package_window %d. Tell Garvik.",
                  stream->package_window);
      connection_stop_reading(stream);
      return 0;
    }
    const std::span<const uint8_t> waiting = buf_data(input.buf).subspan(input.used);
    if (waiting.empty()) {
      // Everything before the end of file has gone: the end follows.
      if (stream->inbuf_eof) edge_input_ended(stream);
      return 0;
    }
    const size_t n = std::min(waiting.size(), RELAY_PAYLOAD_SIZE);
    input.used += n;
    log_message(SEVERITY_DEBUG, "(%d) Packaging %d bytes (%d waiting).", stream->s,
                static_cast<int>(n), static_cast<int>(waiting.size() - n));
    if (relay_send_command(circ, stream->cpath_layer, stream->stream_id, RELAY_DATA,
                           waiting.data(), n) < 0) {
      return 0;  // the circuit is already marked
    }
    int *window = circuit_package_window(circ, stream->cpath_layer);
    kiv_assert(*window > 0);
    --*window;
    if (--stream->package_window <= 0) {
      connection_stop_reading(stream);
      log_message(SEVERITY_DEBUG, "conn->package_window reached 0.");
      circuit_maybe_block_streams(circ, stream->cpath_layer);
      return 0;
    }
    log_message(SEVERITY_DEBUG, "conn->package_window is now %d", stream->package_window);
  }
}

int circuit_maybe_block_streams(circuit_t *circ, cpath_hop_t *layer_hint) {
  log_message(SEVERITY_DEBUG, "considering");
  if (!layer_hint) {
    if (circ->package_window > 0) return 0;
    log_message(SEVERITY_DEBUG, "yes, not-at-origin. stopped.");
    for (connection_t *s = circ->n_streams; s; s = s->next_stream) connection_stop_reading(s);
    return 1;
  }
  if (layer_hint->package_window > 0) return 0;
  log_message(SEVERITY_DEBUG, "yes, at-origin. stopped.");
  for (connection_t *list : {circ->n_streams, circ->p_streams}) {
    for (connection_t *s = list; s; s = s->next_stream) {
      if (s->cpath_layer == layer_hint) connection_stop_reading(s);
    }
  }
  return 1;
}

void circuit_resume_streams(circuit_t *circ, cpath_hop_t *layer_hint) {
  log_message(SEVERITY_DEBUG, "resuming");
  for (connection_t *list : {circ->n_streams, circ->p_streams}) {
    for (connection_t *s = list; s; s = s->next_stream) {
      if (s->package_window <= 0) continue;
      if (layer_hint && s->cpath_layer != layer_hint) continue;
      connection_start_reading(s);
      (void)edge_package_input(s);
      if (circ->marked_for_close || circuit_maybe_block_streams(circ, layer_hint)) return;
    }
  }
}

void stream_maybe_send_sendme(connection_t *stream) {
  if (connection_outbuf_is_full(stream)) return;  // asked again once flushed
  circuit_t *circ = circuit_find_by_conn(stream);
  if (!circ) {
    log_message(SEVERITY_INFO, "No circuit associated with conn. Skipping.");
    return;
  }
  while (stream->deliver_window < STREAM_SENDME_THRESHOLD) {
    log_message(SEVERITY_DEBUG, "Outbuf %d, Queueing stream sendme.", stream->outbuf_flush_len);
    stream->deliver_window += STREAM_WINDOW_STEP;
    if (relay_send_command(circ, stream->cpath_layer, stream->stream_id, RELAY_SENDME, nullptr,
                           0) < 0) {
      log_message(SEVERITY_WARN, "connection_edge_send_command failed. Returning.");
      return;
    }
  }
}

}  // namespace kiv

// ---- Attaching application streams to circuits ---------------------------------

namespace kiv {

namespace {

bool is_rend_purpose(uint8_t purpose) {
  return purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT ||
         purpose == CIRCUIT_PURPOSE_C_REND_JOINED;
}

// The exit of an origin circuit, or null (with a note) when it has vanished
// from the router list.
const routerinfo_t *circuit_exit_router(const circuit_t *circ) {
  const routerinfo_t *exit =
      circ->build_state ? router_by_nickname(circ->build_state->chosen_exit.c_str()) : nullptr;
  return exit;
}

}  // namespace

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
  int r = circuit_find_for_stream(conn, CIRCUIT_PURPOSE_C_GENERAL, &circ);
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
  ap_link_to_circuit(conn, circ);
  // A BEGIN that cannot be sent has already marked the stream (no stream ID
  // left) or the circuit, which marks its streams.
  (void)ap_send_begin(conn, circ);
  return 1;
}

int circuit_find_for_stream(connection_t *conn, uint8_t desired_purpose, circuit_t **circ_out) {
  kiv_assert(circ_out);
  *circ_out = nullptr;
  const time_t now = time(nullptr);
  if (circuit_t *circ = circuit_best_for_stream(conn, true, desired_purpose, now)) {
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
  *circ_out = circuit_best_for_stream(conn, false, desired_purpose, now);
  return 0;
}

circuit_t *circuit_best_for_stream(connection_t *conn, bool must_be_open, uint8_t desired_purpose,
                                   time_t now) {
  circuit_t *best = nullptr;
  for (circuit_t *circ = circuit_list_get_head(); circ; circ = circ->next) {
    if (!circuit_suits_stream(circ, conn, must_be_open, desired_purpose, now)) continue;
    if (!best || circuit_preferred_over(circ, best, desired_purpose)) best = circ;
  }
  return best;
}

bool circuit_suits_stream(const circuit_t *circ, connection_t *conn, bool must_be_open,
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

  const routerinfo_t *exit = circuit_exit_router(circ);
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

bool circuit_preferred_over(const circuit_t *a, const circuit_t *b, uint8_t desired_purpose) {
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

void ap_link_to_circuit(connection_t *conn, circuit_t *circ) {
  log_message(SEVERITY_DEBUG, "attaching new conn to circ. n_circ_id %d.", circ->n_circ_id);
  kiv_assert(CIRCUIT_IS_ORIGIN(circ) && circ->cpath);
  cpath_hop_t *last = circ->cpath->prev;
  kiv_assert(last && last->state == CPATH_STATE_OPEN);
  circuit_link_stream(circ, &circ->p_streams, conn);
  conn->cpath_layer = last;
}

bool stream_has_pending_circuits(connection_t *conn) {
  const time_t now = time(nullptr);
  int n = 0;
  for (circuit_t *circ = circuit_list_get_head(); circ; circ = circ->next) {
    if (!CIRCUIT_IS_ORIGIN(circ) || circ->state == CIRCUIT_STATE_OPEN || circ->marked_for_close ||
        circ->purpose != CIRCUIT_PURPOSE_C_GENERAL) {
      continue;
    }
    if (circ->timestamp_dirty && circ->timestamp_dirty + options.NewCircuitPeriod <= now) continue;
    const routerinfo_t *exit = circuit_exit_router(circ);
    if (!exit || ap_exit_accepts_stream(conn, exit) == EXIT_POLICY_REJECTED) continue;
    if (++n >= STREAM_PENDING_CIRCUITS_ENOUGH) return true;
  }
  return false;
}

std::vector<exit_want_t> ap_unserved_destinations() {
  std::vector<exit_want_t> wants;
  for (connection_t *conn : connection_table_get()) {
    if (conn->type != CONN_TYPE_AP || conn->state != AP_CONN_STATE_CIRCUIT_WAIT ||
        conn->marked_for_close || stream_has_pending_circuits(conn)) {
      continue;
    }
    const socks_request_t *req = conn->socks_request.get();
    wants.push_back({addr_cache_lookup(req->address), req->port});
  }
  return wants;
}

// ---- Application connections: accepting, refusing, closing -------------------------

int ap_accepted(connection_t *conn) {
  kiv_assert(conn->type == CONN_TYPE_AP && conn->state == AP_CONN_STATE_SOCKS_WAIT);
  if (socks_policy_allows(conn->addr)) return 0;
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

void exit_check_half_closed_silence(connection_t *conn, time_t now) {
  if (conn->type != CONN_TYPE_EXIT || !conn->done_receiving || conn->marked_for_close) return;
  // A stream held back from reading (its windows or the buckets) cannot
  // hear the destination: that silence is not the destination's.
  if (!connection_is_reading(conn)) conn->silent_since = now;
  const time_t silent_since = std::max(conn->silent_since, conn->last_read_time);
  if (now - silent_since < HALF_CLOSED_SILENCE_SECONDS) return;
  log_message(SEVERITY_INFO,
              "Half-closed stream %d to %s:%d has heard nothing from its destination for %d "
              "seconds. Giving up.",
              conn->stream_id, conn->address.c_str(), conn->port, static_cast<int>(now - silent_since));
  // As any stream that times out: the client reads an error, not the end
  // of a complete answer.
  (void)edge_send_end(conn, END_REASON_TIMEOUT, conn->cpath_layer);
  edge_mark_broken(conn);
  connection_mark_for_close(conn);
}

void edge_socket_failed(connection_t *conn) {
  if (!is_edge(conn) || conn->has_sent_end) return;
  const uint8_t reason = conn->type == CONN_TYPE_EXIT && conn->state == EXIT_CONN_STATE_CONNECTING
                             ? END_REASON_CONNECT_FAILED
                             : END_REASON_MISC;
  (void)edge_send_end(conn, reason, conn->cpath_layer);
}

}  // namespace kiv
