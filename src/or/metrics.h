// The metrics port and the status block.
//
// MetricsPort opens a listener for HTTP/1.0 clients (Prometheus, curl) that
// the MetricsPolicy lines accept (a client no line accepts is refused;
// without lines, loopback only). A client
// sends "GET /metrics" and gets every counter the node keeps (stats) and
// what the modules report about the present (links, circuits, streams, the
// worker queue, the resolver cache, the directory's and the onion key's
// age, the process's memory, descriptors and CPU time) in the Prometheus
// text exposition format, then the connection closes. It runs in the
// node's own loop, so it is bounded like the directory port: the request's
// size, how long a client may take, and how many clients at once.
//
// SIGUSR1 logs the same picture, shorter, as a status block at notice.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>

namespace kiv {

struct connection_t;

// The longest request head taken (request line and headers).
constexpr size_t METRICS_REQUEST_MAX = 4096;
// A client has this long to send its request and read the answer.
constexpr time_t METRICS_CLIENT_SECONDS = 10;
// Clients served at once; more are refused at accept.
constexpr int METRICS_CLIENTS_MAX = 8;
// The status block lists at most this many of the node's own circuits, each
// with the handshake kind of every hop.
constexpr int STATUS_CIRCUITS_LISTED = 20;
// Who may connect when no MetricsPolicy line says.
constexpr const char METRICS_POLICY_DEFAULT[] = "accept 127.0.0.0/8:*,reject *:*";

enum class metrics_request_t {
  need_more,           // the head is not complete yet
  ok,                  // GET /metrics
  bad_request,         // not an HTTP request line
  not_found,           // another path
  method_not_allowed,  // another method
  too_large,           // no end of the head within METRICS_REQUEST_MAX
};
// Judges the bytes a client has sent so far.
metrics_request_t metrics_parse_request(std::span<const uint8_t> in);

// The whole exposition text as of now.
std::string metrics_render(time_t now);
// Logs the status block at notice.
void metrics_log_status(time_t now);

// Whether a client at addr (host order) may use the metrics port.
bool metrics_policy_allows(uint32_t addr);
// Forgets the built policy; the next check builds it from the options.
void metrics_policy_free();

// Connection handlers of CONN_TYPE_METRICS (one row of the dispatch
// table). accepted and process_input return 0, or -1 when the connection
// is to close; flushed closes it once the answer is out.
int metrics_accepted(connection_t *conn);
int metrics_process_input(connection_t *conn);
int metrics_flushed(connection_t *conn);
void metrics_second(connection_t *conn, time_t now);

}  // namespace kiv
