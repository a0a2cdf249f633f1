// The client side of the rendezvous protocol.
#include "rendclient.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ap.h"
#include "bytes.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "connection.h"
#include "connection_edge.h"
#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "crypto_random.h"
#include "directory.h"
#include "log.h"
#include "relay.h"
#include "rendcommon.h"
#include "rendmid.h"
#include "routerlist.h"
#include "util.h"

namespace kiv {

namespace {

int close_circ(circuit_t *circ) {
  if (!circ->marked_for_close) circuit_mark_for_close(circ);
  return -1;
}

// Closes both circuits of a failed introduction.
int close_pair(circuit_t *intro_circ, circuit_t *rend_circ) {
  close_circ(intro_circ);
  close_circ(rend_circ);
  return -1;
}

// Gives the rendezvous circuit's plan the hop that will hold the service:
// its Diffie-Hellman handle with a fresh public value. 0 or -1 (logged).
int make_rend_hop(build_state_t *state) {
  auto *hop = new cpath_hop_t;
  hop->handshake_kind = ONION_KIND_REND;
  hop->handshake_state.reset(crypto_dh_create());
  if (!hop->handshake_state) {
    log_message(SEVERITY_WARN, "Couldn't allocate DH");
    cpath_hop_release(hop);
    return -1;
  }
  if (crypto_dh_make_public(hop->handshake_state.get()) < 0) {
    log_message(SEVERITY_WARN, "Couldn't generate g^x");
    cpath_hop_release(hop);
    return -1;
  }
  state->pending_final_cpath = hop;
  return 0;
}

// Whether the introduction point failed us since the descriptor was
// stored, and not so long ago that it is worth another try.
bool intro_point_failed(const rend_cache_item_t *item, const std::string &nickname, time_t now) {
  for (const rend_intro_failure_t &f : item->intro_failures) {
    if (strcasecmp(f.nickname.c_str(), nickname.c_str()) == 0 &&
        now < f.failed_at + REND_INTRO_FAILURE_TTL) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> usable_intro_points(const rend_cache_item_t *item, time_t now) {
  std::vector<std::string> usable;
  for (const std::string &n : item->decoded->intro_nicknames)
    if (!intro_point_failed(item, n, now)) usable.push_back(n);
  return usable;
}

// No circuit of the purpose suits the stream yet: launches one (an
// introduction circuit to one of the service's introduction points, or a
// rendezvous circuit). Returns the circuit (null when none could be
// launched), or sets *refuse when the stream cannot be served.
circuit_t *launch_for_stream(connection_t *conn, uint8_t desired_purpose, bool *refuse) {
  *refuse = false;
  circuit_t *circ = nullptr;
  if (desired_purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT) {
    const std::string nickname = rend_client_pick_intro_point(conn->rend_query);
    if (nickname.empty()) {
      log_message(SEVERITY_WARN, "Couldn't get an intro point for '%s'. Closing conn.",
                  conn->rend_query);
      *refuse = true;
      return nullptr;
    }
    if (!router_by_nickname(nickname.c_str())) {
      log_message(SEVERITY_WARN, "Advertised intro point '%s' is not known. Closing.",
                  nickname.c_str());
      *refuse = true;
      return nullptr;
    }
    log_message(SEVERITY_INFO, "Chose %s as intro point for %s.", nickname.c_str(),
                conn->rend_query);
    circ = circuit_launch(CIRCUIT_PURPOSE_C_INTRODUCING, nickname.c_str());
  } else {
    circ = circuit_launch(CIRCUIT_PURPOSE_C_ESTABLISH_REND, nullptr);
  }
  if (circ) {
    strlcpy(circ->rend_query, conn->rend_query, sizeof circ->rend_query);
  } else {
    log_message(SEVERITY_INFO, "No safe circuit (purpose %d) ready for edge connection; delaying.",
                desired_purpose);
  }
  return circ;
}

// An open circuit of the purpose for the stream (1), else one being built or
// launched now (0; *circ_out may be null when none could be launched), or -1
// when the stream cannot be served.
int find_or_launch(connection_t *conn, uint8_t desired_purpose, circuit_t **circ_out) {
  const int r = ap_find_circuit(conn, desired_purpose, circ_out);
  if (r != 0 || *circ_out) return r;
  bool refuse = false;
  *circ_out = launch_for_stream(conn, desired_purpose, &refuse);
  return refuse ? -1 : 0;
}

}  // namespace

int rend_client_attach_stream(connection_t *conn) {
  kiv_assert(edge_is_rend_stream(conn));
  const time_t now = time(nullptr);
  int age = 0;
  if (ap_waited_too_long(conn, now, &age)) return -1;
  // The pair of circuits advances, and the stream is attached once the
  // service has joined the rendezvous circuit.
  circuit_t *rendcirc = nullptr;
  int r = find_or_launch(conn, CIRCUIT_PURPOSE_C_REND_JOINED, &rendcirc);
  if (r < 0) return -1;
  if (!rendcirc) return 0;
  if (r == 1) {
    log_message(SEVERITY_INFO, "rend joined circ %d already here. attaching. (stream %d sec old)",
                rendcirc->n_circ_id, age);
    return ap_begin_on_circuit(conn, rendcirc) < 0 ? 0 : 1;
  }
  if (rendcirc->purpose == CIRCUIT_PURPOSE_C_REND_PENDING_JOIN) {
    log_message(SEVERITY_INFO,
                "pending-join circ %d already here, with intro ack. Stalling. (stream %d sec old)",
                rendcirc->n_circ_id, age);
    return 0;
  }
  circuit_t *introcirc = nullptr;
  r = find_or_launch(conn, CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, &introcirc);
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
      if (rend_client_send_introduce1(introcirc, rendcirc) < 0) return -1;
      introcirc->timestamp_dirty = now;
      rendcirc->timestamp_dirty = now;
      return 0;
    }
  }
  log_message(SEVERITY_INFO, "Intro (%d) and rend (%d) circs are not both ready. Stalling conn. (%d sec old)",
              introcirc->n_circ_id, rendcirc->n_circ_id, age);
  return 0;
}

void rend_client_attach_pending_streams() {
  for (size_t i = 0; i < connection_table_get().size(); ++i) {
    connection_t *conn = connection_table_get()[i];
    if (conn->type != CONN_TYPE_AP || conn->marked_for_close ||
        conn->state != AP_CONN_STATE_CIRCUIT_WAIT || !edge_is_rend_stream(conn)) {
      continue;
    }
    if (rend_client_attach_stream(conn) < 0) {
      conn->has_sent_end = 1;
      connection_mark_for_close(conn);
    }
  }
}

// Every stream waiting for a circuit, hidden-service ones and the others.
static void attach_all_pending() {
  ap_attach_all_pending();
  rend_client_attach_pending_streams();
}

int rend_client_handle_onion_request(connection_t *conn) {
  rend_cache_item_t *item = nullptr;
  const time_t now = time(nullptr);
  const int found = rend_cache_find(conn->rend_query, &item);
  if (found < 0) return -1;  // the stream layer only hands over well-formed IDs
  const bool usable = found == 1 && rend_client_usable_intro_points(conn->rend_query, now) > 0;
  if (found == 0) {
    log_message(SEVERITY_INFO, "Unknown descriptor %s. Fetching.", conn->rend_query);
  } else if (!usable) {
    // Every introduction point it names has failed us lately: fetched
    // again, the descriptor (a newer one, or the same) makes them worth
    // another try.
    log_message(SEVERITY_INFO, "Descriptor %s names no usable intro point. Refetching.",
                conn->rend_query);
  } else if (item->received_at + REND_CACHE_REFETCH_AGE > now) {
    conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
    log_message(SEVERITY_INFO, "Descriptor is here and fresh enough. Great.");
    return rend_client_attach_stream(conn);
  } else {
    log_message(SEVERITY_INFO, "Stale descriptor %s. Refetching.", conn->rend_query);
  }
  conn->state = AP_CONN_STATE_REND_DESC_WAIT;
  // The rendezvous circuit is launched together with the introduction
  // circuit once the descriptor is here, not now: it needs nothing from the
  // descriptor, but building it (a new link to its first hop included) would
  // take this process away from the fetch that the longer introduction
  // circuit waits for.
  if (rend_client_fetch_descriptor(conn->rend_query)) return 0;
  // No fetch could start, and none will wake the stream: an older copy is
  // better than nothing, and without one the client hears at once.
  if (usable) {
    log_message(SEVERITY_INFO, "Couldn't refetch descriptor %s; using the one we have.",
                conn->rend_query);
    conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
    return rend_client_attach_stream(conn);
  }
  log_message(SEVERITY_WARN, "Couldn't fetch the descriptor for %s. Closing conn.",
              conn->rend_query);
  return -1;
}

namespace {

// The directory servers asked in vain for a service's descriptor since its
// fetch began, by service ID.
std::map<std::string, std::vector<std::string>> descriptor_fetch_tried;

}  // namespace

void rend_client_descriptor_fetch_failed(const char *service_id, const char *server) {
  std::vector<std::string> &tried = descriptor_fetch_tried[service_id];
  tried.emplace_back(server);
  if (const routerinfo_t *next = dirserver_choose_excluding(tried)) {
    log_message(SEVERITY_INFO, "Fetching the descriptor of %s from %s failed; asking %s.",
                service_id, server, next->nickname.c_str());
    if (directory_initiate(next, DIR_PURPOSE_FETCH_HS_DESC, service_id, std::strlen(service_id)))
      return;
  }
  descriptor_fetch_tried.erase(service_id);
  rend_client_descriptor_arrived(service_id, 0);
}

void rend_client_descriptor_arrived(const char *service_id, int success) {
  descriptor_fetch_tried.erase(service_id);
  const bool cached = rend_cache_find(service_id, nullptr) == 1;
  // Attaching may change the table (it can close connections), so the
  // streams to wake are collected first.
  std::vector<connection_t *> waiting;
  for (connection_t *conn : connection_table_get()) {
    if (conn->type == CONN_TYPE_AP && conn->state == AP_CONN_STATE_REND_DESC_WAIT &&
        !conn->marked_for_close && !rend_cmp_service_ids(conn->rend_query, service_id)) {
      waiting.push_back(conn);
    }
  }
  for (connection_t *conn : waiting) {
    if (conn->marked_for_close) continue;
    if (success == 1 || cached) {
      log_message(SEVERITY_INFO, "Rend desc retrieved. Launching circuits.");
      conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
      if (rend_client_attach_stream(conn) < 0) {
        log_message(SEVERITY_WARN, "attaching to a rend circ failed. Closing conn.");
        conn->has_sent_end = 1;
        if (!conn->marked_for_close) connection_mark_for_close(conn);
      }
    } else {
      log_message(SEVERITY_WARN, "service id '%s' fetched failed, and not in cache. Closing conn.",
                  service_id);
      conn->has_sent_end = 1;
      connection_mark_for_close(conn);
    }
  }
}

void rend_client_intro_circ_opened(circuit_t *circ) {
  kiv_assert(circ && CIRCUIT_IS_ORIGIN(circ) && circ->cpath);
  kiv_assert(circ->purpose == CIRCUIT_PURPOSE_C_INTRODUCING);
  log_message(SEVERITY_INFO, "introcirc is open");
  attach_all_pending();
}

void rend_client_rend_circ_opened(circuit_t *circ) {
  kiv_assert(circ && CIRCUIT_IS_ORIGIN(circ));
  kiv_assert(circ->purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  log_message(SEVERITY_INFO, "rendcirc is open");
  if (rend_client_establish_rendezvous(circ) < 0) return;
  // The handshake's public value is made now, while the rendezvous point
  // answers and the longer introduction circuit is still being built,
  // rather than when the introduction is sent. A failure here is met again
  // (and closes the pair) when the introduction is made.
  if (circ->build_state && !circ->build_state->pending_final_cpath) {
    (void)make_rend_hop(circ->build_state.get());
  }
  attach_all_pending();
}

std::string rend_client_pick_intro_point(const char *service_id, time_t now) {
  rend_cache_item_t *item = nullptr;
  if (rend_cache_find(service_id, &item) < 1) {
    log_message(SEVERITY_WARN, "query '%s' didn't have valid rend desc in cache. Failing.",
                service_id);
    return std::string();
  }
  const std::vector<std::string> names = usable_intro_points(item, now);
  if (names.empty()) return std::string();
  return names[crypto_random_below(static_cast<unsigned>(names.size()))];
}

int rend_client_usable_intro_points(const char *service_id, time_t now) {
  rend_cache_item_t *item = nullptr;
  if (rend_cache_find(service_id, &item) < 1) return 0;
  return static_cast<int>(usable_intro_points(item, now).size());
}

bool rend_client_fetch_descriptor(const char *service_id) {
  if (connection_get_by_type_rend_query(CONN_TYPE_DIR, service_id)) {
    log_message(SEVERITY_INFO,
                "Would fetch a new renddesc here (for %s), but one is already in progress.",
                service_id);
    return true;
  }
  descriptor_fetch_tried.erase(service_id);
  directory_fetch(DIR_PURPOSE_FETCH_HS_DESC, service_id, std::strlen(service_id));
  // A fetch that started has its directory connection listed by now.
  return connection_get_by_type_rend_query(CONN_TYPE_DIR, service_id) != nullptr;
}

int rend_client_drop_intro_point(const char *nickname, const char *service_id, time_t now) {
  rend_cache_item_t *item = nullptr;
  switch (rend_cache_find(service_id, &item)) {
    case -1:
      log_message(SEVERITY_WARN, "Malformed service ID '%s'", service_id);
      return -1;
    case 0:
      log_message(SEVERITY_INFO, "Unknown service %s. Re-fetching descriptor.", service_id);
      (void)rend_client_fetch_descriptor(service_id);
      return 0;
    default:
      break;
  }
  // The descriptor stays as signed; the failure is remembered beside it
  // (once per nickname, with its latest time).
  auto &failures = item->intro_failures;
  std::erase_if(failures, [&](const rend_intro_failure_t &f) {
    return strcasecmp(f.nickname.c_str(), nickname) == 0 ||
           now >= f.failed_at + REND_INTRO_FAILURE_TTL;
  });
  failures.push_back({nickname, now});
  const size_t left = usable_intro_points(item, now).size();
  if (left == 0) {
    log_message(SEVERITY_INFO, "No more intro points remain for %s. Re-fetching descriptor.",
                service_id);
    (void)rend_client_fetch_descriptor(service_id);
    return 0;
  }
  log_message(SEVERITY_INFO, "%d options left for %s.", static_cast<int>(left), service_id);
  return 1;
}

int rend_client_establish_rendezvous(circuit_t *circ) {
  kiv_assert(circ && CIRCUIT_IS_ORIGIN(circ) && circ->cpath);
  log_message(SEVERITY_INFO, "Sending an ESTABLISH_RENDEZVOUS cell");
  if (crypto_strong_random(REND_COOKIE_LEN, circ->rend_cookie) < 0) {
    log_message(SEVERITY_WARN, "Couldn't get random cookie");
    return close_circ(circ);
  }
  if (relay_send_command(circ, circ->cpath->prev, 0, RELAY_ESTABLISH_RENDEZVOUS, circ->rend_cookie,
                         REND_COOKIE_LEN) < 0) {
    log_message(SEVERITY_WARN, "Couldn't send ESTABLISH_RENDEZVOUS cell");
    return close_circ(circ);
  }
  return 0;
}

int rend_client_send_introduce1(circuit_t *intro_circ, circuit_t *rend_circ) {
  kiv_assert(intro_circ && rend_circ);
  kiv_assert(intro_circ->purpose == CIRCUIT_PURPOSE_C_INTRODUCING);
  kiv_assert(rend_circ->purpose == CIRCUIT_PURPOSE_C_REND_READY);
  kiv_assert(!rend_cmp_service_ids(intro_circ->rend_query, rend_circ->rend_query));
  kiv_assert(intro_circ->cpath && rend_circ->build_state);

  rend_cache_item_t *item = nullptr;
  if (rend_cache_find(rend_circ->rend_query, &item) < 1) {
    log_message(SEVERITY_WARN, "query '%s' didn't have valid rend desc in cache. Failing.",
                rend_circ->rend_query);
    return close_pair(intro_circ, rend_circ);
  }
  crypto_pk_t *service_key = item->decoded->public_key.get();
  uint8_t payload[RELAY_PAYLOAD_SIZE];
  if (crypto_pk_key_digest(service_key, payload) < 0) {
    log_message(SEVERITY_WARN, "Couldn't hash public key.");
    return close_pair(intro_circ, rend_circ);
  }

  // One handshake per rendezvous circuit: an introduction repeated through
  // another introduction point offers the same g^x.
  build_state_t *state = rend_circ->build_state.get();
  if (!state->pending_final_cpath && make_rend_hop(state) < 0) {
    return close_pair(intro_circ, rend_circ);
  }
  cpath_hop_t *hop = state->pending_final_cpath;

  uint8_t plain[REND_INTRODUCE_PLAINTEXT_LEN];
  byte_writer_t w(plain, sizeof plain);
  // The rendezvous point's nickname, NUL-padded to 20 bytes.
  const std::string &rp = state->chosen_exit;
  const size_t rp_len = rp.size() < 19 ? rp.size() : 19;
  w.put_bytes(rp.data(), rp_len);
  w.put_zeros(20 - rp_len);
  w.put_bytes(rend_circ->rend_cookie, REND_COOKIE_LEN);
  uint8_t gx[DH_KEY_LEN];
  if (crypto_dh_export_public(hop->handshake_state.get(), gx, sizeof gx) < 0) {
    log_message(SEVERITY_WARN, "Couldn't extract g^x");
    return close_pair(intro_circ, rend_circ);
  }
  w.put_bytes(gx, sizeof gx);
  kiv_assert(w.ok() && w.written() == sizeof plain);

  // The service key's digest, then the sealed part.
  const std::span<uint8_t> sealed = std::span<uint8_t>(payload).subspan(DIGEST_LEN);
  int r = crypto_pk_hybrid_seal(service_key, plain, sizeof plain, sealed.data(), sealed.size(),
                                PK_PADDING_PKCS1_OAEP, 0);
  OPENSSL_cleanse(plain, sizeof plain);
  if (r < 0) {
    log_message(SEVERITY_WARN, "hybrid pk encrypt failed.");
    return close_pair(intro_circ, rend_circ);
  }
  kiv_assert(DIGEST_LEN + r <= static_cast<int>(RELAY_PAYLOAD_SIZE));
  if (relay_send_command(intro_circ, intro_circ->cpath->prev, 0, RELAY_INTRODUCE1, payload,
                         static_cast<size_t>(DIGEST_LEN + r)) < 0) {
    log_message(SEVERITY_WARN, "Couldn't send INTRODUCE1 cell");
    return -1;
  }
  intro_circ->purpose = CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT;
  return 0;
}

int rend_client_handle_introduce_ack(circuit_t *circ, const uint8_t *, size_t len) {
  if (circ->purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT) {
    log_message(SEVERITY_WARN, "Received REND_INTRODUCE_ACK on unexpected circuit %d",
                circ->n_circ_id);
    return close_circ(circ);
  }
  kiv_assert(circ->build_state && !circ->build_state->chosen_exit.empty());
  if (len == 0) {
    log_message(SEVERITY_INFO, "Received ack. Telling rend circ.");
    circuit_t *rend_circ =
        circuit_find_by_rend_query(circ->rend_query, CIRCUIT_PURPOSE_C_REND_READY);
    if (rend_circ) rend_circ->purpose = CIRCUIT_PURPOSE_C_REND_PENDING_JOIN;
    circ->purpose = CIRCUIT_PURPOSE_C_INTRO_FINISHED;
    close_circ(circ);
    return 0;
  }

  // Refused: move on to another introduction point by lengthening this
  // circuit to reach it.
  circ->purpose = CIRCUIT_PURPOSE_C_INTRODUCING;
  const std::string old_exit = circ->build_state->chosen_exit;
  if (rend_client_drop_intro_point(old_exit.c_str(), circ->rend_query) < 1) return 0;
  std::string next = rend_client_pick_intro_point(circ->rend_query);
  if (next.empty()) return 0;
  log_message(SEVERITY_INFO, "Got nack for %s from %s, extending to %s.", circ->rend_query,
              old_exit.c_str(), next.c_str());
  if (!router_by_nickname(next.c_str())) {
    log_message(SEVERITY_WARN, "Advertised intro point '%s' for %s is not known. Closing.",
                next.c_str(), circ->rend_query);
    return close_circ(circ);
  }
  log_message(SEVERITY_INFO, "Chose new intro point %s for %s (circ %d)", next.c_str(),
              circ->rend_query, circ->n_circ_id);
  circ->state = CIRCUIT_STATE_BUILDING;
  circ->build_state->chosen_exit = next;
  ++circ->build_state->desired_len;
  if (circuit_send_next_onion_skin(circ) < 0) {
    log_message(SEVERITY_WARN, "Couldn't extend circuit to new intro point.");
    return close_circ(circ);
  }
  return 0;
}

int rend_client_handle_rendezvous_established(circuit_t *circ, const uint8_t *, size_t) {
  if (circ->purpose != CIRCUIT_PURPOSE_C_ESTABLISH_REND) {
    log_message(SEVERITY_WARN,
                "Got a rendezvous ack when we weren't expecting one. Closing circ.");
    return close_circ(circ);
  }
  log_message(SEVERITY_INFO, "Got rendezvous ack. This circuit is now ready for rendezvous.");
  circ->purpose = CIRCUIT_PURPOSE_C_REND_READY;
  // A stream whose introduction circuit is already open can be introduced
  // now rather than at the next upkeep.
  attach_all_pending();
  return 0;
}

int rend_client_handle_rendezvous2(circuit_t *circ, const uint8_t *payload, size_t len) {
  if ((circ->purpose != CIRCUIT_PURPOSE_C_REND_READY &&
       circ->purpose != CIRCUIT_PURPOSE_C_REND_PENDING_JOIN) ||
      !circ->build_state || !circ->build_state->pending_final_cpath) {
    log_message(SEVERITY_WARN, "Got rendezvous2 cell from Bob, but not expecting it. Closing.");
    return close_circ(circ);
  }
  if (len != REND_RENDEZVOUS2_LEN) {
    log_message(SEVERITY_WARN, "Incorrect length (%d) on RENDEZVOUS2 cell.",
                static_cast<int>(len));
    return close_circ(circ);
  }
  cpath_hop_t *hop = circ->build_state->pending_final_cpath;
  kiv_assert(hop->handshake_state);
  byte_reader_t r(payload, len);
  std::span<const uint8_t> gy, kh;
  (void)r.get_span(DH_KEY_LEN, &gy);  // length checked above
  (void)r.get_span(DIGEST_LEN, &kh);
  uint8_t keys[ONION_DERIVED_LEN];
  if (crypto_dh_derive_keys(hop->handshake_state.get(), gy.data(), gy.size(), keys, sizeof keys) <
      0) {
    log_message(SEVERITY_WARN, "Couldn't complete DH handshake");
    return close_circ(circ);
  }
  // Checked before the keys are installed, so that a hop never holds keys
  // the service has not proved it shares.
  if (CRYPTO_memcmp(keys, kh.data(), DIGEST_LEN) != 0) {
    OPENSSL_cleanse(keys, sizeof keys);
    log_message(SEVERITY_WARN, "Incorrect digest of key material");
    return close_circ(circ);
  }
  const int rc = cpath_hop_init_keys(hop, std::span<const uint8_t, ONION_DERIVED_LEN>(keys).subspan<ONION_HANDSHAKE_DIGEST_LEN>(), 0);
  OPENSSL_cleanse(keys, sizeof keys);
  if (rc < 0) return close_circ(circ);
  hop->handshake_state.reset();
  circ->purpose = CIRCUIT_PURPOSE_C_REND_JOINED;
  hop->state = CPATH_STATE_OPEN;
  hop->package_window = CIRCUIT_WINDOW_START;
  hop->deliver_window = CIRCUIT_WINDOW_START;
  cpath_append_hop(&circ->cpath, hop);
  circ->build_state->pending_final_cpath = nullptr;
  // The streams waiting for this service go out at once.
  attach_all_pending();
  return 0;
}

}  // namespace kiv
