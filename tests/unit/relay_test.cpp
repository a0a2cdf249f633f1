// Relay cells: crypting per hop, recognition, forwarding, dispatch and the
// flow-control windows, on circuits held in memory (cells that leave a node
// are captured instead of going to a link).
#include "relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buffers.h"
#include "bytes.h"
#include "cell_capture_fixture.h"
#include "circuitlist.h"
#include "circuituse.h"
#include "command.h"
#include "config.h"
#include "connection.h"
#include "connection_edge.h"
#include "connection_or.h"
#include "crypto_digest.h"
#include "crypto_random.h"
#include "log_capture.h"
#include "main.h"
#include "platform.h"

namespace kiv {
namespace {

using fixture::capture_cell;
std::vector<fixture::sent_cell_t> &g_sent = fixture::sent_cells;

struct hop_keys_t {
  uint8_t m[CPATH_KEY_MATERIAL_LEN];
};

// A relay cell in the clear: its header, and `data` (a string) as the body.
cell_t plain_relay_cell(uint8_t command, uint16_t stream_id = 0, const char *data = nullptr) {
  cell_t cell;
  cell.command = CELL_CMD_RELAY;
  relay_header_t rh;
  rh.command = command;
  rh.stream_id = stream_id;
  rh.length = static_cast<uint16_t>(data ? std::strlen(data) : 0);
  relay_header_write(rh, cell.payload);
  if (data) std::memcpy(cell.payload + RELAY_HEADER_LEN, data, rh.length);
  return cell;
}

// A relay cell arriving on circ as the link layer hands it over: its layer
// comes off and it is passed on, or, when addressed here, handled by the
// dispatch of recognised cells. 0, or -1 when the circuit must be closed
// (the caller marks it).
int receive(cell_t *cell, circuit_t *circ, int direction) {
  cpath_hop_t *hint = nullptr;
  const int r = circuit_receive_relay_cell(cell, circ, direction, &hint);
  return r == 1 ? command_process_relay_cell(cell, circ, direction, hint) : r;
}

// A recognised cell in the clear, handed to the dispatch: at the origin
// (hint set) it came toward the origin, elsewhere away from it.
int dispatch(cell_t *cell, circuit_t *circ, cpath_hop_t *hint) {
  return command_process_relay_cell(cell, circ, hint ? CELL_DIRECTION_IN : CELL_DIRECTION_OUT,
                                    hint);
}

// An origin circuit of three open hops and the three routers' circuits, all
// sharing keys as a real handshake would leave them.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    connection_or_send_seam.replace_for_tests(capture_cell);
    for (auto *c : {&link_o1_, &link_12_, &link_23_}) {
      *c = connection_create(CONN_TYPE_OR);
      (*c)->state = OR_CONN_STATE_OPEN;
    }

    origin_ = circuit_create(0, nullptr);
    origin_->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    origin_->state = CIRCUIT_STATE_OPEN;
    circuit_set_n_circid_conn(origin_, 0x101, link_o1_.get());
    cpath_hop_t *prev = nullptr;
    for (int i = 0; i < 3; ++i) {
      crypto_fast_random(sizeof keys_[i].m, keys_[i].m);
      auto *hop = new cpath_hop_t;
      fixture::hop_keys_from_material(keys_[i].m, &hop->f_digest, &hop->b_digest, &hop->f_crypto,
                                      &hop->b_crypto);
      hop->state = CPATH_STATE_OPEN;
      hops_[i] = hop;
      if (!prev) {
        origin_->cpath = hop;
      } else {
        prev->next = hop;
        hop->prev = prev;
      }
      prev = hop;
    }
    hops_[2]->next = hops_[0];
    hops_[0]->prev = hops_[2];

    connection_t *p_links[3] = {link_o1_.get(), link_12_.get(), link_23_.get()};
    connection_t *n_links[3] = {link_12_.get(), link_23_.get(), nullptr};
    const uint16_t p_ids[3] = {0x101, 0x202, 0x303};
    for (int i = 0; i < 3; ++i) {
      circuit_t *r = circuit_create(p_ids[i], p_links[i]);
      r->purpose = CIRCUIT_PURPOSE_RELAY;
      r->state = CIRCUIT_STATE_OPEN;
      fixture::hop_keys_from_material(keys_[i].m, &r->n_digest, &r->p_digest, &r->n_crypto,
                                      &r->p_crypto);
      circuit_set_n_circid_conn(r, n_links[i] ? p_ids[i + 1] : 0, n_links[i]);
      routers_[i] = r;
    }
  }
  void TearDown() override {
    circuit_list_free_all();
    connection_or_send_seam.restore();
  }

  // A relay cell as the origin would build it for hop `to`.
  cell_t origin_cell(int to, uint8_t command, uint16_t stream_id, const char *data) {
    cell_t cell = plain_relay_cell(command, stream_id, data);
    EXPECT_EQ(0, relay_encrypt_outgoing(&cell, origin_, CELL_DIRECTION_OUT, hops_[to]));
    return cell;
  }

  static void peek(const crypto_digest_t *d, uint8_t out[DIGEST_LEN]) {
    crypto_digest_peek(d, out, DIGEST_LEN);
  }

  connection_ptr link_o1_, link_12_, link_23_;
  hop_keys_t keys_[3];
  cpath_hop_t *hops_[3] = {};
  circuit_t *origin_ = nullptr;
  circuit_t *routers_[3] = {};
};

TEST_F(RelayTest, HeaderRoundTripsThroughWireLayout) {
  uint8_t payload[CELL_PAYLOAD_LEN];
  std::memset(payload, 0xEE, sizeof payload);
  relay_header_t rh;
  rh.command = RELAY_DATA;
  rh.recognized = 0x0102;
  rh.stream_id = 0x0304;
  const uint8_t integ[4] = {5, 6, 7, 8};
  std::memcpy(rh.integrity, integ, 4);
  rh.length = 0x090A;
  relay_header_write(rh, payload);
  const uint8_t expect[RELAY_HEADER_LEN] = {2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(0, std::memcmp(payload, expect, sizeof expect));
  EXPECT_EQ(0xEE, payload[RELAY_HEADER_LEN]);  // data untouched
  relay_header_t back;
  relay_header_read(&back, payload);
  EXPECT_EQ(rh.command, back.command);
  EXPECT_EQ(rh.recognized, back.recognized);
  EXPECT_EQ(rh.stream_id, back.stream_id);
  EXPECT_EQ(0, std::memcmp(rh.integrity, back.integrity, 4));
  EXPECT_EQ(rh.length, back.length);
}

TEST_F(RelayTest, ForwardCellRecognisedAtExactlyTheAddressedHop) {
  for (int to = 0; to < 3; ++to) {
    SCOPED_TRACE(to);
    cell_t cell = origin_cell(to, RELAY_DATA, 9, "hello");
    for (int at = 0; at <= to; ++at) {
      uint8_t before[DIGEST_LEN], after[DIGEST_LEN];
      peek(routers_[at]->n_digest.get(), before);
      cpath_hop_t *hint = nullptr;
      bool recognized = true;
      ASSERT_EQ(0, relay_crypt(routers_[at], &cell, CELL_DIRECTION_OUT, &hint, &recognized));
      peek(routers_[at]->n_digest.get(), after);
      EXPECT_EQ(at == to, recognized);
      // Only the addressee's running digest moves.
      EXPECT_EQ(at == to, std::memcmp(before, after, DIGEST_LEN) != 0);
    }
    relay_header_t rh;
    relay_header_read(&rh, cell.payload);
    EXPECT_EQ(RELAY_DATA, rh.command);
    EXPECT_EQ(0, rh.recognized);
    EXPECT_EQ(9, rh.stream_id);
    EXPECT_EQ(5, rh.length);
    EXPECT_EQ(0, std::memcmp(cell.payload + RELAY_HEADER_LEN, "hello", 5));
  }
}

TEST_F(RelayTest, BackwardCellPeeledAtOriginFromTheRightHop) {
  for (int from = 0; from < 3; ++from) {
    SCOPED_TRACE(from);
    cell_t cell = plain_relay_cell(RELAY_PADDING);
    ASSERT_EQ(0, relay_encrypt_outgoing(&cell, routers_[from], CELL_DIRECTION_IN, nullptr));
    for (int at = from - 1; at >= 0; --at) {
      cpath_hop_t *hint = nullptr;
      bool recognized = true;
      ASSERT_EQ(0, relay_crypt(routers_[at], &cell, CELL_DIRECTION_IN, &hint, &recognized));
      EXPECT_FALSE(recognized);
    }
    cpath_hop_t *hint = nullptr;
    bool recognized = false;
    ASSERT_EQ(0, relay_crypt(origin_, &cell, CELL_DIRECTION_IN, &hint, &recognized));
    EXPECT_TRUE(recognized);
    EXPECT_EQ(hops_[from], hint);
  }
}

TEST_F(RelayTest, ReceivePassesUnrecognisedCellsAlongTheLinks) {
  LogCapture log;
  cell_t cell = origin_cell(2, RELAY_PADDING, 0, nullptr);
  cpath_hop_t *hint = hops_[0];
  ASSERT_EQ(0, circuit_receive_relay_cell(&cell, routers_[0], CELL_DIRECTION_OUT, &hint));
  EXPECT_EQ(nullptr, hint);
  ASSERT_EQ(1u, g_sent.size());
  EXPECT_EQ(link_12_.get(), g_sent[0].conn);
  EXPECT_EQ(0x202, g_sent[0].cell.circ_id);
  cell = g_sent[0].cell;
  ASSERT_EQ(0, circuit_receive_relay_cell(&cell, routers_[1], CELL_DIRECTION_OUT, &hint));
  ASSERT_EQ(2u, g_sent.size());
  EXPECT_EQ(0x303, g_sent[1].cell.circ_id);
  cell = g_sent[1].cell;
  // Addressed to the exit: recognised, in the clear, and left to the
  // dispatch (away from the origin there is no hop to name).
  ASSERT_EQ(1, circuit_receive_relay_cell(&cell, routers_[2], CELL_DIRECTION_OUT, &hint));
  EXPECT_EQ(nullptr, hint);
  relay_header_t rh;
  relay_header_read(&rh, cell.payload);
  EXPECT_EQ(RELAY_PADDING, rh.command);
  EXPECT_FALSE(log.contains("Got a relay-level padding cell. Dropping."));
  ASSERT_EQ(0, dispatch(&cell, routers_[2], hint));
  EXPECT_EQ(2u, g_sent.size());
  EXPECT_TRUE(log.contains("Got a relay-level padding cell. Dropping."));

  // A cell that no hop recognises dies at the end of the circuit.
  cell_t junk;
  junk.command = CELL_CMD_RELAY;
  std::memset(junk.payload, 0x41, sizeof junk.payload);
  EXPECT_EQ(-1, circuit_receive_relay_cell(&junk, routers_[2], CELL_DIRECTION_OUT, &hint));
  EXPECT_TRUE(log.contains("Didn't recognize cell, but circ stops here! Closing circ."));

  // And at the origin, one that no open hop recognises.
  std::memset(junk.payload, 0x41, sizeof junk.payload);
  EXPECT_EQ(-1, circuit_receive_relay_cell(&junk, origin_, CELL_DIRECTION_IN, &hint));
  EXPECT_TRUE(log.contains("in-cell at OP not recognized. Closing."));
}

TEST_F(RelayTest, WireFormPathMatchesTheCellPath) {
  // The same cell through hop 1 in its wire form, then on as a cell.
  cell_t cell = origin_cell(1, RELAY_DATA, 3, "wire");
  uint8_t wire[CELL_WIRE_LEN];
  byte_writer_t w(wire, sizeof wire);
  w.put_u16(0x101);
  w.put_u8(CELL_CMD_RELAY);
  w.put_bytes(cell.payload, CELL_PAYLOAD_LEN);
  ASSERT_TRUE(w.ok());
  cell_t scratch;
  cpath_hop_t *hint = nullptr;
  ASSERT_EQ(0, circuit_receive_relay_wire(wire, routers_[0], CELL_DIRECTION_OUT, &scratch, &hint));
  ASSERT_EQ(1u, g_sent.size());
  EXPECT_EQ(0x202, g_sent[0].cell.circ_id);
  EXPECT_EQ(CELL_CMD_RELAY, g_sent[0].cell.command);
  bool recognized = false;
  ASSERT_EQ(0, relay_crypt(routers_[1], &g_sent[0].cell, CELL_DIRECTION_OUT, &hint, &recognized));
  EXPECT_TRUE(recognized);
  EXPECT_EQ(0, std::memcmp(g_sent[0].cell.payload + RELAY_HEADER_LEN, "wire", 4));

  // Toward the origin, where the first layer peeled is read from the wire.
  cell_t back;
  back.command = CELL_CMD_RELAY;
  relay_header_t rh;
  rh.command = RELAY_PADDING;
  relay_header_write(rh, back.payload);
  ASSERT_EQ(0, relay_encrypt_outgoing(&back, routers_[1], CELL_DIRECTION_IN, nullptr));
  ASSERT_EQ(0, relay_crypt(routers_[0], &back, CELL_DIRECTION_IN, &hint, &recognized));
  byte_writer_t w2(wire, sizeof wire);
  w2.put_u16(0x101);
  w2.put_u8(CELL_CMD_RELAY);
  w2.put_bytes(back.payload, CELL_PAYLOAD_LEN);
  LogCapture log;
  ASSERT_EQ(1, circuit_receive_relay_wire(wire, origin_, CELL_DIRECTION_IN, &scratch, &hint));
  EXPECT_EQ(hops_[1], hint);
  ASSERT_EQ(0, dispatch(&scratch, origin_, hint));
  EXPECT_TRUE(log.contains("Got a relay-level padding cell. Dropping."));
}

TEST_F(RelayTest, WrongIntegrityWithZeroRecognizedLeavesDigestAlone) {
  cell_t cell = origin_cell(0, RELAY_PADDING, 0, nullptr);
  // Corrupt the integrity field under the layer: flip it in the ciphertext.
  cell.payload[RELAY_OFFSET_INTEGRITY] ^= 0x80;
  uint8_t before[DIGEST_LEN], after[DIGEST_LEN];
  peek(routers_[0]->n_digest.get(), before);
  cpath_hop_t *hint = nullptr;
  bool recognized = true;
  ASSERT_EQ(0, relay_crypt(routers_[0], &cell, CELL_DIRECTION_OUT, &hint, &recognized));
  EXPECT_FALSE(recognized);
  peek(routers_[0]->n_digest.get(), after);
  EXPECT_EQ(0, std::memcmp(before, after, DIGEST_LEN));
  // The received integrity bytes are put back for the next hop.
  relay_header_t rh;
  relay_header_read(&rh, cell.payload);
  EXPECT_NE(0, rh.integrity[0] | rh.integrity[1] | rh.integrity[2] | rh.integrity[3]);
}

TEST_F(RelayTest, MalformedCellsCloseOnlyTheirCircuit) {
  struct bad_t {
    uint8_t command;
    uint16_t length;
    const char *message;
  } cases[] = {
      {RELAY_DATA, RELAY_PAYLOAD_SIZE + 1, "Relay cell length field too long (499)"},
      {RELAY_END, 0xFFFF, "Relay cell length field too long (65535)"},
      {11, 0, "unknown relay command 11."},
      {31, 0, "unknown relay command 31."},
      {41, 0, "unknown relay command 41."},
      {255, 0, "unknown relay command 255."},
  };
  for (const bad_t &c : cases) {
    SCOPED_TRACE(c.message);
    cell_t cell;
    cell.command = CELL_CMD_RELAY;
    relay_header_t rh;
    rh.command = c.command;
    rh.length = c.length;
    relay_header_write(rh, cell.payload);
    EXPECT_EQ(0, relay_encrypt_outgoing(&cell, origin_, CELL_DIRECTION_OUT, hops_[2]));
    // Through the first two hops as real cells; the exit refuses it.
    LogCapture log;
    g_sent.clear();
    ASSERT_EQ(0, receive(&cell, routers_[0], CELL_DIRECTION_OUT));
    cell = g_sent.at(0).cell;
    ASSERT_EQ(0, receive(&cell, routers_[1], CELL_DIRECTION_OUT));
    cell = g_sent.at(1).cell;
    EXPECT_EQ(-1, receive(&cell, routers_[2], CELL_DIRECTION_OUT));
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_EQ(0, routers_[2]->marked_for_close);  // the caller marks it
    EXPECT_EQ(CIRCUIT_WINDOW_START, routers_[2]->deliver_window);
  }
}

TEST_F(RelayTest, CommandsAtTheWrongKindOfNodeAreDropped) {
  struct case_t {
    uint8_t command;
    bool at_origin;
    int result;
    const char *message;
  } cases[] = {
      {RELAY_BEGIN, true, 0, "relay begin request unsupported at AP. Dropping."},
      {RELAY_EXTENDED, false, 0, "'extended' unsupported at non-origin. Dropping."},
      {RELAY_TRUNCATE, true, 0, "'truncate' unsupported at origin. Dropping."},
      {RELAY_TRUNCATED, false, 0, "'truncated' unsupported at non-origin. Dropping."},
      {RELAY_CONNECTED, false, 0, "'connected' received, no conn attached anymore. Ignoring."},
      {RELAY_END, false, 0, "end cell (MALFORMED) dropped, unknown stream."},
      {RELAY_EXTEND, false, -1, "'extend' cell too short (0 bytes). Closing."},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.message);
    cell_t cell = plain_relay_cell(c.command);
    LogCapture log;
    circuit_t *circ = c.at_origin ? origin_ : routers_[2];
    cpath_hop_t *hint = c.at_origin ? hops_[2] : nullptr;
    EXPECT_EQ(c.result, dispatch(&cell, circ, hint));
    EXPECT_TRUE(log.contains(c.message));
  }
  // END reasons as logged (8 is the half-close).
  const uint8_t reasons[] = {1, 4, 7, 0, 8, 9, 0x80};
  const char *texts[] = {"misc error", "exit policy failed", "gave up (timeout)", "MALFORMED",
                         "done sending", "MALFORMED", "MALFORMED"};
  for (size_t i = 0; i < sizeof reasons; ++i) {
    EXPECT_STREQ(texts[i], end_reason_text(&reasons[i], 1));
  }
}

TEST_F(RelayTest, TruncatedAtOriginMarksCircuitAndTruncateAtRouterReplies) {
  cell_t cell;
  relay_header_t rh;
  rh.command = RELAY_TRUNCATED;
  relay_header_write(rh, cell.payload);
  EXPECT_EQ(0, dispatch(&cell, origin_, hops_[1]));
  EXPECT_NE(0, origin_->marked_for_close);
  ASSERT_EQ(1u, g_sent.size());  // DESTROY toward the first hop
  EXPECT_EQ(CELL_CMD_DESTROY, g_sent[0].cell.command);
  EXPECT_EQ(link_o1_.get(), g_sent[0].conn);
  g_sent.clear();

  // The middle router drops its next link and says so toward the origin.
  rh.command = RELAY_TRUNCATE;
  relay_header_write(rh, cell.payload);
  EXPECT_EQ(0, dispatch(&cell, routers_[1], nullptr));
  EXPECT_EQ(nullptr, routers_[1]->n_conn);
  ASSERT_EQ(2u, g_sent.size());
  EXPECT_EQ(CELL_CMD_DESTROY, g_sent[0].cell.command);
  EXPECT_EQ(0x303, g_sent[0].cell.circ_id);
  EXPECT_EQ(link_23_.get(), g_sent[0].conn);
  EXPECT_EQ(link_12_.get(), g_sent[1].conn);
  cpath_hop_t *hint = nullptr;
  bool recognized = false;
  cell_t back = g_sent[1].cell;
  ASSERT_EQ(0, relay_crypt(routers_[0], &back, CELL_DIRECTION_IN, &hint, &recognized));
  ASSERT_EQ(0, relay_crypt(origin_, &back, CELL_DIRECTION_IN, &hint, &recognized));
  EXPECT_TRUE(recognized);
  EXPECT_EQ(hops_[1], hint);
  relay_header_read(&rh, back.payload);
  EXPECT_EQ(RELAY_TRUNCATED, rh.command);
}

TEST_F(RelayTest, CircuitDeliverWindowSendsSendmes) {
  circuit_t *exit = routers_[2];
  auto data = [&]() {
    cell_t cell = plain_relay_cell(RELAY_DATA, 77, "abc");  // no such stream: counted, then dropped
    return dispatch(&cell, exit, nullptr);
  };
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, data());
  EXPECT_EQ(CIRCUIT_SENDME_THRESHOLD, exit->deliver_window);
  EXPECT_TRUE(g_sent.empty());
  ASSERT_EQ(0, data());
  EXPECT_EQ(CIRCUIT_WINDOW_START - 1, exit->deliver_window);
  ASSERT_EQ(1u, g_sent.size());
  // The SENDME goes back toward the origin and is recognised there as a
  // circuit-level SENDME from the exit.
  EXPECT_EQ(link_23_.get(), g_sent[0].conn);
  cell_t back = g_sent[0].cell;
  cpath_hop_t *hint = nullptr;
  bool recognized = false;
  ASSERT_EQ(0, relay_crypt(routers_[1], &back, CELL_DIRECTION_IN, &hint, &recognized));
  ASSERT_EQ(0, relay_crypt(routers_[0], &back, CELL_DIRECTION_IN, &hint, &recognized));
  ASSERT_EQ(0, relay_crypt(origin_, &back, CELL_DIRECTION_IN, &hint, &recognized));
  ASSERT_TRUE(recognized);
  EXPECT_EQ(hops_[2], hint);
  relay_header_t rh;
  relay_header_read(&rh, back.payload);
  EXPECT_EQ(RELAY_SENDME, rh.command);
  EXPECT_EQ(0, rh.stream_id);

  // A peer that ignores the window: refused at zero, and the window never
  // goes negative.
  exit->deliver_window = 0;
  LogCapture log;
  EXPECT_EQ(-1, data());
  EXPECT_EQ(0, exit->deliver_window);
  EXPECT_TRUE(log.contains("(relay data) circ deliver_window below 0. Killing."));
}

TEST_F(RelayTest, SendmeWindowArithmeticAndOverflow) {
  auto sendme = [&](circuit_t *circ, cpath_hop_t *hint, uint16_t stream_id) {
    cell_t cell = plain_relay_cell(RELAY_SENDME, stream_id);
    return dispatch(&cell, circ, hint);
  };
  LogCapture log;
  circuit_t *exit = routers_[2];
  // At a router: 800 + 100 + 100 = 1000, and the next one is refused.
  exit->package_window = 800;
  EXPECT_EQ(0, sendme(exit, nullptr, 0));
  EXPECT_EQ(0, sendme(exit, nullptr, 0));
  EXPECT_EQ(CIRCUIT_WINDOW_START, exit->package_window);
  EXPECT_EQ(-1, sendme(exit, nullptr, 0));
  EXPECT_EQ(CIRCUIT_WINDOW_START, exit->package_window);
  EXPECT_TRUE(log.contains("Unexpected circuit-level sendme: package window already 1000."));

  // At the origin the window of the sending hop moves, and only that one.
  hops_[1]->package_window = 500;
  EXPECT_EQ(0, sendme(origin_, hops_[1], 0));
  EXPECT_EQ(600, hops_[1]->package_window);
  EXPECT_EQ(CIRCUIT_WINDOW_START, hops_[2]->package_window);
  EXPECT_EQ(-1, sendme(origin_, hops_[2], 0));

  // A late SENDME for a stream that has just closed leaves the circuit
  // window alone, so the honest circuit-level SENDME after it still fits.
  hops_[2]->package_window = 900;
  EXPECT_EQ(0, sendme(origin_, hops_[2], 7));
  EXPECT_EQ(900, hops_[2]->package_window);
  EXPECT_TRUE(log.contains("sendme cell dropped, unknown stream 7."));
  EXPECT_EQ(0, sendme(origin_, hops_[2], 0));
  EXPECT_EQ(CIRCUIT_WINDOW_START, hops_[2]->package_window);
  EXPECT_EQ(0, origin_->marked_for_close);
}

TEST_F(RelayTest, SendingFromOriginWithoutLinkDropsCell) {
  circuit_set_n_circid_conn(origin_, origin_->n_circ_id, nullptr);
  LogCapture log;
  EXPECT_EQ(0, relay_send_command(origin_, hops_[1], 0, RELAY_PADDING, nullptr, 0));
  EXPECT_TRUE(g_sent.empty());
  EXPECT_TRUE(log.contains("outgoing relay cell has n_conn==NULL. Dropping."));
  EXPECT_EQ(0, origin_->marked_for_close);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// ---- Streams: packaging, delivery and stream-level windows ----

class RelayStreamTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    saved_max_conn_ = options.MaxConn;
    options.MaxConn = 100;
    ASSERT_EQ(0, make_socket_pair(AF_UNIX, SOCK_STREAM, 0, fds_));
    connection_ptr ap = connection_create(CONN_TYPE_AP);
    ap->s = fds_[0];
    ap_ = connection_add(&ap);
    ASSERT_NE(nullptr, ap_);
    ap_->state = AP_CONN_STATE_OPEN;
    ap_->stream_id = 5;
    ap_->cpath_layer = hops_[2];
    ap_->package_window = STREAM_WINDOW_START;
    ap_->deliver_window = STREAM_WINDOW_START;
    connection_start_reading(ap_);
    circuit_link_stream(origin_, &origin_->p_streams, ap_);
  }
  void TearDown() override {
    if (origin_->p_streams == ap_) circuit_unlink_stream(origin_, ap_);
    (void)connection_table_remove(ap_);
    close(fds_[1]);
    options.MaxConn = saved_max_conn_;
    RelayTest::TearDown();
  }

  // Carries a cell the origin sent to the exit, returning its header there.
  relay_header_t at_exit(cell_t cell) {
    cpath_hop_t *hint = nullptr;
    bool recognized = false;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(0, relay_crypt(routers_[i], &cell, CELL_DIRECTION_OUT, &hint, &recognized));
    }
    EXPECT_TRUE(recognized);
    relay_header_t rh;
    relay_header_read(&rh, cell.payload);
    return rh;
  }
  // The exit sends a relay cell back to the origin, through the routers.
  int from_exit(uint8_t command, uint16_t stream_id, const char *data) {
    cell_t cell = plain_relay_cell(command, stream_id, data);
    EXPECT_EQ(0, relay_encrypt_outgoing(&cell, routers_[2], CELL_DIRECTION_IN, nullptr));
    cpath_hop_t *hint = nullptr;
    bool recognized = false;
    EXPECT_EQ(0, relay_crypt(routers_[1], &cell, CELL_DIRECTION_IN, &hint, &recognized));
    EXPECT_EQ(0, relay_crypt(routers_[0], &cell, CELL_DIRECTION_IN, &hint, &recognized));
    return receive(&cell, origin_, CELL_DIRECTION_IN);
  }

  int fds_[2] = {-1, -1};
  int saved_max_conn_ = 0;
  connection_t *ap_ = nullptr;
};

TEST_F(RelayStreamTest, BurstIsPackagedIntoFullCells) {
  std::string burst(1200, 'x');
  ASSERT_LE(0, write_to_buf(burst.data(), burst.size(), ap_->inbuf.get()));
  ASSERT_EQ(0, edge_package_input(ap_));
  ASSERT_EQ(3u, g_sent.size());
  const int lengths[3] = {498, 498, 204};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(link_o1_.get(), g_sent[i].conn);
    relay_header_t rh = at_exit(g_sent[i].cell);
    EXPECT_EQ(RELAY_DATA, rh.command);
    EXPECT_EQ(5, rh.stream_id);
    EXPECT_EQ(lengths[i], rh.length);
  }
  EXPECT_EQ(CIRCUIT_WINDOW_START - 3, hops_[2]->package_window);
  EXPECT_EQ(CIRCUIT_WINDOW_START, hops_[1]->package_window);
  EXPECT_EQ(STREAM_WINDOW_START - 3, ap_->package_window);
}

TEST_F(RelayStreamTest, ClosedStreamWindowStopsReadingUntilSendme) {
  ap_->package_window = 1;
  std::string waiting(600, 'y');
  ASSERT_LE(0, write_to_buf(waiting.data(), waiting.size(), ap_->inbuf.get()));
  ASSERT_EQ(0, edge_package_input(ap_));
  ASSERT_EQ(1u, g_sent.size());
  EXPECT_EQ(498, at_exit(g_sent[0].cell).length);
  EXPECT_FALSE(connection_is_reading(ap_));
  EXPECT_EQ(102u, buf_datalen(ap_->inbuf.get()));

  // A stream-level SENDME reopens the window and the rest goes out.
  ASSERT_EQ(0, from_exit(RELAY_SENDME, 5, nullptr));
  EXPECT_TRUE(connection_is_reading(ap_));
  EXPECT_EQ(2u, g_sent.size());
  EXPECT_EQ(0u, buf_datalen(ap_->inbuf.get()));
  EXPECT_EQ(STREAM_WINDOW_STEP - 1, ap_->package_window);
  EXPECT_EQ(102, at_exit(g_sent[1].cell).length);

  // A closed circuit-level window stops it too.
  hops_[2]->package_window = 0;
  ASSERT_LE(0, write_to_buf("z", 1, ap_->inbuf.get()));
  ASSERT_EQ(0, edge_package_input(ap_));
  EXPECT_EQ(2u, g_sent.size());
  EXPECT_FALSE(connection_is_reading(ap_));
}

TEST_F(RelayStreamTest, DeliveredDataReachesStreamAndIsAcknowledged) {
  for (int i = 0; i < 50; ++i) ASSERT_EQ(0, from_exit(RELAY_DATA, 5, "ab"));
  EXPECT_EQ(100u, buf_datalen(ap_->outbuf.get()));
  EXPECT_EQ(STREAM_SENDME_THRESHOLD, ap_->deliver_window);
  EXPECT_TRUE(g_sent.empty());
  ASSERT_EQ(0, from_exit(RELAY_DATA, 5, "ab"));
  // 449 < 450: one stream-level SENDME, and the window is 499.
  EXPECT_EQ(STREAM_WINDOW_START - 1, ap_->deliver_window);
  ASSERT_EQ(1u, g_sent.size());
  relay_header_t rh = at_exit(g_sent[0].cell);
  EXPECT_EQ(RELAY_SENDME, rh.command);
  EXPECT_EQ(5, rh.stream_id);
  EXPECT_EQ(CIRCUIT_WINDOW_START - 51, hops_[2]->deliver_window);

  // DATA beyond the stream's window closes the circuit.
  ap_->deliver_window = 0;
  LogCapture log;
  EXPECT_EQ(-1, from_exit(RELAY_DATA, 5, "ab"));
  EXPECT_TRUE(log.contains("(relay data) conn deliver_window below 0. Killing."));
  EXPECT_EQ(0, ap_->deliver_window);
}

TEST_F(RelayStreamTest, StreamSendmeBeyondStartIsRefused) {
  LogCapture log;
  EXPECT_EQ(-1, from_exit(RELAY_SENDME, 5, nullptr));
  EXPECT_TRUE(log.contains("Unexpected stream-level sendme: package window already 500."));
  EXPECT_EQ(STREAM_WINDOW_START, ap_->package_window);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

TEST_F(RelayStreamTest, ConnectedOpensAPendingStreamAndOtherCommandsEndIt) {
  ap_->state = AP_CONN_STATE_CONNECT_WAIT;
  ap_->socks_request->socks_version = 4;
  ASSERT_LE(0, write_to_buf("early", 5, ap_->inbuf.get()));
  ASSERT_EQ(0, from_exit(RELAY_CONNECTED, 5, "\x7f\x01\x01\x01"));
  EXPECT_EQ(AP_CONN_STATE_OPEN, ap_->state);
  EXPECT_EQ(1, ap_->socks_request->has_finished);
  EXPECT_EQ(static_cast<size_t>(SOCKS4_REPLY_LEN), buf_datalen(ap_->outbuf.get()));
  ASSERT_EQ(1u, g_sent.size());  // what the application sent early
  EXPECT_EQ(5, at_exit(g_sent[0].cell).length);

  LogCapture log;
  EXPECT_EQ(-1, from_exit(RELAY_CONNECTED, 5, "\x7f\x01\x01\x01"));
  EXPECT_TRUE(log.contains("'connected' unsupported while open. Closing circ."));

  // A DATA cell before CONNECTED: the stream is ended and the circuit closes.
  ap_->state = AP_CONN_STATE_CONNECT_WAIT;
  g_sent.clear();
  EXPECT_EQ(-1, from_exit(RELAY_DATA, 5, "x"));
  EXPECT_TRUE(log.contains("Got an unexpected relay command 2, in state 8"));
  EXPECT_NE(0, ap_->marked_for_close);
  ASSERT_EQ(1u, g_sent.size());
  relay_header_t rh = at_exit(g_sent[0].cell);
  EXPECT_EQ(RELAY_END, rh.command);
  EXPECT_EQ(5, rh.stream_id);
}

}  // namespace
}  // namespace kiv
