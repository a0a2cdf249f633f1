// The directory as the network grows: an authority holding 100, 1,000 and
// 5,000 admitted descriptors (each router with keys of its own and a
// 10-entry exit policy) admits an upload, composes and signs its directory,
// serves it after a change (compose, sign, take its router list from the
// store, write the cached copy), and a client frames the HTTP answer
// (fetch), verifies it and merges it into its router list, first with keys
// it has never seen and then in the steady state of a client that fetched
// the same routers before.
//
// Beside them, what an upload cost the authority when every upload
// composed the directory and read it back into its router list, checking
// every signature again (readback_ms, upload_then_readback_ms), against
// what it costs now (upload_us: the descriptor read and checked once; the
// composition is shared by the uploads of its window).
//
// One case per size; each reports, side by side, the best of a few runs of
// every step in milliseconds of CPU time and per router in microseconds (a constant per
// router is linear growth), the directory's size, and the heap the
// authority's store and the client's router list hold (glibc's count of
// bytes in use). The 10,001 keys are made once, at the start (about a
// minute).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../tests/unit/router_fixture.h"
#include "buffers.h"
#include "config.h"
#include "crypto_pk.h"
#include "directory.h"
#include "dirserv.h"
#include "keycache.h"
#include "log.h"
#include "router.h"
#include "routerlist.h"
#include "routerparse.h"
#include "util.h"

namespace kiv {
namespace {

constexpr int SCALE_MAX_ROUTERS = 5000;
// Router i has identity key i and onion key SCALE_MAX_ROUTERS + i; the
// authority's is the last.
constexpr int SCALE_AUTHORITY_KEY = 2 * SCALE_MAX_ROUTERS;
constexpr int SCALE_RUNS = 3;

// Other work shares the machine's cores: each step is timed in the CPU time
// of this thread, which waiting for a core does not inflate.
struct clock_type {
  using time_point = double;
  static double now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
};
double ms_since(double t0) { return clock_type::now() - t0; }
size_t heap_in_use() { return mallinfo2().uordblks; }

// The authority's descriptors, made once for the largest size.
const std::vector<std::string> &scale_descriptors() {
  static const std::vector<std::string> descs = [] {
    std::vector<std::string> out;
    const time_t now = time(nullptr);
    for (int i = 0; i < SCALE_MAX_ROUTERS; ++i) {
      auto r = fixture::make_router("router" + std::to_string(i), fixture::test_key(i),
                                    fixture::test_key(SCALE_MAX_ROUTERS + i), now, fixture::policy10(), 0,
                                    "18.244." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
      out.push_back(fixture::write_descriptor(*r, fixture::test_key(i)));
    }
    return out;
  }();
  return descs;
}

void node_reset() {
  router_free_all();
  dirserv_free_all();
  routerlist_free_all();
  dir_key_cache_clear();
  options_release(&options);
  options_reset(&options);
}

void BM_DirectoryAtScale(benchmark::State &state) {
  static bool logging = false;
  if (!logging) {
    log_add_stream(SEVERITY_ERR, SEVERITY_ERR, "<stderr>", stderr);
    logging = true;
  }
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::string> &descs = scale_descriptors();
  crypto_pk_t *auth_key = fixture::test_key(SCALE_AUTHORITY_KEY);
  char tmpl[] = "/tmp/kiv_dirscale_bench_XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string datadir = tmpl;

  double compose_ms = 1e9, serve_ms = 1e9, fetch_ms = 1e9, merge_cold_ms = 1e9, merge_ms = 1e9;
  double upload_ms = 1e9, readback_ms = 1e9;
  size_t dir_bytes = 0, store_heap = 0, list_heap = 0;
  for (auto _ : state) {
    // The authority, its store filled by admission as uploads fill it.
    node_reset();
    options.Nickname = "scaleauth";
    options.Address = "18.244.250.1";
    options.DataDirectory = datadir.c_str();
    options.RecommendedVersions = "0.0.7";
    options.ORPort = 9001;
    options.DirPort = 9030;
    identity_key_install(crypto_pk_ref(auth_key));
    onion_key_install(crypto_pk_ref(fixture::test_key(0)));
    const size_t heap0 = heap_in_use();
    const time_t now = time(nullptr);
    for (int i = 0; i < n; ++i) {
      char fp[FINGERPRINT_LEN + 1];
      if (crypto_pk_fingerprint(fixture::test_key(i), fp) < 0) std::abort();
      approved_router_set(("router" + std::to_string(i)).c_str(), fp);
      const char *cp = descs[static_cast<size_t>(i)].c_str();
      if (descriptor_admit_at(&cp, now) != 1) {
        state.SkipWithError("a descriptor was refused");
        return;
      }
    }
    store_heap = heap_in_use() - heap0;

    // Every router uploads again (a descriptor equal to the stored one is
    // read, checked and stored again, as a newer one would be).
    for (int r = 0; r < SCALE_RUNS; ++r) {
      const auto t0 = clock_type::now();
      for (int i = 0; i < n; ++i) {
        const char *cp = descs[static_cast<size_t>(i)].c_str();
        if (descriptor_admit_at(&cp, now) != 1) {
          state.SkipWithError("a descriptor was refused");
          return;
        }
      }
      upload_ms = std::min(upload_ms, ms_since(t0) / n);
    }

    std::string text;
    for (int r = 0; r < SCALE_RUNS; ++r) {
      const auto t0 = clock_type::now();
      if (directory_compose(&text, DIRECTORY_MAX_LEN, auth_key) < 0) {
        state.SkipWithError("compose failed");
        return;
      }
      compose_ms = std::min(compose_ms, ms_since(t0));
    }
    const char *served = nullptr;
    size_t served_len = 0;
    for (int r = 0; r < SCALE_RUNS; ++r) {
      directory_mark_dirty();
      const auto t0 = clock_type::now();
      served_len = directory_current(&served);
      serve_ms = std::min(serve_ms, ms_since(t0));
      if (!served_len) {
        state.SkipWithError("no directory served");
        return;
      }
    }
    const std::string directory(served, served_len);
    dir_bytes = directory.size();
    // What each upload used to cost on top: the directory composed and read
    // back, every signature checked again.
    for (int r = 0; r < SCALE_RUNS; ++r) {
      std::string again;
      const auto t0 = clock_type::now();
      if (directory_compose(&again, DIRECTORY_MAX_LEN, auth_key) < 0 ||
          routerlist_load_signed_directory(again.c_str(), auth_key) < 0) {
        state.SkipWithError("the directory did not read back");
        return;
      }
      readback_ms = std::min(readback_ms, ms_since(t0));
    }
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(dir_bytes) +
                                 "\r\nContent-Type: text/plain\r\n\r\n" + directory;
    const std::string auth_desc = my_descriptor();

    // A client that knows the authority from its router file.
    node_reset();
    options.IgnoreVersion = 1;
    if (routerlist_load_text(auth_desc.c_str(), 1) < 0) {
      state.SkipWithError("the client could not read the authority's descriptor");
      return;
    }
    for (int r = 0; r <= SCALE_RUNS; ++r) {
      auto t0 = clock_type::now();
      buf_ptr buf(buf_new());
      buf_set_max_len(buf.get(), DIR_MAX_HEADERS_LEN + DIR_MAX_BODY_LEN);
      std::string headers, body;
      int status = 0;
      if (write_to_buf(response.data(), response.size(), buf.get()) < 0 ||
          fetch_from_buf_http(buf.get(), &headers, DIR_MAX_HEADERS_LEN, &body, DIR_MAX_BODY_LEN) != 1 ||
          parse_http_status(headers, &status) < 0 || status != 200) {
        state.SkipWithError("the answer did not frame");
        return;
      }
      buf.reset();
      fetch_ms = std::min(fetch_ms, ms_since(t0));
      const size_t heap1 = heap_in_use();
      t0 = clock_type::now();
      if (routerlist_load_signed_directory(body.c_str(), nullptr) < 0) {
        state.SkipWithError("the client could not merge the directory");
        return;
      }
      const double merged = ms_since(t0);
      // The first merge meets every key for the first time.
      if (r == 0) {
        merge_cold_ms = merged;
        list_heap = heap_in_use() - heap1;
      } else {
        merge_ms = std::min(merge_ms, merged);
      }
    }
    if (routerlist_current()->routers.size() != static_cast<size_t>(n + 1)) {
      state.SkipWithError("the client's list does not hold every router");
      return;
    }
  }
  node_reset();
  std::error_code ec;
  std::filesystem::remove_all(datadir, ec);

  auto per_router = [n](double ms) { return 1000.0 * ms / n; };
  state.counters["routers"] = n;
  state.counters["dir_MB"] = static_cast<double>(dir_bytes) / 1e6;
  state.counters["upload_us"] = 1000.0 * upload_ms;
  state.counters["readback_ms"] = readback_ms;
  state.counters["upload_then_readback_ms"] = upload_ms + readback_ms;
  state.counters["uploads_x_readback_s"] = n * (upload_ms + readback_ms) / 1000.0;
  state.counters["uploads_s"] = n * upload_ms / 1000.0;
  state.counters["compose_ms"] = compose_ms;
  state.counters["serve_ms"] = serve_ms;
  state.counters["fetch_ms"] = fetch_ms;
  state.counters["merge_first_ms"] = merge_cold_ms;
  state.counters["merge_ms"] = merge_ms;
  state.counters["compose_us_per_router"] = per_router(compose_ms);
  state.counters["serve_us_per_router"] = per_router(serve_ms);
  state.counters["merge_us_per_router"] = per_router(merge_ms);
  state.counters["store_heap_MB"] = static_cast<double>(store_heap) / 1e6;
  state.counters["client_list_heap_MB"] = static_cast<double>(list_heap) / 1e6;
}
BENCHMARK(BM_DirectoryAtScale)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(SCALE_MAX_ROUTERS)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv
