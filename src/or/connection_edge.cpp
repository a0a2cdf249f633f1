#include "connection_edge.h"

#include "buffers.h"
#include "bytes.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "log.h"
#include "main.h"
#include "or.h"
#include "relay.h"
#include "routerlist.h"
#include "routerparse.h"
#include "util.h"

namespace kiv {

namespace {

// Who may use the SOCKS port; built from SocksPolicy on first use.
exit_policy_t socks_policy;
bool socks_policy_built = false;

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

  // A whole request: it waits for a circuit.
  conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
  return 0;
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

}  // namespace kiv
