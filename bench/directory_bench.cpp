// The client's side of a directory fetch: the HTTP response of a signed
// directory of 1,000 routers (and the authority that signed it) taken off
// the connection's input buffer, its status line read, and the directory
// verified and merged into the router list, as the client does at every
// DirFetchPostPeriod. Set against reading the same directory alone
// (directory_parse) in the same run: fetching and merging must cost no more
// than 1.2 times the reading.
//
// A directory of 1,000 such routers is about 1.3 MB, well within the 16 MiB
// a client accepts as a body.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../tests/unit/router_fixture.h"
#include "buffers.h"
#include "config.h"
#include "crypto_pk.h"
#include "directory.h"
#include "dirparse.h"
#include "routerlist.h"

namespace kiv {
namespace {

constexpr int FETCH_ROUTERS = 1000;
// Router i has identity key i and onion key FETCH_ROUTERS + i; the
// authority's is the last (the same pool as the reading benchmarks).
constexpr int FETCH_AUTHORITY_KEY = 2 * FETCH_ROUTERS;

struct fetch_fixture_t {
  std::string authority_desc;  // the authority's own descriptor, a directory server
  std::string directory;       // signed by it, naming it and the 1,000 routers
  std::string response;        // the HTTP answer carrying the directory
};

const fetch_fixture_t &fetch_fixture() {
  static const fetch_fixture_t f = [] {
    fetch_fixture_t out;
    const time_t now = time(nullptr);
    crypto_pk_t *auth_key = fixture::test_key(FETCH_AUTHORITY_KEY);
    auto auth = fixture::make_router("Auth", auth_key, fixture::test_key(0), now, {}, 9030,
                                     "18.244.9.1");
    out.authority_desc = fixture::write_descriptor(*auth, auth_key);
    std::vector<std::string> descs{out.authority_desc};
    std::string running = "Auth";
    for (int i = 0; i < FETCH_ROUTERS; ++i) {
      std::string name = "router" + std::to_string(i);
      auto r = fixture::make_router(name, fixture::test_key(i), fixture::test_key(FETCH_ROUTERS + i),
                                    now, fixture::policy10(), 0,
                                    "18.244." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
      descs.push_back(fixture::write_descriptor(*r, fixture::test_key(i)));
      running += " " + name;
    }
    out.directory = fixture::compose_directory(descs, "Auth", auth_key, running, "0.0.7");
    out.response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(out.directory.size()) +
                   "\r\nContent-Type: text/plain\r\n\r\n" + out.directory;
    return out;
  }();
  return f;
}

// The client's path from buffered response to merged router list. False
// when any step fails.
bool fetch_and_merge(const fetch_fixture_t &f) {
  buf_ptr buf(buf_new());
  buf_set_max_len(buf.get(), DIR_MAX_HEADERS_LEN + DIR_MAX_BODY_LEN);
  if (write_to_buf(f.response.data(), f.response.size(), buf.get()) < 0) return false;
  std::string headers, body;
  if (fetch_from_buf_http(buf.get(), &headers, DIR_MAX_HEADERS_LEN, &body, DIR_MAX_BODY_LEN) != 1)
    return false;
  int status = 0;
  if (parse_http_status(headers, &status) < 0 || status != 200) return false;
  return routerlist_load_signed_directory(body.c_str(), nullptr) == 0;
}

void BM_DirectoryFetchAndMergeAgainstParse(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  const fetch_fixture_t &f = fetch_fixture();
  crypto_pk_t *auth_key = fixture::test_key(FETCH_AUTHORITY_KEY);
  options_reset(&options);
  options.IgnoreVersion = 1;
  // The client knows the authority as a trusted directory server, and has
  // merged an earlier directory of the same routers (the steady state, with
  // their keys known to the reader).
  routerlist_free_all();
  if (routerlist_load_text(f.authority_desc.c_str(), 1) < 0 || !fetch_and_merge(f) ||
      routerlist_current()->routers.size() != static_cast<size_t>(FETCH_ROUTERS + 1)) {
    state.SkipWithError("set-up failed");
    return;
  }
  double best_fetch = 1e9, best_parse = 1e9;
  for (auto _ : state) {
    const auto t0 = clock::now();
    if (!fetch_and_merge(f)) state.SkipWithError("fetch and merge failed");
    const auto t1 = clock::now();
    routerlist_t *list = nullptr;
    if (directory_parse(f.directory.c_str(), &list, auth_key, nullptr) < 0)
      state.SkipWithError("directory did not read");
    routerlist_release(list);
    const auto t2 = clock::now();
    best_fetch = std::min(best_fetch, std::chrono::duration<double>(t1 - t0).count());
    best_parse = std::min(best_parse, std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["directory_bytes"] = static_cast<double>(f.directory.size());
  state.counters["fetch_merge_ms"] = best_fetch * 1e3;
  state.counters["parse_ms"] = best_parse * 1e3;
  state.counters["ratio"] = best_fetch / best_parse;
  routerlist_free_all();
  options_release(&options);
}
BENCHMARK(BM_DirectoryFetchAndMergeAgainstParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace kiv
