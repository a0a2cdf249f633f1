/*
 * Exercises the platform layer through its public calls: file replacement and reading, directory
 * checks, config-line reading, time arithmetic and UTC conversion, IPv4 parsing and internal
 * ranges, socket pairs and socket errors, detached threads under a mutex, process helpers, and the
 * clock-speed scaling of poll timeouts. Tests that touch the filesystem work inside a TempDir, and
 * contents are read back through slurp, which itself goes through read_file. Log output is checked
 * through LogCapture objects created before the calls whose messages are looked for. The only
 * state shared between tests is the two thread counters, which the thread test resets before it
 * spawns.
 */
#include "platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log_capture.h"

namespace kiv {
namespace {

// A private scratch directory, removed with its contents afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so the template has to be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/kivplatXXXXXX";
    char *d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    path_ = d ? d : "/tmp";
  }
  ~TempDir() {
    // The path is wrapped in single quotes for the shell, and the command's exit status is
    // discarded, so a failed cleanup never fails a test.
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)!std::system(cmd.c_str());
  }
  // An empty name yields the directory path with a trailing slash, which ReadFile uses to name the
  // directory itself.
  std::string file(const char *name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A failed read becomes the text "<null>", so EXPECT_EQ shows a mismatch instead of dereferencing
// null; the buffer from read_file is released with free.
std::string slurp(const std::string &path) {
  char *s = read_file(path.c_str());
  if (!s) return "<null>";
  std::string r(s);
  std::free(s);
  return r;
}

// The chmod to 0644 between the two writes shows that the 0600 mode comes from the second write
// rather than being kept from the file it replaces. The last check shows that no path.tmp is left
// beside the target.
TEST(PlatformFileTest, WriteFileReplacesWithPrivateModeAndNoTempLeft) {
  TempDir dir;
  std::string path = dir.file("key");
  ASSERT_EQ(write_file(path.c_str(), "old contents\n"), 0);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(write_file(path.c_str(), "new\n"), 0);
  EXPECT_EQ(slurp(path), "new\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_status((path + ".tmp").c_str()), FILE_STATUS_NONE);
}

TEST(PlatformFileTest, WriteFileIgnoresStaleTempFileAndItsMode) {
  TempDir dir;
  std::string path = dir.file("f");
  std::string tmp = path + ".tmp";
  // A leftover world-readable temp file, and one that is a symlink elsewhere.
  ASSERT_EQ(write_file(tmp.c_str(), "stale"), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 0666), 0);
  ASSERT_EQ(write_file(path.c_str(), "a"), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string victim = dir.file("victim");
  ASSERT_EQ(write_file(victim.c_str(), "untouched"), 0);
  ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(write_file(path.c_str(), "b"), 0);
  EXPECT_EQ(slurp(victim), "untouched");
  EXPECT_EQ(slurp(path), "b");
}

// Four refusals, each returning -1 with its own log message: the target is a directory, the name
// is too long, the parent is missing, and a write is cut short.
TEST(PlatformFileTest, WriteFileFailuresLeaveTargetIntactAndRemoveTemp) {
  TempDir dir;
  LogCapture log;
  // Target is a directory: refused, temp removed, directory untouched.
  std::string d = dir.file("adir");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  EXPECT_EQ(write_file(d.c_str(), "x"), -1);
  EXPECT_TRUE(log.contains("Error replacing " + d + ": is directory"));
  EXPECT_EQ(file_status(d.c_str()), FILE_STATUS_DIR);
  EXPECT_EQ(file_status((d + ".tmp").c_str()), FILE_STATUS_NONE);

  // Name too long for the temporary name.
  std::string long_name = dir.file(std::string(1100, 'a').c_str());
  // 1100 characters plus the directory prefix exceed the 1024-character limit named in the
  // message.
  EXPECT_EQ(write_file(long_name.c_str(), "x"), -1);
  EXPECT_TRUE(log.contains("too long (>1024 chars)"));

  // Temp file cannot be created (parent missing): old file intact.
  std::string missing = dir.file("nodir/f");
  // nodir does not exist, so the temporary nodir/f.tmp cannot be opened; the message continues
  // with an error text, so only its prefix is matched.
  EXPECT_EQ(write_file(missing.c_str(), "x"), -1);
  EXPECT_TRUE(log.contains("Couldn't open " + missing + ".tmp for writing: "));

  // Writing fails part-way (the file size limit is hit): the original stays
  // whole and the temporary file goes away.
  std::string path = dir.file("f");
  ASSERT_EQ(write_file(path.c_str(), "original"), 0);
  struct rlimit old_limit, small_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  small_limit = old_limit;
  // A 4-byte cap is far below the 36-byte replacement, so the write must stop part-way.
  small_limit.rlim_cur = 4;
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which would end the process by default; with the
  // signal ignored the write fails with an error instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  int rc = write_file(path.c_str(), "a replacement longer than four bytes");
  // The limit and the handler are restored before the EXPECTs, so a failed expectation below
  // cannot leave them set for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log.contains("Error writing to " + path + ".tmp: "));
  EXPECT_EQ(slurp(path), "original");
  EXPECT_EQ(file_status((path + ".tmp").c_str()), FILE_STATUS_NONE);
}

TEST(PlatformFileTest, ReadFile) {
  TempDir dir;
  LogCapture log;
  std::string empty = dir.file("empty");
  ASSERT_EQ(write_file(empty.c_str(), ""), 0);
  // size starts at 99, so the check below shows read_file stores 0 for an empty file; the result
  // is still a NUL-terminated empty string.
  size_t size = 99;
  char *s = read_file(empty.c_str(), &size);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  EXPECT_EQ(size, 0u);
  std::free(s);

  // Names containing ':', '*' or a newline are refused with a message naming the file; these paths
  // need not exist.
  for (const char *bad : {"/tmp/a:b", "/tmp/a*b", "/tmp/a\nb"}) {
    EXPECT_EQ(read_file(bad), nullptr) << bad;
    EXPECT_TRUE(log.contains(std::string("Filename ") + bad + " contains illegal characters."));
  }
  EXPECT_EQ(read_file(dir.file("absent").c_str()), nullptr);
  EXPECT_TRUE(log.contains("Could not stat "));
  EXPECT_EQ(read_file(dir.file("").c_str()), nullptr);  // a directory
}

TEST(PlatformFileTest, StatusAndCheckDirectory) {
  TempDir dir;
  LogCapture log;
  std::string sub = dir.file("sub");
  EXPECT_EQ(file_status(sub.c_str()), FILE_STATUS_NONE);
  // With the second argument 0, a missing directory is only reported and nothing is created.
  EXPECT_EQ(check_directory(sub.c_str(), 0), -1);
  EXPECT_TRUE(log.contains("Directory " + sub + " does not exist."));
  // With 1 the directory is created, with mode 0700 as checked below, and afterwards a check
  // without creation passes.
  EXPECT_EQ(check_directory(sub.c_str(), 1), 0);
  EXPECT_TRUE(log.contains("Creating directory " + sub));
  EXPECT_EQ(file_status(sub.c_str()), FILE_STATUS_DIR);
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(check_directory(sub.c_str(), 0), 0);

  std::string f = dir.file("file");
  ASSERT_EQ(write_file(f.c_str(), "x"), 0);
  EXPECT_EQ(file_status(f.c_str()), FILE_STATUS_FILE);
  // Creation does not replace an existing regular file; the check fails and names the path.
  EXPECT_EQ(check_directory(f.c_str(), 1), -1);
  EXPECT_TRUE(log.contains(f + " is not a directory"));
  // A path below a regular file and a character device both give FILE_STATUS_ERROR, not NONE or
  // FILE.
  EXPECT_EQ(file_status((f + "/below").c_str()), FILE_STATUS_ERROR);
  EXPECT_EQ(file_status("/dev/null"), FILE_STATUS_ERROR);
}

TEST(PlatformConfigLineTest, ReadsKeywordsSkipsBlanksAndRefusesBadLines) {
  // Blank, comment-only and whitespace-only lines are skipped; a trailing # comment is cut off,
  // whitespace around keyword and value is trimmed while spaces inside the value are kept, and the
  // final line is read although it has no newline.
  const char text[] =
      "\n"
      "# a comment\n"
      "   \t \n"
      "Nickname  myrelay # comment\n"
      "  ExitPolicy   reject 1.2.3.4:*, accept *:80   \n"
      "Last value";
  // sizeof minus 1 leaves the array's terminating NUL out of the stream.
  FILE *f = fmemopen(const_cast<char *>(text), sizeof(text) - 1, "r");
  ASSERT_NE(f, nullptr);
  char line[4096];
  char *k, *v;
  ASSERT_EQ(read_config_line(line, sizeof(line), f, &k, &v), 1);
  EXPECT_STREQ(k, "Nickname");
  EXPECT_STREQ(v, "myrelay");
  ASSERT_EQ(read_config_line(line, sizeof(line), f, &k, &v), 1);
  EXPECT_STREQ(k, "ExitPolicy");
  EXPECT_STREQ(v, "reject 1.2.3.4:*, accept *:80");
  ASSERT_EQ(read_config_line(line, sizeof(line), f, &k, &v), 1);
  EXPECT_STREQ(k, "Last");
  EXPECT_STREQ(v, "value");
  // 1 is a keyword and value, 0 is end of input, -1 is a refused line.
  EXPECT_EQ(read_config_line(line, sizeof(line), f, &k, &v), 0);
  fclose(f);

  LogCapture log;
  const char bare[] = "Nickname   # no value\n";
  f = fmemopen(const_cast<char *>(bare), sizeof(bare) - 1, "r");
  // Once the comment is stripped only the keyword remains, which is an error, not an empty value.
  EXPECT_EQ(read_config_line(line, sizeof(line), f, &k, &v), -1);
  EXPECT_TRUE(log.contains("Line has keyword 'Nickname' but no value. Failing."));
  fclose(f);

  // A line longer than the buffer is refused, not split into two lines; one
  // that exactly fills it is fine.
  char small[16];
  const char longer[] = "Key 0123456789abc\nNext v\n";
  f = fmemopen(const_cast<char *>(longer), sizeof(longer) - 1, "r");
  // "Key 0123456789abc" is 17 characters and cannot fit in 16 bytes, so the whole line is refused
  // instead of being read as two pieces.
  EXPECT_EQ(read_config_line(small, sizeof(small), f, &k, &v), -1);
  fclose(f);
  // 15 characters plus the NUL fill all 16 bytes and leave the newline unread; the line is still
  // accepted, and the next call returns Next, not an empty remainder.
  const char exact[] = "Key 0123456789a\nNext v";
  f = fmemopen(const_cast<char *>(exact), sizeof(exact) - 1, "r");
  ASSERT_EQ(read_config_line(small, sizeof(small), f, &k, &v), 1);
  EXPECT_STREQ(v, "0123456789a");
  ASSERT_EQ(read_config_line(small, sizeof(small), f, &k, &v), 1);
  EXPECT_STREQ(k, "Next");
  fclose(f);
}

TEST(PlatformTimeTest, TimeDiffUsec) {
  LogCapture log;
  struct timeval a = {1000, 250000}, b = {1001, 750000};
  // From 1000.250000 to 1001.750000 is 1 s plus 500000 µs, that is 1500000.
  EXPECT_EQ(time_diff_usec(&a, &b), 1500000);
  // A start after the end yields 0 and a warning that prints both times as seconds.microseconds.
  EXPECT_EQ(time_diff_usec(&b, &a), 0);
  EXPECT_TRUE(log.contains("start (1001.750000) is after end (1000.250000). Returning 0."));
  // c is 2146 s 749999 µs after a, giving 2146749999; d is a single microsecond further and
  // already yields TIME_DIFF_USEC_MAX with a warning, so the limit falls between these two
  // differences.
  struct timeval c = {1000 + 2146, 999999};
  EXPECT_EQ(time_diff_usec(&a, &c), 2146749999);
  struct timeval d = {1000 + 2147, 0};
  EXPECT_EQ(time_diff_usec(&a, &d), TIME_DIFF_USEC_MAX);
  EXPECT_TRUE(log.contains("comparing times too far apart."));
  // The end lies far before the start, so the result is 0 rather than a clamped or wrapped value.
  struct timeval far_past = {-(1L << 40), 0};
  EXPECT_EQ(time_diff_usec(&a, &far_past), 0);
}

// struct tm stores the year minus 1900 and the month from 0; all other fields are zeroed.
struct tm make_tm(int year, int mon, int day, int h, int m, int s) {
  struct tm t;
  memset(&t, 0, sizeof(t));
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

// Each case is a UTC time with its seconds since the epoch. Where the seconds field is below 60,
// the result must also match the C library's timegm; the leap-second case, which rolls into the
// next minute, is kept out of that comparison.
TEST(PlatformTimeTest, UtcMktimeAgreesWithTimegm) {
  struct {
    int y, mo, d, h, mi, s;
    time_t expected;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2000, 3, 1, 0, 0, 0, 951868800},
      {2004, 3, 1, 0, 0, 0, 1078099200},
      {2000, 2, 29, 23, 59, 59, 951868799},
      {1972, 12, 31, 23, 59, 60, 94694400},  // leap second rolls over
      {2038, 1, 19, 3, 14, 8, 2147483648LL},
      {2100, 3, 1, 0, 0, 0, 4107542400LL},   // 2100 is not a leap year
      {9999, 12, 31, 23, 59, 59, 253402300799LL},
  };
  for (const auto &c : cases) {
    struct tm t = make_tm(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(utc_mktime(&t), c.expected) << c.y << "-" << c.mo << "-" << c.d;
    // timegm gets a copy because it may normalize the struct it is given.
    struct tm copy = t;
    if (c.s < 60) {
      EXPECT_EQ(utc_mktime(&t), timegm(&copy));
    }
  }
}

TEST(PlatformTimeTest, UtcMktimeRefusesWhatItCannotRepresent) {
  LogCapture log;
  // Each entry is out of range in one field: a year before 1970, month 0 or 13, February 29 in a
  // non-leap year, April 31, day 0, hour 24, minute 60, second 61 and a negative hour. Second 60
  // is accepted in the table above, but 61 is not.
  struct tm bad[] = {
      make_tm(1969, 12, 31, 23, 59, 59), make_tm(2004, 0, 1, 0, 0, 0),
      make_tm(2004, 13, 1, 0, 0, 0),     make_tm(2003, 2, 29, 0, 0, 0),
      make_tm(2004, 4, 31, 0, 0, 0),     make_tm(2004, 1, 0, 0, 0, 0),
      make_tm(2004, 1, 1, 24, 0, 0),     make_tm(2004, 1, 1, 0, 60, 0),
      make_tm(2004, 1, 1, 0, 0, 61),     make_tm(2004, 1, 1, -1, 0, 0),
  };
  for (auto &t : bad) EXPECT_EQ(utc_mktime(&t), -1) << t.tm_year << " " << t.tm_mon;
  struct tm huge = make_tm(2004, 1, 1, 0, 0, 0);
  huge.tm_year = INT_MAX;
  EXPECT_GT(utc_mktime(&huge), 0);  // representable in 64 bits, no overflow
  // Year 1900 plus INT_MIN falls before 1970, so it is refused and logged.
  huge.tm_year = INT_MIN;
  EXPECT_EQ(utc_mktime(&huge), -1);
  EXPECT_TRUE(log.contains("Date out of range"));
}

TEST(PlatformAddressTest, ParseIpv4Table) {
  struct {
    const char *text;
    int ok;
    const char *canonical;
  } cases[] = {
      {"255.255.255.255", 1, "255.255.255.255"},
      {"0.0.0.0", 1, "0.0.0.0"},
      {"127.0.0.1", 1, "127.0.0.1"},
      {"18.244.0.188", 1, "18.244.0.188"},
      {"example", 0, nullptr},
      {"", 0, nullptr},
      {"1.2.3", 0, nullptr},
      {"1.2.3.4.5", 0, nullptr},
      {"256.1.1.1", 0, nullptr},
      {"1.2.3.4 ", 0, nullptr},
      {" 1.2.3.4", 0, nullptr},
      {"127.1", 0, nullptr},
      {"0x7f.0.0.1", 0, nullptr},
      {"1.2.3.-4", 0, nullptr},
  };
  for (const auto &c : cases) {
    uint32_t addr = 0x12345678;
    // addr is preset to 0x12345678: an accepted text must print back unchanged through inet_ntoa,
    // which shows addr is stored in network byte order, and a refused one must leave addr
    // untouched. Short forms, hex, signs and surrounding spaces are all refused.
    EXPECT_EQ(parse_ipv4(c.text, &addr), c.ok) << c.text;
    if (c.ok) {
      struct in_addr in;
      in.s_addr = addr;
      EXPECT_STREQ(inet_ntoa(in), c.canonical);
    } else {
      EXPECT_EQ(addr, 0x12345678u) << "refused input changed the output";
    }
  }
}

TEST(PlatformAddressTest, LookupHostnameAndInternalRanges) {
  uint32_t addr = 1;
  // A dotted quad is taken as it stands; ntohl turns the result into the host-order value
  // 0x7f000002.
  EXPECT_EQ(lookup_hostname("127.0.0.2", &addr), 0);
  EXPECT_EQ(ntohl(addr), 0x7f000002u);
  EXPECT_EQ(lookup_hostname("localhost", &addr), 0);
  // localhost only has to resolve to somewhere in 127/8.
  EXPECT_EQ(ntohl(addr) >> 24, 127u);
  addr = 1;
  // Permanent or temporary, depending on the resolver here; either way a
  // failure clears the address.
  EXPECT_NE(lookup_hostname("no-such-host.invalid", &addr), 0);
  // After any failure the address is cleared to 0, which is why addr was set to 1 beforehand.
  EXPECT_EQ(addr, 0u);

  struct {
    const char *ip;
    bool internal;
  } cases[] = {
      {"0.1.2.3", true},          {"10.255.0.1", true},     {"127.0.0.1", true},
      {"169.254.9.9", true},      {"169.255.0.0", false},   {"172.16.0.0", true},
      {"172.31.255.255", true},   {"172.32.0.0", false},    {"172.15.255.255", false},
      {"192.168.1.1", true},      {"192.169.0.0", false},   {"11.0.0.1", false},
      {"255.255.255.255", false}, {"18.244.0.188", false},
  };
  for (const auto &c : cases) {
    uint32_t a;
    ASSERT_EQ(parse_ipv4(c.ip, &a), 1);
    EXPECT_EQ(is_internal_ip(ntohl(a)), c.internal) << c.ip;
  }
}

TEST(PlatformSocketTest, SocketPairCarriesBytesBothWays) {
  int fds[2] = {-1, -1};
  errno = 0;
  // Only AF_UNIX with protocol 0 is accepted; other families or protocols set EAFNOSUPPORT, a null
  // array sets EINVAL, and both cases return -1.
  EXPECT_EQ(make_socket_pair(AF_INET, SOCK_STREAM, 0, fds), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_EQ(make_socket_pair(AF_UNIX, SOCK_STREAM, 6, fds), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_EQ(make_socket_pair(AF_UNIX, SOCK_STREAM, 0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);

  ASSERT_EQ(make_socket_pair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  char msg[5000];
  // 5000 bytes filled with i*7 wrapping through char, so a reordered or short transfer shows up in
  // memcmp.
  for (size_t i = 0; i < sizeof(msg); ++i) msg[i] = static_cast<char>(i * 7);
  EXPECT_EQ(write_all(fds[0], msg, sizeof(msg), true), static_cast<ssize_t>(sizeof(msg)));
  char got[sizeof(msg)];
  EXPECT_EQ(read_all(fds[1], got, sizeof(got), true), static_cast<ssize_t>(sizeof(got)));
  EXPECT_EQ(memcmp(msg, got, sizeof(msg)), 0);
  EXPECT_EQ(write_all(fds[1], "ab", 2, true), 2);
  EXPECT_EQ(read_all(fds[0], got, 2, true), 2);

  // End of stream before the count is an error, as is writing to a closed
  // peer (and the process survives it: no SIGPIPE).
  EXPECT_EQ(write_all(fds[1], "x", 1, true), 1);
  close(fds[1]);
  // One byte is left in the stream and the peer is gone, so asking for 2 meets end of stream after
  // 1 and returns -1.
  EXPECT_EQ(read_all(fds[0], got, 2, true), -1);
  EXPECT_EQ(write_all(fds[0], msg, sizeof(msg), true), -1);
  EXPECT_EQ(errno, EPIPE);

  // Non-blocking mode: a read with nothing waiting would block.
  int p[2];
  ASSERT_EQ(make_socket_pair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  ASSERT_EQ(set_socket_nonblocking(p[0]), 0);
  // recv on an empty non-blocking socket fails at once, and socket_errno reports EAGAIN for it.
  EXPECT_LT(recv(p[0], got, 1, 0), 0);
  EXPECT_EQ(socket_errno(p[0]), EAGAIN);
  // Only checks that socket_strerror returns some text.
  EXPECT_NE(std::string(socket_strerror(ECONNREFUSED)), "");
  close(p[0]);
  close(p[1]);
  close(fds[0]);
}

TEST(PlatformSocketTest, SocketErrnoReportsFailedConnectCause) {
  // A non-blocking connect to a closed loopback port fails with
  // ECONNREFUSED, found through SO_ERROR when the call itself said EAGAIN.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in sin lets bind pick a free port; getsockname writes that port back into sin, so the
  // connect below aims at it.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  socklen_t len = sizeof(sin);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len), 0);
  close(listener);  // the port is now closed

  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  ASSERT_EQ(set_socket_nonblocking(s), 0);
  int r = connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  // A loopback connect may fail at once or report EINPROGRESS. In the second case poll waits up to
  // 2000 ms for writability, then errno is forced to EAGAIN, so socket_errno has to find
  // ECONNREFUSED from the socket itself.
  if (r < 0 && errno == EINPROGRESS) {
    struct pollfd pfd = {s, POLLOUT, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    errno = EAGAIN;
  }
  EXPECT_EQ(socket_errno(s), ECONNREFUSED);
  close(s);
}

// The counter is bumped under the mutex and threads_done counts finished threads; the thread test
// resets both before spawning.
std::atomic<int> thread_counter{0};
std::atomic<int> threads_done{0};

// Each thread adds 1000 under the mutex, marks itself done, then ends through spawn_exit.
void bump_and_exit(void *arg) {
  auto *m = static_cast<mutex_t *>(arg);
  for (int i = 0; i < 1000; ++i) {
    mutex_acquire(m);
    thread_counter.fetch_add(1, std::memory_order_relaxed);
    mutex_release(m);
  }
  threads_done.fetch_add(1);
  spawn_exit();
}

TEST(PlatformThreadTest, DetachedThreadsRunUnderTheMutex) {
  mutex_t *m = mutex_new();
  thread_counter = 0;
  threads_done = 0;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(spawn_thread(bump_and_exit, m), 0);
  // Sleeps 10 ms per round and counts 10 per round, so it gives up after about 10 seconds.
  for (int waited = 0; threads_done.load() < 4 && waited < 10000; waited += 10) usleep(10000);
  ASSERT_EQ(threads_done.load(), 4);
  // 4 threads × 1000 = 4000; a lost update would leave the count short.
  EXPECT_EQ(thread_counter.load(), 4000);
  mutex_free(m);
}

TEST(PlatformProcessTest, PlatformStringAndPidFile) {
  std::string p = platform_string();
  // rfind with position 0 only tests the prefix.
  EXPECT_EQ(p.rfind("Linux ", 0), 0u) << p;
  EXPECT_GT(p.size(), strlen("Linux "));

  TempDir dir;
  std::string pidfile = dir.file("kiv.pid");
  ASSERT_EQ(write_pid_file(pidfile.c_str()), 0);
  // The pid file holds the decimal pid and a newline.
  EXPECT_EQ(slurp(pidfile), std::to_string(getpid()) + "\n");

  LogCapture log;
  // An unknown user or group name fails with -1 and a message naming it.
  EXPECT_EQ(switch_user("no-such-user-kiv", nullptr), -1);
  EXPECT_TRUE(log.contains("User 'no-such-user-kiv' not found."));
  EXPECT_EQ(switch_user(nullptr, "no-such-group-kiv"), -1);
  EXPECT_TRUE(log.contains("Group 'no-such-group-kiv' not found."));
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Under faketime's accelerated clock poll timeouts are divided by the speed
// factor in whole milliseconds: a wait rounded up to a real millisecond
// sleeps instead of spinning through the end of every second.
TEST(ClockSpeedTest, SpeedFactorAndPollTimeouts) {
  // No setting, an empty one, or one without an x suffix gives speed 1. Factors of 10, 120 and 2.5
  // are taken as given, with or without a time in front of them, while an empty, 0.5, negative or
  // non-numeric factor gives 1.
  struct {
    const char *setting;
    double speed;
  } settings[] = {
      {nullptr, 1},      {"", 1},          {"+0", 1},        {"+0 x120", 120},
      {"x10", 10},       {"@2024-01-01 00:00:00 x2.5", 2.5}, {"+0 x", 1},
      {"+0 x0.5", 1},    {"+0 x-3", 1},    {"+0 xabc", 1},
  };
  for (const auto &c : settings) EXPECT_EQ(clock_speed_factor_parse(c.setting), c.speed) << (c.setting ? c.setting : "(none)");

  // 0 and -1 pass through unchanged. The other rows fit rounding up to whole real milliseconds and
  // back up to whole fast-clock ones: 1000 at x120 is 8.33 real ms, so 9, so 1080; 40 at x120 is 1
  // real ms, so 120; 1 at x2.5 is 1 real ms, 2.5, so 3.
  struct {
    int timeout;
    double speed;
    int want;
  } waits[] = {
      {1000, 1, 1000}, {37, 1, 37},     {0, 120, 0},       {-1, 120, -1},
      {40, 120, 120},  {120, 120, 120}, {1000, 120, 1080}, {1, 2.5, 3},
  };
  for (const auto &c : waits) {
    EXPECT_EQ(poll_timeout_for_clock_speed(c.timeout, c.speed), c.want) << c.timeout << " x" << c.speed;
    // What the clock library waits for, in real milliseconds, is never 0 for
    // a positive timeout, and never short of the timeout on the fast clock.
    if (c.timeout > 0) {
      // Integer division truncates: for 3 at x2.5, 3/2.5 = 1.2 becomes 1 ms, and 1 × 2.5 is still
      // at least the timeout of 1.
      const int real_ms = static_cast<int>(c.want / c.speed);
      EXPECT_GE(real_ms, 1);
      EXPECT_GE(real_ms * c.speed, c.timeout);
    }
  }
}

}  // namespace
}  // namespace kiv
