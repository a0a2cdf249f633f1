// Reputation history: up and down periods, counts, extend records, and the
// report with its percentages.
#include "rephist.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "circuitlist.h"
#include "config.h"
#include "log.h"
#include "log_capture.h"
#include "routerlist.h"
#include "util.h"

namespace kiv {
namespace {

constexpr time_t T = 1700000000;

class RephistTest : public ::testing::Test {
 protected:
  void SetUp() override { reputation_init(); }
  void TearDown() override { reputation_free_all(); }
};

TEST_F(RephistTest, UpAndDownPeriods) {
  // Connected, dropped 60 seconds later, reported 40 seconds after that.
  reputation_connect_ok("alpha", T);
  reputation_link_dropped("alpha", T + 60);
  // Two failures in a row: two counts, one down period (from the first).
  reputation_connect_failed("bravo", T);
  reputation_connect_failed("BRAVO", T + 10);
  reputation_connect_ok("bravo", T + 30);
  reputation_link_dropped(nullptr, T + 30);  // a client's link: ignored
  // Mentioned but never timed.
  reputation_get("charlie", T);

  const or_reputation_t *a = reputation_get("Alpha", T);
  EXPECT_EQ(a->uptime, 60u);
  EXPECT_EQ(a->up_since, 0);
  EXPECT_EQ(a->down_since, T + 60);
  const or_reputation_t *b = reputation_get("bravo", T);
  EXPECT_EQ(b->n_conn_fail, 2u);
  EXPECT_EQ(b->n_conn_ok, 1u);
  EXPECT_EQ(b->downtime, 30u);
  EXPECT_EQ(b->up_since, T + 30);

  LogCapture log;
  reputation_dump(T + 100, SEVERITY_INFO);
  const std::string text = log.text();
  EXPECT_NE(text.find("[info] --------------- Dumping history information:"), std::string::npos);
  EXPECT_NE(text.find("OR alpha: 1/1 good connections; uptime 60/100 sec (60.00%)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("OR bravo: 1/3 good connections; uptime 70/100 sec (70.00%)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("OR charlie: 0/0 good connections; uptime 0/0 sec (100.00%)"),
            std::string::npos)
      << text;
  // Reports in key order, each followed by its extend line.
  EXPECT_LT(text.find("OR alpha"), text.find("OR bravo"));
  EXPECT_LT(text.find("OR bravo"), text.find("OR charlie"));
  // A second report continues from the first without counting twice.
  LogCapture again;
  reputation_dump(T + 110, SEVERITY_INFO);
  EXPECT_TRUE(again.contains("OR alpha: 1/1 good connections; uptime 60/110 sec"));
}

TEST_F(RephistTest, ExtendRecordsAndTheirLine) {
  reputation_extend_ok("me", "hop1", T);
  reputation_extend_ok("hop1", "hop2", T);
  reputation_extend_failed("hop2", "hop3", T);
  reputation_extend_ok("me", "hop1", T);
  reputation_extend_failed("me", "Hop1", T);
  EXPECT_EQ(reputation_get("me", T)->links.size(), 1u);
  LogCapture log;
  reputation_dump(T, SEVERITY_NOTICE);
  EXPECT_TRUE(log.contains("[notice]     Good extend attempts: hop1(2/3); \n"));
  EXPECT_TRUE(log.contains("[notice]     Good extend attempts: hop3(0/1); \n"));

  // The line is bounded: entries that do not fit are left out whole.
  for (int i = 0; i < 300; ++i)
    reputation_extend_ok("busy", ("router" + std::to_string(1000 + i)).c_str(), T);
  LogCapture big;
  reputation_dump(T, SEVERITY_INFO);
  std::string text = big.text();
  size_t start = text.find("Good extend attempts: router1000(");
  ASSERT_NE(start, std::string::npos);
  std::string line = text.substr(start, text.find('\n', start) - start);
  EXPECT_LT(line.size(), 2048u);
  EXPECT_EQ(line.substr(line.size() - 2), "; ");
}

TEST_F(RephistTest, CircuitThatFailedAtItsThirdHop) {
  // Three known routers and a path whose third hop never opened.
  routerlist = new routerlist_t;
  const char *names[] = {"hop1", "hop2", "hop3"};
  cpath_hop_t *hops[3];
  for (int i = 0; i < 3; ++i) {
    auto *r = new routerinfo_t;
    r->nickname = names[i];
    r->address = "10.0.0.1";
    r->addr = 0x0a000001;
    r->or_port = static_cast<uint16_t>(9001 + i);
    routerlist_insert(r);
    hops[i] = new cpath_hop_t;
    hops[i]->addr = 0x0a000001;
    hops[i]->port = static_cast<uint16_t>(9001 + i);
    hops[i]->state = i < 2 ? CPATH_STATE_OPEN : CPATH_STATE_AWAITING_KEYS;
  }
  for (int i = 0; i < 3; ++i) {
    hops[i]->next = hops[(i + 1) % 3];
    hops[i]->prev = hops[(i + 2) % 3];
  }
  circuit_t *circ = circuit_create(0, nullptr);
  circ->purpose = CIRCUIT_PURPOSE_C_GENERAL;
  circ->state = CIRCUIT_STATE_BUILDING;
  circ->cpath = hops[0];

  // As a router, the first link is this node's own extend.
  options_reset(&options);
  options.ORPort = 9000;
  options.Nickname = "me";
  circuit_record_extend_results(circ);
  EXPECT_EQ(reputation_get("me", T)->links["hop1"].n_extend_ok, 1u);
  EXPECT_EQ(reputation_get("hop1", T)->links["hop2"].n_extend_ok, 1u);
  EXPECT_EQ(reputation_get("hop2", T)->links["hop3"].n_extend_fail, 1u);
  EXPECT_EQ(reputation_get("hop2", T)->links["hop3"].n_extend_ok, 0u);
  EXPECT_TRUE(reputation_get("hop3", T)->links.empty());

  // As a client, the first hop is a link, not an extend.
  reputation_init();
  options.ORPort = 0;
  circuit_record_extend_results(circ);
  EXPECT_TRUE(reputation_get("me", T)->links.empty());
  EXPECT_EQ(reputation_get("hop1", T)->links["hop2"].n_extend_ok, 1u);

  options_release(&options);
  circuit_list_free_all();
  routerlist_free_all();
}

}  // namespace
}  // namespace kiv
