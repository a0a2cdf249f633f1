/*
 * Tests the byte buffer. They cover growth by doubling up to a maximum length that the owner can
 * raise, shrinking after bytes leave the front, and find, peek, fetch and terminate. They also
 * cover reading from and flushing to non-blocking sockets. Each test makes its own buffers with
 * buf_new and holds them in buf_ptr; the socket cases use SocketPair so an empty or full socket
 * returns at once.
 */
#include "buffers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "expect_assert.h"
#include "log_capture.h"

namespace kiv {
namespace {

// A connected pair of non-blocking stream sockets.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    // Non-blocking ends make read_to_buf and flush_buf report would-block as 0 instead of hanging
    // the test.
    for (int s : fd) fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    // close_peer sets fd[1] to -1, so the check keeps that descriptor from being closed twice.
    for (int s : fd)
      if (s >= 0) close(s);
  }
  void close_peer() {
    close(fd[1]);
    fd[1] = -1;
  }
};

std::string contents(const buf_t *buf) {
  auto d = buf_data(buf);
  return std::string(d.begin(), d.end());
}

TEST(BufferTest, GrowsByDoublingUpToTheLimit) {
  buf_ptr buf(buf_new());
  EXPECT_EQ(buf->len, 4096u);
  std::vector<uint8_t> bytes(4097, 'x');
  // 4097 bytes do not fit the starting 4096, so capacity doubles once to 8192.
  EXPECT_EQ(write_to_buf(bytes.data(), bytes.size(), buf.get()), 4097);
  EXPECT_EQ(buf->len, 8192u);

  // Exactly the limit fits (the capacity may end above it); one more does not.
  buf_ptr big(buf_new());
  std::vector<uint8_t> chunk(BUF_MAX_LEN - 1, 'y');
  ASSERT_EQ(write_to_buf(chunk.data(), chunk.size(), big.get()),
            static_cast<int>(BUF_MAX_LEN - 1));
  // write_to_buf returns the buffer's new total length, not the count just written: BUF_MAX_LEN -
  // 1 plus 1 gives BUF_MAX_LEN.
  EXPECT_EQ(write_to_buf("z", 1, big.get()), static_cast<int>(BUF_MAX_LEN));
  LogCapture log(SEVERITY_WARN);
  uint32_t cap = big->len;
  EXPECT_EQ(write_to_buf("z", 1, big.get()), -1);
  // The warning names the size that would be needed, BUF_MAX_LEN + 1.
  EXPECT_TRUE(log.contains("[warn] buflen too small, can't hold 10485761 bytes.\n"));
  EXPECT_EQ(big->datalen, BUF_MAX_LEN);
  // A refused write changes neither the data length nor the capacity.
  EXPECT_EQ(big->len, cap);
  // A buffer holding exactly its limit has no room for a terminator byte.
  EXPECT_EQ(buf_nul_terminate(big.get()), -1);

  // A buffer whose owner raised its limit (a directory connection) holds up
  // to that limit and not a byte more.
  const size_t raised = BUF_MAX_LEN + 5000000;
  buf_set_max_len(big.get(), raised);
  std::vector<uint8_t> rest(raised - BUF_MAX_LEN, 'w');
  // The raised limit applies to the same buffer, so the running total returned reaches exactly
  // `raised`.
  EXPECT_EQ(write_to_buf(rest.data(), rest.size(), big.get()), static_cast<int>(raised));
  EXPECT_EQ(write_to_buf("z", 1, big.get()), -1);
  EXPECT_EQ(big->datalen, raised);
}

TEST(BufferTest, ShrinksOnlyLargeMostlyEmptyBuffers) {
  struct Case {
    uint32_t capacity, keep, want;
  } cases[] = {
      {65536, 100, 32768},   {32768, 100, 16384},  {16384, 100, 16384},
      {65536, 16384, 65536}, {65536, 16383, 32768}, {1 << 20, 100, 32768},
  };
  for (const auto &c : cases) {
    buf_ptr buf(buf_new_with_capacity(c.capacity));
    // Ten extra bytes are written and then removed, so the shrink check runs on removal with
    // `keep` bytes left.
    std::vector<uint8_t> bytes(c.keep + 10, 'a');
    ASSERT_GT(write_to_buf(bytes.data(), bytes.size(), buf.get()), 0);
    buf_remove_from_front(buf.get(), 10);
    EXPECT_EQ(buf->len, c.want) << c.capacity << " holding " << c.keep;
    EXPECT_EQ(buf->datalen, c.keep);
  }
}

TEST(BufferTest, FetchPeekFindAndTerminate) {
  buf_ptr buf(buf_new());
  ASSERT_EQ(write_to_buf("GET / HTTP/1.0\r\n\r\nbody", 22, buf.get()), 22);
  // buf_find gives the offset of the first match, or -1 when the needle does not occur in full.
  EXPECT_EQ(buf_find(buf.get(), "\r\n\r\n", 4), 14);
  EXPECT_EQ(buf_find(buf.get(), "body", 4), 18);
  EXPECT_EQ(buf_find(buf.get(), "bodyx", 5), -1);
  EXPECT_EQ(buf_find(buf.get(), "\n\n", 2), -1);

  // The sixth zero byte lets EXPECT_STREQ read the four peeked bytes as a string.
  char out[5] = {};
  buf_peek(out, 4, buf.get());
  EXPECT_STREQ(out, "GET ");
  EXPECT_EQ(buf_datalen(buf.get()), 22u);
  // fetch_from_buf returns what remains, 22 - 4 = 18.
  EXPECT_EQ(fetch_from_buf(out, 4, buf.get()), 18);
  EXPECT_EQ(contents(buf.get()), "/ HTTP/1.0\r\n\r\nbody");

  ASSERT_EQ(buf_nul_terminate(buf.get()), 0);
  // The terminator sits just past the data and is not counted in the length.
  EXPECT_EQ(buf->mem[buf->datalen], 0);
  EXPECT_EQ(buf_datalen(buf.get()), 18u);
  buf_clear(buf.get());
  EXPECT_EQ(buf_datalen(buf.get()), 0u);
  EXPECT_EQ(buf->len, 4096u);

  // Fetching more than the buffer holds trips an assertion rather than returning an error.
  EXPECT_KIV_ASSERT(fetch_from_buf(out, 1, buf.get()), "Assertion");
}

TEST(BufferTest, ReadFromSocket) {
  SocketPair sp;
  buf_ptr buf(buf_new());
  int eof = 0;
  ASSERT_EQ(write(sp.fd[1], "hello world", 11), 11);

  EXPECT_EQ(read_to_buf(sp.fd[0], 0, buf.get(), &eof), 0);  // reads nothing
  EXPECT_EQ(read_to_buf(sp.fd[0], 5, buf.get(), &eof), 5);
  // Asking for 100 yields only the 6 bytes still queued.
  EXPECT_EQ(read_to_buf(sp.fd[0], 100, buf.get(), &eof), 6);
  EXPECT_EQ(contents(buf.get()), "hello world");
  EXPECT_EQ(read_to_buf(sp.fd[0], 100, buf.get(), &eof), 0);  // would block
  EXPECT_EQ(eof, 0);

  sp.close_peer();
  // End of stream also returns 0, so eof is the only way to tell it from would-block.
  EXPECT_EQ(read_to_buf(sp.fd[0], 100, buf.get(), &eof), 0);
  EXPECT_EQ(eof, 1);
  eof = 0;
  EXPECT_EQ(read_to_buf(sp.fd[0], 0, buf.get(), &eof), 0);
  EXPECT_EQ(eof, 0);  // at_most 0 does not look at the socket

  int p[2];
  ASSERT_EQ(pipe(p), 0);  // not a socket: an error, not "nothing yet"
  EXPECT_EQ(read_to_buf(p[0], 10, buf.get(), &eof), -1);
  close(p[0]);
  close(p[1]);

  // A read that would need more than the limit fails before reading.
  buf_ptr full(buf_new());
  std::vector<uint8_t> chunk(BUF_MAX_LEN - 10, 'q');
  ASSERT_GT(write_to_buf(chunk.data(), chunk.size(), full.get()), 0);
  SocketPair sp2;
  ASSERT_EQ(write(sp2.fd[1], "x", 1), 1);
  // With BUF_MAX_LEN - 10 held, allowing 11 more could pass the limit, so the read fails; allowing
  // 10 succeeds.
  EXPECT_EQ(read_to_buf(sp2.fd[0], 11, full.get(), &eof), -1);
  EXPECT_EQ(read_to_buf(sp2.fd[0], 10, full.get(), &eof), 1);
}

TEST(BufferTest, FlushToSocket) {
  SocketPair sp;
  buf_ptr buf(buf_new());
  ASSERT_EQ(write_to_buf("0123456789abcdefghij", 20, buf.get()), 20);
  int flushlen = 10;
  // flush_buf returns the bytes sent and lowers flushlen by the same amount.
  EXPECT_EQ(flush_buf(sp.fd[0], buf.get(), &flushlen), 10);
  EXPECT_EQ(flushlen, 0);
  EXPECT_EQ(contents(buf.get()), "abcdefghij");
  EXPECT_EQ(flush_buf(sp.fd[0], buf.get(), &flushlen), 0);  // nothing to flush
  char got[16] = {};
  EXPECT_EQ(read(sp.fd[1], got, sizeof got), 10);
  EXPECT_STREQ(got, "0123456789");

  // Fill the socket until it would block: 0, data kept.
  std::vector<uint8_t> chunk(65536, 'z');
  int rc;
  int rounds = 0;
  // Each round adds 64 KiB and tries to flush everything until the socket refuses; the 1000-round
  // cap bounds the loop.
  do {
    ASSERT_GT(write_to_buf(chunk.data(), chunk.size(), buf.get()), 0);
    flushlen = static_cast<int>(buf_datalen(buf.get()));
    rc = flush_buf(sp.fd[0], buf.get(), &flushlen);
    ASSERT_GE(rc, 0);
  } while (rc > 0 && ++rounds < 1000);
  EXPECT_EQ(rc, 0);
  EXPECT_GT(flushlen, 0);
  // After a partial flush, flushlen equals the bytes still unsent.
  EXPECT_EQ(static_cast<size_t>(flushlen), buf_datalen(buf.get()));

  // A peer that has gone is an error and must not raise SIGPIPE.
  sp.close_peer();
  EXPECT_EQ(flush_buf(sp.fd[0], buf.get(), &flushlen), -1);

  // A flushlen one above the data length breaks flush_buf's precondition; the expected text is a
  // regex, hence the escapes.
  flushlen = static_cast<int>(buf_datalen(buf.get())) + 1;
  EXPECT_KIV_ASSERT(
      (void)flush_buf(sp.fd[0], buf.get(), &flushlen),
      "buf_flushlen && \\(s>=0\\) && \\(\\(unsigned\\)\\*buf_flushlen <= buf->datalen\\)");
}

}  // namespace
}  // namespace kiv
