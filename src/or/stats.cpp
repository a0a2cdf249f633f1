/*
 * Holds the process's counters and turns their indices into the names printed for them. Each name
 * lookup checks its index and falls back to a default word, so a bad index never reads past a
 * table. Each counting call first maps its input to a slot, then drops or redirects values outside
 * the range. node_stats starts from fresh_stats, and stats_reset rebuilds it the same way, so the
 * histograms get their bounds back after a reset.
 */
#include "stats.h"

#include <time.h>

#include <iterator>

#include "or.h"

namespace kiv {

namespace {

// Circuit builds take a few milliseconds on loopback and seconds across
// the world; an onion skin takes about a millisecond of a worker.
constexpr double BUILD_BOUNDS[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
constexpr double CPUWORKER_BOUNDS[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                       0.05,   0.1,   0.25,   0.5,   1};
// The bucket array holds one slot more than the maximum number of bounds, for values above the
// last bound, so each bound table must stay within the maximum.
static_assert(std::size(BUILD_BOUNDS) <= STATS_HISTOGRAM_MAX_BUCKETS);
static_assert(std::size(CPUWORKER_BOUNDS) <= STATS_HISTOGRAM_MAX_BUCKETS);

// Each table is indexed by its header enum's values, so its order must follow that enum.
const char *const traffic_names[STATS_TRAFFIC_COUNT] = {"link", "edge", "directory"};
const char *const cell_names[STATS_CELL_COMMANDS] = {"padding", "create",  "created",
                                                     "relay",   "destroy", "unknown"};
const char *const close_reason_names[STATS_CLOSE_REASONS] = {
    "unset", "finished", "build_failed", "destroyed", "link_closed", "timeout", "shutdown"};
const char *const handshake_kind_names[STATS_HANDSHAKE_KINDS] = {"tap", "x25519"};
const char *const handshake_side_names[STATS_HANDSHAKE_SIDES] = {"client", "router"};
const char *const refusal_names[STATS_REFUSED_COUNT] = {"table_full", "policy", "limit",
                                                        "per_address"};
const char *const tls_version_names[STATS_TLS_VERSIONS] = {"1.0", "1.1", "1.2", "1.3"};
// TLS 1.0 on the wire; the later versions follow it.
constexpr int TLS_VERSION_FIRST = 0x0301;

node_stats_t fresh_stats() {
  node_stats_t s;
  s.circuit_build_seconds.bounds = BUILD_BOUNDS;
  s.circuit_build_seconds.n_bounds = std::size(BUILD_BOUNDS);
  s.cpuworker_answer_seconds.bounds = CPUWORKER_BOUNDS;
  s.cpuworker_answer_seconds.n_bounds = std::size(CPUWORKER_BOUNDS);
  // Wall-clock start time, unlike the monotonic clock used for durations.
  s.started_at = time(nullptr);
  return s;
}

}  // namespace

node_stats_t node_stats = fresh_stats();

const char *stats_traffic_name(int traffic) {
  return traffic >= 0 && traffic < STATS_TRAFFIC_COUNT ? traffic_names[traffic] : "unknown";
}

const char *stats_cell_command_name(int index) {
  return index >= 0 && index < STATS_CELL_COMMANDS ? cell_names[index] : "unknown";
}

int stats_cell_command_index(uint8_t command) {
  // Command bytes up to CELL_CMD_DESTROY index themselves, so cell_names must follow the command
  // numbers. Any higher byte lands in the last slot, "unknown".
  return command <= CELL_CMD_DESTROY ? command : STATS_CELL_COMMANDS - 1;
}

const char *stats_close_reason_name(int reason) {
  return reason >= 0 && reason < STATS_CLOSE_REASONS ? close_reason_names[reason] : "unset";
}

const char *stats_refusal_name(int refusal) {
  return refusal >= 0 && refusal < STATS_REFUSED_COUNT ? refusal_names[refusal] : "unknown";
}

const char *stats_tls_version_name(int index) {
  return index >= 0 && index < STATS_TLS_VERSIONS ? tls_version_names[index] : "unknown";
}

int stats_tls_version_index(int version) {
  // For example, 0x0303 minus 0x0301 gives 2, "1.2"; 0x0300 gives -1.
  const int index = version - TLS_VERSION_FIRST;
  return index >= 0 && index < STATS_TLS_VERSIONS ? index : -1;
}

const char *stats_handshake_kind_name(int kind) {
  return kind >= 0 && kind < STATS_HANDSHAKE_KINDS ? handshake_kind_names[kind] : "unknown";
}

const char *stats_handshake_side_name(int side) {
  return side >= 0 && side < STATS_HANDSHAKE_SIDES ? handshake_side_names[side] : "unknown";
}

void stats_count_circuit_handshake(int onion_kind, stats_handshake_side_t side, bool ok) {
  int kind;
  switch (onion_kind) {
    case ONION_KIND_TAP:
      kind = STATS_HANDSHAKE_TAP;
      break;
    case ONION_KIND_X25519:
      kind = STATS_HANDSHAKE_X25519;
      break;
    default:
      // Other kinds return here without counting anything.
      return;
  }
  // The last index is 0 for success and 1 for failure.
  ++node_stats.circuit_handshakes[kind][side][ok ? 0 : 1];
}

void stats_histogram_observe(stats_histogram_t *h, double seconds) {
  // A negative duration is counted as zero, in the first bucket.
  if (seconds < 0) seconds = 0;
  size_t i = 0;
  while (i < h->n_bounds && seconds > h->bounds[i]) ++i;
  ++h->counts[i];
  ++h->count;
  h->sum += seconds;
}

void stats_reset() { node_stats = fresh_stats(); }

int64_t stats_now_usec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are truncated to whole microseconds.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void stats_count_bytes(stats_traffic_t traffic, bool written, size_t n) {
  // Out-of-range traffic kinds are dropped silently.
  if (traffic >= STATS_TRAFFIC_COUNT) return;
  (written ? node_stats.bytes_written : node_stats.bytes_read)[traffic] += n;
}

void stats_count_cell(uint8_t command, bool sent) {
  (sent ? node_stats.cells_sent : node_stats.cells_received)[stats_cell_command_index(command)]++;
}

void stats_count_circuit_closed(uint8_t reason) {
  // Reasons past the table are counted as unset rather than dropped.
  if (reason >= STATS_CLOSE_REASONS) reason = STATS_CLOSE_UNSET;
  ++node_stats.circuits_closed[reason];
}

void stats_count_link_opened(int version) {
  const int index = stats_tls_version_index(version);
  // Versions outside TLS 1.0 to 1.3 are not counted.
  if (index >= 0) ++node_stats.links_opened[index];
}

}  // namespace kiv
