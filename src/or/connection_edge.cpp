// The stream core. See connection_edge.h.
#include "connection_edge.h"

#include <algorithm>
#include <ctime>

#include "buffers.h"
#include "bytes.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "connection_bucket.h"
#include "log.h"
#include "or.h"
#include "relay.h"
#include "util.h"

namespace kiv {

namespace {

bool is_edge(const connection_t *conn) {
  return conn->type == CONN_TYPE_AP || conn->type == CONN_TYPE_EXIT;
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
      edge_maybe_send_sendme(conn);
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

void edge_socket_failed(connection_t *conn) {
  if (!is_edge(conn) || conn->has_sent_end) return;
  const uint8_t reason = conn->type == CONN_TYPE_EXIT && conn->state == EXIT_CONN_STATE_CONNECTING
                             ? END_REASON_CONNECT_FAILED
                             : END_REASON_MISC;
  (void)edge_send_end(conn, reason, conn->cpath_layer);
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
    if (used) buf_consume(buf, used);
  }
  packaged_input_t(const packaged_input_t &) = delete;
  packaged_input_t &operator=(const packaged_input_t &) = delete;
};

// If the circuit-level package window is closed, stops reading on the
// streams it feeds and returns 1; else 0.
int edge_maybe_block_streams(circuit_t *circ, cpath_hop_t *layer_hint) {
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
    if (edge_maybe_block_streams(circ, stream->cpath_layer)) return 0;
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
      edge_maybe_block_streams(circ, stream->cpath_layer);
      return 0;
    }
    log_message(SEVERITY_DEBUG, "conn->package_window is now %d", stream->package_window);
  }
}

namespace {

// Restarts reading and packaging on the streams a reopened window feeds.
void edge_resume_streams(circuit_t *circ, cpath_hop_t *layer_hint) {
  log_message(SEVERITY_DEBUG, "resuming");
  for (connection_t *list : {circ->n_streams, circ->p_streams}) {
    for (connection_t *s = list; s; s = s->next_stream) {
      if (s->package_window <= 0) continue;
      if (layer_hint && s->cpath_layer != layer_hint) continue;
      connection_start_reading(s);
      (void)edge_package_input(s);
      if (circ->marked_for_close || edge_maybe_block_streams(circ, layer_hint)) return;
    }
  }
}

}  // namespace

void edge_maybe_send_sendme(connection_t *stream) {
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

// ---- CONNECTED data ----

size_t edge_connected_payload_write(uint32_t addr, bool rend, bool half_close,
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

void edge_connected_payload_read(std::span<const uint8_t> data, uint32_t *addr_out,
                                 uint8_t *flags_out) {
  *addr_out = 0;
  *flags_out = 0;
  byte_reader_t r(data);
  // The flags sit behind a whole address; bytes after them are for later
  // versions.
  if (r.get_u32(addr_out)) (void)r.get_u8(flags_out);
}

// ---- Relay cells for streams -------------------------------------------------

namespace {

// A DATA cell, for a stream that is open (or gone): counted against the
// circuit's and the stream's deliver windows, and written to the socket.
int edge_process_data(std::span<const uint8_t> data, circuit_t *circ, connection_t *stream,
                      cpath_hop_t *layer_hint) {
  int *window = circuit_deliver_window(circ, layer_hint);
  // Checked before the decrement, so that a window never goes negative
  // (the circuit's own invariants hold while it is being closed).
  if (*window <= 0) {
    log_message(SEVERITY_WARN, "(relay data) circ deliver_window below 0. Killing.");
    if (stream) edge_break_stream(stream, END_REASON_MISC);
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
    edge_break_stream(stream, END_REASON_MISC);
    return 0;
  }
  if (stream->deliver_window <= 0) {
    log_message(SEVERITY_WARN, "(relay data) conn deliver_window below 0. Killing.");
    return -1;
  }
  --stream->deliver_window;
  // A stream that cannot take the data has lost it: the circuit goes too.
  if (connection_write(data.data(), data.size(), stream) < 0) return -1;
  edge_maybe_send_sendme(stream);
  return 0;
}

// The other end of an open stream has shut down its sending side and reads
// on: once all it sent is flushed, this end's socket is shut down for
// sending too, and the stream goes on carrying the other way.
void edge_other_end_done_sending(connection_t *stream) {
  log_message(SEVERITY_INFO, "end cell (done sending) for stream %d. Half-closing.",
              stream->stream_id);
  if (stream->done_receiving || stream->marked_for_close) return;
  stream->done_receiving = 1;
  stream->silent_since = time(nullptr);
  if (!connection_has_pending_output(stream)) connection_shutdown_write(stream);
}

// A SENDME: for the stream when it names one, else for the circuit.
int edge_process_sendme(uint16_t stream_id, circuit_t *circ, connection_t *stream,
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
  edge_resume_streams(circ, layer_hint);
  return 0;
}

}  // namespace

void edge_break_stream(connection_t *stream, uint8_t reason) {
  if (!stream->has_sent_end) (void)edge_send_end(stream, reason, stream->cpath_layer);
  edge_mark_broken(stream);
  if (!stream->marked_for_close) connection_mark_for_close(stream);
}

void edge_end_before_open(std::span<const uint8_t> data, circuit_t *circ, connection_t *stream) {
  log_message(SEVERITY_INFO, "Edge got end (%s) before we're connected. Marking for close.",
              end_reason_text(data.data(), data.size()));
  if (CIRCUIT_IS_ORIGIN(circ)) circuit_log_route(SEVERITY_INFO, circ);
  stream->has_sent_end = 1;
}

int edge_refuse_pending_cell(uint8_t command, connection_t *stream) {
  log_message(SEVERITY_WARN, "Got an unexpected relay command %d, in state %d (%s). Closing.",
              command, stream->state, connection_state_name(stream->type, stream->state));
  edge_break_stream(stream, END_REASON_MISC);
  return -1;
}

bool edge_stream_is_open(const connection_t *stream) {
  // EXIT_CONN_STATE_OPEN (3) also names an open OR connection's state, but
  // a stream is always an application or exit connection.
  return stream->state == AP_CONN_STATE_OPEN || stream->state == EXIT_CONN_STATE_OPEN;
}

int edge_process_relay_cell(const relay_header_t &rh, std::span<const uint8_t> data,
                            circuit_t *circ, connection_t *stream, cpath_hop_t *layer_hint) {
  kiv_assert(circ);
  kiv_assert(!stream || edge_stream_is_open(stream));
  switch (rh.command) {
    case RELAY_DATA:
      return edge_process_data(data, circ, stream, layer_hint);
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
        edge_other_end_done_sending(stream);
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
      return edge_process_sendme(rh.stream_id, circ, stream, layer_hint);
    default:
      kiv_assert(0);  // the dispatcher hands over stream commands only
      return -1;
  }
}

}  // namespace kiv
