/*
 * Checks the connection record's life cycle: the type and state names, what creation sets up for
 * each type, which field combinations the consistency check accepts or refuses, how marking for
 * close records its first caller, and how closing or destroying a record closes its socket. The
 * helper valid_conn builds a record of a given type that passes the check, and each consistency
 * case changes one field of it. Creation, marking and closing are driven directly, with log output
 * captured. Sockets come from socket pairs or a loopback TCP pair, so the peer end can observe the
 * close.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "expect_assert.h"
#include "log_capture.h"
#include "main.h"

namespace kiv {
namespace {

// Values outside the named range, such as 14 and -1, map to "Unknown", and so does type 2.
TEST(ConnectionTest, TypeAndStateNames) {
  struct Case {
    int type;
    const char *name;
  } types[] = {{2, "Unknown"},        {3, "OR listener"}, {4, "OR"},          {5, "Exit"},
               {6, "App listener"},   {7, "App"},         {8, "Dir listener"}, {9, "Dir"},
               {10, "DNS worker"},    {11, "CPU worker"}, {12, "Metrics listener"},
               {13, "Metrics"},       {14, "Unknown"},    {-1, "Unknown"}};
  for (const auto &c : types) EXPECT_STREQ(connection_type_name(c.type), c.name) << c.type;

  // A state that is unknown for its type, or a type that is out of range, gives an empty name
  // rather than null, so EXPECT_STREQ compares it as text.
  struct StateCase {
    int type, state;
    const char *name;
  } states[] = {
      {CONN_TYPE_OR_LISTENER, LISTENER_STATE_READY, "ready"},
      {CONN_TYPE_OR, OR_CONN_STATE_CONNECTING, "connect()ing"},
      {CONN_TYPE_EXIT, EXIT_CONN_STATE_RESOLVE_FAILED, "resolve failed"},
      {CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, "awaiting dest info"},
      {CONN_TYPE_AP, AP_CONN_STATE_OPEN, "open"},
      {CONN_TYPE_DIR, DIR_CONN_STATE_AWAITING_COMMAND, "awaiting command"},
      {CONN_TYPE_CPUWORKER, CPUWORKER_STATE_BUSY_ONION, "busy with onion"},
      {CONN_TYPE_DNSWORKER, DNSWORKER_STATE_BUSY, "busy"},
      {CONN_TYPE_METRICS_LISTENER, LISTENER_STATE_READY, "ready"},
      {CONN_TYPE_METRICS, METRICS_CONN_STATE_WRITING, "writing answer"},
      {CONN_TYPE_AP, 1, ""},
      {CONN_TYPE_OR, 11, ""},
      {14, 0, ""},
  };
  for (const auto &c : states)
    EXPECT_STREQ(connection_state_name(c.type, c.state), c.name) << c.type << "/" << c.state;
}

TEST(ConnectionTest, CreateByType) {
  // An application connection is the only kind shown here that gets a SOCKS request at creation.
  // Its version stays 0 until the client's handshake fills it in.
  connection_ptr ap = connection_create(CONN_TYPE_AP);
  EXPECT_EQ(ap->magic, CONNECTION_MAGIC);
  EXPECT_TRUE(ap->socks_request);
  EXPECT_EQ(ap->socks_request->socks_version, 0);
  EXPECT_TRUE(ap->inbuf && ap->outbuf);
  // A record starts with no socket and no poll slot, both marked by -1.
  EXPECT_EQ(ap->s, -1);
  EXPECT_EQ(ap->poll_index, -1);
  // All three timestamps start equal, so a fresh record counts as neither idle for long nor
  // recently active.
  EXPECT_NE(ap->created_time, 0);
  EXPECT_EQ(ap->last_read_time, ap->created_time);
  EXPECT_EQ(ap->last_write_time, ap->created_time);
  ap.reset();

  // Listeners only accept, so they carry no buffers and no SOCKS request.
  for (int type : {CONN_TYPE_OR_LISTENER, CONN_TYPE_AP_LISTENER, CONN_TYPE_DIR_LISTENER}) {
    connection_ptr l = connection_create(type);
    EXPECT_TRUE(connection_is_listener(l.get()));
    EXPECT_FALSE(l->inbuf || l->outbuf || l->socks_request);
  }
  // The circuit-ID search starts at a random point below 0x8000.
  bool differs = false;
  uint16_t first = 0;
  for (int i = 0; i < 16; ++i) {
    connection_ptr c = connection_create(CONN_TYPE_OR);
    // The counter is picked at random, so a single equal pair proves nothing. Across 16 creations
    // at least one value must differ from the first, and the chance that all 16 match by luck is
    // negligible.
    EXPECT_LT(c->circ_id_counter, 0x8000);
    if (i == 0) first = c->circ_id_counter;
    differs |= c->circ_id_counter != first;
    // The record owns the peer's key: destroying it releases the key.
    c->identity_pkey.reset(crypto_pk_new());
    c.reset();
  }
  EXPECT_TRUE(differs);

  // A directory connection has no SOCKS request and does not speak cells, even though it carries
  // buffers.
  connection_ptr dir = connection_create(CONN_TYPE_DIR);
  EXPECT_FALSE(dir->socks_request);
  EXPECT_FALSE(connection_speaks_cells(dir.get()));
}

// A connection in a consistent state of the given type, then changed by a
// case's tweak, is either accepted or refused by the consistency check.
connection_ptr valid_conn(int type) {
  connection_ptr c = connection_create(type);
  // Each type gets the fields its checks require. An OR record is left in the connecting state
  // because a handshaking one would also need TLS. A directory record needs a purpose within
  // range.
  switch (type) {
    case CONN_TYPE_OR:
      c->state = OR_CONN_STATE_CONNECTING;
      c->addr = 0x7f000001;
      c->port = 9001;
      c->address = "127.0.0.1";
      break;
    case CONN_TYPE_DIR:
      c->state = DIR_CONN_STATE_CLIENT_READING;
      c->purpose = DIR_PURPOSE_FETCH_DIRECTORY;
      break;
    case CONN_TYPE_AP:
      c->state = AP_CONN_STATE_SOCKS_WAIT;
      break;
    case CONN_TYPE_EXIT:
    case CONN_TYPE_DNSWORKER:
    case CONN_TYPE_CPUWORKER:
      // Exit and worker records pass the check with state 1. This baseline is what each
      // consistency case changes.
      c->state = 1;
      break;
    default:
      break;
  }
  return c;
}

TEST(ConnectionTest, ConsistencyCheck) {
  struct Case {
    const char *what;
    int type;
    std::function<void(connection_t *)> tweak;
    bool valid;
    // The text is matched as a regex inside the assertion message, so parentheses and pipes copied
    // from the check are escaped.
    const char *failed_check = "";  // a regex
  } cases[] = {
      {"OR connecting needs no TLS yet", CONN_TYPE_OR, [](connection_t *) {}, true},
      {"OR handshaking needs TLS", CONN_TYPE_OR,
       [](connection_t *c) { c->state = OR_CONN_STATE_HANDSHAKING; }, false, "conn->tls"},
      {"OR needs its address", CONN_TYPE_OR, [](connection_t *c) { c->address.clear(); }, false, "!conn->address.empty\\(\\)"},
      {"OR needs its port", CONN_TYPE_OR, [](connection_t *c) { c->port = 0; }, false, "conn->addr && conn->port"},
      {"dir purpose 0", CONN_TYPE_DIR, [](connection_t *c) { c->purpose = 0; }, false, "conn->purpose >= DIR_PURPOSE_MIN"},
      {"dir purpose 7", CONN_TYPE_DIR, [](connection_t *c) { c->purpose = 7; }, false, "conn->purpose <= DIR_PURPOSE_MAX"},
      {"dir purpose 6", CONN_TYPE_DIR, [](connection_t *c) { c->purpose = DIR_PURPOSE_SERVE; },
       true},
      {"exit with a purpose", CONN_TYPE_EXIT, [](connection_t *c) { c->purpose = 1; }, false, "!conn->purpose"},
      {"listener not ready", CONN_TYPE_AP_LISTENER, [](connection_t *c) { c->state = 1; }, false, "conn->state == LISTENER_STATE_READY"},
      {"app state below 5", CONN_TYPE_AP, [](connection_t *c) { c->state = 4; }, false, "conn->state >= AP_CONN_STATE_MIN"},
      {"app without SOCKS request", CONN_TYPE_AP,
       [](connection_t *c) { c->socks_request.reset(); }, false, "conn->socks_request"},
      {"app open before its SOCKS reply", CONN_TYPE_AP,
       [](connection_t *c) { c->state = AP_CONN_STATE_OPEN; }, false, "conn->socks_request->has_finished"},
      {"dir with a SOCKS request", CONN_TYPE_DIR,
       [](connection_t *c) { c->socks_request = std::make_unique<socks_request_t>(); }, false, "!conn->socks_request"},
      {"output to flush but not writing", CONN_TYPE_EXIT,
       [](connection_t *c) { c->outbuf_flush_len = 1; }, false, "connection_is_writing\\(conn\\) \\|\\| conn->wants_to_write"},
      {"output to flush while waiting to write", CONN_TYPE_EXIT,
       [](connection_t *c) {
         // Output waiting to flush is allowed once the record wants to write. The previous case
         // refuses the same length without this flag.
         c->outbuf_flush_len = 1;
         c->wants_to_write = 1;
       },
       true},
      {"held open but not marked", CONN_TYPE_EXIT,
       [](connection_t *c) { c->hold_until_flushed = 1; }, false, "conn->marked_for_close"},
      {"stream fields on a worker", CONN_TYPE_CPUWORKER, [](connection_t *c) { c->stream_id = 3; },
       false, "!conn->stream_id"},
      {"stream fields on a stream", CONN_TYPE_EXIT, [](connection_t *c) { c->stream_id = 3; },
       true},
      {"worker state 3", CONN_TYPE_DNSWORKER, [](connection_t *c) { c->state = 3; }, false, "conn->state == DNSWORKER_STATE_IDLE \\|\\| conn->state == DNSWORKER_STATE_BUSY"},
      {"bad magic", CONN_TYPE_CPUWORKER, [](connection_t *c) { c->magic = 0; }, false, "conn->magic == CONNECTION_MAGIC"},
      {"bad buffer", CONN_TYPE_CPUWORKER, [](connection_t *c) { c->inbuf->datalen = 5000; },
       false, "buf->datalen <= buf->len"},
      {"bad type", CONN_TYPE_CPUWORKER, [](connection_t *c) { c->type = 14; }, false, "conn->type <= CONN_TYPE_MAX"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds a fresh record, so one case's change cannot leak into the next.
    connection_ptr owner = valid_conn(c.type);
    connection_t *conn = owner.get();
    c.tweak(conn);
    if (c.valid) {
      // The second argument is 0 for every case.
      connection_assert_valid(conn, 0);
    } else {
      // The expected message is "Assertion <check> failed; aborting", with the check matched as a
      // regex.
      EXPECT_KIV_ASSERT(connection_assert_valid(conn, 0),
                        std::string("Assertion ") + c.failed_check + " failed; aborting");
      // Enough repair for the record to be freed.
      conn->magic = CONNECTION_MAGIC;
      // The bad-buffer case leaves a length larger than the buffer, and the bad-magic case leaves
      // a wrong magic. Both are reset before the owner frees the record.
      if (conn->inbuf) conn->inbuf->datalen = 0;
    }
  }
}

TEST(ConnectionTest, MarkForCloseRecordsTheFirstCaller) {
  LogCapture log(SEVERITY_WARN);
  connection_ptr owner = valid_conn(CONN_TYPE_EXIT);
  connection_t *c = owner.get();
  // Clearing the write time lets the later check prove that marking refreshes it.
  c->last_write_time = 0;
  // The record keeps the caller's source line, and the mark call sits on the next line.
  int line = __LINE__ + 1;
  EXPECT_EQ(connection_mark_for_close(c), 0);
  EXPECT_EQ(c->marked_for_close, line);
  EXPECT_NE(std::string(c->marked_at_file).find("connection_test.cpp"), std::string::npos);
  EXPECT_GE(c->last_write_time, c->created_time);

  const char *first_file = c->marked_at_file;
  // A second mark returns -1 and leaves the first caller's file and line in place.
  EXPECT_EQ(connection_mark_for_close(c), -1);
  EXPECT_EQ(c->marked_for_close, line);
  EXPECT_EQ(c->marked_at_file, first_file);
  std::string text = log.text();
  EXPECT_NE(text.find("[warn] Double mark-for-close on connection.\n"), std::string::npos);
  // The second mark call sits six lines below the first, so adding or removing lines between them
  // changes the expected warning.
  std::string dup = "[warn] Duplicate call to connection_mark_for_close at " +
                    std::string(first_file) + ":" + std::to_string(line + 6) + " (first at " +
                    first_file + ":" + std::to_string(line) + ")\n";
  EXPECT_NE(text.find(dup), std::string::npos) << text;
}

TEST(ConnectionTest, CloseNowAndDestroyCloseTheSocket) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  LogCapture log(SEVERITY_INFO);
  connection_ptr c = valid_conn(CONN_TYPE_EXIT);
  c->s = sp[0];
  // Queued output makes close_now log that data was dropped.
  ASSERT_GT(write_to_buf("abc", 3, c->outbuf.get()), 0);
  c->outbuf_flush_len = 3;
  c->wants_to_write = 1;
  connection_close_now(c.get());
  // Closing resets the descriptor to -1, discards pending output and zeroes the flush length.
  EXPECT_EQ(c->s, -1);
  EXPECT_EQ(c->outbuf_flush_len, 0);
  EXPECT_EQ(buf_datalen(c->outbuf.get()), 0u);
  // F_GETFD fails on a descriptor that is no longer open, which shows the socket was really
  // closed.
  EXPECT_EQ(fcntl(sp[0], F_GETFD), -1);
  EXPECT_TRUE(log.contains("Closing connection (fd " + std::to_string(sp[0]) +
                           ", type Exit, state 1) with data on outbuf."));
  // A second close finds no socket and only warns.
  connection_close_now(c.get());
  EXPECT_TRUE(log.contains("[warn] Attempt to close already-closed connection."));
  c.reset();

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  c = valid_conn(CONN_TYPE_CPUWORKER);
  c->s = sp[0];
  // Destroying the record closes an open socket too, and logs it at info level.
  c.reset();
  EXPECT_TRUE(log.contains("[info] closing fd " + std::to_string(sp[0]) + ".\n"));
  char byte;
  // A read of 0 bytes is end of file on the peer end.
  EXPECT_EQ(read(sp[1], &byte, 1), 0);  // the peer sees the close
  close(sp[1]);
}

// A connection closed in order gives its peer a clean end of file; one
// marked to reset gives it an error, whatever it had queued.
TEST(ConnectionTest, ResetOnCloseGivesThePeerAnErrorNotEndOfFile) {
  for (const bool reset : {false, true}) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Zero-filling leaves the port at 0, so the system picks a free one. getsockname then reads it
    // back for connect.
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(listener, 1));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len));
    int peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(peer, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    connection_ptr conn = connection_create(CONN_TYPE_EXIT);
    conn->s = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn->s, 0);
    // The listener is closed once the single connection has been accepted.
    close(listener);
    conn->reset_on_close = reset;
    conn.reset();  // the record and its socket go
    char byte;
    // errno is cleared first, so a value left by an earlier call cannot satisfy the reset check.
    errno = 0;
    const ssize_t n = read(peer, &byte, 1);
    if (reset) {
      // With reset_on_close set, the peer's read fails with ECONNRESET instead of returning end of
      // file.
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, ECONNRESET);
    } else {
      EXPECT_EQ(n, 0);
    }
    close(peer);
  }
}

}  // namespace
}  // namespace kiv
