// What the node has done since it started: bytes and cells moved, circuits
// and streams opened and closed, handshakes, worker answer times, resolver
// and directory results, connections refused. Every module counts here as
// things happen; the metrics port and the status block read the counters
// (and ask the modules for what is true right now, such as how many circuits
// are open, themselves). Nothing here calls anywhere: it sits below every
// module that counts. Main thread only; worker threads count nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kiv {

// Which kind of connection moved the bytes.
enum stats_traffic_t : uint8_t {
  STATS_TRAFFIC_LINK = 0,       // OR links (cells, as TLS carries them)
  STATS_TRAFFIC_EDGE = 1,       // application and exit streams
  STATS_TRAFFIC_DIRECTORY = 2,  // directory HTTP, either side
  STATS_TRAFFIC_COUNT = 3,
};
const char *stats_traffic_name(int traffic);

// Cells counted by command; any other command byte counts as "unknown".
constexpr int STATS_CELL_COMMANDS = 6;
const char *stats_cell_command_name(int index);
int stats_cell_command_index(uint8_t command);

// Why a circuit was closed, kept in the circuit by whoever closes it for a
// reason the circuit cannot tell by itself.
enum stats_close_reason_t : uint8_t {
  STATS_CLOSE_UNSET = 0,      // decided at the mark: finished, or build failed
  STATS_CLOSE_FINISHED = 1,   // opened, then closed by this node
  STATS_CLOSE_BUILD_FAILED = 2,
  STATS_CLOSE_DESTROYED = 3,  // a DESTROY arrived
  STATS_CLOSE_LINK_CLOSED = 4,
  STATS_CLOSE_TIMEOUT = 5,    // a build that took too long
  STATS_CLOSE_SHUTDOWN = 6,   // the node is stopping
  STATS_CLOSE_REASONS = 7,
};
const char *stats_close_reason_name(int reason);

// Why a connection from outside was refused.
enum stats_refusal_t : uint8_t {
  STATS_REFUSED_TABLE_FULL = 0,
  STATS_REFUSED_POLICY = 1,
  STATS_REFUSED_LIMIT = 2,  // a service's own cap on its connections
  STATS_REFUSED_PER_ADDRESS = 3,  // MaxConnPerAddress
  STATS_REFUSED_COUNT = 4,
};
const char *stats_refusal_name(int refusal);

// The TLS versions a link can settle on, by index: 0 for TLS 1.0 up to 3
// for TLS 1.3. The index of a protocol version as the TLS layer reports it
// (0x0301 up to 0x0304), or -1 for any other.
constexpr int STATS_TLS_VERSIONS = 4;
const char *stats_tls_version_name(int index);
int stats_tls_version_index(int version);
// Circuit handshakes (CREATE and its answer), by kind, by side (this node
// built the hop, or answered the CREATE) and by result.
enum stats_handshake_kind_t : uint8_t {
  STATS_HANDSHAKE_TAP = 0,  // the 0.0.7 skin
  STATS_HANDSHAKE_X25519 = 1,
  STATS_HANDSHAKE_KINDS = 2,
};
enum stats_handshake_side_t : uint8_t {
  STATS_SIDE_CLIENT = 0,
  STATS_SIDE_ROUTER = 1,
  STATS_HANDSHAKE_SIDES = 2,
};
const char *stats_handshake_kind_name(int kind);
const char *stats_handshake_side_name(int side);

// A histogram of durations in seconds, with fixed upper bounds; counts are
// per bucket (not cumulative) and the last bucket is everything above.
constexpr size_t STATS_HISTOGRAM_MAX_BUCKETS = 16;
struct stats_histogram_t {
  const double *bounds = nullptr;  // ascending upper bounds, in seconds
  size_t n_bounds = 0;
  uint64_t counts[STATS_HISTOGRAM_MAX_BUCKETS + 1] = {};
  uint64_t count = 0;
  double sum = 0;
};
void stats_histogram_observe(stats_histogram_t *h, double seconds);

struct node_stats_t {
  uint64_t bytes_read[STATS_TRAFFIC_COUNT] = {};
  uint64_t bytes_written[STATS_TRAFFIC_COUNT] = {};
  uint64_t read_pauses = 0;  // reading stopped on an empty bandwidth bucket
  uint64_t cells_received[STATS_CELL_COMMANDS] = {};
  uint64_t cells_sent[STATS_CELL_COMMANDS] = {};
  uint64_t circuits_created = 0;
  uint64_t circuits_short = 0;  // launched with fewer than three hops (few routers)
  uint64_t circuits_closed[STATS_CLOSE_REASONS] = {};
  stats_histogram_t circuit_build_seconds;  // origin circuits, creation to open
  uint64_t streams_opened = 0;              // SOCKS success replies
  uint64_t streams_failed = 0;              // SOCKS failure replies
  uint64_t link_handshakes_failed = 0;
  uint64_t links_opened[STATS_TLS_VERSIONS] = {};  // by the TLS version agreed
  // [kind][side][0 succeeded, 1 failed]
  uint64_t circuit_handshakes[STATS_HANDSHAKE_KINDS][STATS_HANDSHAKE_SIDES][2] = {};
  stats_histogram_t cpuworker_answer_seconds;  // question written to answer read
  uint64_t dns_cache_hits = 0;
  uint64_t dns_cache_misses = 0;
  uint64_t dns_lookups_failed = 0;
  uint64_t directory_fetches_ok = 0;
  uint64_t directory_fetches_failed = 0;
  uint64_t descriptor_uploads_ok = 0;
  uint64_t descriptor_uploads_failed = 0;
  uint64_t connections_refused[STATS_REFUSED_COUNT] = {};
  time_t started_at = 0;             // when start-up began
  time_t directory_arrived_at = 0;   // the last directory accepted; 0: none yet
  uint64_t reloads_ok = 0;
  uint64_t reloads_refused = 0;
};

// The process's counters.
extern node_stats_t node_stats;

// Zeroes every counter and sets the histograms' bounds (start-up and tests).
void stats_reset();

// Microseconds on a clock that never goes back, for durations.
int64_t stats_now_usec();

// The counting calls the modules make.
void stats_count_bytes(stats_traffic_t traffic, bool written, size_t n);
void stats_count_cell(uint8_t command, bool sent);
void stats_count_circuit_closed(uint8_t reason);
// A link passed its handshake and peer check under TLS protocol `version`.
void stats_count_link_opened(int version);
// One finished circuit handshake of an onion_kind_t (tap or x25519; any
// other kind is not a CREATE handshake and is not counted).
void stats_count_circuit_handshake(int onion_kind, stats_handshake_side_t side, bool ok);

}  // namespace kiv
