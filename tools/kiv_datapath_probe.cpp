// kiv_datapath_probe: the load generator and the cryptography timer of
// bench/datapath.sh.
//
//   kiv_datapath_probe creates [--kind tap|x25519] RELAY_PID OR_ADDRESS:PORT ROUTER_DESC
//                      [LINKS [DEPTH [SECONDS]]]
//
// opens LINKS client links (default 32: TLS without a certificate, as many
// clients would) to the relay at OR_ADDRESS:PORT (loopback) and keeps DEPTH CREATE
// cells (default 2) outstanding on each: every CREATED is answered at once
// with a DESTROY for that circuit and a new CREATE. The onion skins are of
// the handshake --kind names (default tap, the 0.0.7 skin, sealed to the
// onion key of ROUTER_DESC, the relay's own descriptor; x25519: made for the
// X25519 onion key that descriptor publishes); a small pool of them is made
// beforehand, so that the generator spends its time on the links rather
// than on public-key work. After a second of warm-up it counts the answers
// of SECONDS seconds (default 5) and reads the relay's CPU time (user +
// system, every thread) from /proc at both ends of that window. Then, with
// the relay idle, it times on this thread's CPU clock the cryptography one
// answer needs: for tap an RSA-1024 OAEP decryption, a Diffie-Hellman key
// generation (320-bit exponent) and a derivation in the 1024-bit group; for
// x25519 an X25519 key generation and two X25519 key agreements. It prints
//
//   KIND tap|x25519
//   LINKS n  DEPTH d
//   ANSWERS n        (CREATED cells in the window)
//   REFUSED n        (DESTROY cells instead)
//   WALL_S s
//   RELAY_CPU_S s
//   RELAY_MAIN_CPU_S s   (the relay's main thread alone; the rest is its workers)
//   PROBE_CPU_S s        (this generator's own, in the same window)
//   FLOOR_US us      (the sum of the three parts, each the median of 9 batches)
//   FLOOR_PARTS_US a b c   (tap: rsa keygen derive; x25519: keygen es ee)
//   FLOOR_SPREAD_US fastest slowest   (the sums of the fastest and slowest batches)
//
// Exit status 0 when the relay answered, 1 when it did not, 2 on a usage or
// set-up error. Loopback only; every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client_link.h"
#include "connection_or.h"
#include "crypto.h"
#include "crypto_dh.h"
#include "crypto_digest.h"
#include "crypto_noise.h"
#include "crypto_pk.h"
#include "crypto_x25519.h"
#include "kivtls.h"
#include "onion.h"
#include "or.h"
#include "routerinfo.h"
#include "routerparse.h"

using namespace kiv;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int SKIN_POOL = 16;
constexpr int WARMUP_MS = 1000;
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr int STALL_TIMEOUT_MS = 10000;
constexpr uint16_t MAX_CIRC_ID = 30000;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// User plus system time from a /proc stat file (a process's, every thread
// counted, or one thread's), in seconds; -1 when it cannot be read.
double stat_cpu_seconds(const std::string &path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: count fields
  // from the last ')'.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
double process_cpu_seconds(int pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }
// The main thread's alone (its thread ID is the process ID).
double main_thread_cpu_seconds(int pid) {
  return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
}
// This process's own CPU time, every thread.
double own_cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double thread_cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct sockaddr_in g_relay {};

// One client link with its outstanding CREATEs.
struct link_t {
  int s = -1;
  kiv_tls_ptr tls;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;  // cells waiting to be written, in order
  uint16_t next_id = 1;

  bool open() {
    s = client_tcp_connect(g_relay);
    if (s < 0) return false;
    tls.reset(kiv_tls_new(s, 0));
    return tls && client_tls_handshake(tls.get(), s, CONNECT_TIMEOUT_MS);
  }
  void queue(uint16_t circ_id, uint8_t command, const uint8_t *payload, size_t len) {
    uint8_t wire[CELL_WIRE_LEN];
    client_cell_wire(wire, circ_id, command, payload, len);
    out.insert(out.end(), wire, wire + CELL_WIRE_LEN);
  }
  uint16_t take_id() {
    const uint16_t id = next_id;
    next_id = static_cast<uint16_t>(next_id % MAX_CIRC_ID + 1);
    return id;
  }
  // Writes what is queued; false when the link failed.
  bool flush() {
    while (!out.empty()) {
      const int n = kiv_tls_send(tls.get(), reinterpret_cast<const char *>(out.data()), out.size());
      if (n > 0) {
        out.erase(out.begin(), out.begin() + n);
      } else if (n == KIV_TLS_NEED_WRITE || n == KIV_TLS_NEED_READ) {
        return true;  // the next pass retries the same bytes
      } else {
        return false;
      }
    }
    return true;
  }
  // Reads what the link has; false when it closed or failed.
  bool fill() {
    for (;;) {
      char buf[16384];
      const int n = kiv_tls_recv(tls.get(), buf, sizeof buf);
      if (n > 0) {
        in.insert(in.end(), buf, buf + n);
        continue;
      }
      return n == KIV_TLS_NEED_READ || n == KIV_TLS_NEED_WRITE;
    }
  }
};

// Which handshake the skins ask for.
bool g_x25519 = false;

uint8_t skins[SKIN_POOL][ONIONSKIN_REQUEST_LEN];
int skin_next = 0;
const uint8_t *next_skin() {
  const uint8_t *s = skins[skin_next];
  skin_next = (skin_next + 1) % SKIN_POOL;
  return s;
}

// The fastest and slowest batch of each median_cpu_us, summed over the parts
// of an answer: how far the timer's own figures spread on a shared machine.
double g_floor_fastest = 0, g_floor_slowest = 0;

// The median over 9 batches of the thread CPU time per call of fn, in
// microseconds.
template <typename F>
double median_cpu_us(int per_batch, F &&fn) {
  std::vector<double> batches;
  for (int b = 0; b < 9; ++b) {
    const double start = thread_cpu_seconds();
    for (int i = 0; i < per_batch; ++i) {
      if (!fn()) return -1;
    }
    batches.push_back((thread_cpu_seconds() - start) * 1e6 / per_batch);
  }
  std::sort(batches.begin(), batches.end());
  g_floor_fastest += batches.front();
  g_floor_slowest += batches.back();
  return batches[batches.size() / 2];
}

// The cryptography of one answer to a CREATE, timed piece by piece.
bool time_answer_crypto(double *rsa_us, double *keygen_us, double *derive_us) {
  crypto_pk_ptr key(crypto_pk_new());
  if (crypto_pk_generate(key.get()) < 0) return false;
  uint8_t plain[DH_KEY_LEN - PK_PKCS1_OAEP_PADDING_OVERHEAD] = {1};
  uint8_t sealed[DH_KEY_LEN];
  if (crypto_pk_encrypt_raw(key.get(), plain, sizeof plain, sealed, sizeof sealed,
                            PK_PADDING_PKCS1_OAEP) < 0)
    return false;
  *rsa_us = median_cpu_us(40, [&] {
    uint8_t back[DH_KEY_LEN];
    return crypto_pk_decrypt_raw(key.get(), sealed, sizeof sealed, back, sizeof back,
                                 PK_PADDING_PKCS1_OAEP, 1) > 0;
  });
  *keygen_us = median_cpu_us(40, [&] {
    crypto_dh_ptr dh(crypto_dh_create());
    return dh && crypto_dh_make_public(dh.get()) == 0;
  });
  crypto_dh_ptr peer(crypto_dh_create());
  uint8_t peer_public[DH_KEY_LEN];
  if (!peer || crypto_dh_export_public(peer.get(), peer_public, sizeof peer_public) < 0)
    return false;
  crypto_dh_ptr mine(crypto_dh_create());
  if (!mine || crypto_dh_make_public(mine.get()) < 0) return false;
  *derive_us = median_cpu_us(40, [&] {
    uint8_t derived[DIGEST_LEN + CPATH_KEY_MATERIAL_LEN];
    return crypto_dh_derive_keys(mine.get(), peer_public, sizeof peer_public, derived,
                                 sizeof derived) > 0;
  });
  return *rsa_us > 0 && *keygen_us > 0 && *derive_us > 0;
}

// The same for an answer to an X25519 skin: the router's ephemeral key
// pair, then its two key agreements (es with its static key, ee with its
// ephemeral one); the hashing around them is left out, as for tap.
bool time_x25519_answer_crypto(double *keygen_us, double *es_us, double *ee_us) {
  crypto_x25519_t s, e, r;
  if (crypto_x25519_generate(&s) < 0 || crypto_x25519_generate(&e) < 0 ||
      crypto_x25519_generate(&r) < 0)
    return false;
  *keygen_us = median_cpu_us(100, [&] {
    crypto_x25519_t k;
    return crypto_x25519_generate(&k) == 0;
  });
  crypto_secret_t<X25519_KEY_LEN> out;
  *es_us = median_cpu_us(100, [&] { return crypto_x25519_derive(&s, e.public_key, &out) == 0; });
  *ee_us = median_cpu_us(100, [&] { return crypto_x25519_derive(&r, e.public_key, &out) == 0; });
  return *keygen_us > 0 && *es_us > 0 && *ee_us > 0;
}

int run_creates(int relay_pid, const char *desc_path, int n_links, int depth,
                double seconds) {
  std::ifstream in(desc_path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string desc = text.str();
  routerinfo_t *router = descriptor_parse(desc.c_str(), desc.c_str() + desc.size());
  if (!router || !router->onion_pkey) {
    std::fprintf(stderr, "cannot read the onion key in %s\n", desc_path);
    return 2;
  }
  uint8_t identity[DIGEST_LEN];
  if (g_x25519 &&
      (!router->has_onion_x25519 || crypto_pk_key_digest(router->identity_pkey, identity) < 0)) {
    std::fprintf(stderr, "%s publishes no X25519 onion key\n", desc_path);
    return 2;
  }
  for (auto &skin : skins) {
    if (g_x25519) {
      crypto_noise_handshake_ptr state;
      if (onion_x25519_skin_create(identity, router->onion_x25519, &state, skin) < 0) return 2;
      continue;
    }
    crypto_dh_t *dh = nullptr;
    if (onion_skin_create(router->onion_pkey, &dh, skin) < 0) return 2;
    crypto_dh_release(dh);
  }
  if (kiv_tls_context_create(nullptr, 0, nullptr, 0, 1) < 0) return 2;

  std::vector<link_t> links(static_cast<size_t>(n_links));
  for (link_t &l : links) {
    if (!l.open()) {
      std::fprintf(stderr, "cannot open a link to the relay\n");
      return 2;
    }
  }
  for (link_t &l : links) {
    for (int d = 0; d < depth; ++d) l.queue(l.take_id(), CELL_CMD_CREATE, next_skin(), ONIONSKIN_REQUEST_LEN);
  }

  long answers = 0, refused = 0, window_answers = 0, window_refused = 0;
  const auto start = clock_type::now();
  auto last_answer = start;
  auto window_start = start;
  double cpu_start = -1, main_start = -1, own_start = 0;
  bool in_window = false;
  std::vector<struct pollfd> fds(links.size());
  for (;;) {
    const double elapsed = seconds_since(start);
    if (!in_window && elapsed * 1000 >= WARMUP_MS) {
      in_window = true;
      window_start = clock_type::now();
      cpu_start = process_cpu_seconds(relay_pid);
      main_start = main_thread_cpu_seconds(relay_pid);
      own_start = own_cpu_seconds();
      window_answers = answers;
      window_refused = refused;
    }
    if (in_window && seconds_since(window_start) >= seconds) break;
    if (seconds_since(last_answer) * 1000 > STALL_TIMEOUT_MS) {
      std::fprintf(stderr, "the relay stopped answering\n");
      return 1;
    }
    for (size_t i = 0; i < links.size(); ++i) {
      if (!links[i].flush()) return 1;
      fds[i] = {links[i].s, static_cast<short>(POLLIN | (links[i].out.empty() ? 0 : POLLOUT)), 0};
    }
    poll(fds.data(), fds.size(), 100);
    for (size_t i = 0; i < links.size(); ++i) {
      link_t &l = links[i];
      if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      if (!l.fill()) {
        std::fprintf(stderr, "a link closed\n");
        return 1;
      }
      size_t used = 0;
      while (l.in.size() - used >= CELL_WIRE_LEN) {
        cell_t c;
        cell_from_wire(&c, std::span<const uint8_t, CELL_WIRE_LEN>(l.in.data() + used, CELL_WIRE_LEN));
        used += CELL_WIRE_LEN;
        if (c.command == CELL_CMD_CREATED) {
          ++answers;
          last_answer = clock_type::now();
          l.queue(c.circ_id, CELL_CMD_DESTROY, nullptr, 0);
        } else if (c.command == CELL_CMD_DESTROY) {
          ++refused;
        } else {
          continue;
        }
        l.queue(l.take_id(), CELL_CMD_CREATE, next_skin(), ONIONSKIN_REQUEST_LEN);
      }
      l.in.erase(l.in.begin(), l.in.begin() + static_cast<long>(used));
    }
  }
  const double wall = seconds_since(window_start);
  const double cpu = process_cpu_seconds(relay_pid) - cpu_start;
  const double main_cpu = main_thread_cpu_seconds(relay_pid) - main_start;
  const double own_cpu = own_cpu_seconds() - own_start;
  for (link_t &l : links) {
    l.tls.reset();
    close(l.s);
  }
  // The relay is idle again: the timer has the core to itself.
  double rsa = 0, keygen = 0, derive = 0;
  if (g_x25519 ? !time_x25519_answer_crypto(&rsa, &keygen, &derive)
               : !time_answer_crypto(&rsa, &keygen, &derive))
    return 2;
  std::printf("KIND %s\n", g_x25519 ? "x25519" : "tap");
  std::printf("LINKS %d DEPTH %d\n", n_links, depth);
  std::printf("ANSWERS %ld\nREFUSED %ld\nWALL_S %.3f\nRELAY_CPU_S %.3f\n", answers - window_answers,
              refused - window_refused, wall, cpu);
  std::printf("RELAY_MAIN_CPU_S %.3f\nPROBE_CPU_S %.3f\n", main_cpu, own_cpu);
  std::printf("FLOOR_US %.1f\nFLOOR_PARTS_US %.1f %.1f %.1f\n", rsa + keygen + derive, rsa, keygen,
              derive);
  std::printf("FLOOR_SPREAD_US %.1f %.1f\n", g_floor_fastest, g_floor_slowest);
  return answers > window_answers ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char *prog = argv[0];
  if (argc >= 4 && std::strcmp(argv[1], "creates") == 0 && std::strcmp(argv[2], "--kind") == 0) {
    const std::string kind = argv[3];
    if (kind != "tap" && kind != "x25519") {
      std::fprintf(stderr, "--kind is tap or x25519\n");
      return 2;
    }
    g_x25519 = kind == "x25519";
    // The rest reads as without the switch.
    argv[3] = argv[1];
    argv += 2;
    argc -= 2;
  }
  if (argc >= 5 && std::strcmp(argv[1], "creates") == 0) {
    crypto_startup();
    const int links = argc > 5 ? std::atoi(argv[5]) : 32;
    const int depth = argc > 6 ? std::atoi(argv[6]) : 2;
    const double seconds = argc > 7 ? std::atof(argv[7]) : 5;
    if (links < 1 || links > 1000 || depth < 1 || depth > 8 || !(seconds > 0 && seconds <= 120)) {
      std::fprintf(stderr, "LINKS 1..1000, DEPTH 1..8, SECONDS up to 120\n");
      return 2;
    }
    // Loopback only.
    const std::string where = argv[3];
    const size_t colon = where.rfind(':');
    g_relay.sin_family = AF_INET;
    if (colon == std::string::npos ||
        inet_pton(AF_INET, where.substr(0, colon).c_str(), &g_relay.sin_addr) != 1 ||
        (ntohl(g_relay.sin_addr.s_addr) >> 24) != 127) {
      std::fprintf(stderr, "OR_ADDRESS:PORT must be a 127.0.0.0/8 address and a port\n");
      return 2;
    }
    g_relay.sin_port = htons(static_cast<uint16_t>(std::atoi(where.c_str() + colon + 1)));
    return run_creates(std::atoi(argv[2]), argv[4], links, depth, seconds);
  }
  std::fprintf(stderr,
               "usage: %s creates [--kind tap|x25519] RELAY_PID OR_ADDRESS:PORT ROUTER_DESC "
               "[LINKS [DEPTH [SECONDS]]]\n",
               prog);
  return 2;
}
