// Hidden services hosted by this node.
//
// For each configured service the node keeps a key and service ID in the
// service's own directory, keeps three introduction points with open
// introduction circuits, publishes a signed descriptor naming them, answers
// introductions by building a circuit to the client's rendezvous point and
// completing the handshake there, and maps each incoming stream's port to a
// local address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "config.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "or.h"
#include "relay.h"
#include "rendcommon.h"
#include "seams.h"

namespace kiv {

struct circuit_t;
struct cpath_hop_t;
struct connection_t;
struct options_t;
struct routerinfo_t;

constexpr int HS_NUM_INTRO_POINTS = 3;
// Introduction circuits launched per service within one window, at most.
constexpr int HS_MAX_INTRO_LAUNCHES = 10;
constexpr time_t HS_INTRO_LAUNCH_WINDOW = 600;
// A circuit to a client's rendezvous point is relaunched while its relaunch
// count is at most this.
constexpr int HS_MAX_REND_RELAUNCHES = 3;
// Unforced descriptor uploads happen at most this often.
constexpr time_t HS_PUBLISH_CHECK_PERIOD = 5;
// Longest path of a file in a service's directory.
constexpr size_t HS_MAX_PATH_LEN = 512;
// Introductions already acted on are remembered, by a digest of their
// sealed part, for this long (a replayed one is dropped unanswered) and up
// to this many at once (the oldest are forgotten first).
constexpr time_t HS_REPLAY_CACHE_SECONDS = 3600;
constexpr size_t HS_REPLAY_CACHE_MAX = 16384;

struct hidden_service_t {
  std::string service_dir;
  std::vector<hs_port_map_t> port_maps;
  std::string preferred_intro_nodes;
  std::string excluded_intro_nodes;
  crypto_pk_ptr key_pair;
  char service_id[REND_SERVICE_ID_LEN + 1] = {};
  uint8_t key_digest[DIGEST_LEN] = {};
  std::vector<std::string> intro_point_names;
  time_t intro_window_start = 0;
  int intro_launches = 0;
  rend_descriptor_ptr descriptor;
  bool descriptor_stale = true;
};

// The configured services, in configuration order: the module's one list,
// which it owns (tests reach the services through it).
using hidden_service_list_t = std::vector<std::unique_ptr<hidden_service_t>>;
hidden_service_list_t &hidden_services();

// The test seam of the service's uploads: where a service's encoded
// descriptor goes (the real function posts it anonymously to every
// directory server). Returns whether an upload started; when none did, the
// descriptor stays stale, with a warning, and goes at the next pass. Tests
// read what would be uploaded.
extern seam_t<bool(const uint8_t *encoded, size_t len)> hidden_service_post_seam;

// Rebuilds the service list from the HiddenService lines of opts (keys are
// loaded separately). 0, or -1 after a warning when the lines are wrong, in
// which case the list is left empty. `now` starts each service's launch
// window.
[[nodiscard]] int hidden_services_configure(const options_t *opts, time_t now = time(nullptr));

// Loads or creates the key of every service that has none yet in its
// directory (made 0700 when missing) and writes its hostname file. 0 or -1.
[[nodiscard]] int hidden_services_load_keys();

// A change of the HiddenService lines while the node runs, in two steps so
// that a configuration that fails changes nothing: prepare reads the lines
// of opts and loads or creates the keys of services that are not running
// yet (0, or -1 logged, with the running services untouched); apply then
// makes the list: running services named again keep their keys,
// introduction points and descriptor and take the new ports and node
// lists, the new ones start, and those no longer named stop, their
// circuits closed.
struct hidden_services_plan_t {
  std::vector<hidden_service_config_t> configs;
  std::vector<std::unique_ptr<hidden_service_t>> fresh;  // per config; null: running already
};
[[nodiscard]] int hidden_services_prepare(const options_t *opts, hidden_services_plan_t *plan,
                                          time_t now = time(nullptr));
void hidden_services_apply(hidden_services_plan_t *plan);

// Drops every configured service (tests, reconfiguration).
void hidden_services_free_all();

// Replaces introduction points that have gone and launches circuits to new
// ones, within the launch limit.
void hidden_services_maintain_intro_points(time_t now = time(nullptr));

// Uploads the descriptor of every service whose descriptor is stale (every
// service when force is set). A service with no established introduction
// point publishes nothing and stays stale.
void hidden_services_publish(int force, time_t now = time(nullptr));

// A circuit of purpose CIRCUIT_PURPOSE_S_ESTABLISH_INTRO or
// CIRCUIT_PURPOSE_S_CONNECT_REND has been built.
void hidden_service_intro_circ_opened(circuit_t *circ);
void hidden_service_rend_circ_opened(circuit_t *circ);
// The service's end of a rendezvous handshake with the client's public
// value gx: a hop holding a new key pair, keyed (in reverse, the client being
// beyond it) from the shared secret, with the key hash that proves it. Null
// (logged) when gx is refused or the keys cannot be made.
cpath_hop_t *hidden_service_prepare_rend_hop(const uint8_t *gx, size_t gx_len);
// A CIRCUIT_PURPOSE_S_CONNECT_REND circuit failed before its last hop:
// another is launched to the same rendezvous point, taking over the pending
// handshake, unless it has been tried too often.
void hidden_service_relaunch_rend(circuit_t *old_circ);

// Answers from introduction points, handed over by the rendezvous dispatch.
// 0, or -1 (logged; the introduction is dropped, or the circuit closed).
int hidden_service_handle_intro_established(circuit_t *circ, const uint8_t *payload, size_t len);
int hidden_service_handle_introduce2(circuit_t *circ, const uint8_t *payload, size_t len,
                                     time_t now = time(nullptr));

// The replay cache of introductions: true when `digest` was remembered less
// than HS_REPLAY_CACHE_SECONDS before now; otherwise it is remembered from
// now on and the result is false.
bool hidden_service_replay_seen(const uint8_t *digest, time_t now);
size_t hidden_service_replay_cache_size();
void hidden_service_replay_cache_clear();

// Points a stream arriving on a CIRCUIT_PURPOSE_S_REND_JOINED circuit at the
// local target of its requested (virtual) port. 0, or -1 when no mapping
// exists (the stream is then refused).
int hidden_service_map_stream(connection_t *stream, circuit_t *circ);

// The configured service with that key digest, or null.
hidden_service_t *hidden_service_by_key_digest(const uint8_t *digest);
// The service's circuit to an introduction point: an established one first,
// else one being established; null when there is none.
circuit_t *hidden_service_find_intro_circ(const char *nickname, const uint8_t *digest);
// Builds a fresh descriptor naming the introduction points that are
// established and still known.
void hidden_service_rebuild_descriptor(hidden_service_t *service, time_t now);

// A BEGIN arrived on one of this service's joined rendezvous circuits:
// opens the stream to the local target its port maps to. An unknown port
// ends the stream with an END and closes the circuit. Returns 0.
int hidden_service_handle_begin(const relay_header_t &rh, std::span<const uint8_t> data,
                                circuit_t *circ);

}  // namespace kiv
