// Configuration: every tunable of the node in one record, `options`, filled
// once at start-up from the configuration file and then the command line
// (which wins), validated as a whole, followed by the router's own address
// and the configured logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "policies.h"

namespace kiv {

// The program's version, as "--version" and the descriptor show it.
constexpr const char KIV_VERSION[] = "0.0.7";

// Where the configuration is read from when no -f names a file.
constexpr const char CONFIG_FILE_DEFAULT[] = "/etc/kiv/kivrc";
// Longest line of a configuration file, with its newline and NUL.
constexpr size_t CONFIG_LINE_MAX = 4096;
// Longest local host name when guessing the router's address.
constexpr size_t LOCAL_HOSTNAME_MAX = 256;
// MaxConn must stay below the connection table's size.
constexpr int MAX_CONN_LIMIT = 10000;
// MaxConnPerAddress unless configured. An honest client holds one link to a
// relay (all its circuits through that relay share it) and now and then a
// short directory request: 64 clients behind one NAT that all picked this
// relay at once stay under it, while one address can no longer take the
// whole table.
constexpr int MAX_CONN_PER_ADDRESS_DEFAULT = 64;
// DirFetchPostPeriod above this is clipped to it.
constexpr int DIR_FETCH_POST_PERIOD_MAX = 3600;
// The SocksPort used when there is no configuration file.
constexpr int DEFAULT_SOCKS_PORT = 9050;
// Ports are 16-bit; a larger number would silently bind another port.
constexpr int PORT_MAX = 65535;
// How long an orderly stop may take by default, and at most.
constexpr int SHUTDOWN_WAIT_LENGTH_DEFAULT = 30;
constexpr int SHUTDOWN_WAIT_LENGTH_MAX = 3600;
// Where MetricsPort listens when it names a port alone.
constexpr const char METRICS_BIND_ADDRESS_DEFAULT[] = "127.0.0.1";

// A string option's value, null while unset. The record owns its copy:
// assigning copies the text and frees the old one, and the value reads as a
// C string wherever one is expected (pass get() to printf-style calls).
class option_string_t {
 public:
  option_string_t() = default;
  explicit option_string_t(const char *value) { assign(value); }
  option_string_t(const option_string_t &other) { assign(other.value_); }
  option_string_t(option_string_t &&other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  option_string_t &operator=(const option_string_t &other) {
    if (this != &other) assign(other.value_);
    return *this;
  }
  option_string_t &operator=(option_string_t &&other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  option_string_t &operator=(const char *value) {
    assign(value);
    return *this;
  }
  ~option_string_t() { assign(nullptr); }
  operator const char *() const { return value_; }  // NOLINT: reads as a string
  const char *get() const { return value_; }

 private:
  void assign(const char *value);
  char *value_ = nullptr;
};

// One keyword/value pair; lists of them are singly linked. Both strings are
// heap copies owned by the line (released by option_lines_release).
struct option_line_t {
  char *key = nullptr;
  char *value = nullptr;
  option_line_t *next = nullptr;
};

// Every configuration value, one field per keyword. Strings own their
// copies (null when unset, except the five node lists which default to "");
// line lists hold their lines in the order the user gave them, command line
// first. The record owns all of it; options_release frees the lines and
// clears the strings.
struct options_t {
  option_line_t *LogLines;  // LogLevel and LogFile lines, interleaved as given
  option_string_t DebugLogFile;
  option_string_t DataDirectory;
  option_string_t RouterFile;
  option_string_t Nickname;
  option_string_t Address;
  option_string_t PidFile;
  option_string_t ExitNodes;
  option_string_t EntryNodes;
  option_string_t ExcludeNodes;
  option_string_t RendNodes;
  option_string_t RendExcludeNodes;
  option_line_t *ExitPolicy;
  option_line_t *SocksPolicy;
  option_line_t *SocksBindAddress;
  option_line_t *ORBindAddress;
  option_line_t *DirBindAddress;
  option_string_t RecommendedVersions;
  option_string_t User;
  option_string_t Group;
  double PathlenCoinWeight;
  int ORPort;
  int SocksPort;
  int DirPort;
  int MaxConn;
  int TrafficShaping;
  int LinkPadding;
  int IgnoreVersion;
  int RunAsDaemon;
  int DirFetchPostPeriod;
  int KeepalivePeriod;
  int MaxOnionsPending;
  int NewCircuitPeriod;
  int BandwidthRate;
  int BandwidthBurst;
  int NumCpus;
  int RunTesting;
  option_line_t *HiddenServiceLines;  // the four HiddenService keywords, as given
  // Seconds an orderly stop (SIGTERM, SIGINT) may spend flushing before the
  // process exits anyway.
  int ShutdownWaitLength;
  option_string_t MetricsPort;               // "[address:]port" of the metrics listener; null: none
  option_line_t *MetricsPolicy;    // who may connect to it; none: loopback only
  // Streams may be half-closed (Kiv's extension): as an exit or hidden
  // service, offered in CONNECTED; as a client, used with those that offer
  // it. 0: neither, exactly as version 0.0.7 (to test mixed networks).
  int HalfClose;
  // Connections accepted on the OR and directory ports that one address may
  // hold while it has not proved a router identity; 0: no limit.
  int MaxConnPerAddress;
  // Links and circuit hops between Kiv nodes use today's cryptography (TLS
  // 1.3 on links, the X25519 circuit handshake, the descriptor line that
  // publishes its key) wherever the peer offers it. 0: exactly a 0.0.7 node
  // on the wire. A reload changes it for new links and circuits only.
  int ModernCrypto;

  // Not a keyword: there was no configuration file, and the node is the
  // built-in client (start-up gives it the built-in directory servers).
  int UsingBuiltinDefaults;
  // Not a keyword: a BandwidthRate or BandwidthBurst line was given. A node
  // without an ORPort limits its reads only then (the defaults protect a
  // relay operator's bandwidth, not a client's own streams).
  int BandwidthConfigured;
};

// The node's configuration; read-only after start-up.
extern options_t options;

enum config_type_t : int { OPT_STRING, OPT_INT, OPT_DOUBLE, OPT_BOOL, OPT_LINES };

// Fills `opts` from the configuration file and then the command line,
// validates the result (logging every problem before failing) and resolves
// the router's own address. Returns 0 or -1. A second call reloads from the
// first call's arguments.
[[nodiscard]] int options_load(int argc, char **argv, options_t *opts);

// For "-h"/"--help" (the usage text) or "--version" as the first argument:
// prints that text alone to standard output and returns true (the process
// then ends with status 0). False for any other command line. Start-up
// calls it before anything else is written, so that the output is exactly
// the text asked for.
[[nodiscard]] bool options_handle_print_args(int argc, char **argv);

// Reads the configuration again, from the first load's command line and
// the file it names, into `fresh` (reset first), and validates it as
// options_load does: every problem is logged and the result is -1. Also -1
// for a change a running node refuses outright (a different PidFile,
// RunAsDaemon turned off, ORPort turned on). Changes nothing else: `current`
// is only compared with.
[[nodiscard]] int options_load_again(const options_t *current, options_t *fresh);

// The options a running node cannot change (its ports and addresses,
// DataDirectory, User, Group, Nickname and the like): each that differs in
// `fresh` from `current` takes its current value again, with one warning
// naming it. Returns how many were put back.
int options_keep_fixed(const options_t *current, options_t *fresh);

// Reads a MetricsPort value, "[address:]port" (a port alone means
// 127.0.0.1), into a bind address and a port. False (nothing written) when
// it is not a dotted quad and a port from 1 to 65535.
[[nodiscard]] bool metrics_port_parse(const char *value, std::string *address_out, int *port_out);

// Makes the next options_load a first load again (it forgets the remembered
// command line and the values the reload checks compare against). For tests.
void options_forget_command_line();

// Zeroes the record and sets every default.
void options_reset(options_t *opts);
// Frees every string and line list; the pointers become null.
void options_release(options_t *opts);

// The keyword lines of an open configuration file, last line first; null on
// a read error, a malformed line, or a file without any keyword line.
[[nodiscard]] option_line_t *option_lines_read_file(FILE *f);
// The keyword pairs of the command line (argv[1] onwards, "-f" pairs
// skipped, leading dashes dropped), last pair first.
[[nodiscard]] option_line_t *option_lines_from_argv(int argc, char **argv);
void option_lines_release(option_line_t *list);
// Whether two lists hold the same lines (keywords ignoring case, values
// exactly), in the same order.
[[nodiscard]] bool option_lines_equal(const option_line_t *a, const option_line_t *b);
// Whether `line` is there and has the keyword (any case).
[[nodiscard]] bool option_line_is(const option_line_t *line, const char *keyword);

// Applies each line from the head of `list` to the first keyword-table entry
// that takes it. Returns 0, or -1 at the first line no entry takes.
[[nodiscard]] int options_apply_lines(options_t *opts, option_line_t *list);
// Assigns `line` to `field` when its key abbreviates `keyword` (ignoring
// case); returns 1 when taken, 0 when not (including a boolean that is
// neither 0 nor 1).
[[nodiscard]] int option_try_keyword(option_line_t *line, const char *keyword,
                                     config_type_t type, void *field);

// What running without a configuration file means: a client on SocksPort
// 9050 that knows the built-in directory servers (UsingBuiltinDefaults).
// Returns 0.
[[nodiscard]] int options_apply_builtin_defaults(options_t *opts);

// The built-in directory servers: the signed descriptors of the demo-only
// network on 127.0.0.1 whose keys live in tools/demo-net/ (regenerated by
// kiv_demo_net). A node that is told of no other directory joins it.
extern const char builtin_dirservers_text[];

// Prints the usage text to standard output.
void show_usage();

// Makes `opts->Address` the router's own dotted-quad address, guessing from
// the local host name when unset. Refuses (-1) a guessed or resolved address
// that is private; a private dotted quad given explicitly is accepted.
[[nodiscard]] int options_resolve_address(options_t *opts);


// ---- Policy lines ----

// Appends to *policy the entries of every line in `lines` (configured
// ExitPolicy or SocksPolicy lines), each line's value split at every ","; a
// piece that does not parse is skipped with a warning. Never fails.
void exit_policy_parse_lines(const option_line_t *lines, exit_policy_t *policy);

// ---- Hidden-service lines ----

// One port of a hidden service: connections to VIRTUAL go to the target.
struct hs_port_map_t {
  uint16_t virtual_port = 0;
  uint16_t target_port = 0;
  uint32_t target_addr = 0;  // host order
};

// One service as its HiddenService* lines describe it.
struct hidden_service_config_t {
  std::string dir;
  std::vector<hs_port_map_t> port_maps;
  std::string nodes;           // HiddenServiceNodes
  std::string excluded_nodes;  // HiddenServiceExcludeNodes
};

// Parses "VIRTUAL [TARGET]" (TARGET: PORT, ADDRESS or ADDRESS:PORT; the
// address defaults to 127.0.0.1 and the port to VIRTUAL). 0 with *out
// filled, or -1 after a warning saying what is wrong.
[[nodiscard]] int hs_port_map_parse(const char *value, hs_port_map_t *out);

// Reads the HiddenService* lines (a HiddenServiceDir line starts each
// service) into one record per service, in order. 0, or -1 after a warning
// at the first wrong line (*out is then unspecified). Changes nothing else.
[[nodiscard]] int hidden_service_lines_parse(const option_line_t *lines,
                                             std::vector<hidden_service_config_t> *out);

}  // namespace kiv
