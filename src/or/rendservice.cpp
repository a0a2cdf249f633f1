// Hidden services hosted by this node.
#include "rendservice.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "bytes.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "directory.h"
#include "exit.h"
#include "log.h"
#include "onion.h"
#include "platform.h"
#include "relay.h"
#include "rendmid.h"
#include "router.h"
#include "routerlist.h"
#include "util.h"

namespace kiv {

hidden_service_list_t &hidden_services() {
  static hidden_service_list_t services;
  return services;
}

namespace {

// Uploads go to every directory server, anonymously.
bool post_to_directory_servers(const uint8_t *encoded, size_t len) {
  return directory_post_to_all(DIR_PURPOSE_UPLOAD_HS_DESC,
                               reinterpret_cast<const char *>(encoded), len) > 0;
}

}  // namespace

seam_t<bool(const uint8_t *, size_t)> hidden_service_post_seam{post_to_directory_servers};

namespace {

const char *ipv4_text(uint32_t host_order, char *buf, size_t len) {
  std::snprintf(buf, len, "%u.%u.%u.%u", host_order >> 24, (host_order >> 16) & 0xff,
                (host_order >> 8) & 0xff, host_order & 0xff);
  return buf;
}

// Appends the service being built to the list, or drops it when it maps no
// port (not an error: the other services still run).
void finish_service(std::unique_ptr<hidden_service_t> service,
                    std::vector<std::unique_ptr<hidden_service_t>> *list) {
  if (!service) return;
  if (service->port_maps.empty()) {
    log_message(SEVERITY_WARN, "Hidden service with no ports configured; ignoring.");
    return;
  }
  log_message(SEVERITY_DEBUG, "Configuring service with directory %s",
              service->service_dir.c_str());
  for (const hs_port_map_t &m : service->port_maps) {
    char addr[16];
    log_message(SEVERITY_DEBUG, "Service maps port %d to %s:%d", m.virtual_port,
                ipv4_text(m.target_addr, addr, sizeof addr), m.target_port);
  }
  list->push_back(std::move(service));
}

hidden_service_t *service_of_circuit(const circuit_t *circ) {
  return hidden_service_by_key_digest(circ->rend_pk_digest);
}

const char *service_id_of_digest(const uint8_t *digest, char *out) {
  if (rend_service_id_from_digest(digest, out) < 0) out[0] = '\0';
  return out;
}

int launch_intro(hidden_service_t *service, const char *nickname) {
  log_message(SEVERITY_INFO, "Launching circuit to introduction point %s for service %s",
              nickname, service->service_id);
  ++service->intro_launches;
  circuit_t *circ = circuit_launch(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, nickname);
  if (!circ) {
    log_message(SEVERITY_WARN, "Can't launch circuit to establish introduction at '%s'",
                nickname);
    return -1;
  }
  strlcpy(circ->rend_query, service->service_id, sizeof circ->rend_query);
  std::memcpy(circ->rend_pk_digest, service->key_digest, DIGEST_LEN);
  return 0;
}

}  // namespace

// ---- Configuration ---------------------------------------------------------------

int hidden_services_configure(const options_t *opts, time_t now) {
  kiv_assert(opts);
  hidden_services_free_all();
  std::vector<hidden_service_config_t> configs;
  if (hidden_service_lines_parse(opts->HiddenServiceLines, &configs) < 0) return -1;
  std::vector<std::unique_ptr<hidden_service_t>> list;
  for (hidden_service_config_t &c : configs) {
    auto service = std::make_unique<hidden_service_t>();
    service->service_dir = std::move(c.dir);
    service->port_maps = std::move(c.port_maps);
    service->preferred_intro_nodes = std::move(c.nodes);
    service->excluded_intro_nodes = std::move(c.excluded_nodes);
    service->intro_window_start = now;
    finish_service(std::move(service), &list);
  }
  hidden_services() = std::move(list);
  return 0;
}

void hidden_services_free_all() { hidden_services().clear(); }

// ---- Keys ----------------------------------------------------------------------

namespace {

// Loads or creates one service's key and writes its hostname file. 0 or -1.
int load_service_key(hidden_service_t *service) {
  const char *dir = service->service_dir.c_str();
  log_message(SEVERITY_INFO, "Loading hidden-service keys from '%s'", dir);
  if (check_directory(dir, 1) < 0) return -1;
  std::string key_path = service->service_dir + "/private_key";
  std::string host_path = service->service_dir + "/hostname";
  if (key_path.size() >= HS_MAX_PATH_LEN || host_path.size() >= HS_MAX_PATH_LEN) {
    log_message(SEVERITY_WARN, "Directory name too long: '%s'", dir);
    return -1;
  }
  crypto_pk_ptr key(key_load_or_create(key_path.c_str()));
  if (!key) return -1;
  if (rend_service_id_compute(key.get(), service->service_id) < 0) {
    log_message(SEVERITY_WARN, "Couldn't encode service ID");
    return -1;
  }
  if (crypto_pk_key_digest(key.get(), service->key_digest) < 0) {
    log_message(SEVERITY_WARN, "Couldn't compute hash of public key");
    return -1;
  }
  std::string hostname = std::string(service->service_id) + ".onion\n";
  if (write_file(host_path.c_str(), hostname.c_str()) < 0) return -1;
  service->key_pair = std::move(key);
  return 0;
}

}  // namespace

int hidden_services_load_keys() {
  for (auto &service : hidden_services()) {
    if (service->key_pair) continue;
    if (load_service_key(service.get()) < 0) return -1;
  }
  return 0;
}

int hidden_services_prepare(const options_t *opts, hidden_services_plan_t *plan, time_t now) {
  kiv_assert(opts && plan);
  *plan = hidden_services_plan_t{};
  if (hidden_service_lines_parse(opts->HiddenServiceLines, &plan->configs) < 0) return -1;
  for (const hidden_service_config_t &c : plan->configs) {
    plan->fresh.emplace_back();
    bool running = false;
    for (const auto &service : hidden_services()) running |= service->service_dir == c.dir;
    if (running || c.port_maps.empty()) continue;
    auto service = std::make_unique<hidden_service_t>();
    service->service_dir = c.dir;
    service->intro_window_start = now;
    if (load_service_key(service.get()) < 0) return -1;
    plan->fresh.back() = std::move(service);
  }
  return 0;
}

void hidden_services_apply(hidden_services_plan_t *plan) {
  kiv_assert(plan && plan->fresh.size() == plan->configs.size());
  std::vector<std::unique_ptr<hidden_service_t>> list;
  for (size_t i = 0; i < plan->configs.size(); ++i) {
    hidden_service_config_t &c = plan->configs[i];
    // A service without ports is ignored, as at start-up: one that runs
    // now stops below.
    if (c.port_maps.empty()) continue;
    std::unique_ptr<hidden_service_t> service = std::move(plan->fresh[i]);
    for (auto &running : hidden_services()) {
      if (!service && running && running->service_dir == c.dir) service = std::move(running);
    }
    // (Neither prepared nor running: a directory named twice, taken once.)
    if (!service) continue;
    service->port_maps = std::move(c.port_maps);
    service->preferred_intro_nodes = std::move(c.nodes);
    service->excluded_intro_nodes = std::move(c.excluded_nodes);
    finish_service(std::move(service), &list);
  }
  // A service no longer configured stops: its circuits close, so that no
  // introduction reaches a service that is gone.
  for (auto &gone : hidden_services()) {
    if (!gone) continue;
    log_message(SEVERITY_NOTICE, "Hidden service %s is no longer configured; closing its circuits.",
                gone->service_id);
    for (uint8_t purpose : {CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, CIRCUIT_PURPOSE_S_INTRO_ESTABLISHED,
                            CIRCUIT_PURPOSE_S_CONNECT_REND, CIRCUIT_PURPOSE_S_REND_JOINED}) {
      while (circuit_t *circ = circuit_find_next_by_service_key(nullptr, gone->key_digest, purpose))
        circuit_mark_for_close(circ);
    }
  }
  hidden_services() = std::move(list);
  *plan = hidden_services_plan_t{};
}

hidden_service_t *hidden_service_by_key_digest(const uint8_t *digest) {
  for (auto &service : hidden_services()) {
    if (service->key_pair && std::memcmp(service->key_digest, digest, DIGEST_LEN) == 0) {
      return service.get();
    }
  }
  return nullptr;
}

// ---- Introduction points -----------------------------------------------------------

circuit_t *hidden_service_find_intro_circ(const char *nickname, const uint8_t *digest) {
  for (uint8_t purpose : {CIRCUIT_PURPOSE_S_INTRO_ESTABLISHED, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO}) {
    for (circuit_t *c = circuit_find_next_by_service_key(nullptr, digest, purpose); c;
         c = circuit_find_next_by_service_key(c, digest, purpose)) {
      if (c->build_state && !strcasecmp(c->build_state->chosen_exit.c_str(), nickname)) return c;
    }
  }
  return nullptr;
}

void hidden_services_maintain_intro_points(time_t now) {
  for (auto &owned : hidden_services()) {
    hidden_service_t *service = owned.get();
    if (!service->key_pair) continue;
    if (service->intro_window_start + HS_INTRO_LAUNCH_WINDOW < now) {
      service->intro_window_start = now;
      service->intro_launches = 0;
    } else if (service->intro_launches >= HS_MAX_INTRO_LAUNCHES) {
      continue;
    }
    slist_t *used = slist_new();
    bool changed = false;
    for (size_t i = 0; i < service->intro_point_names.size();) {
      const std::string &name = service->intro_point_names[i];
      routerinfo_t *router = router_by_nickname(name.c_str());
      if (router) slist_add(used, router);
      if (!router || !hidden_service_find_intro_circ(name.c_str(), service->key_digest)) {
        log_message(SEVERITY_INFO, "Giving up on %s as intro point for %s.", name.c_str(),
                    service->service_id);
        service->intro_point_names[i] = std::move(service->intro_point_names.back());
        service->intro_point_names.pop_back();
        service->descriptor_stale = true;
        changed = true;
        continue;
      }
      ++i;
    }
    if (!changed && service->intro_point_names.size() >= HS_NUM_INTRO_POINTS) {
      service->intro_window_start = now;
      service->intro_launches = 0;
      slist_free(used);
      continue;
    }
    std::vector<std::string> picked;
    while (service->intro_point_names.size() < HS_NUM_INTRO_POINTS) {
      routerinfo_t *router =
          router_pick_random(service->preferred_intro_nodes.c_str(),
                             service->excluded_intro_nodes.c_str(), used);
      if (!router) {
        log_message(SEVERITY_WARN, "Could only establish %d introduction points for %s",
                    static_cast<int>(service->intro_point_names.size()), service->service_id);
        break;
      }
      slist_add(used, router);
      service->intro_point_names.push_back(router->nickname);
      picked.push_back(router->nickname);
      log_message(SEVERITY_INFO, "Picked router %s as an intro point for %s.",
                  router->nickname.c_str(), service->service_id);
      changed = true;
    }
    slist_free(used);
    for (const std::string &name : picked) {
      if (launch_intro(service, name.c_str()) < 0) {
        log_message(SEVERITY_WARN, "Error launching circuit to node %s for service %s",
                    name.c_str(), service->service_id);
      }
    }
  }
}

void hidden_service_intro_circ_opened(circuit_t *circ) {
  kiv_assert(circ && CIRCUIT_IS_ORIGIN(circ));
  kiv_assert(circ->purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
  kiv_assert(circ->cpath);
  char id[REND_SERVICE_ID_LEN + 1];
  service_id_of_digest(circ->rend_pk_digest, id);
  hidden_service_t *service = service_of_circuit(circ);
  if (!service) {
    log_message(SEVERITY_WARN, "Unrecognized service ID %s on introduction circuit %d", id,
                circ->n_circ_id);
    circuit_mark_for_close(circ);
    return;
  }
  log_message(SEVERITY_INFO, "Established circuit %d as introduction point for service %s",
              circ->n_circ_id, id);
  std::vector<uint8_t> payload;
  if (rend_establish_intro_build(service->key_pair.get(), circ->cpath->prev->handshake_digest,
                                 &payload) < 0) {
    log_message(SEVERITY_WARN, "Couldn't sign introduction request");
    circuit_mark_for_close(circ);
    return;
  }
  if (relay_send_command(circ, circ->cpath->prev, 0, RELAY_ESTABLISH_INTRO, payload.data(),
                         payload.size()) < 0) {
    log_message(SEVERITY_WARN, "Couldn't send introduction request for service %s on circuit %d",
                id, circ->n_circ_id);
    if (!circ->marked_for_close) circuit_mark_for_close(circ);
  }
}

int hidden_service_handle_intro_established(circuit_t *circ, const uint8_t *, size_t) {
  if (circ->purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO) {
    log_message(SEVERITY_WARN, "received INTRO_ESTABLISHED cell on non-intro circuit");
    if (!circ->marked_for_close) circuit_mark_for_close(circ);
    return -1;
  }
  hidden_service_t *service = service_of_circuit(circ);
  if (!service) {
    log_message(SEVERITY_WARN, "Unknown service on introduction circuit %d", circ->n_circ_id);
    if (!circ->marked_for_close) circuit_mark_for_close(circ);
    return -1;
  }
  service->descriptor_stale = true;
  circ->purpose = CIRCUIT_PURPOSE_S_INTRO_ESTABLISHED;
  return 0;
}

// ---- Introductions and rendezvous ---------------------------------------------------

cpath_hop_t *hidden_service_prepare_rend_hop(const uint8_t *gx, size_t gx_len) {
  // A key pair made ahead of need when one is waiting (its public value is
  // already computed), so that only the derivation is left to do here.
  crypto_dh_ptr dh(onion_dh_take());
  if (!dh) {
    log_message(SEVERITY_WARN, "Couldn't build DH state or generate public key");
    return nullptr;
  }
  uint8_t keys[ONION_DERIVED_LEN];
  if (crypto_dh_derive_keys(dh.get(), gx, gx_len, keys, sizeof keys) < 0) {
    log_message(SEVERITY_WARN, "Couldn't complete DH handshake");
    return nullptr;
  }
  // The client sits beyond this hop, so its keys run the other way round.
  auto *hop = new cpath_hop_t;
  hop->handshake_kind = ONION_KIND_REND;
  const int rc = cpath_hop_init_keys(hop, std::span<const uint8_t, ONION_DERIVED_LEN>(keys).subspan<ONION_HANDSHAKE_DIGEST_LEN>(), 1);
  std::memcpy(hop->handshake_digest, keys, ONION_HANDSHAKE_DIGEST_LEN);
  OPENSSL_cleanse(keys, sizeof keys);
  if (rc < 0) {
    cpath_hop_release(hop);
    return nullptr;
  }
  hop->handshake_state = std::move(dh);
  return hop;
}

namespace {

// The replay cache: digests of sealed introductions with the time each was
// first acted on, and the same in the order they came (oldest first), so
// that expiry and the size bound cost no walk over the whole cache.
std::unordered_map<std::string, time_t> replay_seen_at;
std::deque<std::pair<time_t, std::string>> replay_order;

void replay_forget_oldest() {
  auto &[seen, key] = replay_order.front();
  auto it = replay_seen_at.find(key);
  if (it != replay_seen_at.end() && it->second == seen) replay_seen_at.erase(it);
  replay_order.pop_front();
}

}  // namespace

bool hidden_service_replay_seen(const uint8_t *digest, time_t now) {
  while (!replay_order.empty() && replay_order.front().first + HS_REPLAY_CACHE_SECONDS <= now) {
    replay_forget_oldest();
  }
  std::string key(reinterpret_cast<const char *>(digest), DIGEST_LEN);
  auto it = replay_seen_at.find(key);
  // (An entry stamped after now, the clock having gone back, still counts.)
  if (it != replay_seen_at.end() && now < it->second + HS_REPLAY_CACHE_SECONDS) return true;
  replay_seen_at[key] = now;
  replay_order.emplace_back(now, std::move(key));
  // Times out of order (a clock set back) can leave stale entries in the
  // queue; both stay bounded all the same.
  while (replay_seen_at.size() > HS_REPLAY_CACHE_MAX || replay_order.size() > 2 * HS_REPLAY_CACHE_MAX) {
    replay_forget_oldest();
  }
  return false;
}

size_t hidden_service_replay_cache_size() { return replay_seen_at.size(); }

void hidden_service_replay_cache_clear() {
  replay_seen_at.clear();
  replay_order.clear();
}

namespace {

// The service an INTRODUCE2 cell on circ is for, read from the front of r
// (the digest of the service's key): null, after a warning, when circ is
// not one of our introduction circuits, the cell is short, or the service
// is unknown or not the one this circuit introduces.
hidden_service_t *introduce2_service(const circuit_t *circ, byte_reader_t *r) {
  if (circ->purpose != CIRCUIT_PURPOSE_S_INTRO_ESTABLISHED) {
    log_message(SEVERITY_WARN, "Got an INTRODUCE2 over a non-introduction circuit %d",
                circ->n_circ_id);
    return nullptr;
  }
  if (r->remaining() < REND_INTRODUCE2_MIN_LEN) {
    log_message(SEVERITY_WARN, "Got a truncated INTRODUCE2 cell on circ %d", circ->n_circ_id);
    return nullptr;
  }
  uint8_t pk_id[DIGEST_LEN];
  (void)r->get_bytes(pk_id, sizeof pk_id);  // length checked above
  char claimed[REND_SERVICE_ID_LEN + 1];
  service_id_of_digest(pk_id, claimed);
  hidden_service_t *service = hidden_service_by_key_digest(pk_id);
  if (!service) {
    log_message(SEVERITY_WARN, "Got an INTRODUCE2 cell for an unrecognized service %s", claimed);
    return nullptr;
  }
  if (std::memcmp(circ->rend_pk_digest, pk_id, DIGEST_LEN) != 0) {
    log_message(SEVERITY_WARN, "Got an INTRODUCE2 cell for the wrong service (%s)", claimed);
    return nullptr;
  }
  return service;
}

// What a client's introduction says, opened: the rendezvous point's
// nickname, the rendezvous cookie and the client's half of the handshake
// (views into plain).
struct introduction_t {
  uint8_t plain[RELAY_PAYLOAD_SIZE];
  const char *rp_nickname = nullptr;
  uint8_t cookie[REND_COOKIE_LEN];
  std::span<const uint8_t> gx;
};

// Opens the part sealed to the service's key and reads it into *out; false
// after a warning when it does not open or is malformed.
bool introduce2_open(crypto_pk_t *key, std::span<const uint8_t> sealed, introduction_t *out) {
  if (sealed.size() < static_cast<size_t>(crypto_pk_size(key))) {
    log_message(SEVERITY_WARN, "PK-encrypted portion of INTRODUCE2 cell was truncated");
    return false;
  }
  // The plaintext is never longer than the sealed part (nor than one block).
  uint8_t *plain = out->plain;
  int n = crypto_pk_hybrid_open(key, sealed.data(), sealed.size(), plain, sizeof out->plain,
                                PK_PADDING_PKCS1_OAEP, 1);
  if (n < 0) {
    log_message(SEVERITY_WARN, "Couldn't decrypt INTRODUCE2 cell");
    return false;
  }
  const void *nul = std::memchr(plain, 0, n < 20 ? static_cast<size_t>(n) : 20);
  if (!nul || nul == plain) {
    log_message(SEVERITY_WARN, "Couldn't find a null-padded nickname in INTRODUCE2 cell");
    return false;
  }
  const char *rp_nickname = reinterpret_cast<const char *>(plain);
  if (!rend_nickname_is_valid(rp_nickname, std::strlen(rp_nickname))) {
    log_message(SEVERITY_WARN, "Nickname in INTRODUCE2 cell contains illegal character.");
    return false;
  }
  if (static_cast<size_t>(n) != REND_INTRODUCE_PLAINTEXT_LEN) {
    log_message(SEVERITY_WARN, "Bad length for INTRODUCE2 cell.");
    return false;
  }
  byte_reader_t pr(plain, static_cast<size_t>(n));
  (void)pr.skip(20);
  (void)pr.get_bytes(out->cookie, sizeof out->cookie);
  (void)pr.get_span(DH_KEY_LEN, &out->gx);
  out->rp_nickname = rp_nickname;
  return true;
}

// Whoever saw an introduction on its way (its introduction point, a link
// it crossed) could otherwise send it again and again, and have the
// service build a circuit to the rendezvous point each time. A client
// that introduces itself again seals afresh, so its sealed part differs.
// True, after a warning, when the sealed part is a replay (or cannot be
// digested).
bool introduce2_is_replay(const hidden_service_t *service, const circuit_t *circ,
                          std::span<const uint8_t> sealed, time_t now) {
  uint8_t sealed_digest[DIGEST_LEN];
  if (crypto_sha1(sealed.data(), sealed.size(), sealed_digest) < 0) {
    log_message(SEVERITY_WARN, "Couldn't digest INTRODUCE2 cell");
    return true;
  }
  if (hidden_service_replay_seen(sealed_digest, now)) {
    log_message_ratelim(60, SEVERITY_WARN,
                        "Dropping a replayed INTRODUCE2 cell for service %s on circ %d: the same "
                        "introduction arrived within the last %d seconds.",
                        service->service_id, circ->n_circ_id,
                        static_cast<int>(HS_REPLAY_CACHE_SECONDS));
    return true;
  }
  return false;
}

// Launches the circuit to the rendezvous point the client named, its last
// hop's handshake ready for when it opens. Returns 0, or -1 when no
// circuit could be launched or the handshake not prepared.
int introduce2_launch_rend(const hidden_service_t *service, const introduction_t &intro) {
  // The circuit to the rendezvous point is the longest wait of the
  // rendezvous, so its first onion skin goes out before the handshake with
  // the client is computed: the relays work on the circuit meanwhile. It
  // cannot open before this function returns (that takes cells from the
  // network), and a failure below closes it before it is relaunched.
  circuit_t *launched = circuit_launch(CIRCUIT_PURPOSE_S_CONNECT_REND, intro.rp_nickname);
  log_message(SEVERITY_INFO, "Accepted intro; launching circuit to '%s' (cookie %s) for service %s",
              intro.rp_nickname, hex_str(intro.cookie, 4), service->service_id);
  if (!launched) {
    log_message(SEVERITY_WARN, "Can't launch circuit to rendezvous point '%s' for service %s",
                intro.rp_nickname, service->service_id);
    return -1;
  }
  cpath_hop_t *hop = hidden_service_prepare_rend_hop(intro.gx.data(), intro.gx.size());
  if (!hop) {
    if (!launched->marked_for_close) circuit_mark_for_close(launched);
    return -1;
  }
  std::memcpy(launched->rend_pk_digest, service->key_digest, DIGEST_LEN);
  std::memcpy(launched->rend_cookie, intro.cookie, REND_COOKIE_LEN);
  strlcpy(launched->rend_query, service->service_id, sizeof launched->rend_query);
  kiv_assert(launched->build_state && !launched->build_state->pending_final_cpath);
  launched->build_state->pending_final_cpath = hop;
  return 0;
}

}  // namespace

int hidden_service_handle_introduce2(circuit_t *circ, const uint8_t *payload, size_t len,
                                     time_t now) {
  char id[REND_SERVICE_ID_LEN + 1];
  service_id_of_digest(circ->rend_pk_digest, id);
  log_message(SEVERITY_INFO, "Received INTRODUCE2 cell for service %s on circ %d", id,
              circ->n_circ_id);
  byte_reader_t r(payload, len);
  hidden_service_t *service = introduce2_service(circ, &r);
  if (!service) return -1;
  const std::span<const uint8_t> sealed = r.rest();
  introduction_t intro;
  if (!introduce2_open(service->key_pair.get(), sealed, &intro)) return -1;
  if (introduce2_is_replay(service, circ, sealed, now)) return -1;
  return introduce2_launch_rend(service, intro);
}

void hidden_service_relaunch_rend(circuit_t *old_circ) {
  kiv_assert(old_circ && old_circ->purpose == CIRCUIT_PURPOSE_S_CONNECT_REND);
  build_state_t *old_state = old_circ->build_state.get();
  // Without the handshake hop there is nothing to complete at the
  // rendezvous point (the introduction failed before it was made).
  if (!old_state || !old_state->pending_final_cpath) return;
  if (old_state->relaunch_count > HS_MAX_REND_RELAUNCHES) {
    log_message(SEVERITY_INFO,
                "Attempt to build circuit to %s for rendezvous has failed too many times; "
                "giving up.",
                old_state->chosen_exit.c_str());
    return;
  }
  log_message(SEVERITY_INFO, "Reattempting rendezvous circuit to %s",
              old_state->chosen_exit.c_str());
  circuit_t *circ = circuit_launch(CIRCUIT_PURPOSE_S_CONNECT_REND, old_state->chosen_exit.c_str());
  if (!circ) {
    log_message(SEVERITY_WARN, "Couldn't relaunch rendezvous circuit to %s",
                old_state->chosen_exit.c_str());
    return;
  }
  build_state_t *state = circ->build_state.get();
  kiv_assert(state);
  state->relaunch_count = old_state->relaunch_count + 1;
  if (state->pending_final_cpath) cpath_hop_release(state->pending_final_cpath);
  state->pending_final_cpath = old_state->pending_final_cpath;
  old_state->pending_final_cpath = nullptr;
  std::memcpy(circ->rend_query, old_circ->rend_query, sizeof circ->rend_query);
  std::memcpy(circ->rend_pk_digest, old_circ->rend_pk_digest, DIGEST_LEN);
  std::memcpy(circ->rend_cookie, old_circ->rend_cookie, REND_COOKIE_LEN);
}

void hidden_service_rend_circ_opened(circuit_t *circ) {
  kiv_assert(circ && circ->purpose == CIRCUIT_PURPOSE_S_CONNECT_REND);
  kiv_assert(circ->cpath && circ->build_state && circ->build_state->pending_final_cpath);
  cpath_hop_t *hop = circ->build_state->pending_final_cpath;
  char id[REND_SERVICE_ID_LEN + 1];
  service_id_of_digest(circ->rend_pk_digest, id);
  log_message(SEVERITY_INFO, "Done building circuit %d to rendezvous with cookie %s for service %s",
              circ->n_circ_id, hex_str(circ->rend_cookie, 4), id);
  if (!service_of_circuit(circ)) {
    log_message(SEVERITY_WARN, "Internal error: unrecognized service ID on introduction circuit");
    circuit_mark_for_close(circ);
    return;
  }
  uint8_t payload[REND_RENDEZVOUS1_LEN];
  byte_writer_t w(payload, sizeof payload);
  w.put_bytes(circ->rend_cookie, REND_COOKIE_LEN);
  uint8_t gy[DH_KEY_LEN];
  if (!hop->handshake_state ||
      crypto_dh_export_public(hop->handshake_state.get(), gy, sizeof gy) < 0) {
    log_message(SEVERITY_WARN, "Couldn't get DH public key");
    circuit_mark_for_close(circ);
    return;
  }
  w.put_bytes(gy, sizeof gy);
  w.put_bytes(hop->handshake_digest, DIGEST_LEN);
  kiv_assert(w.ok() && w.written() == sizeof payload);
  if (relay_send_command(circ, circ->cpath->prev, 0, RELAY_RENDEZVOUS1, payload,
                         sizeof payload) < 0) {
    log_message(SEVERITY_WARN, "Couldn't send RENDEZVOUS1 cell");
    if (!circ->marked_for_close) circuit_mark_for_close(circ);
    return;
  }
  hop->handshake_state.reset();
  hop->state = CPATH_STATE_OPEN;
  hop->package_window = CIRCUIT_WINDOW_START;
  hop->deliver_window = CIRCUIT_WINDOW_START;
  cpath_append_hop(&circ->cpath, hop);
  circ->build_state->pending_final_cpath = nullptr;
  circ->purpose = CIRCUIT_PURPOSE_S_REND_JOINED;
}

// ---- Descriptors ------------------------------------------------------------------

void hidden_service_rebuild_descriptor(hidden_service_t *service, time_t now) {
  auto desc = std::make_unique<rend_descriptor_t>();
  desc->public_key.reset(crypto_pk_ref(service->key_pair.get()));
  desc->published_at = static_cast<uint32_t>(now);
  for (const std::string &name : service->intro_point_names) {
    if (!router_by_nickname(name.c_str())) continue;
    circuit_t *c = hidden_service_find_intro_circ(name.c_str(), service->key_digest);
    if (!c || c->purpose != CIRCUIT_PURPOSE_S_INTRO_ESTABLISHED) continue;
    desc->intro_nicknames.push_back(name);
  }
  service->descriptor = std::move(desc);
}

void hidden_services_publish(int force, time_t now) {
  for (auto &owned : hidden_services()) {
    hidden_service_t *service = owned.get();
    if (!service->key_pair) continue;
    if (force) service->descriptor_stale = true;
    if (!service->descriptor_stale) continue;
    hidden_service_rebuild_descriptor(service, now);
    // A descriptor without introduction points only tells clients that the
    // service cannot be reached, and they would keep it for a quarter of an
    // hour: nothing is published until an introduction point is established
    // (the descriptor stays stale until then).
    if (service->descriptor->intro_nicknames.empty()) {
      log_message(SEVERITY_INFO, "No introduction point established yet for %s; not publishing.",
                  service->service_id);
      continue;
    }
    std::vector<uint8_t> encoded;
    if (rend_descriptor_encode(service->descriptor.get(), service->key_pair.get(), &encoded) < 0) {
      log_message(SEVERITY_WARN, "Couldn't encode service descriptor; not uploading");
      continue;
    }
    if (!hidden_service_post_seam(encoded.data(), encoded.size())) {
      log_message(SEVERITY_WARN, "No directory client to upload the descriptor of %s",
                  service->service_id);
      continue;
    }
    service->descriptor_stale = false;
  }
}

// ---- Streams ---------------------------------------------------------------------

int hidden_service_map_stream(connection_t *stream, circuit_t *circ) {
  kiv_assert(stream && circ && circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED);
  log_message(SEVERITY_DEBUG, "beginning to hunt for addr/port");
  hidden_service_t *service = service_of_circuit(circ);
  if (!service) {
    char id[REND_SERVICE_ID_LEN + 1];
    log_message(SEVERITY_WARN,
                "Couldn't find any service associated with pk %s on rendezvous circuit %d; "
                "closing",
                service_id_of_digest(circ->rend_pk_digest, id), circ->n_circ_id);
    return -1;
  }
  for (const hs_port_map_t &m : service->port_maps) {
    if (m.virtual_port == stream->port) {
      stream->addr = m.target_addr;
      stream->port = m.target_port;
      return 0;
    }
  }
  log_message(SEVERITY_INFO, "No virtual port mapping exists for port %d on service %s",
              stream->port, service->service_id);
  return -1;
}

int hidden_service_handle_begin(const relay_header_t &rh, std::span<const uint8_t> data,
                                circuit_t *circ) {
  kiv_assert(circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED);
  // The client is the hop that joined at the rendezvous point.
  cpath_hop_t *layer_hint = circ->cpath ? circ->cpath->prev : nullptr;
  std::string host;  // a hidden service needs only the port
  uint16_t port = 0;
  if (!exit_begin_read(data, rh.stream_id, circ, layer_hint, &host, &port)) return 0;

  connection_ptr stream = exit_stream_new(rh.stream_id, port);
  log_message(SEVERITY_DEBUG, "begin is for rendezvous. configuring stream.");
  stream->address = "(rendezvous)";
  stream->state = EXIT_CONN_STATE_CONNECTING;
  kiv_assert(circ->rend_query[0]);
  strlcpy(stream->rend_query, circ->rend_query, sizeof stream->rend_query);
  if (hidden_service_map_stream(stream.get(), circ) < 0) {
    log_message(SEVERITY_INFO, "Didn't find rendezvous service (port %d)", stream->port);
    const uint8_t end[1] = {END_REASON_EXIT_POLICY};
    (void)relay_send_command(circ, layer_hint, rh.stream_id, RELAY_END, end, 1);
    stream->has_sent_end = 1;
    if (!circ->marked_for_close) circuit_mark_for_close(circ);
    return 0;
  }
  log_message(SEVERITY_DEBUG, "Finished assigning addr/port");
  stream->cpath_layer = layer_hint;
  // Owned by the circuit's list until its connect lists it.
  connection_t *s = stream.release();
  circuit_link_stream(circ, &circ->n_streams, s);
  exit_start_connect(s);
  return 0;
}

}  // namespace kiv
