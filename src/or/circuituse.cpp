// Use of circuits. See circuituse.h.
#include "circuituse.h"

#include <strings.h>

#include <vector>

#include "addrcache.h"
#include "ap.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "dns.h"
#include "log.h"
#include "onion.h"
#include "policies.h"
#include "rendclient.h"
#include "rendservice.h"
#include "stats.h"
#include "util.h"

namespace kiv {

namespace {

// When the next circuit period starts; 0 makes the first upkeep start one.
time_t next_circuit_period = 0;

}  // namespace

// ---- Upkeep ----

void circuit_period_reset() { next_circuit_period = 0; }

void circuit_upkeep(time_t now) {
  // (A hidden service keeps its introduction points from the periodic
  // events directly.)
  ap_attach_all_pending();
  rend_client_attach_pending_streams();

  circuit_t *clean = circuit_newest_clean_open(CIRCUIT_PURPOSE_C_GENERAL);
  if (next_circuit_period < now) {
    circuit_failures_reset();
    next_circuit_period = now + options.NewCircuitPeriod;
    if (options.SocksPort) addr_cache_expire(now);
    circuit_expire_dirty(now);
    if (options.RunTesting && clean && clean->timestamp_born + TESTING_CIRCUIT_INTERVAL < now) {
      log_message(SEVERITY_INFO, "Creating a new testing circuit.");
      (void)circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, nullptr, ap_unserved_destinations());
    }
  }
  if (!clean && circuit_count_pending(CIRCUIT_PURPOSE_C_GENERAL) < MAX_PENDING_GENERAL_CIRCUITS) {
    (void)circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, nullptr, ap_unserved_destinations());
  }
}

void circuit_expire_dirty(time_t now) {
  std::vector<circuit_t *> clean;
  for (circuit_t *circ = circuit_list_get_head(); circ; circ = circ->next) {
    if (circ->marked_for_close) continue;
    if (circ->timestamp_dirty) {
      if (circ->timestamp_dirty + options.NewCircuitPeriod < now && !circ->p_conn &&
          !circ->p_streams && !circ->n_streams && !circ->resolving_streams &&
          circ->purpose <= CIRCUIT_PURPOSE_C_REND_JOINED) {
        log_message(SEVERITY_DEBUG, "Closing n_circ_id %d (dirty %d secs ago, purp %d)",
                    circ->n_circ_id, static_cast<int>(now - circ->timestamp_dirty), circ->purpose);
        circuit_mark_for_close(circ);
      }
    } else if (CIRCUIT_IS_ORIGIN(circ) && circ->state == CIRCUIT_STATE_OPEN &&
               circ->purpose == CIRCUIT_PURPOSE_C_GENERAL) {
      clean.push_back(circ);
    }
  }
  // The list is newest first: everything after the first few goes.
  for (size_t i = MAX_CLEAN_CIRCUITS; i < clean.size(); ++i) {
    log_message(SEVERITY_DEBUG, "Expiring excess clean circ (n_circ_id %d, purp %d)",
                clean[i]->n_circ_id, clean[i]->purpose);
    circuit_mark_for_close(clean[i]);
  }
}

void circuit_abandon_stale_builds(time_t now) {
  for (circuit_t *circ = circuit_list_get_head(); circ; circ = circ->next) {
    if (!CIRCUIT_IS_ORIGIN(circ) || circ->marked_for_close ||
        circ->timestamp_born + CIRCUIT_BUILD_STALE_SECONDS > now) {
      continue;
    }
    const bool open = circ->state == CIRCUIT_STATE_OPEN;
    const char *exit = circ->build_state ? circ->build_state->chosen_exit.c_str() : "";
    if (circ->purpose >= CIRCUIT_PURPOSE_C_INTRODUCING &&
        circ->purpose <= CIRCUIT_PURPOSE_C_REND_PENDING_JOIN) {
      if (circ->timestamp_dirty) {
        log_message(SEVERITY_DEBUG, "Considering %sopen purp %d to %s (circid %d). %d secs since dirty.",
                    open ? "" : "non", circ->purpose, exit, circ->n_circ_id,
                    static_cast<int>(now - circ->timestamp_dirty));
      } else {
        log_message(SEVERITY_DEBUG, "Considering %sopen purp %d to %s (circid %d). (clean).",
                    open ? "" : "non", circ->purpose, exit, circ->n_circ_id);
      }
    }
    bool abandon = !open;
    if (open) {
      switch (circ->purpose) {
        case CIRCUIT_PURPOSE_C_INTRODUCING:
        case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
        case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
          abandon = true;  // should have moved on by now
          break;
        case CIRCUIT_PURPOSE_C_REND_READY:
          if (circ->rend_query[0]) {
            abandon = true;
            break;
          }
          [[fallthrough]];
        case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
        case CIRCUIT_PURPOSE_C_REND_PENDING_JOIN:
          // Waiting for the other side since the introduction was sent:
          // given up once that has lasted as long as a build may.
          abandon = circ->timestamp_dirty + CIRCUIT_BUILD_STALE_SECONDS <= now;
          break;
        default:
          break;
      }
    }
    if (!abandon) continue;
    if (circ->n_conn) {
      log_message(SEVERITY_INFO, "Abandoning circ %s:%d:%d (state %d:%s, purpose %d)",
                  circ->n_conn->address.c_str(), circ->n_port, circ->n_circ_id, circ->state,
                  circuit_state_to_string(circ->state), circ->purpose);
    } else {
      log_message(SEVERITY_INFO, "Abandoning circ %d (state %d:%s, purpose %d)", circ->n_circ_id,
                  circ->state, circuit_state_to_string(circ->state), circ->purpose);
    }
    circuit_log_route(SEVERITY_INFO, circ);
    if (!open) circ->close_reason = STATS_CLOSE_TIMEOUT;
    circuit_mark_for_close(circ);
  }
}

void circuit_opened(circuit_t *circ) {
  switch (circ->purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
      ap_attach_all_pending();
      rend_client_attach_pending_streams();
      return;
    case CIRCUIT_PURPOSE_C_INTRODUCING:
      rend_client_intro_circ_opened(circ);
      return;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      rend_client_rend_circ_opened(circ);
      return;
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      hidden_service_intro_circ_opened(circ);
      return;
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
      hidden_service_rend_circ_opened(circ);
      return;
    default:
      return;
  }
}

void circuit_about_to_close(circuit_t *circ) {
  kiv_assert(circ->marked_for_close);
  // A CREATE still waiting for a worker will never be answered.
  if (circ->state == CIRCUIT_STATE_PROCESSING_ONION) onion_queue_remove(circ);
  // A circuit of ours that never opened counts as a failed build.
  if (circ->state != CIRCUIT_STATE_OPEN && CIRCUIT_IS_ORIGIN(circ)) circuit_build_failure(circ);
  // An introduction that never got its answer: that introduction point is
  // not used again for this service.
  if (circ->purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT && circ->build_state) {
    (void)rend_client_drop_intro_point(circ->build_state->chosen_exit.c_str(), circ->rend_query);
  }
  while (connection_t *stream = circuit_take_resolving_stream(circ)) {
    // Waiting for a name, without a socket or a slot in the connection
    // table: nobody else will ever free it.
    resolve_cancel_for_conn(stream);
    log_message(SEVERITY_INFO, "Freeing resolving-conn.");
    stream->has_sent_end = 1;
    connection_destroy(stream);
  }
}

void circuit_events_run() {
  circuit_t *circ = nullptr;
  circuit_event_t event;
  // Handling one event may queue more (a close marks a partner, an open
  // attaches streams that fail); they are handled in turn.
  while (circuit_event_pop(&circ, &event)) {
    if (event == CIRCUIT_EVENT_CLOSED) {
      circuit_about_to_close(circ);
    } else if (!circ->marked_for_close) {
      // Every origin circuit opens once: from its creation to its last hop.
      stats_histogram_observe(&node_stats.circuit_build_seconds,
                              static_cast<double>(stats_now_usec() - circ->born_usec) / 1e6);
      circuit_opened(circ);
    }
  }
}

// ---- Connections going away ----

void circuit_or_conn_closing(connection_t *conn) {
  kiv_assert(conn && conn->type == CONN_TYPE_OR);
  circuit_unlink_all_from_or_conn(conn);
  // Circuits of ours still waiting for this link to open have no n_conn
  // yet; they would wait for ever unless another link to the same router
  // is still under way.
  if (connection_get_by_addr_port(conn->addr, conn->port)) return;
  for (circuit_t *circ = circuit_list_get_head(); circ; circ = circ->next) {
    if (circ->marked_for_close || !CIRCUIT_IS_ORIGIN(circ) ||
        circ->state != CIRCUIT_STATE_OR_WAIT || circ->n_conn || circ->n_addr != conn->addr ||
        circ->n_port != conn->port) {
      continue;
    }
    log_message(SEVERITY_INFO, "Link to first hop %s:%d failed; closing circuit waiting for it.",
                conn->address.c_str(), conn->port);
    circuit_mark_for_close(circ);
  }
}

void circuit_build_failure(circuit_t *circ) {
  kiv_assert(circ && CIRCUIT_IS_ORIGIN(circ));
  switch (circ->purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
      circuit_failures_bump();
      return;
    case CIRCUIT_PURPOSE_C_INTRODUCING: {
      // An introduction point that cannot be reached (its hop is the one
      // that failed) is as useless as one that refuses: it leaves the cached
      // descriptor, so that the next attempt picks another, and a
      // descriptor with none left is fetched again. Otherwise a client
      // holding a fresh descriptor that names a vanished router would pick
      // it again and again until the descriptor ages out.
      const cpath_hop_t *last = circ->cpath ? circ->cpath->prev : nullptr;
      if (circ->build_state && circ->rend_query[0] && last && last != circ->cpath &&
          last->state != CPATH_STATE_OPEN && last->prev->state == CPATH_STATE_OPEN) {
        log_message(SEVERITY_INFO, "Couldn't reach intro point %s for %s.",
                    circ->build_state->chosen_exit.c_str(), circ->rend_query);
        (void)rend_client_drop_intro_point(circ->build_state->chosen_exit.c_str(),
                                           circ->rend_query);
      }
      return;
    }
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
