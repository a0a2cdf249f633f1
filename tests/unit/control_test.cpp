// What the operator's signals do to a running node: a reload that applies
// what may change or changes nothing at all, and an orderly stop that
// destroys every circuit, answers waiting clients and exits once flushed or
// once ShutdownWaitLength is over.
// (The failing generator below is installed through the one interface the
// library offers for replacing it, deprecated since 3.0.)
#define OPENSSL_SUPPRESS_DEPRECATED
#include "control.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cell_capture_fixture.h"
#include "circuitlist.h"
#include "config.h"
#include "configlog.h"
#include "conn_fixture.h"
#include "connection.h"
#include "ap.h"
#include "connection_or.h"
#include "crypto.h"
#include "crypto_random.h"
#include "log_capture.h"
#include "main.h"
#include "nodestate.h"
#include "platform.h"
#include "rendservice.h"
#include "stats.h"

namespace kiv {
namespace {

// Every test starts from reset global state: options, exit request, statistics and SOCKS policy.
// Cells sent on OR connections are captured in fixture::sent_cells instead of written.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters, so each run gets its own directory for the configuration,
    // logs and service keys.
    char tmpl[] = "/tmp/kivcontrolXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rc_ = dir_ + "/kivrc";
    options_forget_command_line();
    options_reset(&options);
    node_exit_request_clear();
    stats_reset();
    ap_socks_policy_forget();
    fixture::sent_cells.clear();
    // The send seam is replaced here and restored in TearDown. Skipping the restore would leave
    // later suites capturing cells.
    connection_or_send_seam.replace_for_tests(fixture::capture_cell);
  }
  void TearDown() override {
    fixture::free_listed_connections();
    circuit_list_free_all();
    connection_or_send_seam.restore();
    log_free_all();
    ap_socks_policy_forget();
    options_release(&options);
    options_forget_command_line();
    node_exit_request_clear();
    // These are the far ends of the socket pairs made by listed. The near ends are freed with the
    // listed connections.
    for (int fd : peers_) close(fd);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!std::system(cmd.c_str());
  }

  void write_rc(const std::string &text) { ASSERT_EQ(write_file(rc_.c_str(), text.c_str()), 0); }
  // Starts as the node does: loads `text` and opens its logs.
  void start_with(const std::string &text) {
    write_rc(text);
    // The argv vector ends with null, and options_load is given 3 as the count, which excludes
    // that null.
    argv_ = {const_cast<char *>("kiv"), const_cast<char *>("-f"), rc_.data(), nullptr};
    // The record is released first because a first load expects an empty record.
    options_release(&options);  // a first load fills the record afresh
    ASSERT_EQ(options_load(3, argv_.data(), &options), 0);
    ASSERT_EQ(options_open_logs(&options), 0);
  }
  std::string read(const std::string &name) {
    // A missing file gives an empty string, since read_file returns null.
    char *s = read_file((dir_ + "/" + name).c_str());
    std::string out = s ? s : "";
    std::free(s);
    return out;
  }
  connection_t *listed(int type, int state) {
    int peer;
    // The connection is placed in the connection table, so shutdown and close_if_marked see it.
    // Its peer descriptor is kept for TearDown.
    connection_t *c = fixture::listed_socketpair_conn(type, state, &peer);
    peers_.push_back(peer);
    // These address fields let an OR record pass the consistency check.
    c->addr = 0x7f000001;
    c->port = 9001;
    c->address = "127.0.0.1";
    return c;
  }
  std::string dir_, rc_;
  std::vector<char *> argv_;
  std::vector<int> peers_;
};

TEST_F(ControlTest, ReloadAppliesWhatMayChangeAndKeepsTheRest) {
  start_with("SocksPort 9050\nSocksPolicy accept 127.0.0.1\nLogLevel notice\nLogFile " + dir_ +
             "/kiv.log\nNewCircuitPeriod 30\n");
  EXPECT_TRUE(ap_socks_policy_allows(0x7f000001));
  // A log rotated away, then a new configuration.
  ASSERT_EQ(rename((dir_ + "/kiv.log").c_str(), (dir_ + "/kiv.log.1").c_str()), 0);
  write_rc("SocksPort 9150\nSocksPolicy reject *\nLogLevel notice\nLogFile " + dir_ +
           "/kiv.log\nNewCircuitPeriod 60\nBandwidthRate 12345\n");
  ASSERT_EQ(node_reload(), 0);

  // SocksPort keeps its old value of 9050, while NewCircuitPeriod, BandwidthRate and the SOCKS
  // policy take their new values.
  EXPECT_EQ(options.SocksPort, 9050);
  EXPECT_EQ(options.NewCircuitPeriod, 60);
  EXPECT_EQ(options.BandwidthRate, 12345);
  EXPECT_FALSE(ap_socks_policy_allows(0x7f000001));
  EXPECT_EQ(node_stats.reloads_ok, 1u);
  log_message(SEVERITY_NOTICE, "after the reload");
  const std::string rotated = read("kiv.log.1"), fresh = read("kiv.log");
  // The SocksPort warning lands in the rotated file, so it is logged before the logs are reopened.
  // Later messages go only to the fresh file.
  EXPECT_NE(rotated.find("SocksPort cannot change while Kiv runs; keeping its old value."),
            std::string::npos);
  EXPECT_NE(fresh.find("Configuration reloaded."), std::string::npos);
  EXPECT_NE(fresh.find("after the reload"), std::string::npos);
  EXPECT_EQ(rotated.find("after the reload"), std::string::npos);
}

TEST_F(ControlTest, AReloadWithAnyProblemChangesNothing) {
  const std::string log_line = "LogFile " + dir_ + "/kiv.log\n";
  // Each text carries a problem the reload must refuse. The checks below confirm that none of its
  // other settings took effect, including a MaxConn of 7 or an ORPort.
  const std::string bad[] = {
      "SocksPort 9050\nMaxConn 7\nFrobnicate 1\n",
      "SocksPort 9050\nMaxConn 7\nLogLevel loud\n" + log_line,
      "SocksPort 9050\nMaxConn 7\nLogFile " + dir_ + "/missing/kiv.log\n",
      "SocksPort 9050\nMaxConn 0\nKeepalivePeriod 0\n",
      "SocksPort 9050\nMaxConn 7\nHiddenServicePort 80\n",
      "SocksPort 9050\nMaxConn 7\nMetricsPort 127.0.0.1:0\n",
      "SocksPort 9050\nORPort 9001\nNickname x\nDataDirectory " + dir_ + "\nAddress 127.0.0.1\n",
  };
  for (const std::string &text : bad) {
    start_with("SocksPort 9050\nMaxConn 100\n" + log_line);
    write_rc(text);
    EXPECT_EQ(node_reload(), -1) << text;
    EXPECT_EQ(options.MaxConn, 100) << text;
    EXPECT_EQ(options.ORPort, 0) << text;
    EXPECT_EQ(options.HiddenServiceLines, nullptr) << text;
    log_message(SEVERITY_NOTICE, "still logging here");
    const std::string log = read("kiv.log");
    EXPECT_NE(log.find("Reloading the configuration failed"), std::string::npos) << text;
    EXPECT_NE(log.find("still logging here"), std::string::npos) << text;
    // Logs, options and the log file are cleared between texts, so each text's messages are
    // checked on their own.
    log_free_all();
    options_release(&options);
    options_forget_command_line();
    ASSERT_EQ(unlink((dir_ + "/kiv.log").c_str()), 0);
  }
  // One refusal is counted for each of the seven texts.
  EXPECT_EQ(node_stats.reloads_refused, std::size(bad));
}

TEST_F(ControlTest, ReloadKeepsRunningHiddenServicesAndStartsAndStopsOthers) {
  // Crypto is started because loading a service's keys needs it.
  crypto_startup();
  const std::string a = dir_ + "/hs_a", b = dir_ + "/hs_b";
  const std::string log = "LogFile " + dir_ + "/kiv.log\n";
  start_with(log + "SocksPort 9050\nHiddenServiceDir " + a + "\nHiddenServicePort 80 127.0.0.1:8080\n");
  ASSERT_EQ(hidden_services_configure(&options), 0);
  ASSERT_EQ(hidden_services_load_keys(), 0);
  ASSERT_EQ(hidden_services().size(), 1u);
  const std::string id_a = hidden_services()[0]->service_id;
  // An introduction point is set by hand to show that a reload keeps the running service's state
  // and does not rebuild it.
  hidden_services()[0]->intro_point_names = {"relay1"};

  write_rc(log + "SocksPort 9050\nHiddenServiceDir " + b + "\nHiddenServicePort 22\nHiddenServiceDir " +
           a + "\nHiddenServicePort 80 127.0.0.1:9090\n");
  ASSERT_EQ(node_reload(), 0);
  ASSERT_EQ(hidden_services().size(), 2u);
  // Services are listed in configuration order, so the new service b comes first. Its hostname
  // file shows that its key was created.
  EXPECT_EQ(hidden_services()[0]->service_dir, b);
  EXPECT_NE(read("hs_b/hostname"), "");
  // The running one keeps its key and introduction points, with new ports.
  EXPECT_EQ(hidden_services()[1]->service_id, id_a);
  EXPECT_EQ(hidden_services()[1]->intro_point_names, std::vector<std::string>{"relay1"});
  EXPECT_EQ(hidden_services()[1]->port_maps.at(0).target_port, 9090);

  // Dropping a's lines stops that service and leaves b.
  write_rc(log + "SocksPort 9050\nHiddenServiceDir " + b + "\nHiddenServicePort 22\n");
  ASSERT_EQ(node_reload(), 0);
  ASSERT_EQ(hidden_services().size(), 1u);
  EXPECT_EQ(hidden_services()[0]->service_dir, b);
  hidden_services_free_all();
}

TEST_F(ControlTest, ShutdownDestroysEveryCircuitAndExitsOnceFlushed) {
  LogCapture log(SEVERITY_INFO);
  connection_t *listener = listed(CONN_TYPE_AP_LISTENER, LISTENER_STATE_READY);
  connection_t *link = listed(CONN_TYPE_OR, OR_CONN_STATE_CONNECTING);
  connection_t *waiting = listed(CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT);
  waiting->socks_request->socks_version = SOCKS5_VERSION;
  const int waiting_peer = peers_.back();
  // Two relay circuits on the OR link should each produce one DESTROY cell on that link.
  for (uint16_t id : {5, 6}) circuit_create(id, link)->purpose = CIRCUIT_PURPOSE_RELAY;

  const time_t now = time(nullptr);
  node_begin_shutdown(now);
  EXPECT_TRUE(node_is_shutting_down());
  EXPECT_TRUE(listener->marked_for_close);
  // The listener is closed at once, not just marked, so no new clients arrive while stopping.
  EXPECT_EQ(listener->s, -1);
  ASSERT_EQ(fixture::sent_cells.size(), 2u);
  for (const auto &sent : fixture::sent_cells) {
    EXPECT_EQ(sent.cell.command, CELL_CMD_DESTROY);
    EXPECT_EQ(sent.conn, link);
  }
  EXPECT_EQ(node_stats.circuits_closed[STATS_CLOSE_SHUTDOWN], 2u);
  EXPECT_TRUE(link->marked_for_close && waiting->marked_for_close);
  // Shutdown is not finished while marked connections are still open.
  EXPECT_FALSE(node_shutdown_progress(now));  // not flushed and closed yet

  // The index walk over the table mirrors one pass of the main loop, closing each marked record.
  for (int i = 0; i < static_cast<int>(connection_table_get().size()); ++i) close_if_marked(i);
  // The client still waiting for its SOCKS reply gets the failure reply.
  char reply[16];
  // MSG_DONTWAIT keeps the test from blocking if no reply came. A SOCKS5 reply with an IPv4
  // address and port is 10 bytes long.
  ASSERT_EQ(recv(waiting_peer, reply, sizeof reply, MSG_DONTWAIT), 10);
  EXPECT_EQ(reply[0], 5);
  EXPECT_EQ(reply[1], SOCKS5_REPLY_FAILURE);
  EXPECT_TRUE(node_shutdown_progress(now));
  EXPECT_TRUE(node_exit_requested());
  EXPECT_EQ(node_exit_status(), 0);
  EXPECT_TRUE(log.contains("Interrupt: stopping in order. Closing listeners, destroying 2 circuits"));
}

TEST_F(ControlTest, AFlushThatCannotFinishEndsAtShutdownWaitLength) {
  LogCapture log(SEVERITY_INFO);
  // A wait of 5 seconds makes the deadline easy to check from the shutdown start.
  options.ShutdownWaitLength = 5;
  connection_t *dir = listed(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING);
  dir->purpose = DIR_PURPOSE_FETCH_DIRECTORY;
  // More than the socket pair holds: the peer never reads.
  const std::string lots(4 << 20, 'x');
  ASSERT_EQ(connection_write(lots.data(), lots.size(), dir), 0);

  const time_t now = time(nullptr);
  node_begin_shutdown(now);
  for (int i = 0; i < static_cast<int>(connection_table_get().size()); ++i) close_if_marked(i);
  EXPECT_EQ(connection_table_get().size(), 1u);  // held open, still flushing
  // Four seconds in, the node still waits. It exits at exactly ShutdownWaitLength seconds after
  // the start.
  EXPECT_FALSE(node_shutdown_progress(now + 4));
  EXPECT_FALSE(node_exit_requested());
  EXPECT_TRUE(node_shutdown_progress(now + 5));
  EXPECT_TRUE(node_exit_requested());
  EXPECT_TRUE(log.contains("ShutdownWaitLength (5 seconds) is over; exiting with 1 connections"));
}

TEST_F(ControlTest, SignalsAreActedOnBetweenPasses) {
  LogCapture log(SEVERITY_INFO);
  const time_t now = time(nullptr);
  // Signals are only recorded here. control_run acts on them, and SIGUSR1 logs a status report.
  control_note_signal(SIGUSR1);
  control_run(now);
  EXPECT_TRUE(log.contains("[notice] Status: up "));
  EXPECT_TRUE(log.contains("Status: circuits 0: 0 open"));

  // Something left to flush keeps the first stop waiting; a second one
  // exits at once.
  connection_t *dir = listed(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING);
  dir->purpose = DIR_PURPOSE_FETCH_DIRECTORY;
  // The open directory connection keeps this first stop waiting, and the second signal forces
  // exit.
  control_note_signal(SIGTERM);
  control_run(now);
  EXPECT_TRUE(node_is_shutting_down());
  EXPECT_FALSE(node_exit_requested());
  control_note_signal(SIGINT);
  control_run(now);
  EXPECT_TRUE(node_exit_requested());
  EXPECT_TRUE(log.contains("Second interrupt: exiting at once"));
}

// A random generator that fails no longer ends the process from inside the
// call (in the middle of a pass, in any thread): the draw gets zeros, the
// failure is logged once, and the loop ends the process with status 1
// right after the pass.
TEST_F(ControlTest, AFailedRandomGeneratorEndsTheNodeBetweenPasses) {
  // The method is static because the library keeps the pointer while it is installed. bytes and
  // status return 0 to signal failure.
  static RAND_METHOD failing = {};
  failing.bytes = [](unsigned char *, int) { return 0; };
  failing.status = [] { return 0; };
  const RAND_METHOD *original = RAND_get_rand_method();
  LogCapture log(SEVERITY_ERR);
  // The original method is restored right after the draws, before any assertion can return early
  // and leave the failing one installed.
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  uint8_t drawn[16];
  // A nonzero fill shows that the failing draw overwrote the buffer with zeros.
  std::memset(drawn, 0xAB, sizeof drawn);
  crypto_fast_random(sizeof drawn, drawn);
  const unsigned below = crypto_random_below(10);
  ASSERT_EQ(RAND_set_rand_method(original), 1);
  for (uint8_t b : drawn) EXPECT_EQ(b, 0);
  EXPECT_EQ(below, 0u);
  // Two draws fail, but the failure is logged only once.
  EXPECT_EQ(log.count("RAND_pseudo_bytes failed unexpectedly."), 1u);
  EXPECT_TRUE(crypto_random_failed());
  // The failure only sets a flag. Exit is requested on the next control_run, with status 1.
  EXPECT_FALSE(node_exit_requested());
  control_run(time(nullptr));
  EXPECT_TRUE(node_exit_requested());
  EXPECT_EQ(node_exit_status(), 1);
  EXPECT_TRUE(log.contains("The random number generator failed. Exiting."));
  // The flag is cleared so later tests and the next draw start clean.
  crypto_random_failed_clear();
  // A working generator again gives numbers again.
  crypto_fast_random(sizeof drawn, drawn);
  EXPECT_FALSE(crypto_random_failed());
}

TEST_F(ControlTest, ANodeWithNothingToFlushStopsAtOnce) {
  // With nothing open to flush, the first stop ends at once with status 0.
  control_note_signal(SIGTERM);
  control_run(time(nullptr));
  EXPECT_TRUE(node_exit_requested());
  EXPECT_EQ(node_exit_status(), 0);
}

}  // namespace
}  // namespace kiv
