// The authority's directory work: composing and signing a directory of
// 1,000 stored descriptors (each with a 10-entry exit policy), and the whole
// regeneration the authority does after a change (compose, sign, take its
// router list from the store, write the cached copy).
//
// 1,000 such descriptors take about 1.1 MB. (bench/directory_scale_bench.cpp
// follows the same work from 100 to 5,000 routers.)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "config.h"
#include "crypto_pk.h"
#include "dirserv.h"
#include "log.h"
#include "policies.h"
#include "router.h"
#include "routerlist.h"
#include "routerwrite.h"
#include "util.h"

namespace kiv {
namespace {

constexpr int BENCH_ROUTERS = 1000;
constexpr const char *BENCH_POLICY[] = {
    "accept 18.0.0.0/8:80",  "accept 18.0.0.0/8:443", "reject 10.0.0.0/8",
    "reject 192.168.0.0/16", "accept *:20-22",        "accept *:53",
    "accept *:110",          "accept *:143",          "accept *:1024-65535",
    "reject *:*",
};

// The benchmark library calls each case several times to size its runs, so
// every authority removes its data directory (and drops its key references)
// when the case returns: nothing is left behind in /tmp.
struct authority_t {
  crypto_pk_t *identity = nullptr;
  crypto_pk_t *onion = nullptr;
  std::string datadir;

  authority_t() = default;
  authority_t(const authority_t &) = delete;
  authority_t &operator=(const authority_t &) = delete;
  ~authority_t() {
    if (identity) crypto_pk_free(identity);
    if (onion) crypto_pk_free(onion);
    if (!datadir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(datadir, ec);
    }
  }
};

// Sets up an authority whose store holds `count` descriptors (or as many as
// fit under `limit`). Returns the number stored.
int authority_setup(authority_t *a, int count) {
  static bool logging = false;
  if (!logging) {
    log_add_stream(SEVERITY_ERR, SEVERITY_ERR, "<stderr>", stderr);
    logging = true;
  }
  router_free_all();
  dirserv_free_all();
  routerlist_free_all();
  options_release(&options);
  options_reset(&options);
  if (a->datadir.empty()) {
    char tmpl[] = "/tmp/kiv_dirserv_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return -1;
    a->datadir = tmpl;
  }
  if (!a->identity) {
    a->identity = crypto_pk_new();
    a->onion = crypto_pk_new();
    if (crypto_pk_generate(a->identity) < 0 || crypto_pk_generate(a->onion) < 0) return -1;
  }
  options.Nickname = "benchauth";
  options.Address = "127.0.0.1";
  options.DataDirectory = a->datadir.c_str();
  options.RecommendedVersions = "0.0.7";
  options.ORPort = 9001;
  options.DirPort = 9030;
  identity_key_install(crypto_pk_ref(a->identity));
  onion_key_install(crypto_pk_ref(a->onion));

  // Approval is by nickname and fingerprint; the routers may share one key.
  char fp[FINGERPRINT_LEN + 1];
  if (crypto_pk_fingerprint(a->identity, fp) < 0) return -1;
  time_t now = std::time(nullptr);
  int stored = 0;
  for (int i = 0; i < count; ++i) {
    routerinfo_t ri;
    char nick[MAX_NICKNAME_LEN + 1];
    std::snprintf(nick, sizeof(nick), "router%04d", i);
    ri.address = "18.244.0." + std::to_string(i % 250 + 1);
    ri.nickname = nick;
    ri.or_port = static_cast<uint16_t>(9000 + i % 1000);
    ri.published = now;
    ri.onion_pkey = crypto_pk_ref(a->onion);
    ri.identity_pkey = crypto_pk_ref(a->identity);
    ri.platform = "Kiv 0.0.7 on Linux x86_64";
    ri.bandwidthrate = 800000;
    ri.bandwidthburst = 10000000;
    for (const char *p : BENCH_POLICY) exit_policy_append(&ri.exit_policy, exit_policy_entry_parse(p));
    char buf[DESCRIPTOR_TEXT_LEN];
    if (descriptor_write(buf, sizeof(buf), &ri, a->identity) < 0) return -1;
    approved_router_set(nick, fp);
    const char *cp = buf;
    if (descriptor_admit(&cp) != 1) break;
    ++stored;
  }
  return stored;
}

void BM_DirectoryComposeAndSign(benchmark::State &state) {
  authority_t a;
  int stored = authority_setup(&a, BENCH_ROUTERS);
  if (stored != BENCH_ROUTERS) {
    state.SkipWithError("could not fill the store");
    return;
  }
  std::string text;
  for (auto _ : state) {
    if (directory_compose(&text, DIRECTORY_MAX_LEN, a.identity) < 0) {
      state.SkipWithError("compose failed");
      break;
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["descriptors"] = stored;
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DirectoryComposeAndSign)->Unit(benchmark::kMillisecond);

// Compose, sign, router list from the store and cached-directory written:
// what a change costs the authority (uploads share it for its window).
void BM_DirectoryRegenerate(benchmark::State &state) {
  authority_t a;
  int stored = authority_setup(&a, BENCH_ROUTERS);
  if (stored <= 0) {
    state.SkipWithError("could not fill the store");
    return;
  }
  size_t len = 0;
  for (auto _ : state) {
    directory_mark_dirty();
    const char *text = nullptr;
    len = directory_current(&text);
    if (!len) {
      state.SkipWithError("no directory");
      break;
    }
  }
  state.counters["descriptors"] = stored;
  state.counters["bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_DirectoryRegenerate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv
