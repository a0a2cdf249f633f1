// The circuit index under load: looking a circuit up by (link, circuit ID)
// must cost the same with 10 circuits alive as with 100,000, and closing a
// link that carries 65,535 circuits must stay far below a poll-loop pass
// a user would notice (the target is under 100 ms). Finding a stream's
// circuit must likewise not depend on how many circuits there are.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "circuitlist.h"
#include "circuituse.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto_random.h"
#include "dispatch.h"

namespace kiv {
namespace {

constexpr int IDS_PER_LINK = 65535;

struct circuit_world_t {
  std::vector<connection_ptr> links;
  std::vector<std::pair<connection_t *, uint16_t>> keys;

  explicit circuit_world_t(int n) {
    for (int i = 0; i < n; ++i) {
      if (i % IDS_PER_LINK == 0) links.push_back(connection_create(CONN_TYPE_OR));
      auto id = static_cast<uint16_t>(i % IDS_PER_LINK + 1);
      circuit_create(id, links.back().get())->purpose = CIRCUIT_PURPOSE_RELAY;
      keys.emplace_back(links.back().get(), id);
    }
  }
  ~circuit_world_t() {
    circuit_list_free_all();  // before the links go
  }
};

void BM_CircuitLookupById(benchmark::State &state) {
  circuit_world_t world(static_cast<int>(state.range(0)));
  // A fixed random walk over the live circuits, so that the index is hit
  // all over rather than in one warm spot.
  std::vector<size_t> order(4096);
  for (size_t &o : order) o = crypto_random_below(static_cast<uint32_t>(world.keys.size()));
  size_t i = 0;
  for (auto _ : state) {
    const auto &[link, id] = world.keys[order[i++ & 4095]];
    benchmark::DoNotOptimize(circuit_find_by_id_on_conn(id, link));
  }
}
BENCHMARK(BM_CircuitLookupById)->Arg(10)->Arg(1000)->Arg(100000);

// The reference: the same lookups as a walk of the whole list, newest
// first, which is what every lookup cost before links kept an index.
void BM_CircuitLookupByListWalkReference(benchmark::State &state) {
  circuit_world_t world(static_cast<int>(state.range(0)));
  std::vector<size_t> order(4096);
  for (size_t &o : order) o = crypto_random_below(static_cast<uint32_t>(world.keys.size()));
  size_t i = 0;
  for (auto _ : state) {
    const auto &[link, id] = world.keys[order[i++ & 4095]];
    circuit_t *found = nullptr;
    for (circuit_t *c = circuit_list_get_head(); c; c = c->next) {
      if (!c->marked_for_close && c->p_conn == link && c->p_circ_id == id) {
        found = c;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_CircuitLookupByListWalkReference)->Arg(10)->Arg(1000)->Arg(100000);

// An exit relay's read path: every DATA cell read from an exit socket asks
// for the stream's circuit. One exit stream on each of n circuits; the cost
// must not grow with n, whatever a peer holding many circuits does.
void BM_StreamLookupByConn(benchmark::State &state) {
  circuit_world_t world(static_cast<int>(state.range(0)));
  std::vector<connection_ptr> streams;
  for (circuit_t *c = circuit_list_get_head(); c; c = c->next) {
    connection_ptr s = connection_create(CONN_TYPE_EXIT);
    s->state = EXIT_CONN_STATE_OPEN;
    circuit_link_stream(c, &c->n_streams, s.get());
    streams.push_back(std::move(s));
  }
  std::vector<size_t> order(4096);
  for (size_t &o : order) o = crypto_random_below(static_cast<uint32_t>(streams.size()));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(circuit_find_by_conn(streams[order[i++ & 4095]].get()));
  }
  circuit_list_free_all();  // lets the streams go before they are freed
}
BENCHMARK(BM_StreamLookupByConn)->Arg(10)->Arg(1000)->Arg(100000);

int g_destroys = 0;
void count_cell(const cell_t *, connection_t *) { ++g_destroys; }

// One link carrying 65,535 circuits, half of which continue over a second
// link (so the teardown also sends 32,767 DESTROY cells there), is closed:
// the circuits are marked, their closes handed on, and they are reaped.
void BM_LinkTeardown65535(benchmark::State &state) {
  connection_or_send_seam.replace_for_tests(count_cell);
  for (auto _ : state) {
    state.PauseTiming();
    connection_ptr link = connection_create(CONN_TYPE_OR);
    connection_ptr onward = connection_create(CONN_TYPE_OR);
    for (int id = 1; id <= IDS_PER_LINK; ++id) {
      circuit_t *c = circuit_create(static_cast<uint16_t>(id), link.get());
      c->purpose = CIRCUIT_PURPOSE_RELAY;
      if (id % 2) circuit_set_n_circid_conn(c, static_cast<uint16_t>(id), onward.get());
    }
    g_destroys = 0;
    state.ResumeTiming();
    circuit_unlink_all_from_or_conn(link.get());
    dispatch_circuit_events();
    circuit_list_reap_marked();
    state.PauseTiming();
    if (g_destroys != (IDS_PER_LINK + 1) / 2) state.SkipWithError("wrong number of DESTROY cells");
    circuit_list_free_all();
    link.reset();
    onward.reset();
    state.ResumeTiming();
  }
  connection_or_send_seam.restore();
}
BENCHMARK(BM_LinkTeardown65535)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kiv
