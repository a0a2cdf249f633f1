#include "log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expect_assert.h"
#include "util.h"

namespace kiv {
namespace {

// Destinations whose writes land, tagged, in one shared transcript, so that
// the order in which destinations are written shows.
class TaggedStreams : public ::testing::Test {
 protected:
  struct Cookie {
    std::string *transcript;
    std::string tag;
    bool at_line_start = true;
  };
  FILE *open_tagged(const std::string &tag) {
    cookies_.push_back(new Cookie{&transcript_, tag});
    cookie_io_functions_t io{};
    io.write = [](void *c, const char *buf, size_t size) -> ssize_t {
      auto *ck = static_cast<Cookie *>(c);
      // The stream may hand a long line over in pieces: tag lines, not pieces.
      if (ck->at_line_start) ck->transcript->append(ck->tag + ":");
      ck->transcript->append(buf, size);
      ck->at_line_start = size > 0 && buf[size - 1] == '\n';
      return static_cast<ssize_t>(size);
    };
    io.close = [](void *c) -> int {
      delete static_cast<Cookie *>(c);
      return 0;
    };
    FILE *f = fopencookie(cookies_.back(), "w", io);
    streams_.push_back(f);
    return f;
  }
  void TearDown() override {
    log_free_all();
    for (FILE *f : streams_) fclose(f);
  }
  // The transcript with the timestamps taken out.
  std::string transcript() const {
    static const std::regex stamp("[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ");
    return std::regex_replace(transcript_, stamp, "");
  }
  std::string transcript_;
  std::vector<Cookie *> cookies_;
  std::vector<FILE *> streams_;
};

TEST_F(TaggedStreams, EachMessageGoesToTheDestinationsWhoseRangeCoversIt) {
  log_add_stream(SEVERITY_WARN, SEVERITY_ERR, "file", open_tagged("file"));
  log_add_stream(SEVERITY_DEBUG, SEVERITY_ERR, "<stdout>", open_tagged("out"));
  log_add_stream(SEVERITY_NOTICE, SEVERITY_NOTICE, "notice-only", open_tagged("n"));
  log_message(SEVERITY_INFO, "i");
  log_message(SEVERITY_ERR, "e");
  log_message(SEVERITY_NOTICE, "n %d", 2);
  log_message(SEVERITY_WARN, "w");
  log_message(SEVERITY_DEBUG, "d");
  // The most recently added destination is written first.
  EXPECT_EQ(transcript(),
            "out:[info] i\n"
            "out:[err] e\nfile:[err] e\n"
            "n:[notice] n 2\nout:[notice] n 2\n"
            "out:[warn] w\nfile:[warn] w\n"
            "out:[debug] d\n");
}

TEST_F(TaggedStreams, CloseTempKeepsTheOthersInOrder) {
  log_add_stream(SEVERITY_INFO, SEVERITY_ERR, "a", open_tagged("a"));
  log_add_temp();
  log_add_stream(SEVERITY_INFO, SEVERITY_ERR, "b", open_tagged("b"));
  testing::internal::CaptureStdout();
  log_message(SEVERITY_INFO, "before");
  log_close_temp();
  log_message(SEVERITY_INFO, "after");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[info] before\n"), std::string::npos);
  EXPECT_EQ(out.find("after"), std::string::npos);
  EXPECT_EQ(transcript(), "b:[info] before\na:[info] before\nb:[info] after\na:[info] after\n");
}

// Messages below every destination are dropped early; the gate follows the
// destinations as they come and go.
TEST_F(TaggedStreams, DebugLinesAppearOnlyWhileADestinationTakesThem) {
  log_add_stream(SEVERITY_INFO, SEVERITY_ERR, "i", open_tagged("i"));
  EXPECT_FALSE(log_enabled(SEVERITY_DEBUG));
  log_message(SEVERITY_DEBUG, "hidden %d", 1);
  log_add_temp();  // info and up, on stdout
  log_add_stream(SEVERITY_DEBUG, SEVERITY_DEBUG, "d", open_tagged("d"));
  EXPECT_TRUE(log_enabled(SEVERITY_DEBUG));
  log_message_fn(SEVERITY_DEBUG, "f", "shown %d", 2);
  log_free_all();
  EXPECT_FALSE(log_enabled(SEVERITY_ERR));
  log_message(SEVERITY_ERR, "nowhere");
  log_add_stream(SEVERITY_DEBUG, SEVERITY_ERR, "x", open_tagged("x"));
  log_message(SEVERITY_DEBUG, "again");
  // A reload that leaves only an info log stops the debug lines.
  log_reopen_begin();
  log_add_stream(SEVERITY_INFO, SEVERITY_ERR, "y", open_tagged("y"));
  log_reopen_commit();
  EXPECT_FALSE(log_enabled(SEVERITY_DEBUG));
  log_message(SEVERITY_DEBUG, "gone");
  EXPECT_EQ(transcript(), "d:[debug] f(): shown 2\nx:[debug] again\n");
}

TEST_F(TaggedStreams, ReopenTakesTheNewLogsOrKeepsTheOld) {
  log_add_stream(SEVERITY_INFO, SEVERITY_ERR, "old", open_tagged("old"));
  log_reopen_begin();
  log_add_stream(SEVERITY_INFO, SEVERITY_ERR, "new", open_tagged("new"));
  log_message(SEVERITY_INFO, "while reopening");
  log_reopen_commit();
  log_message(SEVERITY_INFO, "committed");
  // A reopen that fails leaves the logs as they were.
  log_reopen_begin();
  log_add_stream(SEVERITY_INFO, SEVERITY_ERR, "bad", open_tagged("bad"));
  log_reopen_abort();
  log_message(SEVERITY_INFO, "aborted");
  EXPECT_EQ(transcript(),
            "new:[info] while reopening\nold:[info] while reopening\n"
            "new:[info] committed\nnew:[info] aborted\n");
}

TEST_F(TaggedStreams, MicrosecondStampsOnlyWhenAskedFor) {
  log_add_stream(SEVERITY_DEBUG, SEVERITY_ERR, "x", open_tagged("x"));
  log_set_microseconds(true);
  log_message(SEVERITY_INFO, "fine");
  log_set_microseconds(false);
  log_message(SEVERITY_INFO, "coarse");
  EXPECT_TRUE(std::regex_match(
      transcript_, std::regex("x:[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                              "\\[info\\] fine\n"
                              "x:[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                              "\\[info\\] coarse\n")))
      << transcript_;
}

TEST_F(TaggedStreams, LineFormatAndFunctionName) {
  log_add_stream(SEVERITY_DEBUG, SEVERITY_ERR, "x", open_tagged("x"));
  log_message_fn(SEVERITY_WARN, "connection_add", "failing because nfds is too high.");
  EXPECT_TRUE(std::regex_match(
      transcript_, std::regex("x:[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                              "\\[warn\\] connection_add\\(\\): failing because nfds is too "
                              "high\\.\n")))
      << transcript_;
}

TEST_F(TaggedStreams, LongLinesAreCutAndEndWithANewline) {
  log_add_stream(SEVERITY_DEBUG, SEVERITY_ERR, "x", open_tagged("x"));
  std::string big(20000, 'm');
  log_message(SEVERITY_INFO, "%s", big.c_str());
  std::string line = transcript_.substr(2);  // drop "x:"
  ASSERT_EQ(line.size(), static_cast<size_t>(LOG_LINE_CUT_LEN) + 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line[line.size() - 2], 'm');

  // A line that just fits the limit is kept whole.
  transcript_.clear();
  log_message(SEVERITY_INFO, "%s", "");
  size_t prefix = transcript_.size() - 3;  // without "x:" and the newline
  transcript_.clear();
  std::string fits(LOG_LINE_MAX_PIECES - prefix, 'f');
  log_message(SEVERITY_INFO, "%s", fits.c_str());
  EXPECT_EQ(transcript_.size() - 2, static_cast<size_t>(LOG_LINE_MAX_PIECES) + 1);
  transcript_.clear();
  fits.push_back('g');
  log_message(SEVERITY_INFO, "%s", fits.c_str());
  EXPECT_EQ(transcript_.size() - 2, static_cast<size_t>(LOG_LINE_CUT_LEN) + 1);
}

TEST_F(TaggedStreams, LoggingLeavesErrnoAlone) {
  log_add_stream(SEVERITY_DEBUG, SEVERITY_ERR, "x", open_tagged("x"));
  errno = EAGAIN;
  log_message(SEVERITY_INFO, "x");
  EXPECT_EQ(errno, EAGAIN);
}

TEST(LogFileTest, AppendsToFilesAndRefusesUnopenable) {
  char path[] = "/tmp/kiv_log_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old\n", 4), 4);
  close(fd);
  EXPECT_EQ(log_add_file(SEVERITY_NOTICE, SEVERITY_ERR, "/nonexistent-dir/kiv.log"), -1);
  ASSERT_EQ(log_add_file(SEVERITY_NOTICE, SEVERITY_ERR, path), 0);
  log_message(SEVERITY_INFO, "dropped");
  log_message(SEVERITY_NOTICE, "kept");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();  // each line reaches the file before log_message returns
  std::string text = ss.str();
  EXPECT_EQ(text.substr(0, 4), "old\n");
  EXPECT_NE(text.find("[notice] kept\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  log_free_all();
  unlink(path);
}

// Worker threads (CPU and DNS workers) log while the main thread reopens
// the logs again and again, as a reload after each log rotation does: no
// thread may write to a destination that is being closed and freed. (The
// list walked without a lock is reported here by ThreadSanitizer and
// AddressSanitizer, and may crash a plain build.)
TEST(LogFileTest, WorkersLogWhileTheLogsAreReopened) {
  char path[] = "/tmp/kiv_log_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(log_add_file(SEVERITY_NOTICE, SEVERITY_ERR, path), 0);
  constexpr int WORKERS = 3, REOPENS = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0}, started{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; ++w) {
    workers.emplace_back([w, &stop, &logged, &started] {
      ++started;
      for (int n = 0; !stop.load(); ++n) {
        log_message(SEVERITY_NOTICE, "worker %d line %d", w, n);
        log_message(SEVERITY_DEBUG, "below every destination");
        ++logged;
      }
    });
  }
  // The reopens start once every worker runs, and go on until the workers
  // have logged a good many lines among them (bounded).
  while (started.load() < WORKERS) std::this_thread::yield();
  const int before = logged.load();
  for (int i = 0; i < REOPENS || (logged.load() < before + 200 && i < 100 * REOPENS); ++i) {
    log_reopen_begin();
    if (log_add_file(SEVERITY_NOTICE, SEVERITY_ERR, path) < 0) {
      ADD_FAILURE() << "cannot open " << path;
      log_reopen_abort();
      break;
    }
    if (i % 10 == 9) {
      log_reopen_abort();  // a reload refused keeps the old ones
    } else {
      log_reopen_commit();
    }
    // The workers get to run between reopens, even on one core.
    if (i % 50 == 0) std::this_thread::yield();
  }
  stop = true;
  for (std::thread &t : workers) t.join();
  log_free_all();
  // Every line arrived whole (a line written during a reopen goes to the old
  // and the new destination, here the same file).
  std::ifstream in(path);
  static const std::regex line_re(".* \\[notice\\] worker [0-9] line [0-9]+");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines)
    ASSERT_TRUE(std::regex_match(line, line_re)) << line;
  EXPECT_GE(lines, logged.load());
  EXPECT_GE(logged.load(), before + 200);
  unlink(path);
}

// One message per interval gets out, with the number held back since the
// last; the clock is the caller's.
TEST(LogTest, RateLimitLetsOnePerIntervalAndCountsTheRest) {
  log_ratelim_t rl{10};
  unsigned held = 99;
  EXPECT_TRUE(log_ratelim_check(&rl, 1000, &held));
  EXPECT_EQ(0u, held);
  EXPECT_FALSE(log_ratelim_check(&rl, 1000, &held));
  EXPECT_FALSE(log_ratelim_check(&rl, 1009, &held));
  EXPECT_TRUE(log_ratelim_check(&rl, 1010, &held));
  EXPECT_EQ(2u, held);
  EXPECT_TRUE(log_ratelim_check(&rl, 900, &held));  // a clock set back never silences for good
  EXPECT_EQ(0u, held);
  log_ratelim_reset_all();
  EXPECT_TRUE(log_ratelim_check(&rl, 901, &held));
}

TEST(LogTest, SeverityNames) {
  struct Case {
    const char *name;
    int value;
  } cases[] = {{"WARN", SEVERITY_WARN}, {"warning", -1}, {"err", SEVERITY_ERR},
               {"Debug", SEVERITY_DEBUG}, {"info", SEVERITY_INFO}, {"notice", SEVERITY_NOTICE},
               {"", -1}};
  for (const auto &c : cases) EXPECT_EQ(log_parse_severity(c.name), c.value) << c.name;
  EXPECT_STREQ(log_severity_name(SEVERITY_NOTICE), "notice");
  EXPECT_STREQ(log_severity_name(7), "UNKNOWN");
  EXPECT_STREQ(log_severity_name(-1), "UNKNOWN");
}

TEST(LogTest, AssertionLine) {
  EXPECT_KIV_ASSERT(kiv_assert(1 == 2),
                    "\\[err\\] .*log_test.cpp:[0-9]+: TestBody: Assertion 1 == 2 failed; aborting.");
}

}  // namespace
}  // namespace kiv
