// OR links: the cell wire format and cutting a link's input into cells.
#include "connection_or.h"

#include <gtest/gtest.h>

#include <cstring>

#include "command.h"
#include "dispatch.h"
#include "log_capture.h"
#include "or_link_fixture.h"

namespace kiv {
namespace {

TEST(CellWireTest, LayoutAndRoundTrip) {
  for (uint16_t id : {0x0000, 0x1234, 0x8001, 0xFFFF}) {
    cell_t cell;
    cell.circ_id = id;
    cell.command = CELL_CMD_RELAY;
    for (size_t i = 0; i < CELL_PAYLOAD_LEN; ++i) cell.payload[i] = static_cast<uint8_t>(i * 7);
    uint8_t wire[CELL_WIRE_LEN];
    cell_to_wire(wire, cell);
    EXPECT_EQ(id >> 8, wire[0]);
    EXPECT_EQ(id & 0xFF, wire[1]);
    EXPECT_EQ(CELL_CMD_RELAY, wire[2]);
    EXPECT_EQ(0, std::memcmp(wire + 3, cell.payload, CELL_PAYLOAD_LEN));
    cell_t back;
    cell_from_wire(&back, wire);
    EXPECT_EQ(id, back.circ_id);
    EXPECT_EQ(CELL_CMD_RELAY, back.command);
    EXPECT_EQ(0, std::memcmp(back.payload, cell.payload, CELL_PAYLOAD_LEN));
  }
}

class OrLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_reset(&options);
    command_stats_reset();
  }
  void TearDown() override { options_release(&options); }
  fixture::OrLinks links;
};

// DESTROY cells for unknown circuits: each one handled shows up in the
// dispatcher's count and in an info line naming its ID.
void put_destroys(connection_t *link, std::initializer_list<uint16_t> ids, size_t cut_last = 0) {
  std::vector<uint8_t> bytes;
  for (uint16_t id : ids) {
    uint8_t wire[CELL_WIRE_LEN];
    cell_to_wire(wire, fixture::OrLinks::make_cell(id, CELL_CMD_DESTROY));
    bytes.insert(bytes.end(), wire, wire + CELL_WIRE_LEN);
  }
  bytes.resize(bytes.size() - cut_last);
  ASSERT_GE(write_to_buf(bytes.data(), bytes.size(), link->inbuf.get()), 0);
}

TEST_F(OrLinkTest, EveryCompleteCellIsHandledInOrder) {
  connection_t *link = links.open(0x7f000001);
  LogCapture log(SEVERITY_INFO);

  put_destroys(link, {11, 12}, 1);  // 1023 bytes
  ASSERT_EQ(0, connection_or_handle_input(link, command_dispatch_cell));
  EXPECT_EQ(1, command_stats().num_destroy);
  EXPECT_EQ(511u, buf_datalen(link->inbuf.get()));

  ASSERT_GE(write_to_buf("\0", 1, link->inbuf.get()), 0);  // the missing byte
  ASSERT_EQ(0, connection_or_handle_input(link, command_dispatch_cell));
  EXPECT_EQ(2, command_stats().num_destroy);
  EXPECT_EQ(0u, buf_datalen(link->inbuf.get()));

  put_destroys(link, {13, 14});  // exactly 1024 bytes
  ASSERT_EQ(0, connection_or_handle_input(link, command_dispatch_cell));
  EXPECT_EQ(4, command_stats().num_destroy);
  EXPECT_EQ(0u, buf_datalen(link->inbuf.get()));

  std::string t = log.text();
  size_t p11 = t.find("unknown circuit 11 "), p12 = t.find("unknown circuit 12 "),
         p13 = t.find("unknown circuit 13 "), p14 = t.find("unknown circuit 14 ");
  ASSERT_NE(std::string::npos, p14);
  EXPECT_TRUE(p11 < p12 && p12 < p13 && p13 < p14);
}

TEST_F(OrLinkTest, HandshakingLinkKeepsBytesAndEofCloses) {
  connection_t *link = links.open(0x7f000001);
  link->state = OR_CONN_STATE_HANDSHAKING;
  put_destroys(link, {1});
  ASSERT_EQ(0, connection_or_handle_input(link, command_dispatch_cell));
  EXPECT_EQ(CELL_WIRE_LEN, buf_datalen(link->inbuf.get()));
  EXPECT_EQ(0, command_stats().num_destroy);

  link->state = OR_CONN_STATE_OPEN;
  link->inbuf_eof = 1;
  LogCapture log(SEVERITY_INFO);
  EXPECT_EQ(0, connection_or_handle_input(link, command_dispatch_cell));
  EXPECT_TRUE(link->marked_for_close);
  EXPECT_TRUE(log.contains("OR connection reached EOF. Closing."));
}

TEST_F(OrLinkTest, QueuedCellsLeaveAsWireBytes) {
  connection_t *link = links.open(0x7f000001);
  cell_t cell = fixture::OrLinks::make_cell(0x1234, CELL_CMD_CREATE);
  cell.payload[0] = 0xAB;
  connection_or_queue_cell(&cell, link);
  connection_or_queue_cell(&cell, link);
  EXPECT_EQ(static_cast<int>(2 * CELL_WIRE_LEN), link->outbuf_flush_len);
  std::vector<cell_t> out = fixture::OrLinks::sent(link);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(0x1234, out[1].circ_id);
  EXPECT_EQ(CELL_CMD_CREATE, out[1].command);
  EXPECT_EQ(0xAB, out[1].payload[0]);
}

// Cells are packed straight into the link's output: one the output cannot
// hold closes the link and leaves no part of itself behind, and a closing
// link takes nothing more.
TEST_F(OrLinkTest, CellThatDoesNotFitClosesTheLinkWhole) {
  connection_t *link = links.open(0x7f000001);
  buf_set_max_len(link->outbuf.get(), 8 * CELL_WIRE_LEN);
  cell_t cell = fixture::OrLinks::make_cell(0x1234, CELL_CMD_PADDING);
  for (int i = 0; i < 8; ++i) connection_or_queue_cell(&cell, link);
  ASSERT_FALSE(link->marked_for_close);
  LogCapture log(SEVERITY_WARN);
  connection_or_queue_cell(&cell, link);
  EXPECT_TRUE(link->marked_for_close);
  EXPECT_TRUE(log.contains("buflen too small"));
  EXPECT_EQ(buf_datalen(link->outbuf.get()), 8 * CELL_WIRE_LEN);
  EXPECT_EQ(link->outbuf_flush_len, static_cast<int>(8 * CELL_WIRE_LEN));
  EXPECT_EQ(fixture::OrLinks::sent(link).size(), 8u);

  connection_t *closing = links.open(0x7f000002);
  connection_mark_for_close(closing);
  EXPECT_EQ(connection_write_space(CELL_WIRE_LEN, closing), nullptr);
  connection_or_queue_cell(&cell, closing);
  EXPECT_EQ(buf_datalen(closing->outbuf.get()), 0u);
  EXPECT_EQ(closing->outbuf_flush_len, 0);
}

// Once a second: a relay keeps an idle open link alive with PADDING; a
// client lets an idle link that carries no circuit lapse.
TEST_F(OrLinkTest, KeepaliveOrIdleExpiry) {
  connection_t *link = links.open(0x7f000001);
  const time_t now = time(nullptr);
  link->last_write_time = now - options.KeepalivePeriod;

  options.ORPort = 9001;
  connection_periodic_check(link, now);
  std::vector<cell_t> sent = fixture::OrLinks::sent(link);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(CELL_CMD_PADDING, sent[0].command);
  EXPECT_EQ(0, sent[0].circ_id);
  EXPECT_FALSE(link->marked_for_close);

  // Not idle long enough: nothing.
  options.ORPort = 0;
  link->last_write_time = now - options.KeepalivePeriod + 1;
  connection_periodic_check(link, now);
  EXPECT_TRUE(fixture::OrLinks::sent(link).empty());
  EXPECT_FALSE(link->marked_for_close);

  // A client link with no circuit goes, flushing what it has.
  link->last_write_time = now - options.KeepalivePeriod;
  LogCapture log(SEVERITY_INFO);
  connection_periodic_check(link, now);
  EXPECT_TRUE(link->marked_for_close);
  EXPECT_TRUE(link->hold_until_flushed);
  EXPECT_TRUE(log.contains("Expiring connection to "));
}

// At a relay, a link whose peer proved no router identity and carries no
// circuit goes after a minute without traffic from us; a router's link is
// kept alive, and a client's link with a circuit is kept too.
TEST_F(OrLinkTest, RelayExpiresIdleClientLinksSooner) {
  options.ORPort = 9001;
  connection_t *client = links.open(0x7f000001, "");
  connection_t *router = links.open(0x7f000002, "router");
  connection_t *busy_client = links.open(0x7f000003, "");
  circuit_create(5, busy_client)->purpose = CIRCUIT_PURPOSE_RELAY;
  const time_t now = time(nullptr);
  for (connection_t *c : {client, router, busy_client}) {
    c->last_write_time = now - CLIENT_LINK_IDLE_SECONDS;
    connection_periodic_check(c, now);
  }
  EXPECT_TRUE(client->marked_for_close);
  EXPECT_FALSE(router->marked_for_close);
  EXPECT_FALSE(busy_client->marked_for_close);
  EXPECT_TRUE(fixture::OrLinks::sent(router).empty());  // not idle long enough for PADDING
  options.ORPort = 0;
}

}  // namespace
}  // namespace kiv
