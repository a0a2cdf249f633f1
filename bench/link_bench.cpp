// Cells over a real TLS link: two OR connections of this process joined by
// a socket pair, handshaken and verified as routers would be. Measures one
// cell's round trip (queue, TLS write, TLS read, framing, dispatch, and the
// same back) and the one-way rate when 32 queued cells share each TLS write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

#include "buffers.h"
#include "circuitlist.h"
#include "command.h"
#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto.h"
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

// Built once: a router "benchb" whose identity is in the router list, and a
// link to it from a client of this process.
link_pair_t &the_link() {
  static link_pair_t pair = [] {
    link_pair_t p;
    options_reset(&options);
    options.ORPort = 9001;
    crypto_startup();
    crypto_pk_t *identity = crypto_pk_new();
    if (crypto_pk_generate(identity) < 0) std::abort();
    routerlist = new routerlist_t();
    routerinfo_t *r = routerlist->routers.emplace_back(std::make_unique<routerinfo_t>()).get();
    r->nickname = "benchb";
    r->address = "127.0.0.1";
    r->addr = 0x7f000002;
    r->or_port = 9002;
    r->identity_pkey = crypto_pk_ref(identity);
    r->bandwidthburst = 100000000;
    r->running = 1;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) std::abort();
    p.b = make_end(fds[0], 0x7f000009, 40000);
    p.a = make_end(fds[1], r->addr, r->or_port);
    connection_or_copy_router_info(p.a, r);
    if (kiv_tls_context_create(identity, 1, "benchb", KIV_TLS_LINK_KEY_LIFETIME, 1) < 0 ||
        connection_or_start_tls(p.b, 1) < 0 ||
        kiv_tls_context_create(nullptr, 0, nullptr, 0, 1) < 0 || connection_or_start_tls(p.a, 0) < 0) {
      std::abort();
    }
    for (int i = 0; i < 200; ++i) {
      for (connection_t *c : {p.a, p.b}) {
        if (c->state == OR_CONN_STATE_HANDSHAKING && connection_or_step_handshake(c) < 0) std::abort();
      }
    }
    if (p.a->state != OR_CONN_STATE_OPEN || p.b->state != OR_CONN_STATE_OPEN) std::abort();
    // Buckets large enough never to pause the benchmark.
    global_read_bucket = 1 << 30;
    p.a->receiver_bucket = p.b->receiver_bucket = 1 << 30;
    return p;
  }();
  return pair;
}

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
  link_pair_t &p = the_link();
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
}
BENCHMARK(bench_cell_round_trip)->Name("or_link/cell_round_trip");

void bench_cells_batched(benchmark::State &state) {
  link_pair_t &p = the_link();
  cell_t cell = probe_cell();
  for (auto _ : state) {
    for (int i = 0; i < BATCH_CELLS; ++i) connection_or_queue_cell(&cell, p.a);
    flush_all(p.a);
    read_cells(p.b, BATCH_CELLS);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH_CELLS);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BATCH_CELLS *
                          static_cast<int64_t>(CELL_WIRE_LEN));
}
BENCHMARK(bench_cells_batched)->Name("or_link/cells_one_way_32_per_write");

}  // namespace
}  // namespace kiv
