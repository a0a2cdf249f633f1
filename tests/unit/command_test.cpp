// Cell dispatch: commands, circuit lookup per link, and the direction of a
// cell decided by the link it came on together with its ID.
#include "command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "buffers.h"
#include "bytes.h"
#include "circuitlist.h"
#include "connection_or.h"
#include "crypto.h"
#include "crypto_pk.h"
#include "log_capture.h"
#include "onion.h"
#include "or_link_fixture.h"
#include "relay.h"
#include "router_fixture.h"
#include "util.h"

namespace kiv {
namespace {

using fixture::circuit_count;
using fixture::OrLinks;

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_reset(&options);
    command_stats_reset();
  }
  void TearDown() override { options_release(&options); }
  OrLinks links;
};

TEST_F(CommandTest, PaddingAndUnknownCommandsChangeNothing) {
  connection_t *link = links.open(0x7f000001);
  LogCapture log(SEVERITY_WARN);
  for (uint8_t command : {CELL_CMD_PADDING, uint8_t{5}, uint8_t{0x80}, uint8_t{0xFF}}) {
    OrLinks::arrive(link, OrLinks::make_cell(9, command));
  }
  EXPECT_EQ(0, circuit_count());
  EXPECT_TRUE(OrLinks::sent(link).empty());
  // A peer can send these at will: one warning a minute at most.
  EXPECT_EQ(1u, log.count("Cell of unknown type ("));
  EXPECT_TRUE(log.contains("Cell of unknown type (5) received. Dropping."));
  EXPECT_FALSE(link->marked_for_close);
}

TEST_F(CommandTest, CreateQueuesOnceAndDestroyRemovesIt) {
  connection_t *link = links.open(0x7f000001);
  cell_t create = OrLinks::make_cell(5, CELL_CMD_CREATE);
  create.payload[0] = 0x11;
  OrLinks::arrive(link, create);
  ASSERT_EQ(1, circuit_count());
  circuit_t *circ = circuit_find_by_id_on_conn(5, link);
  ASSERT_NE(nullptr, circ);
  EXPECT_EQ(CIRCUIT_STATE_PROCESSING_ONION, circ->state);
  EXPECT_EQ(CIRCUIT_PURPOSE_RELAY, circ->purpose);
  EXPECT_EQ(1, onion_queue_length());  // no CPU workers here: it waits

  // The same ID again on the same link is dropped; the first circuit stays.
  create.payload[0] = 0x22;
  LogCapture log(SEVERITY_INFO);
  OrLinks::arrive(link, create);
  EXPECT_TRUE(log.contains("received CREATE cell (circID 5) for known circ. Dropping."));
  EXPECT_EQ(1, circuit_count());
  EXPECT_EQ(0x11, circ->onionskin[0]);

  // A RELAY before the worker answered closes the circuit.
  OrLinks::arrive(link, OrLinks::make_cell(5, CELL_CMD_RELAY));
  EXPECT_TRUE(log.contains("circuit in create_wait. Closing."));
  EXPECT_TRUE(circ->marked_for_close);
  EXPECT_EQ(0, onion_queue_length());

  // A queued circuit that gets a DESTROY leaves the queue before closing.
  OrLinks::arrive(link, OrLinks::make_cell(6, CELL_CMD_CREATE));
  EXPECT_EQ(1, onion_queue_length());
  OrLinks::arrive(link, OrLinks::make_cell(6, CELL_CMD_DESTROY));
  EXPECT_EQ(0, onion_queue_length());
  EXPECT_TRUE(log.contains("Received for circID 6."));
  // The link it came from gets no DESTROY back.
  for (const cell_t &c : OrLinks::sent(link)) EXPECT_NE(6, c.circ_id);
}

// CREATE on ID 0 is dropped unanswered; past the cap of one link, or of the
// whole node, a CREATE gets DESTROY and no circuit.
TEST_F(CommandTest, CreateRefusedOnIdZeroAndBeyondTheCaps) {
  connection_t *link = links.open(0x7f000001);
  OrLinks::arrive(link, OrLinks::make_cell(0, CELL_CMD_CREATE));
  EXPECT_EQ(0, circuit_count());
  EXPECT_TRUE(OrLinks::sent(link).empty());

  for (int id = 1; id <= MAX_CIRCUITS_PER_LINK; ++id) {
    circuit_create(static_cast<uint16_t>(id), link)->purpose = CIRCUIT_PURPOSE_RELAY;
  }
  const uint16_t one_more = MAX_CIRCUITS_PER_LINK + 1;
  OrLinks::arrive(link, OrLinks::make_cell(one_more, CELL_CMD_CREATE));
  EXPECT_EQ(nullptr, circuit_find_by_id_on_conn(one_more, link));
  std::vector<cell_t> sent = OrLinks::sent(link);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(CELL_CMD_DESTROY, sent[0].command);
  EXPECT_EQ(one_more, sent[0].circ_id);

  // Another peer is still served until the node as a whole is full.
  connection_t *other = links.open(0x7f000002);
  OrLinks::arrive(other, OrLinks::make_cell(1, CELL_CMD_CREATE));
  EXPECT_NE(nullptr, circuit_find_by_id_on_conn(1, other));
  while (circuit_count_live() < MAX_CIRCUITS_TOTAL) {
    circuit_create(0, nullptr)->purpose = CIRCUIT_PURPOSE_RELAY;
  }
  OrLinks::arrive(other, OrLinks::make_cell(2, CELL_CMD_CREATE));
  EXPECT_EQ(nullptr, circuit_find_by_id_on_conn(2, other));
  sent = OrLinks::sent(other);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(CELL_CMD_DESTROY, sent[0].command);
}

// EXTEND goes on only over a link whose peer proved a router identity; a
// client's link at the named address and port is not a next hop.
TEST_F(CommandTest, ExtendOnlyOntoVerifiedRouterLinks) {
  options.Nickname = "middle";
  connection_t *origin_side = links.open(0x7f000001, "");
  origin_side->port = 40001;
  connection_t *client = links.open(0x7f000002, "");
  client->port = 40002;
  connection_t *router = links.open(0x7f000003, "zrouter");
  router->port = 9003;
  router->identity_pkey.reset(crypto_pk_ref(fixture::test_key(0)));

  auto extend_to = [](const connection_t *next) {
    cell_t cell = OrLinks::make_cell(1, CELL_CMD_RELAY);
    relay_header_t rh;
    rh.command = RELAY_EXTEND;
    rh.length = RELAY_EXTEND_LEN;
    relay_header_write(rh, cell_payload_t(cell.payload, CELL_PAYLOAD_LEN));
    byte_writer_t w(cell.payload + RELAY_HEADER_LEN, CELL_PAYLOAD_LEN - RELAY_HEADER_LEN);
    w.put_u32(next->addr);
    w.put_u16(next->port);
    return cell;
  };

  // The EXTEND's data, as the dispatch hands it over.
  auto data_of = [](const cell_t &cell) {
    relay_header_t rh;
    relay_header_read(&rh, cell.payload);
    return relay_cell_data(cell, rh);
  };

  LogCapture log(SEVERITY_INFO);
  circuit_t *to_client = fixture::open_relayed_circuit(origin_side, 1, nullptr, 0);
  cell_t cell = extend_to(client);
  EXPECT_EQ(0, circuit_handle_extend(data_of(cell), to_client));
  EXPECT_TRUE(to_client->marked_for_close);
  EXPECT_TRUE(log.contains("Next hop 127.0.0.1:40002 is not a verified router. Closing."));
  EXPECT_TRUE(OrLinks::sent(client).empty());

  circuit_t *to_router = fixture::open_relayed_circuit(origin_side, 2, nullptr, 0);
  cell = extend_to(router);
  EXPECT_EQ(0, circuit_handle_extend(data_of(cell), to_router));
  EXPECT_FALSE(to_router->marked_for_close);
  EXPECT_EQ(router, to_router->n_conn);
  std::vector<cell_t> sent = OrLinks::sent(router);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(CELL_CMD_CREATE, sent[0].command);
  EXPECT_EQ(to_router->n_circ_id, sent[0].circ_id);
  EXPECT_EQ(to_router, circuit_find_by_id_on_conn(sent[0].circ_id, router));
}

TEST_F(CommandTest, DirectionComesFromTheLinkAndTheId) {
  // A relayed circuit with the same ID on both of its links.
  connection_t *left = links.open(0x7f000001, "left");
  connection_t *right = links.open(0x7f000002, "right");
  circuit_t *circ = fixture::open_relayed_circuit(left, 7, right, 7);

  LogCapture log(SEVERITY_INFO);
  // CREATED from the far side of a relayed circuit would become EXTENDED;
  // from the origin side it closes the circuit.
  OrLinks::arrive(left, OrLinks::make_cell(7, CELL_CMD_CREATED));
  EXPECT_TRUE(log.contains("got created cell from OPward? Closing."));
  EXPECT_TRUE(circ->marked_for_close);
  // The close tells both links.
  EXPECT_EQ(1u, OrLinks::sent(left).size());
  EXPECT_EQ(1u, OrLinks::sent(right).size());

  // A DESTROY from the far side forgets the far link and tells only the
  // origin side.
  circuit_t *circ2 = fixture::open_relayed_circuit(left, 8, right, 8);
  OrLinks::arrive(right, OrLinks::make_cell(8, CELL_CMD_DESTROY));
  EXPECT_TRUE(circ2->marked_for_close);
  EXPECT_EQ(nullptr, circ2->n_conn);
  EXPECT_EQ(left, circ2->p_conn);
  std::vector<cell_t> to_left = OrLinks::sent(left);
  ASSERT_EQ(1u, to_left.size());
  EXPECT_EQ(CELL_CMD_DESTROY, to_left[0].command);
  EXPECT_EQ(8, to_left[0].circ_id);
  EXPECT_TRUE(OrLinks::sent(right).empty());

  // Cells naming circuits that do not exist on that link are only logged.
  OrLinks::arrive(right, OrLinks::make_cell(99, CELL_CMD_RELAY));
  OrLinks::arrive(right, OrLinks::make_cell(99, CELL_CMD_CREATED));
  EXPECT_TRUE(log.contains("unknown circuit 99 on connection to 127.0.0.1:9001. Dropping."));
  EXPECT_TRUE(log.contains("(circID 99) unknown circ (probably got a destroy earlier). Dropping."));
  EXPECT_FALSE(left->marked_for_close);
  EXPECT_FALSE(right->marked_for_close);
}

TEST_F(CommandTest, StatisticsLineCoversThePreviousSecond) {
  connection_t *link = links.open(0x7f000001);
  // The first cell starts a period; the next one falls into it even when
  // the clock's second turns between them.
  OrLinks::arrive(link, OrLinks::make_cell(1, CELL_CMD_DESTROY));
  command_stats().current_second = time(nullptr) + 3600;
  OrLinks::arrive(link, OrLinks::make_cell(2, CELL_CMD_DESTROY));
  EXPECT_EQ(2, command_stats().num_destroy);
  // Pretend the period started a second ago: the next cell writes the line
  // for the old period and counts in the new one.
  command_stats().current_second = time(nullptr) - 1;
  LogCapture log(SEVERITY_INFO);
  OrLinks::arrive(link, OrLinks::make_cell(0, CELL_CMD_PADDING));
  EXPECT_TRUE(log.contains("At end of second: 0 creates (0 ms), 0 createds (0 ms), 0 relays (0 ms), "
                           "2 destroys (0 ms)"));
  EXPECT_EQ(0, command_stats().num_destroy);
}

// A read's cells are timed in runs of one command, not one by one: every
// cell still counts under its command, and a period that ended is closed
// (its line written) before the first run of the next read.
TEST_F(CommandTest, CellsOfOneReadAreCountedByCommand) {
  connection_t *link = links.open(0x7f000001);
  std::vector<uint8_t> bytes;
  for (auto [id, command] : {std::pair{1, CELL_CMD_DESTROY}, std::pair{2, CELL_CMD_DESTROY},
                             std::pair{0, CELL_CMD_PADDING}, std::pair{3, CELL_CMD_DESTROY},
                             std::pair{4, CELL_CMD_RELAY}}) {
    uint8_t wire[CELL_WIRE_LEN];
    cell_to_wire(wire, OrLinks::make_cell(static_cast<uint16_t>(id), static_cast<uint8_t>(command)));
    bytes.insert(bytes.end(), wire, wire + CELL_WIRE_LEN);
  }
  command_stats().current_second = time(nullptr) - 1;
  command_stats().num_create = 7;
  LogCapture log(SEVERITY_INFO);
  ASSERT_GE(write_to_buf(bytes.data(), bytes.size(), link->inbuf.get()), 0);
  ASSERT_EQ(0, command_dispatch_input(link));
  EXPECT_EQ(1u, log.count("At end of second: 7 creates"));
  EXPECT_EQ(0, command_stats().num_create);
  EXPECT_EQ(3, command_stats().num_destroy);
  EXPECT_EQ(1, command_stats().num_relay);
  EXPECT_TRUE(log.contains("unknown circuit 4 on connection"));
  EXPECT_EQ(0u, buf_datalen(link->inbuf.get()));
}

}  // namespace
}  // namespace kiv
