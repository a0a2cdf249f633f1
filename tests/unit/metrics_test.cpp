/*
 * Checks the metrics endpoint from parsed request to closed connection: the request parser's
 * verdicts, the rendered exposition read back and checked for format, and client handling over
 * socket pairs (one answer then close, a read deadline, an address policy and a client limit).
 * read_exposition turns rendered text into samples, family types and a list of format problems,
 * which the render test compares against counters it set itself. MetricsTest resets options,
 * stats, the parsed policy and connection buckets before each test, and afterwards frees every
 * listed connection and closes the peer sockets it kept.
 */
#include "metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "config.h"
#include "conn_fixture.h"
#include "connection.h"
#include "dispatch.h"
#include "log_capture.h"
#include "stats.h"

namespace kiv {
namespace {

// The size is passed explicitly, so embedded NUL bytes reach the parser rather than ending the
// string.
metrics_request_t judge(const std::string &s) {
  return metrics_parse_request({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
}

// A head ends at the first blank line, with CRLF or bare LF; bytes after it are ignored. Text with
// no blank line waits for more until it reaches METRICS_REQUEST_MAX bytes, which makes it too
// large instead.
TEST(MetricsRequestTest, Verdicts) {
  using r = metrics_request_t;
  const struct {
    std::string request;
    r expected;
  } cases[] = {
      {"GET /metrics HTTP/1.0\r\n\r\n", r::ok},
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", r::ok},
      {"GET /metrics?name[]=x HTTP/1.0\n\n", r::ok},
      {"GET /metrics HTTP/1.0\r\n\r\nbody after the head is ignored", r::ok},
      {"GET /metrics HTTP/1.0\r\n", r::need_more},
      {"", r::need_more},
      {"POST /metrics HTTP/1.0\r\n\r\n", r::method_not_allowed},
      {"HEAD /metrics HTTP/1.0\r\n\r\n", r::method_not_allowed},
      {"GET / HTTP/1.0\r\n\r\n", r::not_found},
      {"GET /metricsx HTTP/1.0\r\n\r\n", r::not_found},
      {"GET /metrics\r\n\r\n", r::bad_request},
      {"GET  /metrics HTTP/1.0\r\n\r\n", r::bad_request},
      {"GET /metrics HTTP/1.0 extra\r\n\r\n", r::bad_request},
      {"GET /metrics FTP/1.0\r\n\r\n", r::bad_request},
      {std::string("GET /met\0rics HTTP/1.0\r\n\r\n", 26), r::bad_request},
      {std::string("\x16\x03\x01\x02\x00\x01\r\n\r\n", 10), r::bad_request},  // TLS
      {std::string(METRICS_REQUEST_MAX, 'A'), r::too_large},
      {"GET /metrics HTTP/1.0\r\nX: " + std::string(METRICS_REQUEST_MAX, 'x') + "\r\n\r\n",
       r::too_large},
  };
  // Only the first 60 bytes are shown on failure, since some cases are longer than the limit.
  for (const auto &c : cases)
    EXPECT_EQ(judge(c.request), c.expected) << "request: " << c.request.substr(0, 60);
}

TEST(MetricsRequestTest, EveryPrefixOfARequestWaitsForMore) {
  // Every strict prefix, the empty one included, lacks the closing blank line, so each must wait
  // rather than be judged.
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  for (size_t n = 0; n < request.size(); ++n)
    EXPECT_EQ(judge(request.substr(0, n)), metrics_request_t::need_more) << n;
  // A head that ends just past the limit is too large whatever follows.
  std::string edge = "GET /metrics HTTP/1.0\r\nX: ";
  // With P bytes of prefix, P + (MAX - P - 2) + 4 gives a head of MAX + 2 bytes, ending two bytes
  // past the limit.
  edge += std::string(METRICS_REQUEST_MAX - edge.size() - 2, 'x') + "\r\n\r\n";
  // The first MAX bytes stop just before the final CRLF: the head is unfinished but already at the
  // limit, so it is refused, not kept waiting.
  EXPECT_EQ(judge(edge.substr(0, METRICS_REQUEST_MAX)), metrics_request_t::too_large);
  EXPECT_EQ(judge(edge), metrics_request_t::too_large);
}

// The exposition read back: every family announced with HELP and TYPE before
// its samples, every name under kiv_, counters ending in _total, and the
// samples by their full text up to the value.
struct exposition_t {
  // Keyed by the full text before the value, name and labels together.
  std::map<std::string, double> samples;
  // Family name to its declared type.
  std::map<std::string, std::string> types;
  // Each breach of the format rules, as a readable line.
  std::vector<std::string> problems;
};

exposition_t read_exposition(const std::string &text) {
  exposition_t e;
  std::set<std::string> helped;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The family name is the text between "# HELP " and the next space.
      helped.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream t(line.substr(7));
      std::string name, type;
      t >> name >> type;
      if (!helped.count(name)) e.problems.push_back("TYPE before HELP: " + name);
      if (type == "counter" && name.size() > 6 && name.substr(name.size() - 6) != "_total")
        e.problems.push_back("counter without _total: " + name);
      e.types[name] = type;
      continue;
    }
    // The value follows the last space; everything before it is the sample key.
    const size_t space = line.rfind(' ');
    const std::string key = line.substr(0, space);
    std::string name = key.substr(0, key.find('{'));
    // A histogram's _bucket, _sum and _count samples belong to the family without the suffix, e.g.
    // kiv_circuit_build_duration_seconds_bucket{...} to kiv_circuit_build_duration_seconds. A name
    // that is itself a declared family is left whole, and once one suffix is cut the shortened
    // name is found in types, so no further suffix is cut.
    for (const char *suffix : {"_bucket", "_sum", "_count"})
      if (!e.types.count(name) && name.size() > strlen(suffix) &&
          name.substr(name.size() - strlen(suffix)) == suffix)
        name = name.substr(0, name.size() - strlen(suffix));
    if (name.rfind("kiv_", 0) != 0) e.problems.push_back("not under kiv_: " + line);
    if (!e.types.count(name)) e.problems.push_back("sample before its TYPE: " + line);
    e.samples[key] = std::stod(line.substr(space + 1));
  }
  return e;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_reset(&options);
    stats_reset();
    // Freeing the parsed policy makes the next check read options.MetricsPolicy again, which the
    // policy test relies on after changing that option.
    metrics_policy_free();
    connection_buckets_init();
  }
  void TearDown() override {
    fixture::free_listed_connections();
    for (int fd : peers_) close(fd);
    metrics_policy_free();
    options_release(&options);
  }
  connection_t *metrics_client(int *peer_out) {
    connection_t *c =
        fixture::listed_socketpair_conn(CONN_TYPE_METRICS, METRICS_CONN_STATE_READING, peer_out);
    c->addr = 0x7f000001;
    c->address = "127.0.0.1";
    peers_.push_back(*peer_out);
    return c;
  }
  std::vector<int> peers_;
};

TEST_F(MetricsTest, RenderShowsTheCountersInTheExpositionFormat) {
  stats_count_bytes(STATS_TRAFFIC_LINK, false, 5120);
  stats_count_bytes(STATS_TRAFFIC_EDGE, true, 498);
  stats_count_cell(CELL_CMD_DESTROY, false);
  // Command 200 has no name, so it is counted under "unknown".
  stats_count_cell(200, true);
  stats_count_circuit_closed(STATS_CLOSE_SHUTDOWN);
  node_stats.circuits_short = 3;
  node_stats.read_pauses = 2;
  // Cumulative buckets: 0.004 falls under 0.005 (1), the two 0.02 under 0.025 (3), and 50 only
  // under +Inf (4); the sum is 50.044.
  for (double s : {0.004, 0.02, 0.02, 50.0})
    stats_histogram_observe(&node_stats.circuit_build_seconds, s);
  // Links by the protocol version on the wire; SSL 3.0 has no label.
  for (int version : {0x0304, 0x0304, 0x0303, 0x0300}) stats_count_link_opened(version);

  const exposition_t e = read_exposition(metrics_render(time(nullptr)));
  EXPECT_TRUE(e.problems.empty()) << e.problems.front();
  const std::map<std::string, double> expected = {
      {"kiv_bytes_read_total{kind=\"link\"}", 5120},
      {"kiv_bytes_written_total{kind=\"edge\"}", 498},
      {"kiv_cells_received_total{command=\"destroy\"}", 1},
      {"kiv_cells_sent_total{command=\"unknown\"}", 1},
      {"kiv_circuits_closed_total{reason=\"shutdown\"}", 1},
      {"kiv_circuits_short_total", 3},
      {"kiv_read_pauses_total", 2},
      {"kiv_circuit_build_duration_seconds_bucket{le=\"0.005\"}", 1},
      {"kiv_circuit_build_duration_seconds_bucket{le=\"0.025\"}", 3},
      {"kiv_circuit_build_duration_seconds_bucket{le=\"30\"}", 3},
      {"kiv_circuit_build_duration_seconds_bucket{le=\"+Inf\"}", 4},
      {"kiv_circuit_build_duration_seconds_count", 4},
      {"kiv_links{state=\"open\"}", 0},
      {"kiv_links_opened_total{tls=\"1.3\"}", 2},
      {"kiv_links_opened_total{tls=\"1.2\"}", 1},
      {"kiv_links_opened_total{tls=\"1.0\"}", 0},
  };
  for (const auto &[key, value] : expected) {
    ASSERT_TRUE(e.samples.count(key)) << key;
    EXPECT_DOUBLE_EQ(e.samples.at(key), value) << key;
  }
  // The sum of floating-point observations is compared with a tolerance, not exactly.
  EXPECT_NEAR(e.samples.at("kiv_circuit_build_duration_seconds_sum"), 50.044, 1e-9);
  EXPECT_EQ(e.types.at("kiv_circuit_build_duration_seconds"), "histogram");
  EXPECT_GT(e.samples.at("kiv_process_resident_memory_bytes"), 0);
  EXPECT_GT(e.samples.at("kiv_process_open_fds"), 2);
  // No directory yet: the family is there without a sample.
  EXPECT_FALSE(e.samples.count("kiv_directory_age_seconds"));
}

// One read pass and one write pass must be enough to take the request, send the whole answer and
// mark the connection.
TEST_F(MetricsTest, AClientGetsOneAnswerAndTheConnectionCloses) {
  const struct {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"DELETE /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed\r\n"},
      {"GET /admin HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
      {"hello\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
      {std::string(METRICS_REQUEST_MAX + 10, 'G'), "HTTP/1.0 413 Request Entity Too Large\r\n"},
  };
  for (const auto &c : cases) {
    LogCapture log(SEVERITY_INFO);
    int peer;
    connection_t *conn = metrics_client(&peer);
    ASSERT_EQ(write(peer, c.request.data(), c.request.size()),
              static_cast<ssize_t>(c.request.size()));
    ASSERT_EQ(connection_on_readable(conn), 0);
    ASSERT_EQ(connection_on_writable(conn), 0);
    EXPECT_TRUE(conn->marked_for_close) << c.request.substr(0, 20);
    char buf[65536];
    const ssize_t n = read(peer, buf, sizeof buf);
    ASSERT_GT(n, 0);
    const std::string answer(buf, static_cast<size_t>(n));
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line);
    // Content-Length must equal the bytes after the blank line that ends the answer's head.
    const size_t body = answer.find("\r\n\r\n") + 4;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(answer.size() - body) + "\r\n"),
              std::string::npos);
    // Every refusal is logged with the client's address.
    if (c.status_line.find("200") == std::string::npos) {
      EXPECT_TRUE(log.contains("Metrics client 127.0.0.1")) << log.text();
    }
    // Freed on each pass, so every case starts from a table holding only its own client.
    fixture::free_listed_connections();
  }
}

TEST_F(MetricsTest, SlowClientsAndStrangersAreTurnedAway) {
  LogCapture log(SEVERITY_INFO);
  int peer;
  connection_t *slow = metrics_client(&peer);
  ASSERT_EQ(write(peer, "GET /met", 8), 8);
  ASSERT_EQ(connection_on_readable(slow), 0);
  EXPECT_FALSE(slow->marked_for_close);
  // The deadline is inclusive: one second before created_time + METRICS_CLIENT_SECONDS the client
  // stays, at exactly that second it is marked.
  metrics_second(slow, slow->created_time + METRICS_CLIENT_SECONDS - 1);
  EXPECT_FALSE(slow->marked_for_close);
  metrics_second(slow, slow->created_time + METRICS_CLIENT_SECONDS);
  EXPECT_TRUE(slow->marked_for_close);
  EXPECT_TRUE(log.contains("took more than 10 seconds to send its request"));

  // Only loopback by default; a MetricsPolicy line opens more.
  connection_t *stranger = metrics_client(&peer);
  stranger->addr = 0x0a000001;  // 10.0.0.1
  EXPECT_EQ(metrics_accepted(stranger), -1);
  EXPECT_EQ(node_stats.connections_refused[STATS_REFUSED_POLICY], 1u);
  EXPECT_TRUE(log.contains("MetricsPolicy does not allow it"));
  auto *line = new option_line_t;
  line->key = strdup("MetricsPolicy");
  line->value = strdup("accept 10.0.0.0/8:*");
  options.MetricsPolicy = line;
  metrics_policy_free();
  EXPECT_EQ(metrics_accepted(stranger), 0);
  // What no line accepts is refused, loopback included.
  stranger->addr = 0x7f000001;
  // Once any policy line exists, loopback is refused unless a line accepts it.
  EXPECT_EQ(metrics_accepted(stranger), -1);

  // At most METRICS_CLIENTS_MAX at once.
  for (int i = 0; i < METRICS_CLIENTS_MAX; ++i) (void)metrics_client(&peer);
  connection_t *one_too_many = metrics_client(&peer);
  one_too_many->addr = 0x0a000002;
  EXPECT_EQ(metrics_accepted(one_too_many), -1);
  EXPECT_EQ(node_stats.connections_refused[STATS_REFUSED_LIMIT], 1u);
}

}  // namespace
}  // namespace kiv
