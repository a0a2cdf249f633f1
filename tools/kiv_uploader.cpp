// kiv_uploader: many routers uploading their descriptors to one authority,
// for bench/authority_uploads.sh and the tests that load an authority.
//
//   kiv_uploader keys KEYDIR COUNT
//       Makes the identity and onion keys of routers up00000 .. (COUNT - 1)
//       under KEYDIR, keeping those made before (key generation is slow:
//       5,000 routers take minutes), and writes KEYDIR/approved-routers
//       with their fingerprint lines.
//   kiv_uploader post KEYDIR COUNT HOST PORT [-j PARALLEL] [-a ADDRESS]
//                     [-o ORPORT] [-g EVERY]
//       Signs the descriptors of the first COUNT routers, published now,
//       and POSTs each once to the directory port HOST:PORT, PARALLEL at a
//       time (default 8). The routers claim the addresses from ADDRESS on
//       (default 127.3.0.1; one address each, counting up) and OR port
//       ORPORT (default 9001): nothing need listen there. With -g, every
//       EVERY-th upload is followed by a GET of the directory. Prints one
//       line: the answers by status, uploads without an answer, directories
//       fetched and the wall time. Exit status 0 when every upload was
//       answered 200.
//
// Every connection has a 30-second limit; the run as a whole is bounded by
// COUNT. Only the given address is contacted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/unit/router_fixture.h"
#include "crypto.h"
#include "log.h"
#include "platform.h"
#include "policies.h"
#include "router.h"
#include "routerinfo.h"
#include "routerparse.h"
#include "util.h"

using namespace kiv;

namespace {

constexpr int IO_TIMEOUT_SECONDS = 30;
constexpr int COUNT_MAX = 20000;

std::string nickname_of(int i) {
  char nick[16];
  std::snprintf(nick, sizeof nick, "up%05d", i);
  return nick;
}

std::string key_path(const std::string &dir, int i, const char *kind) {
  return dir + "/" + nickname_of(i) + "-" + kind + ".key";
}

int make_keys(const std::string &dir, int count) {
  if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
    std::fprintf(stderr, "cannot make %s\n", dir.c_str());
    return 1;
  }
  std::string approved;
  for (int i = 0; i < count; ++i) {
    crypto_pk_t *identity = key_load_or_create(key_path(dir, i, "identity").c_str());
    crypto_pk_t *onion = key_load_or_create(key_path(dir, i, "onion").c_str());
    char fp[FINGERPRINT_LEN + 1];
    const bool ok = identity && onion && crypto_pk_fingerprint(identity, fp) == 0;
    crypto_pk_free(identity);
    crypto_pk_free(onion);
    if (!ok) {
      std::fprintf(stderr, "cannot make the keys of router %d\n", i);
      return 1;
    }
    approved += nickname_of(i) + " " + fp + "\n";
  }
  const std::string path = dir + "/approved-routers";
  if (write_file(path.c_str(), approved.c_str()) < 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

// The signed descriptor of router i, published now.
std::string make_descriptor(const std::string &dir, int i, uint32_t first_addr, int or_port) {
  crypto_pk_t *identity = crypto_pk_new();
  crypto_pk_t *onion = crypto_pk_new();
  std::string out;
  if (crypto_pk_load_private_file(identity, key_path(dir, i, "identity").c_str()) == 0 &&
      crypto_pk_load_private_file(onion, key_path(dir, i, "onion").c_str()) == 0) {
    routerinfo_t r;
    r.nickname = nickname_of(i);
    const uint32_t a = first_addr + static_cast<uint32_t>(i);
    r.address = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    r.or_port = static_cast<uint16_t>(or_port);
    r.published = std::time(nullptr);
    r.identity_pkey = crypto_pk_ref(identity);
    r.onion_pkey = crypto_pk_ref(onion);
    r.platform = "Kiv 0.0.7 on Linux";
    r.bandwidthrate = 800000;
    r.bandwidthburst = 10000000;
    // A policy of the size real exits publish.
    for (const std::string &p : fixture::policy10())
      exit_policy_append(&r.exit_policy, exit_policy_entry_parse(p.c_str()));
    std::vector<char> buf(DESCRIPTOR_TEXT_LEN);
    const int n = descriptor_write(buf.data(), buf.size(), &r, identity);
    if (n > 0) out.assign(buf.data(), static_cast<size_t>(n));
  }
  crypto_pk_free(identity);
  crypto_pk_free(onion);
  return out;
}

// Sends `request` to host:port and returns the status of the answer, 0 when
// none came (refused, cut short, or past the time limit); the body's length
// in *body_len.
int http_exchange(const sockaddr_in &to, const std::string &request, size_t *body_len) {
  *body_len = 0;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  timeval tv{IO_TIMEOUT_SECONDS, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int status = 0;
  if (connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0) answer.clear();  // timed out or reset: no complete answer
        break;
      }
      answer.append(buf, static_cast<size_t>(n));
    }
    int code = 0;
    if (sent == request.size() && std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &code) == 1) {
      status = code;
      const size_t head = answer.find("\r\n\r\n");
      if (head != std::string::npos) *body_len = answer.size() - head - 4;
    }
  }
  close(s);
  return status;
}

struct options_t {
  int parallel = 8;
  uint32_t first_addr = 0x7f030001;  // 127.3.0.1
  int or_port = 9001;
  int get_every = 0;
};

int post_all(const std::string &dir, int count, const char *host, int port, const options_t &o) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &to.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", host);
    return 2;
  }
  // Signed first, so that the uploads come as fast as the authority takes
  // them.
  std::vector<std::string> descs(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    descs[static_cast<size_t>(i)] = make_descriptor(dir, i, o.first_addr, o.or_port);
    if (descs[static_cast<size_t>(i)].empty()) {
      std::fprintf(stderr, "cannot sign the descriptor of router %d (run keys first)\n", i);
      return 1;
    }
  }
  std::atomic<int> next{0};
  std::atomic<int> fetched{0};
  std::mutex mu;
  std::map<int, int> by_status;
  const auto start = std::chrono::steady_clock::now();
  auto worker = [&] {
    for (int i; (i = next++) < count;) {
      const std::string &d = descs[static_cast<size_t>(i)];
      const std::string req =
          "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(d.size()) + "\r\n\r\n" + d;
      size_t body = 0;
      const int status = http_exchange(to, req, &body);
      {
        std::lock_guard<std::mutex> lock(mu);
        ++by_status[status];
      }
      if (o.get_every && i % o.get_every == o.get_every - 1 &&
          http_exchange(to, "GET / HTTP/1.0\r\n\r\n", &body) == 200 && body > 0)
        ++fetched;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < o.parallel; ++t) threads.emplace_back(worker);
  for (std::thread &t : threads) t.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("uploads %d:", count);
  for (const auto &[status, n] : by_status) {
    if (status)
      std::printf(" %d=%d", status, n);
    else
      std::printf(" no-answer=%d", n);
  }
  std::printf(" directories=%d wall=%.2fs\n", fetched.load(), wall);
  return by_status.size() == 1 && by_status.count(200) ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: kiv_uploader keys KEYDIR COUNT\n"
               "       kiv_uploader post KEYDIR COUNT HOST PORT [-j PARALLEL] [-a ADDRESS] "
               "[-o ORPORT] [-g EVERY]\n");
  return 2;
}

bool read_int(const char *s, int lo, int hi, int *out) {
  char *end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  log_add_stream(SEVERITY_WARN, SEVERITY_ERR, "<stderr>", stderr);
  crypto_startup();
  int count = 0;
  if (argc < 4 || !read_int(argv[3], 1, COUNT_MAX, &count)) return usage();
  const std::string cmd = argv[1], dir = argv[2];
  if (cmd == "keys" && argc == 4) return make_keys(dir, count);
  if (cmd != "post" || argc < 6) return usage();
  int port = 0;
  if (!read_int(argv[5], 1, 65535, &port)) return usage();
  options_t o;
  for (int i = 6; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string flag = argv[i];
    const char *v = argv[i + 1];
    in_addr a{};
    if (flag == "-j" && read_int(v, 1, 256, &o.parallel)) continue;
    if (flag == "-o" && read_int(v, 1, 65535, &o.or_port)) continue;
    if (flag == "-g" && read_int(v, 1, COUNT_MAX, &o.get_every)) continue;
    if (flag == "-a" && inet_pton(AF_INET, v, &a) == 1) {
      o.first_addr = ntohl(a.s_addr);
      continue;
    }
    return usage();
  }
  return post_all(dir, count, argv[4], port, o);
}
