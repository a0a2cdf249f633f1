// Reading a signed directory of 1,000 descriptors (each with a 10-entry exit
// policy and keys of its own), reported per descriptor, against one RSA-1024
// signature verification measured in the same run: reading must cost no more
// than 1.5 verifications per descriptor, so that parsing is never the
// bottleneck.
//
// A node reads the same routers' keys again with every directory it fetches,
// and the reader keeps the keys it has read (keycache.cpp); the steady
// state is therefore a directory whose keys are known. The cold case, every
// key decoded and prepared afresh, is reported beside it, and so is the
// cryptography alone (two SHA-1 passes over every descriptor and its
// signature check), the floor any reader of the directory stands on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/unit/router_fixture.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "dirparse.h"
#include "encoding.h"
#include "keycache.h"
#include "log.h"
#include "routerinfo.h"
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
    if (directory_parse(dir.c_str(), &list, key, nullptr) < 0 || list->routers.size() != static_cast<size_t>(BENCH_DIRECTORY_ROUTERS))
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

// The work no reader of that directory can avoid: the SHA-1 of the
// directory's signed region, and per descriptor the SHA-1 of its own signed
// region and the verification of its signature under its router's key.
// Set against BM_RsaVerifyOne it shows how much of the reading is the
// cryptography itself and how much is left to parsing.
struct signed_desc_t {
  const char *start;
  size_t len;  // of the signed region
  crypto_pk_t *key;
  uint8_t sig[DIR_SIGNATURE_LEN];
};

// The signed regions and signatures of the bench directory, read with plain
// string searches; empty when they cannot be found.
const std::vector<signed_desc_t> &bench_signed_descs() {
  static const std::vector<signed_desc_t> descs = [] {
    std::vector<signed_desc_t> v;
    const std::string &dir = bench_directory();
    const char *p = dir.c_str();
    for (int i = 0; i < BENCH_DIRECTORY_ROUTERS; ++i) {
      signed_desc_t d;
      d.start = std::strstr(p, "\nrouter ") + 1;
      const char *sig_line = std::strstr(d.start, "router-signature\n");
      d.len = static_cast<size_t>(sig_line + std::strlen("router-signature\n") - d.start);
      d.key = fixture::test_key(i);
      const char *body = std::strchr(sig_line + std::strlen("router-signature\n"), '\n') + 1;
      const char *end = std::strstr(body, "-----END");
      uint8_t decoded[2 * DIR_SIGNATURE_LEN];
      if (b64_decode(decoded, sizeof decoded, body, static_cast<size_t>(end - body)) != DIR_SIGNATURE_LEN) return std::vector<signed_desc_t>();
      std::memcpy(d.sig, decoded, sizeof d.sig);
      v.push_back(d);
      p = end;
    }
    return v;
  }();
  return descs;
}

// The cryptography of reading the bench directory once; false when anything
// fails to verify.
bool directory_crypto_floor() {
  const std::string &dir = bench_directory();
  const char *dir_start = std::strstr(dir.c_str(), "signed-directory");
  const char *dir_sig = std::strstr(dir.c_str(), "directory-signature");
  const size_t dir_len = static_cast<size_t>(std::strchr(dir_sig, '\n') + 1 - dir_start);
  uint8_t digest[DIGEST_LEN], out[DIR_SIGNATURE_LEN];
  if (crypto_sha1(reinterpret_cast<const uint8_t *>(dir_start), dir_len, digest) < 0) return false;
  const std::vector<signed_desc_t> &descs = bench_signed_descs();
  if (descs.size() != BENCH_DIRECTORY_ROUTERS) return false;
  for (const signed_desc_t &d : descs) {
    if (crypto_sha1(reinterpret_cast<const uint8_t *>(d.start), d.len, digest) < 0 ||
        crypto_pk_verify_raw(d.key, d.sig, sizeof d.sig, out, sizeof out) != DIGEST_LEN ||
        std::memcmp(out, digest, DIGEST_LEN) != 0)
      return false;
  }
  return true;
}

void BM_DirectoryCryptoFloorPerDescriptor(benchmark::State &state) {
  // Making the directory (two thousand keys) and finding its signed regions
  // is set-up, not part of the timed reading.
  if (bench_signed_descs().size() != BENCH_DIRECTORY_ROUTERS) {
    state.SkipWithError("bench directory could not be prepared");
    return;
  }
  for (auto _ : state)
    if (!directory_crypto_floor()) state.SkipWithError("directory did not verify");
  state.counters["per_descriptor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * BENCH_DIRECTORY_ROUTERS,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_DirectoryCryptoFloorPerDescriptor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The target itself, measured so that a busy machine disturbs it little:
// each iteration reads the directory once and then times a batch of
// verifications and the cryptography of the reading, and the best of each
// over the run are compared: ratio is the reading per descriptor in
// verifications, floor_ratio its cryptography alone.
void BM_DirectoryParseAgainstVerify(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  const std::string &dir = bench_directory();
  crypto_pk_t *key = fixture::test_key(BENCH_AUTHORITY_KEY);
  crypto_pk_t *one = fixture::test_key(0);
  uint8_t digest[DIGEST_LEN] = {1, 2, 3};
  uint8_t sig[DIR_SIGNATURE_LEN], out[DIR_SIGNATURE_LEN];
  if (crypto_pk_sign_raw(one, digest, sizeof(digest), sig, sizeof(sig)) < 0) state.SkipWithError("sign");
  constexpr int VERIFY_BATCH = 200;
  double best_read = 1e9, best_verify = 1e9, best_floor = 1e9;
  for (auto _ : state) {
    const auto t0 = clock::now();
    routerlist_t *list = nullptr;
    if (directory_parse(dir.c_str(), &list, key, nullptr) < 0 || list->routers.size() != static_cast<size_t>(BENCH_DIRECTORY_ROUTERS))
      state.SkipWithError("directory did not read back");
    routerlist_release(list);
    const auto t1 = clock::now();
    for (int i = 0; i < VERIFY_BATCH; ++i)
      benchmark::DoNotOptimize(crypto_pk_verify_raw(one, sig, sizeof(sig), out, sizeof(out)));
    const auto t2 = clock::now();
    if (!directory_crypto_floor()) state.SkipWithError("directory did not verify");
    const auto t3 = clock::now();
    best_read = std::min(best_read, std::chrono::duration<double>(t1 - t0).count() / BENCH_DIRECTORY_ROUTERS);
    best_verify = std::min(best_verify, std::chrono::duration<double>(t2 - t1).count() / VERIFY_BATCH);
    best_floor = std::min(best_floor, std::chrono::duration<double>(t3 - t2).count() / BENCH_DIRECTORY_ROUTERS);
  }
  state.counters["per_descriptor_us"] = best_read * 1e6;
  state.counters["verify_us"] = best_verify * 1e6;
  state.counters["ratio"] = best_read / best_verify;
  state.counters["floor_ratio"] = best_floor / best_verify;
}
BENCHMARK(BM_DirectoryParseAgainstVerify)->Unit(benchmark::kMillisecond)->MinTime(3.0);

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
