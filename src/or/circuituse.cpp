// Use of circuits. See circuituse.h.
#include "circuituse.h"

#include "circuitbuild.h"
#include "circuitlist.h"
#include "connection.h"
#include "log.h"
#include "rendservice.h"
#include "util.h"

namespace kiv {

void circuit_conn_closing(connection_t *conn) {
  kiv_assert(conn);
  switch (conn->type) {
    case CONN_TYPE_OR:
      circuit_unlink_all_from_or_conn(conn);
      return;
    case CONN_TYPE_AP:
    case CONN_TYPE_EXIT:
      if (circuit_t *circ = circuit_find_by_conn(conn)) circuit_unlink_stream(circ, conn);
      return;
    default:
      return;
  }
}

// Unlinks stream from the list starting at *head; true when it was there.
static bool unlink_from(connection_t **head, connection_t *stream) {
  for (connection_t **p = head; *p; p = &(*p)->next_stream) {
    if (*p == stream) {
      *p = stream->next_stream;
      stream->next_stream = nullptr;
      return true;
    }
  }
  return false;
}

void circuit_unlink_stream(circuit_t *circ, connection_t *stream) {
  kiv_assert(circ && stream);
  if (unlink_from(&circ->p_streams, stream) || unlink_from(&circ->n_streams, stream) ||
      unlink_from(&circ->resolving_streams, stream)) {
    return;
  }
  log_message(SEVERITY_ERR, "edge conn not in circuit's list?");
  kiv_assert(0);
}

void circuit_build_failure(circuit_t *circ) {
  kiv_assert(circ && CIRCUIT_IS_ORIGIN(circ));
  switch (circ->purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      circuit_failures_bump();
      return;
    case CIRCUIT_PURPOSE_S_CONNECT_REND: {
      // The client's chosen rendezvous point itself failing is the client's
      // problem; a failure on the way there is worth another try.
      const char *rp = circ->build_state ? circ->build_state->chosen_exit.c_str() : "";
      const cpath_hop_t *last = circ->cpath ? circ->cpath->prev : nullptr;
      if (last && last->state != CPATH_STATE_OPEN && last->prev->state == CPATH_STATE_OPEN) {
        log_message(SEVERITY_INFO, "Couldn't connect to Alice's chosen rend point %s. Sucks to be Alice.",
                    rp);
        return;
      }
      log_message(SEVERITY_INFO,
                  "Couldn't connect to Alice's chosen rend point %s, because an earlier node failed.",
                  rp);
      hidden_service_relaunch_rend(circ);
      return;
    }
    default:
      // Introduction circuits count nothing.
      return;
  }
}

}  // namespace kiv
