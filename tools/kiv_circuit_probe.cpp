// kiv_circuit_probe: a test client for the end-to-end tests of links and
// circuits. It acts as an onion proxy without a SOCKS port: it reads a router
// file, builds one general circuit through the routers it names (path
// selection picks the hops, the exit may be named), and then exercises the
// circuit with relay cells:
//
//   1. 150 DATA cells (stream 0) addressed to the middle hop: that hop must
//      recognise them and answer with a circuit-level SENDME, recognised at
//      the origin as coming from that hop;
//   2. DATA cells to the last hop until its package window is exhausted (the
//      sender stops), then SENDMEs from the last hop restart it;
//   3. with a BEGIN_PORT, streams that the exit must refuse: BEGINs with no
//      NUL, no colon, port 0, an empty or over-long host name, each answered
//      with an END while the circuit stays up, then a good BEGIN to
//      127.0.0.1:BEGIN_PORT answered with CONNECTED ("BEGINS ok");
//   4. it prints "READY" and waits for the circuit to close (the test kills a
//      relay), printing "CLOSED" when it does.
//
// With "time:N" in place of BEGIN_PORT it instead opens a link to every
// router, then builds N more circuits one after another over those links and
// prints "BUILD_MS <mean>", then the same for N four-hop circuits of the
// introduction purpose, each to a random last hop ("BUILD4_MS <mean>"), then
// the time the handshakes' cryptography of one circuit takes on this
// machine, measured the same way ("CRYPTO_MS <mean>":
// per hop, the client's onion skin, the router's answer with a key of the
// same size, the client's completion), then the medians of the same three
// sets of times ("BUILD_MEDIAN_MS", "BUILD4_MEDIAN_MS", "CRYPTO_MEDIAN_MS"),
// and exits.
//
// A build refused on the way, because a network that has just formed is
// still linking its routers to each other, is tried again until a deadline,
// and is not timed.
//
// Usage: kiv_circuit_probe ROUTER_FILE [EXIT_NICKNAME [WAIT_SECONDS [BEGIN_PORT | time:N]]]
// Exit status 0 when every step passed, 1 otherwise. Every wait is bounded.
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "ap.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "circuituse.h"
#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto.h"
#include "crypto_dh.h"
#include "crypto_pk.h"
#include "kivtls.h"
#include "nodestate.h"
#include "onion.h"
#include "log.h"
#include "main.h"
#include "platform.h"
#include "relay.h"
#include "routerlist.h"

using namespace kiv;

namespace {

constexpr int BUILD_TIMEOUT_SECONDS = 30;
constexpr int SENDME_TIMEOUT_SECONDS = 15;
constexpr int MIDDLE_HOP_CELLS = 150;
constexpr int LOOP_SLICE_MSEC = 100;

circuit_t *the_circuit = nullptr;

bool circuit_alive() {
  for (circuit_t *c = circuit_list_get_head(); c; c = c->next) {
    if (c == the_circuit) return !c->marked_for_close;
  }
  return false;
}

// Runs the loop until done() holds or the time is up; false on time-out.
template <typename F>
bool run_until(F done, int seconds) {
  time_t end = time(nullptr) + seconds;
  while (!done()) {
    if (time(nullptr) >= end) return false;
    if (main_loop_once(LOOP_SLICE_MSEC) < 0) return false;
  }
  return true;
}

int fail(const char *what) {
  std::printf("FAIL %s\n", what);
  std::fflush(stdout);
  return 1;
}

// Sends DATA cells with stream 0 to `hop`, counting them against its package
// window as a stream would. Returns the number sent.
int send_data_cells(cpath_hop_t *hop, int max_cells) {
  static const uint8_t data[RELAY_PAYLOAD_SIZE] = {'p', 'r', 'o', 'b', 'e'};
  int sent = 0;
  while (sent < max_cells && hop->package_window > 0) {
    if (relay_send_command(the_circuit, hop, 0, RELAY_DATA, data, sizeof data) < 0) {
      break;
    }
    --hop->package_window;
    ++sent;
  }
  return sent;
}

}  // namespace

// Opens a stream on the circuit by hand, with BEGIN data as given (the exit
// must cope with whatever arrives). The stream is an application connection
// on a socket pair whose other end stays open, unread, for the probe's
// life (an end of file would end the stream). It counts as having waited for a
// circuit as long as a stream may, so that an exit sending it away (an
// unresolvable name) gives it up instead of retrying it elsewhere. Returns
// its stream ID on the_circuit, or 0.
uint16_t begin_stream(const std::string &data) {
  int fd[2];
  if (make_socket_pair(AF_UNIX, SOCK_STREAM, 0, fd) < 0) return 0;
  (void)set_socket_nonblocking(fd[0]);
  connection_ptr owner = connection_create(CONN_TYPE_AP);
  owner->s = fd[0];
  owner->address = "(probe)";
  owner->created_time = time(nullptr) - AP_CIRCUIT_WAIT_MAX_SECONDS - 1;
  connection_t *conn = connection_add(&owner);
  if (!conn) return 0;
  conn->state = AP_CONN_STATE_CONNECT_WAIT;
  ap_link_to_circuit(conn, the_circuit);
  conn->stream_id = ap_pick_stream_id(the_circuit);
  conn->package_window = STREAM_WINDOW_START;
  conn->deliver_window = STREAM_WINDOW_START;
  if (relay_send_command(the_circuit, conn->cpath_layer, conn->stream_id, RELAY_BEGIN,
                         reinterpret_cast<const uint8_t *>(data.data()), data.size()) < 0) {
    return 0;
  }
  return conn->stream_id;
}

// The state of stream `id` on the_circuit, or -1 once it has ended. Streams
// are looked up afresh each time: the loop frees a stream when it closes,
// so no pointer to one outlives a pass.
int stream_state(uint16_t id) {
  if (!circuit_alive()) return -1;
  for (connection_t *s = the_circuit->p_streams; s; s = s->next_stream) {
    if (s->stream_id == id) return s->marked_for_close ? -1 : s->state;
  }
  return -1;
}

bool check_begins(int port) {
  const std::vector<std::string> bad = {
      std::string(RELAY_PAYLOAD_SIZE, 'a'),           // no NUL within the length
      std::string("127.0.0.1\0", 10),                // no colon
      std::string("127.0.0.1:0\0", 12),              // port 0
      std::string("127.0.0.1:99999\0", 16),          // port beyond 16 bits
      std::string(":80\0", 4),                       // empty host
      std::string(300, 'a') + std::string(":80\0", 4),  // longer than any name
  };
  std::vector<uint16_t> streams;
  for (const std::string &b : bad) {
    const uint16_t id = begin_stream(b);
    if (!id) return false;
    streams.push_back(id);
  }
  // Each is answered with an END: the stream leaves connect-wait.
  auto all_ended = [&] {
    for (uint16_t id : streams) {
      if (stream_state(id) == AP_CONN_STATE_CONNECT_WAIT) return false;
    }
    return true;
  };
  if (!run_until([&] { return !circuit_alive() || all_ended(); }, SENDME_TIMEOUT_SECONDS) ||
      !circuit_alive()) {
    return false;
  }
  std::printf("BEGINS refused %zu\n", streams.size());
  const std::string good = "127.0.0.1:" + std::to_string(port);
  const uint16_t good_id = begin_stream(good + std::string("\0", 1));
  if (!good_id) return false;
  return run_until([&] {
           return !circuit_alive() || stream_state(good_id) == AP_CONN_STATE_OPEN ||
                  stream_state(good_id) < 0;
         },
                   SENDME_TIMEOUT_SECONDS) &&
         stream_state(good_id) == AP_CONN_STATE_OPEN;
}

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Mean and median of a set of times.
struct timing_t {
  double mean = 0, median = 0;
};
timing_t summarize(std::vector<double> times) {
  timing_t t;
  if (times.empty()) return t;
  double total = 0;
  for (double x : times) total += x;
  t.mean = total / static_cast<double>(times.size());
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  t.median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  return t;
}

// Opens a link to every router in the list and waits until each is open
// (or failed). The first circuit opened one only to its own first hop, and a
// timed build whose first hop had none would also time a TLS handshake.
bool open_links_to_every_router() {
  std::vector<std::pair<uint32_t, uint16_t>> wanted;
  routerlist_t *list = routerlist_current();
  for (size_t i = 0; list && i < list->routers.size(); ++i) {
    routerinfo_t *r = list->routers[i].get();
    if (connection_or_launch(r)) wanted.emplace_back(r->addr, r->or_port);
  }
  return run_until(
      [&] {
        for (const auto &[addr, port] : wanted) {
          const connection_t *c = connection_twin_get_by_addr_port(addr, port);
          if (!c || c->state != OR_CONN_STATE_OPEN) return false;
        }
        return true;
      },
      BUILD_TIMEOUT_SECONDS);
}

// Launches a circuit of the purpose and waits until it is open, as
// the_circuit. A build refused on the way (a network that has just formed is
// still linking its routers to each other, and a router never extends to a
// router it has no link to) is launched again after a moment, as a client
// would, until the deadline. *took_ms, when given, gets the time of the build
// that opened. False when none opened in time.
bool build_until_open(uint8_t purpose, const char *exit_nickname, time_t deadline,
                      double *took_ms) {
  for (;;) {
    const double start = now_ms();
    the_circuit = circuit_launch(purpose, exit_nickname);
    if (!the_circuit) return false;
    const int left = static_cast<int>(deadline - time(nullptr));
    if (left <= 0 ||
        !run_until([] { return !circuit_alive() || the_circuit->state == CIRCUIT_STATE_OPEN; },
                   left)) {
      return false;
    }
    if (circuit_alive()) {
      if (took_ms) *took_ms = now_ms() - start;
      return true;
    }
    (void)run_until([] { return false; }, 1);
    // The node's own launches pause after a few failures in a period; these
    // retries are bounded by the deadline instead.
    node_state().circuit_failures = 0;
  }
}

// Times of `builds` more circuits of the purpose, each waited for before the
// next. Purposes other than general ones name their last hop: a router
// picked at random each time.
bool time_builds(uint8_t purpose, const char *exit_nickname, int builds, timing_t *out) {
  std::vector<double> times;
  for (int i = 0; i < builds; ++i) {
    std::string last;
    if (purpose != CIRCUIT_PURPOSE_C_GENERAL) {
      const routerinfo_t *r = router_pick_random("", "", nullptr);
      if (!r) return false;
      last = r->nickname;
    }
    double took = 0;
    if (!build_until_open(purpose, last.empty() ? exit_nickname : last.c_str(),
                          time(nullptr) + BUILD_TIMEOUT_SECONDS, &took)) {
      return false;
    }
    times.push_back(took);
    circuit_mark_for_close(the_circuit);
  }
  *out = summarize(std::move(times));
  return true;
}

// Times of the handshake cryptography of one three-hop circuit, `rounds`
// times.
bool time_crypto(int rounds, timing_t *out) {
  crypto_pk_ptr onion(crypto_pk_new());
  if (crypto_pk_generate(onion.get()) < 0) return false;
  std::vector<double> times;
  double start = now_ms();
  for (int i = 0; i < rounds * 3; ++i) {
    uint8_t skin[ONIONSKIN_REQUEST_LEN], answer[ONIONSKIN_ANSWER_LEN];
    uint8_t keys[CPATH_KEY_MATERIAL_LEN], keys2[CPATH_KEY_MATERIAL_LEN];
    crypto_dh_t *dh = nullptr;
    if (onion_skin_create(onion.get(), &dh, onion_skin_t(skin, sizeof skin)) < 0) return false;
    crypto_dh_ptr owned(dh);
    if (onion_skin_server_handshake(onion_skin_view_t(skin, sizeof skin), onion.get(), nullptr,
                                    onion_answer_t(answer, sizeof answer), keys) < 0 ||
        onion_skin_client_handshake(dh, onion_answer_view_t(answer, sizeof answer), keys2) < 0) {
      return false;
    }
    if (i % 3 == 2) {  // one circuit's worth
      const double now = now_ms();
      times.push_back(now - start);
      start = now;
    }
  }
  *out = summarize(std::move(times));
  return true;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROUTER_FILE [EXIT_NICKNAME [WAIT_SECONDS]]\n", argv[0]);
    return 2;
  }
  const char *exit_nickname = argc > 2 && *argv[2] ? argv[2] : nullptr;
  int wait_seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const bool timing = argc > 4 && std::strncmp(argv[4], "time:", 5) == 0;
  int begin_port = argc > 4 && !timing ? std::atoi(argv[4]) : 0;

  install_out_of_memory_handler();
  log_add_stream(SEVERITY_NOTICE, SEVERITY_ERR, "<stderr>", stderr);
  if (net_layer_init() < 0) return fail("network");
  options_reset(&options);
  crypto_startup();
  if (kiv_tls_context_create(nullptr, 0, nullptr, 0, 1) < 0) return fail("tls context");
  if (routerlist_load_file(argv[1], 1) < 0) return fail("router file");
  // The routers come from the file and nothing else: no directory work in
  // the periodic events, which would fetch (or reload the built-in list).
  periodic_schedule().next_directory_fetch = time(nullptr) + 365 * 86400;

  if (!build_until_open(CIRCUIT_PURPOSE_C_GENERAL, exit_nickname,
                        time(nullptr) + BUILD_TIMEOUT_SECONDS, nullptr)) {
    return fail("build");
  }
  int hops = 0;
  std::printf("PATH");
  cpath_hop_t *h = the_circuit->cpath;
  do {
    ++hops;
    routerinfo_t *r = router_by_addr_port(h->addr, h->port);
    std::printf(" %s", r ? r->nickname.c_str() : "?");
    h = h->next;
  } while (h != the_circuit->cpath);
  std::printf("\nBUILT %d hops\n", hops);
  std::fflush(stdout);
  if (hops < 3) return fail("too few hops");

  if (timing) {
    const int builds = std::max(1, std::atoi(argv[4] + 5));
    if (!open_links_to_every_router()) return fail("links to every router");
    timing_t build, build4, crypto;
    if (!time_builds(CIRCUIT_PURPOSE_C_GENERAL, exit_nickname, builds, &build)) {
      return fail("timed builds");
    }
    // Introduction circuits are one hop longer.
    if (!time_builds(CIRCUIT_PURPOSE_C_INTRODUCING, nullptr, builds, &build4)) {
      return fail("timed four-hop builds");
    }
    if (!time_crypto(builds, &crypto)) return fail("crypto timing");
    std::printf("BUILD_MS %.2f\nBUILD4_MS %.2f\nCRYPTO_MS %.2f\n", build.mean, build4.mean,
                crypto.mean);
    std::printf("BUILD_MEDIAN_MS %.2f\nBUILD4_MEDIAN_MS %.2f\nCRYPTO_MEDIAN_MS %.2f\n",
                build.median, build4.median, crypto.median);
    return 0;
  }

  // 1. The middle hop recognises cells addressed to it and acknowledges them.
  cpath_hop_t *middle = the_circuit->cpath->next;
  int before = middle->package_window;
  if (send_data_cells(middle, MIDDLE_HOP_CELLS) != MIDDLE_HOP_CELLS) return fail("send middle");
  if (!run_until([&] { return !circuit_alive() || middle->package_window > before - MIDDLE_HOP_CELLS; },
                 SENDME_TIMEOUT_SECONDS) ||
      !circuit_alive()) {
    return fail("middle hop sendme");
  }
  std::printf("MIDDLE_SENDME window %d\n", middle->package_window);

  // 2. The last hop's window stops the sender at 0 and SENDMEs restart it.
  cpath_hop_t *last = the_circuit->cpath->prev;
  int sent = send_data_cells(last, 2 * CIRCUIT_WINDOW_START);
  if (last->package_window != 0) return fail("window did not close");
  std::printf("STOPPED after %d cells\n", sent);
  if (!run_until([&] { return !circuit_alive() || last->package_window > 0; },
                 SENDME_TIMEOUT_SECONDS) ||
      !circuit_alive()) {
    return fail("last hop sendme");
  }
  int more = send_data_cells(last, 1);
  if (more != 1) return fail("restart");
  std::printf("RESTARTED window %d\n", last->package_window);

  // 3. Bad BEGINs are refused one by one; the circuit still serves a good one.
  if (begin_port > 0) {
    if (!check_begins(begin_port)) return fail("begins");
    std::printf("BEGINS ok\n");
    std::fflush(stdout);
  }

  // 4. The test kills a relay of the path: the circuit must close.
  std::printf("READY\n");
  std::fflush(stdout);
  if (!run_until([] { return !circuit_alive(); }, wait_seconds)) return fail("circuit did not close");
  std::printf("CLOSED\n");
  std::fflush(stdout);
  return 0;
}
