// Reading a signed directory of 1,000 descriptors (each with a 10-entry exit
// policy and keys of its own), reported per descriptor, against one RSA-1024
// signature verification measured in the same run: reading must cost no more
// than 1.5 verifications per descriptor, so that parsing is never the
// bottleneck.
//
// A node reads the same routers' keys again with every directory it fetches,
// and the reader keeps the keys it has read (routerparse.cpp); the steady
// state is therefore a directory whose keys are known. The cold case, every
// key decoded and prepared afresh, is reported beside it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/unit/router_fixture.h"
#include "crypto.h"
#include "log.h"
#include "routerlist.h"
#include "routerparse.h"

namespace kiv {
namespace {

constexpr int BENCH_DIRECTORY_ROUTERS = 1000;
// Keys: router i has identity key i and onion key BENCH_DIRECTORY_ROUTERS + i;
// the authority's is the last.
constexpr int BENCH_AUTHORITY_KEY = 2 * BENCH_DIRECTORY_ROUTERS;

const std::string &bench_directory() {
  static const std::string dir = [] {
    std::vector<std::string> descs;
    std::string running = "Auth";
    const time_t now = time(nullptr);
    for (int i = 0; i < BENCH_DIRECTORY_ROUTERS; ++i) {
      const int k = i;
      std::string name = "router" + std::to_string(i);
      auto r = fixture::make_router(name, fixture::test_key(k), fixture::test_key(BENCH_DIRECTORY_ROUTERS + i), now,
                                    fixture::policy10(), 0, "18.244." + std::to_string(i / 250) + "." +
                                                               std::to_string(i % 250 + 1));
      descs.push_back(fixture::write_descriptor(*r, fixture::test_key(k)));
      running += " " + name;
    }
    return fixture::compose_directory(descs, "Auth", fixture::test_key(BENCH_AUTHORITY_KEY), running);
  }();
  return dir;
}

void directory_parse_bench(benchmark::State &state, bool cold) {
  const std::string &dir = bench_directory();
  crypto_pk_t *key = fixture::test_key(BENCH_AUTHORITY_KEY);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      dir_key_cache_clear();
      state.ResumeTiming();
    }
    routerlist_t *list = nullptr;
    if (directory_parse(dir.c_str(), &list, key) < 0 || slist_len(list->routers) != BENCH_DIRECTORY_ROUTERS)
      state.SkipWithError("directory did not read back");
    routerlist_release(list);
  }
  state.SetItemsProcessed(state.iterations() * BENCH_DIRECTORY_ROUTERS);
  state.counters["per_descriptor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * BENCH_DIRECTORY_ROUTERS,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_DirectoryParsePerDescriptor(benchmark::State &state) { directory_parse_bench(state, false); }
BENCHMARK(BM_DirectoryParsePerDescriptor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
void BM_DirectoryParsePerDescriptorColdKeys(benchmark::State &state) { directory_parse_bench(state, true); }
BENCHMARK(BM_DirectoryParsePerDescriptorColdKeys)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One RSA-1024 signature verification with an already loaded public key.
void BM_RsaVerifyOne(benchmark::State &state) {
  crypto_pk_t *key = fixture::test_key(0);
  uint8_t digest[DIGEST_LEN] = {1, 2, 3};
  uint8_t sig[DIR_SIGNATURE_LEN];
  if (crypto_pk_sign_raw(key, digest, sizeof(digest), sig, sizeof(sig)) < 0) state.SkipWithError("sign");
  uint8_t out[DIR_SIGNATURE_LEN];
  for (auto _ : state) benchmark::DoNotOptimize(crypto_pk_verify_raw(key, sig, sizeof(sig), out, sizeof(out)));
  state.counters["per_verify"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                       benchmark::Counter::kIs1000);
}
BENCHMARK(BM_RsaVerifyOne)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiv
