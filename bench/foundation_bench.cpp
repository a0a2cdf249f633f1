// The hot paths of the process core: cells through a connection buffer and
// lookups in the string maps behind the caches.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "buffers.h"
#include "util.h"

namespace kiv {
namespace {

// Queue 32 cells, then take them off one by one, as a link's input does.
void BM_BufferCells(benchmark::State &state) {
  buf_ptr buf(buf_new());
  uint8_t cell[512] = {};
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) (void)write_to_buf(cell, sizeof cell, buf.get());
    for (int i = 0; i < 32; ++i) fetch_from_buf(cell, sizeof cell, buf.get());
  }
  state.SetBytesProcessed(state.iterations() * 32 * 512);
}
BENCHMARK(BM_BufferCells);

// Lookups of keys drawn from a small hot set in a map of many keys.
void BM_StringMapLookup(benchmark::State &state) {
  string_map_t *map = string_map_new();
  std::vector<std::string> keys;
  static int value;
  for (int i = 0; i < state.range(0); ++i) {
    keys.push_back("router" + std::to_string(i * 7919 % 100003));
    string_map_set(map, keys.back().c_str(), &value);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(string_map_get(map, keys[(i++ * 31) % 64].c_str()));
  }
  string_map_free(map, nullptr);
}
BENCHMARK(BM_StringMapLookup)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace kiv
