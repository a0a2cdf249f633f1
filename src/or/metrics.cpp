// The metrics port and the status block. See metrics.h.
#include "metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>
#include <utility>

#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "cpuworker.h"
#include "dns.h"
#include "kivtls.h"
#include "log.h"
#include "nodestate.h"
#include "onion.h"
#include "policies.h"
#include "router.h"
#include "routerlist.h"
#include "stats.h"
#include "util.h"

namespace kiv {

// ---------------------------------------------------------------------------
// The request

metrics_request_t metrics_parse_request(std::span<const uint8_t> in) {
  // Views the received bytes as text without copying them, so every find below works directly on
  // the input buffer.
  const std::string_view text(reinterpret_cast<const char *>(in.data()), in.size());
  // The head ends with an empty line; clients that end lines with a bare
  // line feed are taken too.
  size_t end = text.find("\r\n\r\n");
  // head_len counts the terminator too: for "GET /metrics HTTP/1.0\r\n\r\n" the terminator starts
  // at 21, so head_len is 25.
  size_t head_len = end == std::string_view::npos ? end : end + 4;
  // A CRLF head never contains two adjacent line feeds, so this matches only bare-LF endings;
  // whichever terminator comes first wins, e.g. "GET /metrics HTTP/1.1\n\n" gives end 21 and
  // head_len 23.
  const size_t bare = text.find("\n\n");
  if (bare != std::string_view::npos && (end == std::string_view::npos || bare < end)) {
    end = bare;
    head_len = bare + 2;
  }
  // Judged by what has arrived of the first METRICS_REQUEST_MAX bytes only,
  // so that more bytes never change a verdict.
  if (end == std::string_view::npos || head_len > METRICS_REQUEST_MAX)
    return in.size() >= METRICS_REQUEST_MAX ? metrics_request_t::too_large
                                            : metrics_request_t::need_more;

  // The request line is everything before the first line feed, which exists because a terminator
  // was found above; a trailing carriage return is then dropped.
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Tabs, other control bytes and any byte of 0x7f or above make the whole request bad, so a tab
  // used as a separator answers 400 rather than 405 or 404.
  for (char c : line) {
    // A request line is printable text separated by single spaces.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
      return metrics_request_t::bad_request;
  }
  // Requires exactly two spaces, neither leading nor adjacent: "GET /metrics HTTP/1.1" gives sp1 3
  // and sp2 12, while a missing second space, an empty target, or a third space fails here.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 ||
      line.find(' ', sp2 + 1) != std::string_view::npos)
    return metrics_request_t::bad_request;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  // Only the length, the "HTTP/" prefix and the dot at index 6 are checked, so "HTTP/1.1" passes
  // and "HTTP/2" (six bytes) is a bad request.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.')
    return metrics_request_t::bad_request;
  // The method is compared exactly and case-sensitively, and only after the line's shape has
  // passed, so a malformed line answers 400 even when its method is not GET.
  if (method != "GET") return metrics_request_t::method_not_allowed;
  // A query string (some scrapers add one) changes nothing.
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/metrics" ? metrics_request_t::ok : metrics_request_t::not_found;
}

// ---------------------------------------------------------------------------
// What is true now

namespace {

// The state names below are indexed by the state value, so their order must follow the state
// numbering from 0 up to CIRCUIT_STATE_OPEN.
constexpr int N_CIRCUIT_STATES = CIRCUIT_STATE_OPEN + 1;
const char *const circuit_state_names[N_CIRCUIT_STATES] = {"building", "processing_onion",
                                                           "or_wait", "open"};
// Indexed by purpose value from 0 through CIRCUIT_PURPOSE_MAX; a new purpose needs its name added
// here in the same position.
const char *const circuit_purpose_names[CIRCUIT_PURPOSE_MAX + 1] = {
    "unknown",
    "relay",
    "intro_point",
    "rend_point_waiting",
    "rend_point_joined",
    "general",
    "client_introducing",
    "client_introduce_ack_wait",
    "client_intro_finished",
    "client_establish_rend",
    "client_rend_ready",
    "client_rend_pending_join",
    "client_rend_joined",
    "service_establish_intro",
    "service_intro_established",
    "service_connect_rend",
    "service_rend_joined",
};

// A snapshot of counts taken from one walk over the connection table and one over the circuit
// list; the metrics page and the status log both build theirs from it.
struct gauges_t {
  int links_connecting = 0, links_handshaking = 0, links_open = 0;
  int links_open_tls[STATS_TLS_VERSIONS] = {};  // open links by TLS version
  int app_streams = 0, exit_streams = 0;  // open ones
  int app_streams_waiting = 0;            // asked, not open yet
  int dir_connections = 0, metrics_clients = 0, listeners = 0;
  // Indexed [state][purpose]; gauges_now fills only in-range cells, so rendering can index the
  // name arrays without further checks.
  int circuits[N_CIRCUIT_STATES][CIRCUIT_PURPOSE_MAX + 1] = {};
  int circuits_total = 0;
};

// Connections and circuits marked for close are left out, so a count drops as soon as something is
// marked, before it is torn down.
gauges_t gauges_now() {
  gauges_t g;
  for (const connection_t *conn : connection_table_get()) {
    if (conn->marked_for_close) continue;
    // Listeners are counted before the type switch, so a listening socket of any type adds only to
    // listeners and never to links or streams.
    if (connection_is_listener(conn)) {
      ++g.listeners;
      continue;
    }
    switch (conn->type) {
      case CONN_TYPE_OR:
        if (conn->state == OR_CONN_STATE_OPEN) {
          ++g.links_open;
          // An open link without a TLS object, or whose version has no index (-1), still counts in
          // links_open but in no per-version slot, so the per-version counts can add up to less
          // than links_open.
          const int v =
              conn->tls ? stats_tls_version_index(kiv_tls_protocol_version(conn->tls.get())) : -1;
          if (v >= 0) ++g.links_open_tls[v];
        } else if (conn->state == OR_CONN_STATE_HANDSHAKING)
          ++g.links_handshaking;
        else
          ++g.links_connecting;
        break;
      case CONN_TYPE_AP:
        // Any application stream not yet open counts as waiting; exit streams are counted only
        // when open.
        ++(conn->state == AP_CONN_STATE_OPEN ? g.app_streams : g.app_streams_waiting);
        break;
      case CONN_TYPE_EXIT:
        if (conn->state == EXIT_CONN_STATE_OPEN) ++g.exit_streams;
        break;
      case CONN_TYPE_DIR:
        ++g.dir_connections;
        break;
      case CONN_TYPE_METRICS:
        ++g.metrics_clients;
        break;
      default:
        break;
    }
  }
  for (const circuit_t *c = circuit_list_get_head(); c; c = c->next) {
    // Circuits whose state or purpose lies outside the arrays are skipped and are left out of
    // circuits_total as well.
    if (c->marked_for_close || c->state >= N_CIRCUIT_STATES || c->purpose > CIRCUIT_PURPOSE_MAX)
      continue;
    ++g.circuits[c->state][c->purpose];
    ++g.circuits_total;
  }
  return g;
}

// -1 marks a value that could not be read, and the renderer then writes the family without a
// sample; cpu_seconds stays 0 when getrusage fails.
struct process_t {
  long long resident_bytes = -1;
  int open_fds = -1;
  double cpu_seconds = 0;
};

process_t process_now() {
  process_t p;
  std::ifstream statm("/proc/self/statm");
  long long size_pages = 0, resident_pages = 0;
  // statm gives total and resident sizes in pages; the second field times the page size is the
  // resident memory, e.g. 2500 pages of 4096 bytes give 10240000.
  if (statm >> size_pages >> resident_pages)
    p.resident_bytes = resident_pages * static_cast<long long>(sysconf(_SC_PAGESIZE));
  if (DIR *d = opendir("/proc/self/fd")) {
    int n = 0;
    while (const struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    p.open_fds = n - 1;  // not the one this count holds open
  }
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0)
    p.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return p;
}

// Seconds since the last directory arrived; -1 when none has.
long long directory_age(time_t now) {
  // A zero arrival time means no directory yet; otherwise an arrival at 1000 read at 1300 gives
  // 300.
  return node_stats.directory_arrived_at ? static_cast<long long>(now - node_stats.directory_arrived_at)
                                         : -1;
}

// ---------------------------------------------------------------------------
// The exposition text

class exposition_t {
 public:
  // Writes the HELP and TYPE lines that must precede a family's samples in the text exposition
  // format; each family is written once per page.
  void family(const char *name, const char *type, const char *help) {
    appendf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  // %.17g prints enough digits for the double to read back unchanged; a null or empty label string
  // drops the braces.
  void sample(const char *name, const char *labels, double value) {
    if (labels && *labels)
      appendf("%s{%s} %.17g\n", name, labels, value);
    else
      appendf("%s %.17g\n", name, value);
  }
  // Counters go through this integer form so that large 64-bit values are printed exactly rather
  // than rounded through a double.
  void sample_u(const char *name, const char *labels, uint64_t value) {
    if (labels && *labels)
      appendf("%s{%s} %" PRIu64 "\n", name, labels, value);
    else
      appendf("%s %" PRIu64 "\n", name, value);
  }
  // One family with a sample per label value.
  void by_label(const char *name, const char *type, const char *help, const char *label,
                const uint64_t *values, int n, const char *(*label_of)(int)) {
    // label_of must give a name for each index 0 to n-1, and values must hold n entries in the
    // same order.
    family(name, type, help);
    for (int i = 0; i < n; ++i) {
      std::string l = std::string(label) + "=\"" + label_of(i) + "\"";
      sample_u(name, l.c_str(), values[i]);
    }
  }
  // counts holds each bucket alone while the format wants running totals: bounds {0.1, 1}, counts
  // {2, 3} and count 7 give buckets 2, 5 and +Inf 7, the last taken from the total count so
  // samples above the last bound appear only there.
  void histogram(const char *name, const char *help, const stats_histogram_t &h) {
    family(name, "histogram", help);
    std::string bucket = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < h.n_bounds; ++i) {
      cumulative += h.counts[i];
      char le[48];
      // %g keeps the bound short, e.g. 0.5 prints as le="0.5".
      std::snprintf(le, sizeof le, "le=\"%g\"", h.bounds[i]);
      sample_u(bucket.c_str(), le, cumulative);
    }
    sample_u(bucket.c_str(), "le=\"+Inf\"", h.count);
    sample((std::string(name) + "_sum").c_str(), nullptr, h.sum);
    sample_u((std::string(name) + "_count").c_str(), nullptr, h.count);
  }
  // Moves the text out, so it is called once, after every family has been written.
  std::string take() { return std::move(text_); }

 private:
  // Each formatted piece must fit in 512 bytes; a longer one is cut to 511, and a formatting error
  // or empty result appends nothing.
  void appendf(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n > 0) text_.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
  }
  std::string text_;
};

// Index 0 names the success counter and 1 the failure counter, matching the two-element arrays
// built for fetches and uploads.
const char *result_name(int i) { return i == 0 ? "ok" : "failed"; }

// The circuit handshakes by kind and side: successes without a result
// label, failures with result="failed" (the series add up to every
// handshake finished).
void render_handshakes(exposition_t *e, const node_stats_t &s) {
  e->family(
      "kiv_circuit_handshakes_total", "counter",
      "Circuit handshakes finished, by kind (tap: the 0.0.7 skin; x25519) and side (client: "
      "a hop this node built; router: a CREATE it answered); failures carry result=\"failed\".");
  // circuit_handshakes is indexed [kind][side][result] with result 0 for success and 1 for
  // failure, so each kind and side pair yields two samples.
  for (int kind = 0; kind < STATS_HANDSHAKE_KINDS; ++kind)
    for (int side = 0; side < STATS_HANDSHAKE_SIDES; ++side) {
      const std::string l = std::string("kind=\"") + stats_handshake_kind_name(kind) +
                            "\",side=\"" + stats_handshake_side_name(side) + "\"";
      e->sample_u("kiv_circuit_handshakes_total", l.c_str(), s.circuit_handshakes[kind][side][0]);
      e->sample_u("kiv_circuit_handshakes_total", (l + ",result=\"failed\"").c_str(),
                  s.circuit_handshakes[kind][side][1]);
    }
}

}  // namespace

namespace {

// The node's version and start, and the bytes and cells it has moved.
void render_traffic(exposition_t *e, const node_stats_t &s) {
  e->family("kiv_info", "gauge", "Always 1; the version is a label.");
  // An info-style gauge: the value is always 1 and the version travels in the label.
  e->sample("kiv_info", ("version=\"" + std::string(KIV_VERSION) + "\"").c_str(), 1);
  e->family("kiv_start_time_seconds", "gauge", "When the node started, in seconds since 1970.");
  e->sample("kiv_start_time_seconds", nullptr, static_cast<double>(s.started_at));

  e->by_label("kiv_bytes_read_total", "counter", "Bytes read, by kind of connection.", "kind",
              s.bytes_read, STATS_TRAFFIC_COUNT, stats_traffic_name);
  e->by_label("kiv_bytes_written_total", "counter", "Bytes written, by kind of connection.", "kind",
              s.bytes_written, STATS_TRAFFIC_COUNT, stats_traffic_name);
  e->family("kiv_read_pauses_total", "counter",
            "Times a connection stopped reading because a bandwidth bucket was empty.");
  e->sample_u("kiv_read_pauses_total", nullptr, s.read_pauses);
  e->by_label("kiv_cells_received_total", "counter", "Cells received on links, by command.",
              "command", s.cells_received, STATS_CELL_COMMANDS, stats_cell_command_name);
  e->by_label("kiv_cells_sent_total", "counter", "Cells queued on links, by command.", "command",
              s.cells_sent, STATS_CELL_COMMANDS, stats_cell_command_name);
}

// Circuits alive by state and purpose; created, cut short and closed; how
// long this node's own take to build.
void render_circuits(exposition_t *e, const gauges_t &g, const node_stats_t &s) {
  e->family("kiv_circuits", "gauge", "Circuits not closed, by state and purpose.");
  // Only combinations with at least one circuit are written, so a state and purpose pair that
  // empties vanishes from the page instead of showing 0.
  for (int st = 0; st < N_CIRCUIT_STATES; ++st)
    for (int pu = 0; pu <= CIRCUIT_PURPOSE_MAX; ++pu)
      if (g.circuits[st][pu]) {
        std::string l = std::string("state=\"") + circuit_state_names[st] + "\",purpose=\"" +
                        circuit_purpose_names[pu] + "\"";
        e->sample("kiv_circuits", l.c_str(), g.circuits[st][pu]);
      }
  e->family("kiv_circuits_created_total", "counter", "Circuits created, here or for others.");
  e->sample_u("kiv_circuits_created_total", nullptr, s.circuits_created);
  e->family("kiv_circuits_short_total", "counter",
            "Circuits launched with fewer than three hops, for want of usable routers.");
  e->sample_u("kiv_circuits_short_total", nullptr, s.circuits_short);
  // Reason slot 0 is left out: the array starts one further on, one fewer value is passed, and the
  // label function adds one back, so index 0 here names reason 1.
  e->by_label("kiv_circuits_closed_total", "counter", "Circuits closed, by reason.", "reason",
              s.circuits_closed + 1, STATS_CLOSE_REASONS - 1,
              [](int i) { return stats_close_reason_name(i + 1); });
  e->histogram("kiv_circuit_build_duration_seconds",
               "Time from creating a circuit of this node's to its last hop's keys.",
               s.circuit_build_seconds);
}

// Streams and links: open now, and how they fared.
void render_streams_and_links(exposition_t *e, const gauges_t &g, const node_stats_t &s) {
  e->family("kiv_streams", "gauge", "Open streams, by side.");
  e->sample("kiv_streams", "side=\"application\"", g.app_streams);
  e->sample("kiv_streams", "side=\"exit\"", g.exit_streams);
  e->family("kiv_streams_opened_total", "counter", "Application streams answered with success.");
  e->sample_u("kiv_streams_opened_total", nullptr, s.streams_opened);
  e->family("kiv_streams_failed_total", "counter", "Application streams answered with failure.");
  e->sample_u("kiv_streams_failed_total", nullptr, s.streams_failed);

  e->family("kiv_links", "gauge", "Links to other nodes, by state.");
  e->sample("kiv_links", "state=\"connecting\"", g.links_connecting);
  e->sample("kiv_links", "state=\"handshaking\"", g.links_handshaking);
  e->sample("kiv_links", "state=\"open\"", g.links_open);
  e->by_label("kiv_links_opened_total", "counter",
              "Links that passed their handshake and peer check, by the TLS version agreed.", "tls",
              s.links_opened, STATS_TLS_VERSIONS, stats_tls_version_name);
  e->family("kiv_link_handshakes_failed_total", "counter",
            "Links whose TLS handshake or peer check failed.");
  e->sample_u("kiv_link_handshakes_failed_total", nullptr, s.link_handshakes_failed);
}

// The onion-skin workers and the resolver.
void render_workers(exposition_t *e, const node_stats_t &s) {
  e->family("kiv_cpuworker_queue_length", "gauge", "Onion skins waiting for a CPU worker.");
  // Read from the onion queue at render time rather than from the stored counters.
  e->sample("kiv_cpuworker_queue_length", nullptr, onion_queue_length());
  e->family("kiv_cpuworkers", "gauge", "CPU workers, by state.");
  e->sample("kiv_cpuworkers", "state=\"busy\"", cpuworker_counts().busy);
  // Idle workers are derived as total minus busy.
  e->sample("kiv_cpuworkers", "state=\"idle\"", cpuworker_counts().total - cpuworker_counts().busy);
  e->histogram("kiv_cpuworker_answer_duration_seconds",
               "Time from handing an onion skin to a worker to its answer.",
               s.cpuworker_answer_seconds);

  e->family("kiv_dns_cache_hits_total", "counter", "Exit lookups answered from the cache.");
  e->sample_u("kiv_dns_cache_hits_total", nullptr, s.dns_cache_hits);
  e->family("kiv_dns_cache_misses_total", "counter", "Exit lookups sent to a resolver.");
  e->sample_u("kiv_dns_cache_misses_total", nullptr, s.dns_cache_misses);
  e->family("kiv_dns_lookups_failed_total", "counter", "Resolver lookups that failed.");
  e->sample_u("kiv_dns_lookups_failed_total", nullptr, s.dns_lookups_failed);
  e->family("kiv_dns_cache_entries", "gauge", "Names in the resolver cache.");
  e->sample("kiv_dns_cache_entries", nullptr, static_cast<double>(resolve_cache_size()));
}

// The directory this node holds, its fetches and uploads, and the age of
// its onion key.
void render_directory(exposition_t *e, const node_stats_t &s, time_t now) {
  // The family is always written; its sample appears only once a directory has arrived.
  const long long dir_age = directory_age(now);
  e->family("kiv_directory_age_seconds", "gauge", "Seconds since the last directory arrived.");
  if (dir_age >= 0) e->sample("kiv_directory_age_seconds", nullptr, static_cast<double>(dir_age));
  const uint64_t fetches[2] = {s.directory_fetches_ok, s.directory_fetches_failed};
  e->by_label("kiv_directory_fetches_total", "counter", "Directory fetches, by result.", "result",
              fetches, 2, result_name);
  const uint64_t uploads[2] = {s.descriptor_uploads_ok, s.descriptor_uploads_failed};
  e->by_label("kiv_descriptor_uploads_total", "counter",
              "Router descriptor uploads to directory servers, by result.", "result", uploads, 2,
              result_name);
  e->family("kiv_onion_key_age_seconds", "gauge", "Seconds since the onion key was made.");
  // Written only for a node with an ORPort whose onion key has an install time; otherwise the
  // family has no sample.
  if (options.ORPort && onion_key_install_time())
    e->sample("kiv_onion_key_age_seconds", nullptr,
              static_cast<double>(now - onion_key_install_time()));
}

// What the node refused or held back, and its reloads.
void render_refusals(exposition_t *e, const node_stats_t &s) {
  e->by_label("kiv_connections_refused_total", "counter", "Connections refused, by reason.",
              "reason", s.connections_refused, STATS_REFUSED_COUNT, stats_refusal_name);
  e->family("kiv_log_messages_suppressed_total", "counter",
            "Warnings a peer can provoke, held back by their rate limits.");
  e->sample_u("kiv_log_messages_suppressed_total", nullptr, log_ratelim_suppressed_total());
  const uint64_t reloads[2] = {s.reloads_ok, s.reloads_refused};
  e->by_label("kiv_config_reloads_total", "counter", "Configuration reloads, by result.", "result",
              reloads, 2, [](int i) { return i == 0 ? "ok" : "refused"; });
}

// The process: memory, descriptors, CPU time.
void render_process(exposition_t *e, const process_t &p) {
  e->family("kiv_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  // Unknown values (-1 from process_now) leave their family without a sample rather than reporting
  // a false number.
  if (p.resident_bytes >= 0)
    e->sample("kiv_process_resident_memory_bytes", nullptr, static_cast<double>(p.resident_bytes));
  e->family("kiv_process_open_fds", "gauge", "Open file descriptors of the process.");
  if (p.open_fds >= 0) e->sample("kiv_process_open_fds", nullptr, p.open_fds);
  e->family("kiv_process_cpu_seconds_total", "counter", "User and system CPU time of the process.");
  e->sample("kiv_process_cpu_seconds_total", nullptr, p.cpu_seconds);
}

}  // namespace

// Gathers the snapshots first and then writes every family from them; the order of the calls below
// is the order of families on the page, and now is used only for the directory and onion-key ages.
std::string metrics_render(time_t now) {
  const gauges_t g = gauges_now();
  const process_t p = process_now();
  const node_stats_t &s = node_stats;
  exposition_t e;
  render_traffic(&e, s);
  render_circuits(&e, g, s);
  render_streams_and_links(&e, g, s);
  render_handshakes(&e, s);
  render_workers(&e, s);
  render_directory(&e, s, now);
  render_refusals(&e, s);
  render_process(&e, p);
  return e.take();
}

namespace {

// The handshake counters, then each circuit of this node's own with the
// kind of handshake each of its hops used (at most STATUS_CIRCUITS_LISTED).
void log_status_handshakes() {
  const auto &h = node_stats.circuit_handshakes;
  // One line per side, with x25519 and tap successes and failures side by side.
  for (int side = 0; side < STATS_HANDSHAKE_SIDES; ++side) {
    log_message(SEVERITY_NOTICE,
                "Status: circuit handshakes as %s: x25519 %" PRIu64 " (%" PRIu64
                " failed), tap %" PRIu64 " (%" PRIu64 " failed).",
                stats_handshake_side_name(side), h[STATS_HANDSHAKE_X25519][side][0],
                h[STATS_HANDSHAKE_X25519][side][1], h[STATS_HANDSHAKE_TAP][side][0],
                h[STATS_HANDSHAKE_TAP][side][1]);
  }
  int listed = 0, unlisted = 0;
  for (const circuit_t *c = circuit_list_get_head(); c; c = c->next) {
    // Only this node's own circuits with a path are listed; those beyond STATUS_CIRCUITS_LISTED
    // are only counted.
    if (c->marked_for_close || !CIRCUIT_IS_ORIGIN(c) || !c->cpath) continue;
    if (listed == STATUS_CIRCUITS_LISTED) {
      ++unlisted;
      continue;
    }
    ++listed;
    std::string hops;
    const cpath_hop_t *hop = c->cpath;
    // The path is circular: the loop visits each hop once and stops on coming back to the first
    // hop or on a null link; a hop whose router is not found prints as "?", giving entries like
    // "nick kind, ? kind".
    do {
      const routerinfo_t *r = router_by_addr_port(hop->addr, hop->port);
      if (!hops.empty()) hops += ", ";
      hops += r ? r->nickname : std::string("?");
      hops += ' ';
      hops += onion_kind_name(hop->handshake_kind);
      hop = hop->next;
    } while (hop && hop != c->cpath);
    log_message(SEVERITY_NOTICE, "Status: circuit %s (%s, %s): %s.", circuit_log_name(c).c_str(),
                c->state < N_CIRCUIT_STATES ? circuit_state_names[c->state] : "unknown",
                c->purpose <= CIRCUIT_PURPOSE_MAX ? circuit_purpose_names[c->purpose] : "unknown",
                hops.c_str());
  }
  if (unlisted)
    log_message(SEVERITY_NOTICE, "Status: %d more circuits of this node's own not listed.",
                unlisted);
}

}  // namespace

void metrics_log_status(time_t now) {
  const gauges_t g = gauges_now();
  const node_stats_t &s = node_stats;
  const long long uptime = static_cast<long long>(now - s.started_at);
  // Uptime 90061 seconds prints as 1 days 01:01:01: 90061/86400 is 1, 90061/3600 % 24 is 1,
  // 90061/60 % 60 is 1, and 90061 % 60 is 1.
  log_message(SEVERITY_NOTICE, "Status: up %lld seconds (%lld days %02lld:%02lld:%02lld).",
              uptime, uptime / 86400, uptime / 3600 % 24, uptime / 60 % 60, uptime % 60);
  log_message(SEVERITY_NOTICE, "Status: links %d open, %d handshaking, %d connecting.",
              g.links_open, g.links_handshaking, g.links_connecting);
  // The slots are read from 3 down to 0, taking index 3 as TLS 1.3 and index 0 as TLS 1.0.
  log_message(SEVERITY_NOTICE, "Status: open links by TLS version: 1.3 %d, 1.2 %d, 1.1 %d, 1.0 %d.",
              g.links_open_tls[3], g.links_open_tls[2], g.links_open_tls[1], g.links_open_tls[0]);
  int by_state[N_CIRCUIT_STATES] = {};
  for (int st = 0; st < N_CIRCUIT_STATES; ++st)
    for (int pu = 0; pu <= CIRCUIT_PURPOSE_MAX; ++pu) by_state[st] += g.circuits[st][pu];
  // The arguments follow the message's wording: building, then OR_WAIT as waiting for a link, then
  // PROCESSING_ONION as waiting for a CPU worker; the closed total adds every reason slot, index 0
  // included.
  log_message(SEVERITY_NOTICE,
              "Status: circuits %d: %d open, %d building, %d waiting for a link, %d waiting for "
              "a CPU worker; %" PRIu64 " created, %" PRIu64 " closed in all.",
              g.circuits_total, by_state[CIRCUIT_STATE_OPEN], by_state[CIRCUIT_STATE_BUILDING],
              by_state[CIRCUIT_STATE_OR_WAIT], by_state[CIRCUIT_STATE_PROCESSING_ONION],
              s.circuits_created, [&] {
                uint64_t n = 0;
                for (uint64_t c : s.circuits_closed) n += c;
                return n;
              }());
  log_message(SEVERITY_NOTICE,
              "Status: streams %d application open, %d application waiting, %d exit open.",
              g.app_streams, g.app_streams_waiting, g.exit_streams);
  log_message(SEVERITY_NOTICE,
              "Status: bytes on links %" PRIu64 " read, %" PRIu64 " written; on streams %" PRIu64
              " read, %" PRIu64 " written.",
              s.bytes_read[STATS_TRAFFIC_LINK], s.bytes_written[STATS_TRAFFIC_LINK],
              s.bytes_read[STATS_TRAFFIC_EDGE], s.bytes_written[STATS_TRAFFIC_EDGE]);
  log_message(SEVERITY_NOTICE, "Status: CPU workers %d busy of %d, %d onion skins queued.",
              cpuworker_counts().busy, cpuworker_counts().total, onion_queue_length());
  log_status_handshakes();
  log_message(SEVERITY_NOTICE, "Status: DNS cache %d entries.",
              static_cast<int>(resolve_cache_size()));
  const long long dir_age = directory_age(now);
  if (dir_age >= 0)
    log_message(SEVERITY_NOTICE, "Status: directory %lld seconds old.", dir_age);
  else
    log_message(SEVERITY_NOTICE, "Status: no directory yet.");
  if (options.ORPort && onion_key_install_time())
    log_message(SEVERITY_NOTICE, "Status: next onion-key rotation in %lld seconds.",
                static_cast<long long>(onion_key_install_time() + ONION_KEY_ROTATION_PERIOD - now));
  else
    log_message(SEVERITY_NOTICE, "Status: no onion key (not a relay).");
}

// ---------------------------------------------------------------------------
// Who may connect

namespace {

// A client that no line accepts is refused: the numbers tell a lot about
// the node's traffic.
void metrics_policy_configure(exit_policy_t *entries) {
  // A configured MetricsPolicy replaces the default list rather than adding to it, and the
  // appended "reject *:*" closes it.
  if (options.MetricsPolicy) {
    exit_policy_parse_lines(options.MetricsPolicy, entries);
    exit_policy_append_list("reject *:*", entries);
  } else {
    exit_policy_append_list(METRICS_POLICY_DEFAULT, entries);
  }
}
// Pairs the policy's name with the function that builds its entries; the two functions below query
// it and make it forget them.
client_policy_t metrics_policy{"metrics", metrics_policy_configure};

}  // namespace

bool metrics_policy_allows(uint32_t addr) { return client_policy_allows(&metrics_policy, addr); }

void metrics_policy_free() { client_policy_forget(&metrics_policy); }

// ---------------------------------------------------------------------------
// The connections

namespace {

// The Prometheus version parameter is sent only with a 200; error bodies are plain text.
// Content-Length is the body's size, and reading stops so later input is not parsed.
void answer(connection_t *conn, const char *status, const std::string &body) {
  char head[256];
  const int n = std::snprintf(head, sizeof head,
                              "HTTP/1.0 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                              "Connection: close\r\n\r\n",
                              status,
                              std::strncmp(status, "200", 3) == 0
                                  ? "text/plain; version=0.0.4; charset=utf-8"
                                  : "text/plain; charset=utf-8",
                              body.size());
  connection_write(head, static_cast<size_t>(n), conn);
  connection_write(body.data(), body.size(), conn);
  // The WRITING state is what lets metrics_flushed close the connection once the answer has gone
  // out, and it makes metrics_process_input discard any further input.
  conn->state = METRICS_CONN_STATE_WRITING;
  connection_stop_reading(conn);
}

}  // namespace

int metrics_accepted(connection_t *conn) {
  kiv_assert(conn->type == CONN_TYPE_METRICS);
  // The policy is checked before the client count, so a refused address is counted under the
  // policy reason even when the limit is also reached.
  if (!metrics_policy_allows(conn->addr)) {
    ++node_stats.connections_refused[STATS_REFUSED_POLICY];
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                        "Refusing a metrics connection from %s: MetricsPolicy does not allow it.",
                        conn->address.c_str());
    return -1;
  }
  // Counts every unmarked metrics connection in the table; refusal happens only when that count is
  // above METRICS_CLIENTS_MAX.
  int clients = 0;
  for (const connection_t *c : connection_table_get())
    if (c->type == CONN_TYPE_METRICS && !c->marked_for_close) ++clients;
  if (clients > METRICS_CLIENTS_MAX) {
    ++node_stats.connections_refused[STATS_REFUSED_LIMIT];
    log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                        "Refusing a metrics connection from %s: %d clients are served already.",
                        conn->address.c_str(), METRICS_CLIENTS_MAX);
    return -1;
  }
  return 0;
}

int metrics_process_input(connection_t *conn) {
  if (conn->state != METRICS_CONN_STATE_READING) {
    // One request per connection; whatever follows it is not read.
    buf_clear(conn->inbuf.get());
    return 0;
  }
  // The whole input buffer is parsed again on each call and is never drained while reading, so a
  // request that arrives in pieces is judged on everything received so far.
  const metrics_request_t r = metrics_parse_request(buf_data(conn->inbuf.get()));
  switch (r) {
    case metrics_request_t::need_more:
      // Incomplete with the peer's end closed means no complete request can ever arrive, so the
      // connection is closed without an answer.
      if (conn->inbuf_eof) {
        log_message(SEVERITY_INFO, "Metrics client %s closed before its request was complete.",
                    conn->address.c_str());
        connection_mark_for_close(conn);
      }
      return 0;
    case metrics_request_t::ok:
      // The page is rendered fresh for each request at the current time.
      answer(conn, "200 OK", metrics_render(time(nullptr)));
      return 0;
    case metrics_request_t::bad_request:
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                          "Metrics client %s sent something that is not an HTTP request; "
                          "answering 400.",
                          conn->address.c_str());
      answer(conn, "400 Bad Request", "Bad request.\n");
      return 0;
    case metrics_request_t::not_found:
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                          "Metrics client %s asked for a path other than /metrics; answering 404.",
                          conn->address.c_str());
      answer(conn, "404 Not Found", "Only /metrics is served here.\n");
      return 0;
    case metrics_request_t::method_not_allowed:
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                          "Metrics client %s used a method other than GET; answering 405.",
                          conn->address.c_str());
      answer(conn, "405 Method Not Allowed", "Only GET /metrics is served here.\n");
      return 0;
    case metrics_request_t::too_large:
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                          "Metrics client %s sent a request longer than %d bytes; answering 413.",
                          conn->address.c_str(), static_cast<int>(METRICS_REQUEST_MAX));
      answer(conn, "413 Request Entity Too Large", "Request too large.\n");
      return 0;
  }
  return 0;
}

// Closes only after an answer was queued and has now been written out; a connection already marked
// is not marked again.
int metrics_flushed(connection_t *conn) {
  connection_stop_writing(conn);
  if (conn->state == METRICS_CONN_STATE_WRITING && !conn->marked_for_close)
    connection_mark_for_close(conn);
  return 0;
}

void metrics_second(connection_t *conn, time_t now) {
  // The deadline runs from creation and covers both sending the request and reading the answer:
  // created at 100 with a limit of 10, the connection is closed at the first check at or after
  // 110.
  if (now < conn->created_time + METRICS_CLIENT_SECONDS) return;
  log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN,
                      "Metrics client %s took more than %d seconds %s; closing.",
                      conn->address.c_str(), static_cast<int>(METRICS_CLIENT_SECONDS),
                      conn->state == METRICS_CONN_STATE_READING ? "to send its request"
                                                                : "to read the answer");
  // Whatever it has not read is dropped with the connection.
  connection_close_now(conn);
  // Marking after the immediate close leaves its removal from the table to the main loop's pass
  // that tears down marked connections.
  connection_mark_for_close(conn);
}

}  // namespace kiv
