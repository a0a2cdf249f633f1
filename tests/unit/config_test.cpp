/*
 * Checks how the option loader turns a configuration file and a command line into an options_t:
 * defaults after reset, keyword matching by prefix, value conversion, failures, precedence between
 * file and command line, validation, reloads and opening logs. Each test gets a fresh private
 * temporary directory with a kivrc path in it, and load() builds an argv of "kiv -f <kivrc>" plus
 * the test's arguments before calling options_load. Every load first releases the previous options
 * and forgets the remembered command line, so it counts as a first load. A reload is
 * options_load(0, nullptr, ...) or options_load_again, which read the remembered command line and
 * the same file again.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configlog.h"
#include "log_capture.h"
#include "platform.h"

namespace kiv {
namespace {

// A configuration file in a private directory, and a command line to load it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kivconfXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rc_ = dir_ + "/kivrc";
    // Clears any command line remembered by an earlier test, so a reload here can only see this
    // test's own arguments.
    options_forget_command_line();
    options_reset(&opts_);
  }
  void TearDown() override {
    // Releases the options before dropping the remembered command line and the logs, and removes
    // the directory last, after nothing set up here still points into it.
    options_release(&opts_);
    options_forget_command_line();
    log_free_all();
    // The directory name comes from mkdtemp's fixed template and holds no quote, so single quotes
    // are enough for the shell; the (void)! discards system's result without a warning.
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!std::system(cmd.c_str());
  }

  // An ASSERT inside a helper returns only from the helper, so a failed write still lets the
  // calling test go on to load().
  void write_rc(const std::string &text) { ASSERT_EQ(write_file(rc_.c_str(), text.c_str()), 0); }

  // A first load (not a reload) with "-f <kivrc>" followed by `args`. The
  // argument strings stay alive for the test, as a reload reads them again.
  int load(std::vector<std::string> args, bool with_rc = true) {
    // Each load starts from released options and a forgotten command line, so calling load()
    // repeatedly in a loop never turns into a reload.
    options_release(&opts_);
    options_forget_command_line();
    // argv[0] is the program name; the loader's own arguments begin after it.
    storage_ = {"kiv"};
    if (with_rc) {
      storage_.push_back("-f");
      storage_.push_back(rc_);
    }
    for (auto &a : args) storage_.push_back(a);
    argv_.clear();
    // The char pointers point into storage_, which must not change until the next load() rebuilds
    // both vectors; a reload reads them again later.
    for (auto &s : storage_) argv_.push_back(s.data());
    // Ends argv with a null pointer as main's argv does, but argc counts only the real strings.
    argv_.push_back(nullptr);
    return options_load(static_cast<int>(storage_.size()), argv_.data(), &opts_);
  }

  static std::vector<std::string> lines_of(const option_line_t *l) {
    std::vector<std::string> out;
    // Flattens a linked option list into "key value" strings in list order, so tests can compare
    // whole lists at once.
    for (; l; l = l->next) out.push_back(std::string(l->key) + " " + l->value);
    return out;
  }

  std::string dir_, rc_;
  options_t opts_{};
  std::vector<std::string> storage_;
  std::vector<char *> argv_;
};

// A minimal valid client configuration to build cases on.
constexpr const char CLIENT_RC[] = "SocksPort 9050\n";

// SetUp only ran options_reset, so these are the built-in defaults, with no file or command line
// involved.
TEST_F(ConfigTest, DefaultsAfterReset) {
  EXPECT_STREQ(opts_.ExitNodes, "");
  EXPECT_STREQ(opts_.RendExcludeNodes, "");
  EXPECT_EQ(opts_.Nickname, nullptr);
  EXPECT_DOUBLE_EQ(opts_.PathlenCoinWeight, 0.3);
  EXPECT_EQ(opts_.MaxConn, 900);
  EXPECT_EQ(opts_.DirFetchPostPeriod, 600);
  EXPECT_EQ(opts_.KeepalivePeriod, 300);
  EXPECT_EQ(opts_.MaxOnionsPending, 100);
  EXPECT_EQ(opts_.NewCircuitPeriod, 30);
  EXPECT_EQ(opts_.BandwidthRate, 800000);
  EXPECT_EQ(opts_.BandwidthBurst, 10000000);
  EXPECT_EQ(opts_.NumCpus, 1);
  EXPECT_EQ(opts_.SocksPort, 0);
}

// Each key matches, case-insensitively, the first keyword in the table it is a prefix of: for
// example "s" selects SocksPort and "l" adds a LogLevel line to LogLines.
TEST_F(ConfigTest, AbbreviationsFollowTableOrder) {
  struct {
    const char *key;
    const char *value;
    std::string (*read)(const options_t &);
    const char *expected;
  } cases[] = {
      {"socksp", "9000", [](const options_t &o) { return std::to_string(o.SocksPort); }, "9000"},
      {"sock", "9001", [](const options_t &o) { return std::to_string(o.SocksPort); }, "9001"},
      {"SOCKSPORT", "9002", [](const options_t &o) { return std::to_string(o.SocksPort); }, "9002"},
      {"s", "9003", [](const options_t &o) { return std::to_string(o.SocksPort); }, "9003"},
      {"o", "9004", [](const options_t &o) { return std::to_string(o.ORPort); }, "9004"},
      {"b", "5", [](const options_t &o) { return std::to_string(o.BandwidthRate); }, "5"},
      {"d", "dbg", [](const options_t &o) { return std::string(o.DebugLogFile); }, "dbg"},
      {"r", "rf", [](const options_t &o) { return std::string(o.RouterFile); }, "rf"},
      {"e", "x y", [](const options_t &o) { return std::string(o.ExitNodes); }, "x y"},
      {"n", "nick", [](const options_t &o) { return std::string(o.Nickname); }, "nick"},
      {"p", "pid", [](const options_t &o) { return std::string(o.PidFile); }, "pid"},
      {"Dir", "80", [](const options_t &o) { return std::to_string(o.DirPort); }, "80"},
      {"rend", "r1", [](const options_t &o) { return std::string(o.RendNodes); }, "r1"},
      {"Run", "1", [](const options_t &o) { return std::to_string(o.RunAsDaemon); }, "1"},
      {"l", "info",
       [](const options_t &o) { return std::string(o.LogLines->key) + "=" + o.LogLines->value; },
       "LogLevel=info"},
      {"hidden", "/hs",
       [](const options_t &o) {
         return std::string(o.HiddenServiceLines->key) + "=" + o.HiddenServiceLines->value;
       },
       "HiddenServiceDir=/hs"},
      {"exitpolicy", "accept *:80",
       [](const options_t &o) { return std::string(o.ExitPolicy->key) + "=" + o.ExitPolicy->value; },
       "ExitPolicy=accept *:80"},
  };
  // A fresh options_t per case keeps one case's value from showing up in the next.
  for (const auto &c : cases) {
    options_t o;
    options_reset(&o);
    // The line is a one-element list; the test owns its strdup'd strings and frees them after
    // reading the result.
    option_line_t line{strdup(c.key), strdup(c.value), nullptr};
    ASSERT_EQ(options_apply_lines(&o, &line), 0) << c.key;
    EXPECT_EQ(c.read(o), c.expected) << c.key;
    free(line.key);
    free(line.value);
    options_release(&o);
  }
}

// Whether the node was given a rate at all decides whether a client limits
// its own streams; the default values alone do not count.
TEST_F(ConfigTest, BandwidthLinesAreRemembered) {
  // Any BandwidthRate or BandwidthBurst line sets BandwidthConfigured, even one repeating the
  // default 800000 or written as the abbreviation "b"; a file without either leaves it 0.
  struct {
    const char *rc;
    int configured;
  } cases[] = {
      {"SocksPort 9050\n", 0},
      {"SocksPort 9050\nBandwidthRate 800000\n", 1},
      {"SocksPort 9050\nBandwidthBurst 20000000\n", 1},
      {"SocksPort 9050\nb 5\n", 1},
  };
  for (const auto &c : cases) {
    write_rc(c.rc);
    ASSERT_EQ(load({}), 0) << c.rc;
    EXPECT_EQ(opts_.BandwidthConfigured, c.configured) << c.rc;
  }
}

// Integer values take the leading number and ignore what follows ("12abc" gives 12); no digits
// give 0, and values out of int range clamp to INT_MAX or INT_MIN.
TEST_F(ConfigTest, ValueConversions) {
  struct {
    const char *value;
    int expected;
  } ints[] = {{"12abc", 12}, {"abc", 0}, {"-5", -5}, {"+7", 7}, {"99999999999", INT_MAX},
              {"-99999999999", INT_MIN}};
  for (const auto &c : ints) {
    options_t o;
    options_reset(&o);
    option_line_t line{strdup("MaxConn"), strdup(c.value), nullptr};
    ASSERT_EQ(options_apply_lines(&o, &line), 0);
    EXPECT_EQ(o.MaxConn, c.expected) << c.value;
    free(line.key);
    free(line.value);
    options_release(&o);
  }
  options_t o;
  options_reset(&o);
  // Doubles likewise use the leading number, so "0.75xyz" stores 0.75.
  option_line_t d{strdup("PathlenCoinWeight"), strdup("0.75xyz"), nullptr};
  ASSERT_EQ(options_apply_lines(&o, &d), 0);
  EXPECT_DOUBLE_EQ(o.PathlenCoinWeight, 0.75);
  // A later string assignment replaces the earlier copy.
  option_line_t n2{strdup("Nickname"), strdup("second"), nullptr};
  // n1 links to n2, so both lines are applied in list order and the later Nickname replaces the
  // earlier.
  option_line_t n1{strdup("Nickname"), strdup("first"), &n2};
  ASSERT_EQ(options_apply_lines(&o, &n1), 0);
  EXPECT_STREQ(o.Nickname, "second");
  for (option_line_t *l : {&d, &n1, &n2}) {
    free(l->key);
    free(l->value);
  }
  options_release(&o);
}

// A bad line fails the whole load with -1; "RunAsDaemon 2" logs both the boolean complaint and the
// unknown-keyword failure, and a file with no keyword lines fails too.
TEST_F(ConfigTest, BadKeywordsFailTheLoad) {
  struct {
    const char *rc;
    const char *message;
  } cases[] = {
      {"SocksPort 9050\nBogusKeyword 1\n", "Unknown keyword 'BogusKeyword'. Failing."},
      {"RunAsDaemon 2\nSocksPort 9050\n", "Boolean keyword 'RunAsDaemon' expects 0 or 1"},
      {"RunAsDaemon 2\nSocksPort 9050\n", "Unknown keyword 'RunAsDaemon'. Failing."},
      {"SocksPort 9050\nNickname\n", "Line has keyword 'Nickname' but no value. Failing."},
      {"# only a comment\n\n   \n", "holds no keyword lines"},
      {"", "holds no keyword lines"},
  };
  for (const auto &c : cases) {
    // A new capture per case makes each check see only that case's messages.
    LogCapture log;
    write_rc(c.rc);
    EXPECT_EQ(load({}), -1) << c.rc;
    EXPECT_TRUE(log.contains(c.message)) << c.rc << "\n" << log.text();
  }
  // An empty key on the command line names no keyword.
  LogCapture log;
  write_rc(CLIENT_RC);
  // "--" on the command line gives an empty key, which matches no keyword, so the load fails.
  EXPECT_EQ(load({"--", "1.2.3.4"}), -1);
  EXPECT_TRUE(log.contains("Unknown keyword ''. Failing."));
}

// A missing file, a name containing ':' and a directory are all reported with the same "Unable to
// open" message.
TEST_F(ConfigTest, UnopenableFilesFailWithTheirMessage) {
  std::string missing = dir_ + "/missing";
  std::string illegal = dir_ + "/bad:name";
  std::string directory = dir_;
  for (const std::string &name : {missing, illegal, directory}) {
    LogCapture log;
    // with_rc is false here, so the only -f on the command line is the one under test.
    EXPECT_EQ(load({"-f", name}, false), -1) << name;
    EXPECT_TRUE(log.contains("Unable to open configuration file '" + name + "'.")) << name;
  }
}

TEST_F(ConfigTest, NoDefaultFileMeansClientDefaults) {
  // With a default file present the load would read it, so the expected client defaults could not
  // be checked.
  if (file_status(CONFIG_FILE_DEFAULT) != FILE_STATUS_NONE)
    GTEST_SKIP() << CONFIG_FILE_DEFAULT << " exists on this machine";
  LogCapture log;
  EXPECT_EQ(load({}, false), 0);
  EXPECT_EQ(opts_.SocksPort, DEFAULT_SOCKS_PORT);
  EXPECT_TRUE(log.contains(std::string("Configuration file '") + CONFIG_FILE_DEFAULT +
                           "' not present, using reasonable defaults."));
}

// Scalars given on the command line beat the file, and list lines from the command line come
// before the file's; dashes before a key are accepted, and a trailing key with no value does not
// fail the load.
TEST_F(ConfigTest, CommandLineOverridesFileAndOrderIsKept) {
  write_rc(
      "SocksPort 9000\n"
      "SocksPort 9001\n"
      "Nickname filenick\n"
      "ExitPolicy reject 1.1.1.1:*\n"
      "ExitPolicy accept *:80\n");
  ASSERT_EQ(load({"SocksPort", "9100", "--socksport", "9200", "-ExitPolicy", "reject *:25",
                  "exitp", "reject *:26", "dangling"}),
            0);
  EXPECT_EQ(opts_.SocksPort, 9100);
  EXPECT_STREQ(opts_.Nickname, "filenick");
  EXPECT_EQ(lines_of(opts_.ExitPolicy),
            (std::vector<std::string>{"ExitPolicy reject *:25", "ExitPolicy reject *:26",
                                      "ExitPolicy reject 1.1.1.1:*", "ExitPolicy accept *:80"}));

  // In the file alone, the first of two scalar lines wins.
  ASSERT_EQ(load({}), 0);
  // Within the file alone the first SocksPort line (9000) is kept, not the later 9001.
  EXPECT_EQ(opts_.SocksPort, 9000);

  // LogLevel and LogFile share one list in their given order.
  write_rc("SocksPort 9050\nLogLevel info\nLogFile /a\nLogLevel debug\nLogFile /b\n");
  ASSERT_EQ(load({}), 0);
  // LogLevel and LogFile lines go into one list in the order given, rather than into separate
  // lists.
  EXPECT_EQ(lines_of(opts_.LogLines),
            (std::vector<std::string>{"LogLevel info", "LogFile /a", "LogLevel debug",
                                      "LogFile /b"}));
}

// Validation keeps checking after the first problem and logs each one before the load returns -1;
// setting DirPort is what brings in the RecommendedVersions requirement.
TEST_F(ConfigTest, ValidationReportsEveryProblem) {
  write_rc(
      "ORPort 9001\n"
      "Nickname bad-nick-with-too-many-chars\n"
      "Address 10.0.0.5\n"
      "SocksPort -1\n"
      "DirPort 70000\n"
      "MaxConn 10000\n"
      "DirFetchPostPeriod 0\n"
      "KeepalivePeriod 0\n");
  LogCapture log;
  EXPECT_EQ(load({}), -1);
  for (const char *m : {
           "DataDirectory option required if ORPort is set, but not found.",
           "Nickname 'bad-nick-with-too-many-chars' contains illegal characters.",
           "Nickname 'bad-nick-with-too-many-chars' has more than 19 characters.",
           "SocksPort option can't be negative.",
           "DirPort option can't be larger than 65535.",
           "Directory servers must configure RecommendedVersions.",
           "MaxConn option must be less than 10000.",
           "DirFetchPostPeriod option must be positive.",
           "KeepalivePeriod option must be positive.",
       })
    EXPECT_TRUE(log.contains(m)) << m << "\n" << log.text();
  // The explicit private dotted quad was accepted and kept.
  EXPECT_STREQ(opts_.Address, "10.0.0.5");
}

// MaxConn must lie in 1..9999, PathlenCoinWeight in [0, 1) with nan refused, bandwidths must not
// be negative, ports stay within 65535, and too large a DirFetchPostPeriod is clipped with a
// warning instead of failing.
TEST_F(ConfigTest, ValidationBoundaries) {
  struct {
    const char *extra;
    int expected;
    const char *message;
  } cases[] = {
      {"MaxConn 9999\n", 0, nullptr},
      {"MaxConn 10000\n", -1, "MaxConn option must be less than 10000."},
      {"MaxConn 0\n", -1, "MaxConn option must be a non-zero positive integer."},
      {"DirFetchPostPeriod 7200\n", 0, "DirFetchPostPeriod is too large; clipping."},
      {"PathlenCoinWeight 5\n", -1, "PathlenCoinWeight option must be >=0.0 and <1.0."},
      {"PathlenCoinWeight nan\n", -1, "PathlenCoinWeight option must be >=0.0 and <1.0."},
      {"PathlenCoinWeight 0\n", 0, nullptr},
      {"BandwidthRate -1\n", -1, "BandwidthRate option must be non-negative, not -1."},
      {"BandwidthBurst -5\n", -1, "BandwidthBurst option must be non-negative, not -5."},
      {"BandwidthRate 0\nBandwidthBurst 0\n", 0, nullptr},
      {"SocksPort 0\n", -1, "SocksPort and ORPort are both undefined? Quitting."},
      {"SocksPort 65536\n", -1, "SocksPort option can't be larger than 65535."},
      {"DirPort 9030\nRecommendedVersions 0.0.6,0.0.7\n", 0, nullptr},
      {"DirPort 9030\nRecommendedVersions 0.0.6, 0.0.7\n", -1,
       "RecommendedVersions '0.0.6, 0.0.7' contains white space"},
      {"RunAsDaemon 1\nPidFile kiv.pid\n", -1,
       "RunAsDaemon is set, so PidFile must be an absolute path, not 'kiv.pid'."},
      {"RunAsDaemon 1\nLogFile log/kiv.log\n", -1,
       "RunAsDaemon is set, so LogFile must be an absolute path, not 'log/kiv.log'."},
      {"RunAsDaemon 1\nPidFile /run/kiv.pid\n", 0, nullptr},
      // The key reader would refuse these paths on every start after the first.
      {"DataDirectory /var/lib/kiv+1\n", -1,
       "DataDirectory '/var/lib/kiv+1' contains characters other than letters, digits"},
      {"DataDirectory /var/lib/kiv:x\n", -1, "DataDirectory '/var/lib/kiv:x' contains"},
      {"DataDirectory /var/lib/kiv-1_a.b\n", 0, nullptr},
  };
  for (const auto &c : cases) {
    // The extra lines come first so that, in the file, they win.
    write_rc(std::string(c.extra) + "SocksPort 9050\n");
    LogCapture log;
    EXPECT_EQ(load({}), c.expected) << c.extra << log.text();
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << c.extra << log.text();
    }
  }
  // The clipped period is stored clipped; with SocksPort 1 the coin weight
  // goes unchecked.
  write_rc("DirFetchPostPeriod 7200\nSocksPort 1\nPathlenCoinWeight 5\n");
  ASSERT_EQ(load({}), 0);
  EXPECT_EQ(opts_.DirFetchPostPeriod, 3600);
}

// ORPort requires a DataDirectory, so each file supplies one in the temporary directory; the
// nickname allows at most 19 characters and no '-', and an Address that resolves to a private IP
// is refused although a private dotted quad given outright is accepted.
TEST_F(ConfigTest, RouterNicknameAndAddress) {
  struct {
    const char *nickname;
    const char *address;
    int expected;
    const char *message;
  } cases[] = {
      {"abcdefghijklmnopqrs", "10.1.2.3", 0, nullptr},  // 19 letters, private dotted quad
      {"abcdefghijklmnopqrst", "10.1.2.3", -1, "has more than 19 characters."},
      {"my-relay", "10.1.2.3", -1, "Nickname 'my-relay' contains illegal characters."},
      {"relay", "localhost", -1,
       "Address 'localhost' resolves to private IP '127.0.0.1'. Please set the Address config "
       "option to be the IP you want to use."},
      {"relay", "no-such-host.invalid", -1,
       "Could not resolve Address no-such-host.invalid. Failing."},
  };
  for (const auto &c : cases) {
    // The .invalid top-level name never resolves, which makes the resolution failure certain.
    write_rc(std::string("ORPort 9001\nDataDirectory ") + dir_ + "/data\nNickname " + c.nickname +
             "\nAddress " + c.address + "\n");
    LogCapture log;
    EXPECT_EQ(load({}), c.expected) << c.nickname << " " << c.address << log.text();
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
  }
}

TEST_F(ConfigTest, ReloadRestrictions) {
  write_rc("SocksPort 9050\nPidFile /tmp/kiv-a.pid\n");
  ASSERT_EQ(load({}), 0);
  // A reload reads the remembered command line and the same file again.
  write_rc("SocksPort 9050\nPidFile /tmp/kiv-b.pid\n");
  LogCapture log;
  // With argc 0 this is a reload: it reads the remembered command line and file again and refuses
  // a changed PidFile.
  EXPECT_EQ(options_load(0, nullptr, &opts_), -1);
  EXPECT_TRUE(log.contains(
      "During reload, PidFile changed from /tmp/kiv-a.pid to /tmp/kiv-b.pid. Failing."));

  // Forgetting the command line makes the next load a first load again, so the ORPort check below
  // starts from ORPort 0.
  options_forget_command_line();
  write_rc("SocksPort 9050\n");
  ASSERT_EQ(load({}), 0);
  write_rc("SocksPort 9050\nORPort 9001\n");
  EXPECT_EQ(options_load(0, nullptr, &opts_), -1);
  EXPECT_TRUE(log.contains("During reload, change from ORPort=0 to >0 not allowed. Failing."));
}

TEST_F(ConfigTest, MetricsPortAndShutdownWaitLength) {
  const struct {
    const char *value;
    bool ok;
    const char *address;
    int port;
  } ports[] = {
      {"9035", true, "127.0.0.1", 9035},
      {"10.1.2.3:80", true, "10.1.2.3", 80},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"0", false, "", 0},
      {"65536", false, "", 0},
      {"localhost:9035", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"9035x", false, "", 0},
      {":9035", false, "", 0},
  };
  for (const auto &c : ports) {
    std::string address = "unchanged";
    int port = -1;
    EXPECT_EQ(metrics_port_parse(c.value, &address, &port), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.value;
      EXPECT_EQ(port, c.port) << c.value;
    } else {
      EXPECT_EQ(address, "unchanged") << c.value;
    }
  }
  write_rc("SocksPort 9050\nMetricsPort 127.0.0.1:99999\nShutdownWaitLength -1\n");
  LogCapture log;
  // One file holding a bad MetricsPort and a negative ShutdownWaitLength fails the load and logs
  // both messages.
  EXPECT_EQ(load({}), -1);
  EXPECT_TRUE(log.contains("MetricsPort '127.0.0.1:99999' is not a port")) << log.text();
  EXPECT_TRUE(log.contains("ShutdownWaitLength option must be between 0 and 3600 seconds."));
  // Defaults, and new keywords never take an old abbreviation.
  write_rc("SocksPort 9050\nMetricsP 9035\nm 50\n");
  ASSERT_EQ(load({}), 0);
  EXPECT_EQ(opts_.ShutdownWaitLength, 30);
  EXPECT_STREQ(opts_.MetricsPort, "9035");
  // "m" still selects MaxConn and not MetricsPort, while "MetricsP" is a prefix only of
  // MetricsPort.
  EXPECT_EQ(opts_.MaxConn, 50);
}

// options_load_again reads the new file into a separate options_t; options_keep_fixed then copies
// back the values that cannot change on a running node, logs each one, and returns how many it
// restored.
TEST_F(ConfigTest, ARunningNodeKeepsWhatCannotChange) {
  write_rc("SocksPort 9050\nSocksBindAddress 127.0.0.1\nNickname a\nNumCpus 2\n"
           "NewCircuitPeriod 30\n");
  ASSERT_EQ(load({}), 0);
  write_rc("SocksPort 9150\nSocksBindAddress 127.0.0.2\nNickname a\nNumCpus 2\n"
           "NewCircuitPeriod 60\nUser nobody\n");
  options_t fresh{};
  LogCapture log;
  ASSERT_EQ(options_load_again(&opts_, &fresh), 0);
  // Three are restored here: SocksPort, SocksBindAddress and User, which returns to unset because
  // the first load had none.
  EXPECT_EQ(options_keep_fixed(&opts_, &fresh), 3);
  EXPECT_EQ(fresh.SocksPort, 9050);
  EXPECT_EQ(lines_of(fresh.SocksBindAddress), std::vector<std::string>{"SocksBindAddress 127.0.0.1"});
  EXPECT_EQ(fresh.User, nullptr);
  EXPECT_EQ(fresh.NewCircuitPeriod, 60);  // this one may change
  for (const char *name : {"SocksPort", "SocksBindAddress", "User"})
    EXPECT_EQ(log.count(std::string(name) + " cannot change while Kiv runs"), 1u) << name;
  EXPECT_FALSE(log.contains("Nickname cannot change"));
  options_release(&fresh);
  // The first load's record is left alone by a reload that fails.
  write_rc("SocksPort 9050\nORPort 9001\n");
  options_t refused{};
  // A reload refused by validation returns -1 and leaves the first load's options as they were.
  EXPECT_EQ(options_load_again(&opts_, &refused), -1);
  EXPECT_TRUE(log.contains("During reload, change from ORPort=0 to >0 not allowed. Failing."));
  EXPECT_EQ(opts_.SocksPort, 9050);
  options_release(&refused);
}

// Reads a whole file into a string ("" when absent).
std::string contents(const std::string &path) {
  // read_file returns a heap string or null; null becomes "" and the buffer is freed with free.
  char *s = read_file(path.c_str());
  std::string r = s ? s : "";
  std::free(s);
  return r;
}

// The file pairs LogLevel and LogFile lines as listed; a level can be a min-max range such as
// debug-notice, and each file must end up with only the severities its range admits.
TEST_F(ConfigTest, OpenLogsPairsLevelsWithFiles) {
  std::string a = dir_ + "/a.log", b = dir_ + "/b.log", c = dir_ + "/c.log";
  write_rc("SocksPort 9050\nLogLevel info\nLogFile " + a + "\nLogLevel debug\nLogFile " + b +
           "\nLogFile " + c + "\nLogLevel debug-notice\n");
  ASSERT_EQ(load({}), 0);
  {
    LogCapture log(SEVERITY_WARN);
    ASSERT_EQ(options_open_logs(&opts_), 0);
    EXPECT_TRUE(log.contains("Two LogLevel options in a row without intervening LogFile"));
    // Messages are logged while the capture is still open; the files are read after it closes.
    log_message(SEVERITY_DEBUG, "debug-line");
    log_message(SEVERITY_INFO, "info-line");
    log_message(SEVERITY_NOTICE, "notice-line");
    log_message(SEVERITY_ERR, "err-line");
  }
  std::string la = contents(a), lb = contents(b), lc = contents(c);
  EXPECT_EQ(la.find("debug-line"), std::string::npos);
  EXPECT_NE(la.find("info-line"), std::string::npos);
  EXPECT_NE(la.find("err-line"), std::string::npos);
  EXPECT_EQ(lb.find("info-line"), std::string::npos);  // notice through err
  EXPECT_NE(lb.find("notice-line"), std::string::npos);
  EXPECT_NE(lc.find("debug-line"), std::string::npos);  // debug through notice
  EXPECT_NE(lc.find("notice-line"), std::string::npos);
  EXPECT_EQ(lc.find("err-line"), std::string::npos);
}

// Bad severity names, a range with its minimum above its maximum and a file in a missing directory
// all pass the load but make options_open_logs return -1 with the message shown.
TEST_F(ConfigTest, OpenLogsRefusesBadSeveritiesAndUnwritableFiles) {
  struct {
    std::string rc;
    std::string message;
  } cases[] = {
      {"LogLevel loud\n",
       "Unrecognized log severity 'loud': must be one of err|warn|notice|info|debug"},
      {"LogLevel debug-shouting\n",
       "Unrecognized log severity 'shouting': must be one of err|warn|notice|info|debug"},
      {"LogLevel err-debug\n", "Log severity range 'err-debug' has its minimum above its maximum."},
      {"LogFile " + dir_ + "/nodir/x.log\n",
       "Cannot write to LogFile '" + dir_ + "/nodir/x.log': No such file or directory."},
  };
  for (const auto &c : cases) {
    write_rc(c.rc + "SocksPort 9050\n");
    ASSERT_EQ(load({}), 0);
    LogCapture log;
    EXPECT_EQ(options_open_logs(&opts_), -1) << c.rc;
    EXPECT_TRUE(log.contains(c.message)) << log.text();
  }
}

}  // namespace
}  // namespace kiv
