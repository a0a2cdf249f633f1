// Links between two routers of this process joined by a socket pair, under
// TLS 1.2 (the 0.0.7 handshake, DHE-RSA-AES128-SHA) and TLS 1.3
// (AES-128-GCM over X25519): a new link's handshake and peer check at both
// ends, one cell's round trip (queue, TLS write, TLS read, framing,
// dispatch, and the same back) and the one-way rate when 32 queued cells
// share each TLS write. The argument "modern" is the ModernCrypto setting
// of both ends (0: TLS 1.2, 1: TLS 1.3). Both ends run in this thread, so
// the CPU time reported is theirs together.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "buffers.h"
#include "circuitlist.h"
#include "command.h"
#include "config.h"
#include "connection.h"
#include "connection_bucket.h"
#include "connection_or.h"
#include "crypto.h"
#include "crypto_pk.h"
#include "kivtls.h"
#include "main.h"
#include "routerlist.h"

namespace kiv {
namespace {

constexpr int BATCH_CELLS = 32;

struct link_pair_t {
  connection_t *a = nullptr;  // connected to b
  connection_t *b = nullptr;  // accepted a
};

connection_t *make_end(int fd, uint32_t addr, uint16_t port) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  connection_ptr owner = connection_create(CONN_TYPE_OR);
  owner->s = fd;
  owner->addr = addr;
  owner->port = port;
  owner->address = "127.0.0.1";
  owner->state = OR_CONN_STATE_CONNECTING;
  connection_t *c = connection_add(&owner);
  if (!c) std::abort();
  return c;
}

routerinfo_t *add_router(const char *nickname, crypto_pk_t *identity, uint32_t addr) {
  routerinfo_t *r = routerlist->routers.emplace_back(std::make_unique<routerinfo_t>()).get();
  r->nickname = nickname;
  r->address = "127.0.0.1";
  r->addr = addr;
  r->or_port = 9002;
  r->identity_pkey = crypto_pk_ref(identity);
  r->bandwidthburst = 100000000;
  r->running = 1;
  return r;
}

// Two routers in the router list, "bencha" (this end) and "benchb", made
// once.
struct routers_t {
  crypto_pk_t *identity_a = nullptr, *identity_b = nullptr;
  routerinfo_t *b = nullptr;
};

routers_t &the_routers() {
  static routers_t routers = [] {
    routers_t rs;
    options_reset(&options);
    options.ORPort = 9001;
    crypto_startup();
    rs.identity_a = crypto_pk_new();
    rs.identity_b = crypto_pk_new();
    if (crypto_pk_generate(rs.identity_a) < 0 || crypto_pk_generate(rs.identity_b) < 0)
      std::abort();
    routerlist = new routerlist_t();
    (void)add_router("bencha", rs.identity_a, 0x7f000001);
    rs.b = add_router("benchb", rs.identity_b, 0x7f000002);
    return rs;
  }();
  return routers;
}

// A link from bencha to benchb whose ends have their sessions (benchb's
// accepting end under benchb's context, bencha's under its own) and have
// not started their handshake.
link_pair_t start_link() {
  routers_t &rs = the_routers();
  link_pair_t p;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) std::abort();
  p.b = make_end(fds[0], 0x7f000009, 40000);
  p.a = make_end(fds[1], rs.b->addr, rs.b->or_port);
  connection_or_copy_router_info(p.a, rs.b);
  return p;
}

// Runs both ends' handshakes and peer checks until both are open.
void finish_handshakes(link_pair_t *p) {
  for (int i = 0; i < 200; ++i) {
    bool busy = false;
    for (connection_t *c : {p->a, p->b}) {
      if (c->state != OR_CONN_STATE_HANDSHAKING) continue;
      busy = true;
      if (connection_or_step_handshake(c) < 0) std::abort();
    }
    if (!busy) break;
  }
  if (p->a->state != OR_CONN_STATE_OPEN || p->b->state != OR_CONN_STATE_OPEN) std::abort();
}

// Makes the contexts under ModernCrypto `modern`: benchb's, which its end
// is made from, then the connecting end's, which stays current: bencha's,
// or with a_is_router false a client's without certificates.
void make_contexts(int modern, bool a_is_router, link_pair_t *p) {
  routers_t &rs = the_routers();
  if (kiv_tls_context_create(rs.identity_b, 1, "benchb", KIV_TLS_LINK_KEY_LIFETIME, modern) < 0 ||
      connection_or_start_tls(p->b, 1) < 0)
    std::abort();
  const int made = a_is_router ? kiv_tls_context_create(rs.identity_a, 1, "bencha",
                                                        KIV_TLS_LINK_KEY_LIFETIME, modern)
                               : kiv_tls_context_create(nullptr, 0, nullptr, 0, modern);
  if (made < 0) std::abort();
}

// Built once per setting: the link the cell benchmarks use, from a client
// (so that the two links, one per setting, are not one router's duplicates).
link_pair_t &the_link(int modern) {
  static link_pair_t pairs[2];
  link_pair_t &p = pairs[modern ? 1 : 0];
  if (!p.a) {
    p = start_link();
    make_contexts(modern, false, &p);
    if (connection_or_start_tls(p.a, 0) < 0) std::abort();
    finish_handshakes(&p);
    // Buckets large enough never to pause the benchmark.
    read_buckets().global_read_bucket = 1 << 30;
    p.a->receiver_bucket = p.b->receiver_bucket = 1 << 30;
  }
  return p;
}

const char *version_label(int modern) { return modern ? "TLS 1.3" : "TLS 1.2"; }

// A new link between two routers, both ends: from bencha's first hello to
// both ends open, their peers' certificates judged. (The contexts, made
// once every two hours and not per link, are made outside the timing, and
// so is benchb's session, which an accept makes before any byte comes.)
void bench_link_handshake(benchmark::State &state) {
  const int modern = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    link_pair_t p = start_link();
    make_contexts(modern, true, &p);
    state.ResumeTiming();
    if (connection_or_start_tls(p.a, 0) < 0) std::abort();
    finish_handshakes(&p);
    state.PauseTiming();
    for (connection_t *c : {p.a, p.b}) {
      close(c->s);
      c->s = -1;
      (void)connection_table_remove(c);
    }
    state.ResumeTiming();
  }
  state.SetLabel(version_label(modern));
}
BENCHMARK(bench_link_handshake)
    ->Name("or_link/handshake_both_ends")
    ->ArgName("modern")
    ->Arg(0)
    ->Arg(1);

void flush_all(connection_t *c) {
  while (c->outbuf_flush_len > 0) {
    int r = flush_buf_tls(c->tls.get(), c->outbuf.get(), &c->outbuf_flush_len);
    if (r < 0 && r != KIV_TLS_NEED_WRITE && r != KIV_TLS_NEED_READ) std::abort();
  }
}

// Reads until `cells` cells have arrived on c and have been handled.
void read_cells(connection_t *c, int cells) {
  size_t want = static_cast<size_t>(cells) * CELL_WIRE_LEN;
  size_t got = 0;
  while (got < want) {
    int r = read_to_buf_tls(c->tls.get(), OR_CONN_READ_MAX, c->inbuf.get());
    if (r < 0 && r != KIV_TLS_NEED_READ && r != KIV_TLS_NEED_WRITE) std::abort();
    if (r > 0) got += static_cast<size_t>(r);
    (void)connection_or_read_cells(c, command_dispatch_cell);
  }
}

// DESTROY cells for an unknown circuit: each is counted by the dispatcher,
// looked up and dropped, so the receiver's whole path runs.
cell_t probe_cell() {
  cell_t cell;
  cell.circ_id = 0x7777;
  cell.command = CELL_CMD_DESTROY;
  return cell;
}

void bench_cell_round_trip(benchmark::State &state) {
  const int modern = static_cast<int>(state.range(0));
  link_pair_t &p = the_link(modern);
  cell_t cell = probe_cell();
  for (auto _ : state) {
    connection_or_queue_cell(&cell, p.a);
    flush_all(p.a);
    read_cells(p.b, 1);
    connection_or_queue_cell(&cell, p.b);
    flush_all(p.b);
    read_cells(p.a, 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(version_label(modern));
}
BENCHMARK(bench_cell_round_trip)
    ->Name("or_link/cell_round_trip")
    ->ArgName("modern")
    ->Arg(0)
    ->Arg(1);

void bench_cells_batched(benchmark::State &state) {
  const int modern = static_cast<int>(state.range(0));
  link_pair_t &p = the_link(modern);
  cell_t cell = probe_cell();
  for (auto _ : state) {
    for (int i = 0; i < BATCH_CELLS; ++i) connection_or_queue_cell(&cell, p.a);
    flush_all(p.a);
    read_cells(p.b, BATCH_CELLS);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH_CELLS);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BATCH_CELLS *
                          static_cast<int64_t>(CELL_WIRE_LEN));
  state.SetLabel(version_label(modern));
}
BENCHMARK(bench_cells_batched)
    ->Name("or_link/cells_one_way_32_per_write")
    ->ArgName("modern")
    ->Arg(0)
    ->Arg(1);

}  // namespace
}  // namespace kiv
