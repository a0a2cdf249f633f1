// Test helper: open OR links without TLS, listed in the connection table on
// one end of a socket pair, so that cells can be queued on them and fed
// into their input as if they had arrived.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffers.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "command.h"
#include "config.h"
#include "connection.h"
#include "connection_or.h"
#include "dispatch.h"
#include "kivtls.h"
#include "main.h"
#include "onion.h"

namespace kiv::fixture {

class OrLinks {
 public:
  OrLinks() = default;
  OrLinks(const OrLinks &) = delete;
  OrLinks &operator=(const OrLinks &) = delete;
  ~OrLinks() {
    // CREATEs still queued for a worker leave the queue before their
    // circuits are freed (freeing them leaves the queue alone).
    while (onion_queue_pop()) {
    }
    circuit_list_free_all();
    // The table owns the links still listed; unlisting drops them.
    for (connection_t *c : links_)
      if (connection_in_array(c)) (void)connection_table_remove(c);
    for (int fd : peers_) close(fd);
  }

  // An open link to a router at addr, listed, with `nickname` as its peer.
  connection_t *open(uint32_t addr, const char *nickname = "peer") {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    for (int s : fds) fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    connection_ptr owner = connection_create(CONN_TYPE_OR);
    connection_t *c = owner.get();
    c->s = fds[0];
    c->addr = addr;
    c->port = 9001;
    c->address = "127.0.0.1";
    c->nickname = nickname;
    c->state = OR_CONN_STATE_OPEN;
    // A session that never handshakes: links past the handshake carry one.
    static const bool have_context = kiv_tls_context_create(nullptr, 0, nullptr, 0, 1) == 0;
    EXPECT_TRUE(have_context);
    c->tls.reset(kiv_tls_new(fds[0], 0));
    c->bandwidth = c->receiver_bucket = CLIENT_LINK_BANDWIDTH;
    EXPECT_EQ(c, connection_add(&owner));
    links_.push_back(c);
    peers_.push_back(fds[1]);
    return c;
  }

  // Puts a cell into the link's input and lets the link read it, then runs
  // the circuit events that caused, as the loop does after a read.
  static void arrive(connection_t *link, const cell_t &cell) {
    uint8_t wire[CELL_WIRE_LEN];
    cell_to_wire(wire, cell);
    ASSERT_GE(write_to_buf(wire, sizeof wire, link->inbuf.get()), 0);
    ASSERT_EQ(0, connection_or_read_cells(link, command_dispatch_cell));
    dispatch_circuit_events();
  }
  static cell_t make_cell(uint16_t circ_id, uint8_t command) {
    cell_t c;
    c.circ_id = circ_id;
    c.command = command;
    return c;
  }
  // The cells queued on a link so far, taken off its output.
  static std::vector<cell_t> sent(connection_t *link) {
    std::vector<cell_t> out;
    buf_t *b = link->outbuf.get();
    while (buf_datalen(b) >= CELL_WIRE_LEN) {
      uint8_t wire[CELL_WIRE_LEN];
      fetch_from_buf(wire, sizeof wire, b);
      cell_t c;
      cell_from_wire(&c, wire);
      out.push_back(c);
    }
    link->outbuf_flush_len = static_cast<int>(buf_datalen(b));
    return out;
  }

 private:
  std::vector<connection_t *> links_;
  std::vector<int> peers_;
};

// A relayed circuit from p_conn (ID p_id) on to n_conn (ID n_id), open and
// keyed from fixed key material.
inline circuit_t *open_relayed_circuit(connection_t *p_conn, uint16_t p_id, connection_t *n_conn,
                                       uint16_t n_id) {
  circuit_t *circ = circuit_create(p_id, p_conn);
  circ->purpose = CIRCUIT_PURPOSE_RELAY;
  uint8_t keys[CPATH_KEY_MATERIAL_LEN];
  for (size_t i = 0; i < sizeof keys; ++i) keys[i] = static_cast<uint8_t>(i);
  cpath_hop_t tmp;
  EXPECT_EQ(0, cpath_hop_init_keys(&tmp, keys, 0));
  circ->n_digest = std::move(tmp.f_digest);
  circ->n_crypto = std::move(tmp.f_crypto);
  circ->p_digest = std::move(tmp.b_digest);
  circ->p_crypto = std::move(tmp.b_crypto);
  circ->state = CIRCUIT_STATE_OPEN;
  circuit_set_n_circid_conn(circ, n_id, n_conn);
  return circ;
}

inline int circuit_count() {
  int n = 0;
  for (circuit_t *c = circuit_list_get_head(); c; c = c->next) ++n;
  return n;
}

}  // namespace kiv::fixture
