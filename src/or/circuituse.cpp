// Use of circuits. See circuituse.h.
#include "circuituse.h"

#include <strings.h>

#include <vector>

#include "circuitbuild.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "connection_edge.h"
#include "log.h"
#include "main.h"
#include "policies.h"
#include "routerlist.h"
#include "rendclient.h"
#include "rendservice.h"
#include "util.h"

namespace kiv {

circuituse_rend_hooks_t circuituse_rend_hooks;

namespace {

// When the next circuit period starts; 0 makes the first upkeep start one.
time_t next_circuit_period = 0;

bool is_rend_purpose(uint8_t purpose) {
  return purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT ||
         purpose == CIRCUIT_PURPOSE_C_REND_JOINED;
}

// The hidden-service branch of ap_attach_to_circuit: advances the pair of
// circuits (rendezvous and introduction) and attaches the stream once the
// service has joined the rendezvous circuit.
int ap_attach_rend_stream(connection_t *conn, time_t now, int age) {
  circuit_t *rendcirc = nullptr;
  int r = circuit_find_or_launch_for_stream(conn, CIRCUIT_PURPOSE_C_REND_JOINED, &rendcirc);
  if (r < 0) return -1;
  if (!rendcirc) return 0;
  if (r == 1) {
    log_message(SEVERITY_INFO, "rend joined circ %d already here. attaching. (stream %d sec old)",
                rendcirc->n_circ_id, age);
    ap_link_to_circuit(conn, rendcirc);
    return ap_send_begin(conn, rendcirc) < 0 ? 0 : 1;
  }
  if (rendcirc->purpose == CIRCUIT_PURPOSE_C_REND_PENDING_JOIN) {
    log_message(SEVERITY_INFO,
                "pending-join circ %d already here, with intro ack. Stalling. (stream %d sec old)",
                rendcirc->n_circ_id, age);
    return 0;
  }
  circuit_t *introcirc = nullptr;
  r = circuit_find_or_launch_for_stream(conn, CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, &introcirc);
  if (r < 0) return -1;
  if (!introcirc) return 0;
  if (r == 1) {
    log_message(SEVERITY_INFO,
                "Intro circ %d present and awaiting ack (rend %d). Stalling. (stream %d sec old)",
                introcirc->n_circ_id, rendcirc->n_circ_id, age);
    return 0;
  }
  if (rendcirc->purpose == CIRCUIT_PURPOSE_C_REND_READY) {
    log_message(SEVERITY_INFO,
                "ready rend circ %d already here (no intro-ack yet on intro %d). (stream %d sec old)",
                rendcirc->n_circ_id, introcirc->n_circ_id, age);
    kiv_assert(introcirc->purpose == CIRCUIT_PURPOSE_C_INTRODUCING);
    if (introcirc->state == CIRCUIT_STATE_OPEN) {
      log_message(SEVERITY_INFO,
                  "found open intro circ %d (rend %d); sending introduction. (stream %d sec old)",
                  introcirc->n_circ_id, rendcirc->n_circ_id, age);
      if (!circuituse_rend_hooks.send_introduction ||
          circuituse_rend_hooks.send_introduction(introcirc, rendcirc) < 0) {
        return -1;
      }
      introcirc->timestamp_dirty = now;
      rendcirc->timestamp_dirty = now;
      return 0;
    }
  }
  log_message(SEVERITY_INFO, "Intro (%d) and rend (%d) circs are not both ready. Stalling conn. (%d sec old)",
              introcirc->n_circ_id, rendcirc->n_circ_id, age);
  return 0;
}

}  // namespace

// ---- Attaching streams ----

int ap_attach_to_circuit(connection_t *conn) {
  kiv_assert(conn->type == CONN_TYPE_AP && conn->state == AP_CONN_STATE_CIRCUIT_WAIT);
  kiv_assert(conn->socks_request);
  const time_t now = time(nullptr);
  const int age = static_cast<int>(now - conn->created_time);
  if (age > AP_CIRCUIT_WAIT_MAX_SECONDS) {
    log_message(SEVERITY_WARN, "Giving up on unattached conn (%d sec old).", age);
    return -1;
  }
  if (edge_is_rend_stream(conn)) return ap_attach_rend_stream(conn, now, age);

  circuit_t *circ = nullptr;
  const int r = circuit_find_or_launch_for_stream(conn, CIRCUIT_PURPOSE_C_GENERAL, &circ);
  if (r != 1) return r;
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

int circuit_find_or_launch_for_stream(connection_t *conn, uint8_t desired_purpose,
                                      circuit_t **circ_out) {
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
  if (circuit_t *circ = circuit_best_for_stream(conn, false, desired_purpose, now)) {
    *circ_out = circ;
    return 0;
  }

  circuit_t *circ = nullptr;
  switch (desired_purpose) {
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT: {
      std::string nickname;
      if (!circuituse_rend_hooks.choose_intro_point ||
          circuituse_rend_hooks.choose_intro_point(conn, &nickname) < 0) {
        log_message(SEVERITY_WARN, "Couldn't get an intro point for '%s'. Closing conn.",
                    conn->rend_query);
        return -1;
      }
      if (!router_by_nickname(nickname.c_str())) {
        log_message(SEVERITY_WARN, "Advertised intro point '%s' is not known. Closing.",
                    nickname.c_str());
        return -1;
      }
      log_message(SEVERITY_INFO, "Chose %s as intro point for %s.", nickname.c_str(),
                  conn->rend_query);
      circ = circuit_launch(CIRCUIT_PURPOSE_C_INTRODUCING, nickname.c_str());
      break;
    }
    case CIRCUIT_PURPOSE_C_REND_JOINED:
      circ = circuit_launch(CIRCUIT_PURPOSE_C_ESTABLISH_REND, nullptr);
      break;
    default:
      circ = circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, nullptr);
      break;
  }
  if (circ && desired_purpose != CIRCUIT_PURPOSE_C_GENERAL) {
    strlcpy(circ->rend_query, conn->rend_query, sizeof circ->rend_query);
  }
  if (!circ) {
    log_message(SEVERITY_INFO, "No safe circuit (purpose %d) ready for edge connection; delaying.",
                desired_purpose);
  }
  *circ_out = circ;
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

  const routerinfo_t *exit =
      circ->build_state ? router_by_nickname(circ->build_state->chosen_exit.c_str()) : nullptr;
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
    const routerinfo_t *exit =
        circ->build_state ? router_by_nickname(circ->build_state->chosen_exit.c_str()) : nullptr;
    if (!exit || ap_exit_accepts_stream(conn, exit) == EXIT_POLICY_REJECTED) continue;
    if (++n >= STREAM_PENDING_CIRCUITS_ENOUGH) return true;
  }
  return false;
}

// ---- Upkeep ----

void circuit_period_reset() { next_circuit_period = 0; }

void circuit_upkeep(time_t now) {
  // (A hidden service keeps its introduction points from the periodic
  // events directly.)
  ap_attach_all_pending();

  circuit_t *clean = circuit_newest_clean_open(CIRCUIT_PURPOSE_C_GENERAL);
  if (next_circuit_period < now) {
    circuit_failures_reset();
    next_circuit_period = now + options.NewCircuitPeriod;
    if (options.SocksPort) addr_cache_expire(now);
    circuit_expire_dirty(now);
    if (options.RunTesting && clean && clean->timestamp_born + TESTING_CIRCUIT_INTERVAL < now) {
      log_message(SEVERITY_INFO, "Creating a new testing circuit.");
      (void)circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, nullptr);
    }
  }
  if (!clean && circuit_count_pending(CIRCUIT_PURPOSE_C_GENERAL) < MAX_PENDING_GENERAL_CIRCUITS) {
    (void)circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, nullptr);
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
    circuit_mark_for_close(circ);
  }
}

void circuit_opened(circuit_t *circ) {
  switch (circ->purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
      ap_attach_all_pending();
      return;
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
      if (circuituse_rend_hooks.client_circuit_opened) {
        circuituse_rend_hooks.client_circuit_opened(circ);
      }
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

namespace {
bool hook_exit_accepts_stream(connection_t *conn, const routerinfo_t *router) {
  return ap_exit_accepts_stream(conn, router) != EXIT_POLICY_REJECTED;
}
}  // namespace

void circuituse_install_hooks() {
  circuitbuild_stream_hooks.stream_has_pending_circuits = stream_has_pending_circuits;
  circuitbuild_stream_hooks.exit_accepts_stream = hook_exit_accepts_stream;
}

// ---- Connections going away ----

void circuit_conn_closing(connection_t *conn) {
  kiv_assert(conn);
  switch (conn->type) {
    case CONN_TYPE_OR:
      circuit_unlink_all_from_or_conn(conn);
      // Circuits of ours still waiting for this link to open have no n_conn
      // yet; they would wait for ever unless another link to the same router
      // is still under way.
      if (!connection_get_by_addr_port(conn->addr, conn->port)) {
        for (circuit_t *circ = circuit_list_get_head(); circ; circ = circ->next) {
          if (circ->marked_for_close || !CIRCUIT_IS_ORIGIN(circ) ||
              circ->state != CIRCUIT_STATE_OR_WAIT || circ->n_conn ||
              circ->n_addr != conn->addr || circ->n_port != conn->port) {
            continue;
          }
          log_message(SEVERITY_INFO, "Link to first hop %s:%d failed; closing circuit waiting for it.",
                      conn->address.c_str(), conn->port);
          circuit_mark_for_close(circ);
        }
      }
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

void circuit_link_stream(circuit_t *circ, connection_t **list, connection_t *stream) {
  kiv_assert(circ && list && stream);
  kiv_assert(list == &circ->p_streams || list == &circ->n_streams ||
             list == &circ->resolving_streams);
  kiv_assert(!circ->marked_for_close);
  // In two lists at once, the first one would be cut short by next_stream.
  kiv_assert(!stream->on_circuit && !stream->next_stream);
  stream->next_stream = *list;
  *list = stream;
  stream->on_circuit = circ;
}

void circuit_unlink_stream(circuit_t *circ, connection_t *stream) {
  kiv_assert(circ && stream);
  kiv_assert(stream->on_circuit == circ);
  if (unlink_from(&circ->p_streams, stream) || unlink_from(&circ->n_streams, stream) ||
      unlink_from(&circ->resolving_streams, stream)) {
    stream->on_circuit = nullptr;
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
