/*
 * Builds the options record from two sources: a configuration file (the default one, or the file
 * named after -f) and the command line's key/value pairs. Each source becomes a list of keyword
 * lines. options_apply_lines matches every line, as a case-insensitive prefix, against the
 * config_vars table and stores its value at that entry's offset in options_t. load_from runs the
 * fixed order: reset to defaults, then the file, then the command line, then the reload rules,
 * then options_validate, which checks the whole record and also rewrites Address. options_load
 * keeps the first argv so that later loads read the same sources. options_keep_fixed copies back
 * the fields a running process cannot take again, and the file also parses hidden-service port
 * maps and the metrics port.
 */
#include "config.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "or.h"
#include "platform.h"
#include "policies.h"
#include "util.h"

namespace kiv {

// The process-wide record that options_load fills in place.
options_t options;

// The option owns a heap copy of the text; a null value leaves it unset.
void option_string_t::assign(const char *value) {
  // Copied before the old text goes: the new value may point into it.
  char *copy = value ? mem_strdup(value) : nullptr;
  // std::free of a null pointer does nothing, so the first assignment needs no special case.
  std::free(value_);
  value_ = copy;
}

namespace {

// A legal nickname is made only of these characters, checked with strspn in validate_router.
constexpr const char NICKNAME_CHARS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// One keyword: how its value is parsed and where it is stored. Both options_apply_lines and
// options_keep_fixed reach the field by adding offset to the record's address. Several names share
// one field: LogLevel and LogFile share LogLines, and the four HiddenService keywords share
// HiddenServiceLines. Those lists therefore keep each line's keyword. Abbreviation example: "Dir"
// reaches DirPort before DirBindAddress, and "Log" reaches LogLevel.
struct config_var_t {
  const char *name;
  config_type_t type;
  size_t offset;  // of the field within options_t
};

#define VAR(name, type, field) \
  { name, type, offsetof(options_t, field) }

// Tried in this order; a key takes the first entry it abbreviates, so the
// order is part of the interface (-o is ORPort, -s SocksPort, ...).
const config_var_t config_vars[] = {
    VAR("Address", OPT_STRING, Address),
    VAR("BandwidthRate", OPT_INT, BandwidthRate),
    VAR("BandwidthBurst", OPT_INT, BandwidthBurst),
    VAR("DebugLogFile", OPT_STRING, DebugLogFile),
    VAR("DataDirectory", OPT_STRING, DataDirectory),
    VAR("DirPort", OPT_INT, DirPort),
    VAR("DirBindAddress", OPT_LINES, DirBindAddress),
    VAR("DirFetchPostPeriod", OPT_INT, DirFetchPostPeriod),
    VAR("ExitNodes", OPT_STRING, ExitNodes),
    VAR("EntryNodes", OPT_STRING, EntryNodes),
    VAR("ExitPolicy", OPT_LINES, ExitPolicy),
    VAR("ExcludeNodes", OPT_STRING, ExcludeNodes),
    VAR("Group", OPT_STRING, Group),
    VAR("IgnoreVersion", OPT_BOOL, IgnoreVersion),
    VAR("KeepalivePeriod", OPT_INT, KeepalivePeriod),
    VAR("LogLevel", OPT_LINES, LogLines),
    VAR("LogFile", OPT_LINES, LogLines),
    VAR("LinkPadding", OPT_BOOL, LinkPadding),
    VAR("MaxConn", OPT_INT, MaxConn),
    VAR("MaxOnionsPending", OPT_INT, MaxOnionsPending),
    VAR("Nickname", OPT_STRING, Nickname),
    VAR("NewCircuitPeriod", OPT_INT, NewCircuitPeriod),
    VAR("NumCpus", OPT_INT, NumCpus),
    VAR("ORPort", OPT_INT, ORPort),
    VAR("ORBindAddress", OPT_LINES, ORBindAddress),
    VAR("PidFile", OPT_STRING, PidFile),
    VAR("PathlenCoinWeight", OPT_DOUBLE, PathlenCoinWeight),
    VAR("RouterFile", OPT_STRING, RouterFile),
    VAR("RunAsDaemon", OPT_BOOL, RunAsDaemon),
    VAR("RecommendedVersions", OPT_STRING, RecommendedVersions),
    VAR("RendNodes", OPT_STRING, RendNodes),
    VAR("RendExcludeNodes", OPT_STRING, RendExcludeNodes),
    VAR("SocksPort", OPT_INT, SocksPort),
    VAR("SocksBindAddress", OPT_LINES, SocksBindAddress),
    VAR("SocksPolicy", OPT_LINES, SocksPolicy),
    VAR("TrafficShaping", OPT_BOOL, TrafficShaping),
    VAR("User", OPT_STRING, User),
    VAR("RunTesting", OPT_BOOL, RunTesting),
    VAR("HiddenServiceDir", OPT_LINES, HiddenServiceLines),
    VAR("HiddenServicePort", OPT_LINES, HiddenServiceLines),
    VAR("HiddenServiceNodes", OPT_LINES, HiddenServiceLines),
    VAR("HiddenServiceExcludeNodes", OPT_LINES, HiddenServiceLines),
    // Later additions go last, so that every abbreviation keeps its keyword.
    VAR("ShutdownWaitLength", OPT_INT, ShutdownWaitLength),
    VAR("MetricsPort", OPT_STRING, MetricsPort),
    VAR("MetricsPolicy", OPT_LINES, MetricsPolicy),
    VAR("HalfClose", OPT_BOOL, HalfClose),
    VAR("MaxConnPerAddress", OPT_INT, MaxConnPerAddress),
    VAR("ModernCrypto", OPT_BOOL, ModernCrypto),
};

#undef VAR

// What the first options_load saw, for a later reload.
bool loaded_before = false;
// Only the pointers are kept, not a copy, so the argv array must still be valid at every reload.
int saved_argc = 0;
char **saved_argv = nullptr;

// The list is freed and the field set to null, so releasing it a second time does nothing.
void free_lines(option_line_t **list) {
  option_lines_release(*list);
  *list = nullptr;
}

// Prepends a node that owns copies of both strings; option_lines_release frees them. A loop that
// prepends each line it reads builds the list in reverse order.
option_line_t *line_new(const char *key, const char *value, option_line_t *next) {
  auto *line = new option_line_t;
  line->key = mem_strdup(key);
  line->value = mem_strdup(value);
  line->next = next;
  return line;
}

// Decimal value of an optional sign and the leading digits ("12abc" is 12,
// "abc" is 0), held to the range of an int instead of overflowing.
int parse_int_leniently(const char *s) {
  errno = 0;
  // On overflow strtol returns LONG_MAX or LONG_MIN, and the clamps below map those to the int
  // limits. For example, "99999999999" becomes INT_MAX.
  long v = strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Reads every keyword line of `f`, last line first. Returns 0 (the list may
// be empty) or -1 after logging why.
int read_lines(FILE *f, option_line_t **out) {
  char line[CONFIG_LINE_MAX];
  char *key, *value;
  option_line_t *list = nullptr;
  int r;
  // read_config_line returns a positive value for each keyword line, 0 at the end and a negative
  // value on failure. Each line is prepended, so a file A, B, C yields the list C→B→A.
  while ((r = read_config_line(line, sizeof(line), f, &key, &value)) > 0)
    list = line_new(key, value, list);
  // On failure the lines read so far are freed and *out is left untouched.
  if (r < 0) {
    // Only a stream error is logged here; any other failure of read_config_line returns -1 without
    // a message from this function.
    if (ferror(f))
      log_message(SEVERITY_WARN, "Error reading configuration file: %s", socket_strerror(errno));
    option_lines_release(list);
    return -1;
  }
  *out = list;
  return 0;
}

// Only ever sets *result to -1 and never back to 0, so many checks can share one result. A port of
// 0 passes, since it means "not listening".
void check_port(const char *name, int port, int *result) {
  if (port < 0) {
    log_message(SEVERITY_WARN, "%s option can't be negative.", name);
    *result = -1;
  } else if (port > PORT_MAX) {
    log_message(SEVERITY_WARN, "%s option can't be larger than %d.", name, PORT_MAX);
    *result = -1;
  }
}

// A detached node runs in its data directory, so a relative path would
// silently name another file there than the user meant.
void check_absolute(const char *keyword, const char *path, int *result) {
  // A null path passes, because an unset option names no file.
  if (path && path[0] != '/') {
    log_message(SEVERITY_WARN, "RunAsDaemon is set, so %s must be an absolute path, not '%s'.",
                keyword, path);
    *result = -1;
  }
}

namespace {

// A router needs a home for its keys, a legal nickname and an address.
void validate_router(options_t *opts, int *result) {
  // ORPort is tested as nonzero below, so a negative ORPort is both reported here and still
  // treated as a router.
  check_port("ORPort", opts->ORPort, result);
  if (opts->ORPort && !opts->DataDirectory) {
    log_message(SEVERITY_WARN, "DataDirectory option required if ORPort is set, but not found.");
    *result = -1;
  }
  // Keys and state are read back from under this path by a reader that
  // refuses unusual characters: a name that would be written once and
  // never read again is refused now, before any key is made.
  if (opts->DataDirectory.get() && !filename_is_legal(opts->DataDirectory.get())) {
    log_message(SEVERITY_WARN,
                "DataDirectory '%s' contains characters other than letters, digits, '.', '-', "
                "'_', '/', '\\' and space.",
                opts->DataDirectory.get());
    *result = -1;
  }
  // Only a router (ORPort nonzero) needs a nickname and a resolvable address.
  if (opts->ORPort) {
    if (!opts->Nickname) {
      log_message(SEVERITY_WARN, "Nickname required if ORPort is set, but not found.");
      *result = -1;
    } else {
      // strspn counts the leading characters that are in the alphabet. For "node_1" it stops at 4
      // of 6, so the name is refused.
      if (strspn(opts->Nickname, NICKNAME_CHARS) != strlen(opts->Nickname)) {
        log_message(SEVERITY_WARN, "Nickname '%s' contains illegal characters.", opts->Nickname.get());
        *result = -1;
      }
      if (strlen(opts->Nickname) > static_cast<size_t>(MAX_NICKNAME_LEN)) {
        log_message(SEVERITY_WARN, "Nickname '%s' has more than %d characters.", opts->Nickname.get(),
                    MAX_NICKNAME_LEN);
        *result = -1;
      }
    }
    // Resolving replaces opts->Address with its dotted form, so validation also changes the
    // record.
    if (options_resolve_address(opts) < 0) *result = -1;
  }
}

// The listeners, and what a directory server must publish.
void validate_ports(const options_t *opts, int *result) {
  check_port("SocksPort", opts->SocksPort, result);
  // At least one listener must be configured.
  if (opts->SocksPort == 0 && opts->ORPort == 0) {
    log_message(SEVERITY_WARN, "SocksPort and ORPort are both undefined? Quitting.");
    *result = -1;
  }

  check_port("DirPort", opts->DirPort, result);
  // Any nonzero DirPort needs RecommendedVersions.
  if (opts->DirPort && !opts->RecommendedVersions) {
    log_message(SEVERITY_WARN, "Directory servers must configure RecommendedVersions.");
    *result = -1;
  }
  // The directory carries the versions as one word; a space in it would
  // make every directory this server signs unreadable, its own included.
  if (opts->RecommendedVersions.get() && strpbrk(opts->RecommendedVersions.get(), " \t\r\n\v\f")) {
    log_message(SEVERITY_WARN,
                "RecommendedVersions '%s' contains white space; separate the versions with "
                "commas only, as in '0.0.6,0.0.7'.",
                opts->RecommendedVersions.get());
    *result = -1;
  }
}

// Numbers with a range; a DirFetchPostPeriod too large is clipped.
void validate_limits(options_t *opts, int *result) {
  // Written so that a NaN fails too.
  if (opts->SocksPort > 1 && !(opts->PathlenCoinWeight >= 0.0 && opts->PathlenCoinWeight < 1.0)) {
    log_message(SEVERITY_WARN, "PathlenCoinWeight option must be >=0.0 and <1.0.");
    *result = -1;
  }

  // Together with the next check, MaxConn must lie in 1 to MAX_CONN_LIMIT - 1.
  if (opts->MaxConn < 1) {
    log_message(SEVERITY_WARN, "MaxConn option must be a non-zero positive integer.");
    *result = -1;
  }
  if (opts->MaxConn >= MAX_CONN_LIMIT) {
    log_message(SEVERITY_WARN, "MaxConn option must be less than %d.", MAX_CONN_LIMIT);
    *result = -1;
  }
  // 0 is allowed and means no per-address limit.
  if (opts->MaxConnPerAddress < 0) {
    log_message(SEVERITY_WARN, "MaxConnPerAddress option must be non-negative (0: no limit).");
    *result = -1;
  }

  // A negative value would be advertised in the descriptor as a huge
  // unsigned one that no reader accepts back.
  if (opts->BandwidthRate < 0) {
    log_message(SEVERITY_WARN, "BandwidthRate option must be non-negative, not %d.",
                opts->BandwidthRate);
    *result = -1;
  }
  if (opts->BandwidthBurst < 0) {
    log_message(SEVERITY_WARN, "BandwidthBurst option must be non-negative, not %d.",
                opts->BandwidthBurst);
    *result = -1;
  }

  // A value below 1 is an error. A value above DIR_FETCH_POST_PERIOD_MAX is not an error: it is
  // lowered to the maximum and *result is left unchanged.
  if (opts->DirFetchPostPeriod < 1) {
    log_message(SEVERITY_WARN, "DirFetchPostPeriod option must be positive.");
    *result = -1;
  }
  if (opts->DirFetchPostPeriod > DIR_FETCH_POST_PERIOD_MAX) {
    log_message(SEVERITY_WARN, "DirFetchPostPeriod is too large; clipping.");
    opts->DirFetchPostPeriod = DIR_FETCH_POST_PERIOD_MAX;
  }

  if (opts->KeepalivePeriod < 1) {
    log_message(SEVERITY_WARN, "KeepalivePeriod option must be positive.");
    *result = -1;
  }

  // Both ends are inclusive: 0 and SHUTDOWN_WAIT_LENGTH_MAX are accepted.
  if (opts->ShutdownWaitLength < 0 || opts->ShutdownWaitLength > SHUTDOWN_WAIT_LENGTH_MAX) {
    log_message(SEVERITY_WARN, "ShutdownWaitLength option must be between 0 and %d seconds.",
                SHUTDOWN_WAIT_LENGTH_MAX);
    *result = -1;
  }
}

// Parses only to check the text; the address and port it yields are discarded.
void validate_metrics_port(const options_t *opts, int *result) {
  std::string metrics_address;
  int metrics_port = 0;
  // An unset MetricsPort passes.
  if (opts->MetricsPort.get() && !metrics_port_parse(opts->MetricsPort.get(), &metrics_address, &metrics_port)) {
    log_message(SEVERITY_WARN,
                "MetricsPort '%s' is not a port (1-65535), nor an IPv4 address and a port.",
                opts->MetricsPort.get());
    *result = -1;
  }
}

// A daemon's working directory is /, where a relative path means nothing.
void validate_daemon_paths(const options_t *opts, int *result) {
  // These path rules apply only when the node detaches.
  if (!opts->RunAsDaemon) return;
  check_absolute("DataDirectory", opts->DataDirectory, result);
  check_absolute("PidFile", opts->PidFile, result);
  check_absolute("DebugLogFile", opts->DebugLogFile, result);
  check_absolute("RouterFile", opts->RouterFile, result);
  // LogLines also holds LogLevel lines, so only LogFile lines name a path.
  for (const option_line_t *l = opts->LogLines; l; l = l->next)
    if (!strcasecmp(l->key, "LogFile")) check_absolute("LogFile", l->value, result);
  // HiddenServiceLines also holds Port and Nodes lines; only the Dir lines are paths.
  for (const option_line_t *l = opts->HiddenServiceLines; l; l = l->next)
    if (!strcasecmp(l->key, "HiddenServiceDir"))
      check_absolute("HiddenServiceDir", l->value, result);
}

}  // namespace

// Every check runs, so that one start-up attempt reports every problem.
int options_validate(options_t *opts) {
  // Each validator only lowers this to -1, so one failure is enough to fail the load.
  int result = 0;
  validate_router(opts, &result);
  validate_ports(opts, &result);
  validate_limits(opts, &result);
  validate_metrics_port(opts, &result);
  validate_daemon_paths(opts, &result);
  // The parsed services are only used for checking and are dropped on return.
  std::vector<hidden_service_config_t> services;
  if (hidden_service_lines_parse(opts->HiddenServiceLines, &services) < 0) result = -1;
  return result;
}

}  // namespace

// A null line matches no keyword.
bool option_line_is(const option_line_t *line, const char *keyword) {
  return line && !strcasecmp(line->key, keyword);
}

// ---- Lines ----

void option_lines_release(option_line_t *list) {
  // Frees the whole chain, including both strings of each node; a null list does nothing.
  while (list) {
    option_line_t *next = list->next;
    std::free(list->key);
    std::free(list->value);
    delete list;
    list = next;
  }
}

// The comparison is by position: keys compare case-insensitively and values exactly. Lists of
// different lengths are unequal.
bool option_lines_equal(const option_line_t *a, const option_line_t *b) {
  for (; a && b; a = a->next, b = b->next)
    if (strcasecmp(a->key, b->key) != 0 || strcmp(a->value, b->value) != 0) return false;
  return !a && !b;
}

// Returns null both on a read error and for a file with no keyword lines. The list is in reverse
// file order.
option_line_t *option_lines_read_file(FILE *f) {
  kiv_assert(f);
  option_line_t *list = nullptr;
  if (read_lines(f, &list) < 0) return nullptr;
  return list;
}

option_line_t *option_lines_from_argv(int argc, char **argv) {
  option_line_t *list = nullptr;
  for (int i = 1; i < argc - 1; i += 2) {
    if (!strcmp(argv[i], "-f")) continue;
    const char *key = argv[i];
    while (*key == '-') ++key;
    log_message(SEVERITY_DEBUG, "Commandline: parsed keyword '%s', value '%s'", key, argv[i + 1]);
    list = line_new(key, argv[i + 1], list);
  }
  return list;
}

// ---- The record ----

void options_reset(options_t *opts) {
  // Numbers and flags not set below start at zero. The node-list options start as empty strings
  // rather than unset.
  kiv_assert(opts);
  *opts = options_t{};
  opts->ExitNodes = "";
  opts->EntryNodes = "";
  opts->ExcludeNodes = "";
  opts->RendNodes = "";
  opts->RendExcludeNodes = "";
  opts->PathlenCoinWeight = 0.3;
  opts->MaxConn = 900;
  opts->DirFetchPostPeriod = 600;
  opts->KeepalivePeriod = 300;
  opts->MaxOnionsPending = 100;
  opts->NewCircuitPeriod = 30;
  opts->BandwidthRate = 800000;
  opts->BandwidthBurst = 10000000;
  opts->NumCpus = 1;
  opts->ShutdownWaitLength = SHUTDOWN_WAIT_LENGTH_DEFAULT;
  opts->HalfClose = 1;
  opts->MaxConnPerAddress = MAX_CONN_PER_ADDRESS_DEFAULT;
  opts->ModernCrypto = 1;
}

// Sets each string option to null and frees and nulls each list. Numeric fields are left alone, so
// options_reset must follow before the record is reused, as load_from does.
void options_release(options_t *opts) {
  kiv_assert(opts);
  free_lines(&opts->LogLines);
  opts->DebugLogFile = nullptr;
  opts->DataDirectory = nullptr;
  opts->RouterFile = nullptr;
  opts->Nickname = nullptr;
  opts->Address = nullptr;
  opts->PidFile = nullptr;
  opts->ExitNodes = nullptr;
  opts->EntryNodes = nullptr;
  opts->ExcludeNodes = nullptr;
  opts->RendNodes = nullptr;
  opts->RendExcludeNodes = nullptr;
  free_lines(&opts->ExitPolicy);
  free_lines(&opts->SocksPolicy);
  free_lines(&opts->SocksBindAddress);
  free_lines(&opts->ORBindAddress);
  free_lines(&opts->DirBindAddress);
  opts->RecommendedVersions = nullptr;
  opts->User = nullptr;
  opts->Group = nullptr;
  free_lines(&opts->HiddenServiceLines);
  opts->MetricsPort = nullptr;
  free_lines(&opts->MetricsPolicy);
}

// Returns 1 if the line was stored into field. It returns 0 if line->key is not a case-insensitive
// prefix of keyword (or is longer than it), or if a boolean is neither 0 nor 1. On 0 the caller
// goes on to later table entries.
int option_try_keyword(option_line_t *line, const char *keyword, config_type_t type, void *field) {
  kiv_assert(line && line->key && line->value && keyword && field);
  size_t key_len = strlen(line->key);
  // An empty key (a bare "-" or "--" on the command line) abbreviates every
  // keyword; it names none of them.
  if (key_len == 0 || strncasecmp(line->key, keyword, key_len) != 0 ||
      key_len > strlen(keyword))
    return 0;
  int bool_value = 0;
  if (type == OPT_BOOL) {
    // Read leniently, so "1x" counts as 1.
    bool_value = parse_int_leniently(line->value);
    if (bool_value != 0 && bool_value != 1) {
      log_message(SEVERITY_WARN, "Boolean keyword '%s' expects 0 or 1", keyword);
      return 0;
    }
  }
  log_message(SEVERITY_DEBUG, "Recognized keyword '%s' as %s, using value '%s'.", line->key,
              keyword, line->value);
  // Later readers of line lists compare full keywords, so the line takes the
  // table's spelling whatever the user wrote.
  if (strcmp(line->key, keyword) != 0) {
    std::free(line->key);
    line->key = mem_strdup(keyword);
  }
  switch (type) {
    case OPT_STRING:
      *static_cast<option_string_t *>(field) = line->value;
      break;
    case OPT_INT:
      *static_cast<int *>(field) = parse_int_leniently(line->value);
      break;
    case OPT_DOUBLE:
      *static_cast<double *>(field) = strtod(line->value, nullptr);
      break;
    case OPT_BOOL:
      *static_cast<int *>(field) = bool_value;
      break;
    // Prepends to the field's list. The lines arrive reversed, so prepending restores their
    // original order. Command-line lines are applied after the file's, so they end up ahead of the
    // file's lines in the list.
    case OPT_LINES: {
      auto **list = static_cast<option_line_t **>(field);
      *list = line_new(keyword, line->value, *list);
      break;
    }
  }
  return 1;
}

int options_apply_lines(options_t *opts, option_line_t *list) {
  kiv_assert(opts);
  // The list is in reverse of input order. For a scalar option, the first occurrence in a source
  // is therefore applied last and wins. Because the command line is applied after the file, it
  // overrides the file.
  for (option_line_t *line = list; line; line = line->next) {
    bool taken = false;
    for (const config_var_t &var : config_vars) {
      // The field is found by adding the table's offset to the record's address.
      void *field = reinterpret_cast<char *>(opts) + var.offset;
      if (option_try_keyword(line, var.name, var.type, field)) {
        taken = true;
        // Records that a bandwidth limit was given explicitly rather than left at its default.
        if (field == &opts->BandwidthRate || field == &opts->BandwidthBurst)
          opts->BandwidthConfigured = 1;
        break;
      }
    }
    if (!taken) {
      // One unknown keyword fails the load; fields set by earlier lines stay set in opts.
      log_message(SEVERITY_WARN, "Unknown keyword '%s'. Failing.", line->key);
      return -1;
    }
  }
  return 0;
}

// Used when the default file is absent: only SocksPort is set on top of options_reset. It always
// returns 0.
int options_apply_builtin_defaults(options_t *opts) {
  kiv_assert(opts);
  opts->SocksPort = DEFAULT_SOCKS_PORT;
  opts->UsingBuiltinDefaults = 1;
  return 0;
}

namespace {

// Compared with and stored in host byte order, as dotted_quad produces.
constexpr uint32_t LOCALHOST = 0x7f000001;  // 127.0.0.1, host order
constexpr int PORT_MAX_VALUE = 65535;

// Reads a decimal number at *p, advancing past its digits. -1 when there is
// no digit; numbers too long for a port come back as PORT_MAX_VALUE + 1.
long read_port_number(const char **p) {
  const char *s = *p;
  if (*s < '0' || *s > '9') return -1;
  long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (v <= PORT_MAX_VALUE) v = v * 10 + (*s - '0');
  }
  *p = s;
  return v;
}

// A whole decimal number with nothing after it, or -1.
long whole_port_number(const char *s) {
  // For example, "80" gives 80, while "80x" and "" give -1.
  long v = read_port_number(&s);
  return (v >= 0 && *s == '\0') ? v : -1;
}

// parse_ipv4 yields network byte order; the result is converted to host order.
bool dotted_quad(const char *s, uint32_t *out_host_order) {
  uint32_t net = 0;
  if (!parse_ipv4(s, &net)) return false;
  *out_host_order = ntohl(net);
  return true;
}

}  // namespace

int hs_port_map_parse(const char *value, hs_port_map_t *out) {
  kiv_assert(value && out);
  const char *p = value;
  long virt = read_port_number(&p);
  // The value must begin with a digit; leading blanks are not skipped.
  if (virt < 0) {
    log_message(SEVERITY_WARN, "Missing port in hidden service port configuration");
    return -1;
  }
  if (virt < 1 || virt > PORT_MAX_VALUE) {
    log_message(SEVERITY_WARN, "Port out of range in hidden service port configuration");
    return -1;
  }
  p = skip_blanks(p);
  hs_port_map_t m;
  m.virtual_port = static_cast<uint16_t>(virt);
  long target = virt;
  m.target_addr = LOCALHOST;
  // Nothing after the virtual port keeps both defaults: localhost and the same port.
  if (*p) {
    const char *colon = std::strchr(p, ':');
    if (colon) {
      // Only the text before the first colon is taken as the address.
      std::string addr(p, static_cast<size_t>(colon - p));
      if (!dotted_quad(addr.c_str(), &m.target_addr)) {
        log_message(SEVERITY_WARN, "Unparseable address in hidden service port configuration");
        return -1;
      }
      target = whole_port_number(colon + 1);
      if (target < 0) {
        log_message(SEVERITY_WARN,
                    "Unparseable or missing port in hidden service port configuration.");
        return -1;
      }
    } else if (std::strchr(p, '.') && dotted_quad(p, &m.target_addr)) {
      // An address alone keeps the virtual port.
    } else {
      target = whole_port_number(p);
      if (target < 0) {
        log_message(SEVERITY_WARN,
                    "Unparseable of missing port in hidden service port configuration.");
        return -1;
      }
    }
  }
  // This also rejects target port 0.
  if (target < 1 || target > PORT_MAX_VALUE) {
    log_message(SEVERITY_WARN, "Port out of range in hidden service port configuration.");
    return -1;
  }
  m.target_port = static_cast<uint16_t>(target);
  *out = m;
  return 0;
}

// Reads the lines in order. Each HiddenServiceDir starts a new service, and the following lines
// attach to the most recent one. *out is cleared first and may hold a partial result on failure.
// Lines with other keys are ignored.
int hidden_service_lines_parse(const option_line_t *lines,
                               std::vector<hidden_service_config_t> *out) {
  kiv_assert(out);
  out->clear();
  bool have_nodes = false, have_excluded = false;
  for (const option_line_t *l = lines; l; l = l->next) {
    if (!strcasecmp(l->key, "HiddenServiceDir")) {
      out->emplace_back();
      out->back().dir = l->value;
      // The one-line-per-service limits restart for each new service.
      have_nodes = have_excluded = false;
      continue;
    }
    // Any Port, Nodes or ExcludeNodes line (or any other key) before the first Dir fails, whatever
    // the message says.
    if (out->empty()) {
      log_message(SEVERITY_WARN, "HiddenServicePort with no preceeding HiddenServiceDir directive");
      return -1;
    }
    hidden_service_config_t &service = out->back();
    if (!strcasecmp(l->key, "HiddenServicePort")) {
      hs_port_map_t m;
      if (hs_port_map_parse(l->value, &m) < 0) return -1;
      service.port_maps.push_back(m);
    } else if (!strcasecmp(l->key, "HiddenServiceNodes")) {
      if (have_nodes) {
        log_message(SEVERITY_WARN, "Got multiple HiddenServiceNodes lines for a single service");
        return -1;
      }
      have_nodes = true;
      service.nodes = l->value;
    } else if (!strcasecmp(l->key, "HiddenServiceExcludeNodes")) {
      if (have_excluded) {
        log_message(SEVERITY_WARN,
                    "Got multiple HiddenServiceExcludedNodes lines for a single service");
        return -1;
      }
      have_excluded = true;
      service.excluded_nodes = l->value;
    }
  }
  return 0;
}

// Each line's value is appended in list order; lines with a null value are skipped.
void exit_policy_parse_lines(const option_line_t *lines, exit_policy_t *policy) {
  for (const option_line_t *line = lines; line; line = line->next)
    if (line->value) exit_policy_append_list(line->value, policy);
}

#include "builtin_dirservers.inc"

// Only argv[1] is examined; returns true when it printed something and the caller should stop.
bool options_handle_print_args(int argc, char **argv) {
  if (argc > 1 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    show_usage();
    return true;
  }
  if (argc > 1 && !strcmp(argv[1], "--version")) {
    printf("Kiv version %s.\n", KIV_VERSION);
    return true;
  }
  return false;
}

void show_usage() {
  printf(
      "kiv -f <kivrc> [args]\n"
      "See man page for more options. This -h is probably obsolete.\n\n"
      "-b <bandwidth>\t\tbytes/second rate limiting\n"
      "-d <file>\t\tDebug file\n"
      "-l <level>\t\tLog level\n"
      "-r <file>\t\tList of known routers\n");
  printf(
      "\nClient options:\n"
      "-e \"nick1 nick2 ...\"\t\tExit nodes\n"
      "-s <IP>\t\t\tPort to bind to for Socks\n");
  printf(
      "\nServer options:\n"
      "-n <nick>\t\tNickname of router\n"
      "-o <port>\t\vOD port to bind to\n"
      "-p <file>\t\tPID file\n");
}

int options_resolve_address(options_t *opts) {
  kiv_assert(opts);
  bool explicit_ip = true;
  if (!opts->Address) {
    char hostname[LOCAL_HOSTNAME_MAX];
    if (gethostname(hostname, sizeof(hostname)) < 0) {
      log_message(SEVERITY_WARN, "Error obtaining local hostname");
      return -1;
    }
    // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
    hostname[sizeof(hostname) - 1] = '\0';  // a truncated name need not be terminated
    opts->Address = mem_strdup(hostname);
    log_message(SEVERITY_DEBUG, "Guessed local host name as '%s'", opts->Address.get());
    explicit_ip = false;
  }
  uint32_t addr = 0;
  if (!parse_ipv4(opts->Address, &addr)) {
    explicit_ip = false;
    if (lookup_hostname(opts->Address, &addr) != 0) {
      log_message(SEVERITY_WARN, "Could not resolve Address %s. Failing.", opts->Address.get());
      return -1;
    }
  }
  char dotted[INET_ADDRSTRLEN];
  struct in_addr in;
  // addr is in network order here, which is why ntohl is applied before the private-range test.
  in.s_addr = addr;
  // Any IPv4 address fits in INET_ADDRSTRLEN characters.
  kiv_assert(inet_ntop(AF_INET, &in, dotted, sizeof(dotted)));
  if (!explicit_ip && is_internal_ip(ntohl(addr))) {
    log_message(SEVERITY_WARN,
                "Address '%s' resolves to private IP '%s'. Please set the Address config option "
                "to be the IP you want to use.",
                opts->Address.get(), dotted);
    return -1;
  }
  // From here on Address is a dotted quad, so a later resolve treats it as explicit.
  opts->Address = dotted;
  log_message(SEVERITY_DEBUG, "Resolved Address to %s.", opts->Address.get());
  return 0;
}

// ---- Loading ----

void options_forget_command_line() {
  // The next options_load is treated as a first load and records its own argv.
  loaded_before = false;
  saved_argc = 0;
  saved_argv = nullptr;
}

namespace {

// What a reload compares the new configuration with.
struct reload_baseline_t {
  bool had_pidfile = false;
  std::string pidfile;
  int run_as_daemon = 0;
  // 0 and above come from an earlier record and are compared in load_from.
  int orport = -1;  // -1: a first load, which has nothing to compare with
};

reload_baseline_t baseline_of(const options_t *opts) {
  reload_baseline_t b;
  if (opts->PidFile) {
    b.had_pidfile = true;
    b.pidfile = opts->PidFile;
  }
  b.run_as_daemon = opts->RunAsDaemon;
  b.orport = opts->ORPort;
  return b;
}

int load_from(int argc, char **argv, options_t *opts, const reload_baseline_t &before);

}  // namespace

// On the first call, records argc and argv. Later calls ignore their arguments, reuse the saved
// ones and release *opts in place. On failure opts may be left partly filled.
int options_load(int argc, char **argv, options_t *opts) {
  kiv_assert(opts);
  reload_baseline_t before;
  if (!loaded_before) {
    loaded_before = true;
    saved_argc = argc;
    saved_argv = argv;
  } else {
    argc = saved_argc;
    argv = saved_argv;
    before = baseline_of(opts);
    options_release(opts);
  }
  return load_from(argc, argv, opts, before);
}

// Loads into a separate record and compares it with current, which stays untouched; options_load
// must have run before.
int options_load_again(const options_t *current, options_t *fresh) {
  kiv_assert(current && fresh && loaded_before);
  return load_from(saved_argc, saved_argv, fresh, baseline_of(current));
}

namespace {

// The steps must run in this order: defaults, then the file, then the command line (overrides),
// then the reload rules, then validation.
int load_from(int argc, char **argv, options_t *opts, const reload_baseline_t &before) {
  options_reset(opts);

  const char *fname = CONFIG_FILE_DEFAULT;
  bool using_default = true;
  // The first "-f" wins. A "-f" as the last argument has no value and is ignored, so the default
  // file is used.
  for (int i = 1; i < argc - 1; ++i) {
    if (!strcmp(argv[i], "-f")) {
      fname = argv[i + 1];
      using_default = false;
      break;
    }
  }

  log_message(SEVERITY_DEBUG, "Opening config file '%s'", fname);
  FILE *cf = nullptr;
  // EINVAL stands for a file name rejected before any open is attempted.
  int open_errno = EINVAL;  // for a name with characters files may not have
  if (filename_is_legal(fname)) {
    cf = fopen(fname, "r");
    // Read right after fopen, before any later call can change errno.
    open_errno = errno;
    struct stat st;
    // fopen can succeed on a directory, so fstat rejects it explicitly as EISDIR.
    if (cf && fstat(fileno(cf), &st) == 0 && S_ISDIR(st.st_mode)) {
      fclose(cf);
      cf = nullptr;
      open_errno = EISDIR;
    }
  }
  if (!cf) {
    // Only a default file that is really absent means "use the defaults";
    // one that exists but cannot be read must not be silently replaced.
    if (using_default && open_errno == ENOENT) {
      log_message(SEVERITY_NOTICE, "Configuration file '%s' not present, using reasonable defaults.",
                  fname);
      if (options_apply_builtin_defaults(opts) < 0) return -1;
    } else {
      log_message(SEVERITY_WARN, "Unable to open configuration file '%s'.", fname);
      log_message(SEVERITY_INFO, "Opening '%s' failed: %s", fname, socket_strerror(open_errno));
      return -1;
    }
  } else {
    option_line_t *lines = nullptr;
    int r = read_lines(cf, &lines);
    fclose(cf);
    if (r < 0) return -1;
    // A present file with no keyword lines is an error, unlike an absent default file.
    if (!lines) {
      log_message(SEVERITY_WARN, "Configuration file '%s' holds no keyword lines.", fname);
      return -1;
    }
    r = options_apply_lines(opts, lines);
    option_lines_release(lines);
    if (r < 0) return -1;
  }

  option_line_t *lines = option_lines_from_argv(argc, argv);
  int r = options_apply_lines(opts, lines);
  option_lines_release(lines);
  if (r < 0) return -1;

  // A PidFile set before may not be removed or renamed on reload; if there was none before, any
  // value is accepted.
  if (before.had_pidfile && (!opts->PidFile.get() || before.pidfile != opts->PidFile.get())) {
    log_message(SEVERITY_WARN, "During reload, PidFile changed from %s to %s. Failing.",
                before.pidfile.c_str(), opts->PidFile.get() ? opts->PidFile.get() : "(none)");
    return -1;
  }
  // Only leaving daemon mode is refused; 0 to 1 passes.
  if (before.run_as_daemon == 1 && opts->RunAsDaemon == 0) {
    log_message(SEVERITY_WARN, "During reload, change from RunAsDaemon=1 to =0 not allowed. Failing.");
    return -1;
  }
  // A first load has orport -1, so this never fires then; only starting a router listener on
  // reload is refused.
  if (before.orport == 0 && opts->ORPort > 0) {
    log_message(SEVERITY_WARN, "During reload, change from ORPort=0 to >0 not allowed. Failing.");
    return -1;
  }

  return options_validate(opts);
}

// Copies the list keeping its order, by appending through a pointer to the last next field.
option_line_t *lines_copy(const option_line_t *list) {
  option_line_t *head = nullptr, **tail = &head;
  for (; list; list = list->next) {
    *tail = line_new(list->key, list->value, nullptr);
    tail = &(*tail)->next;
  }
  return head;
}

// Two nulls are equal, but null and "" are not.
bool strings_equal(const char *a, const char *b) {
  return (!a && !b) || (a && b && strcmp(a, b) == 0);
}

}  // namespace

// Puts back into fresh every fixed option whose value differs from current, logging each one. It
// returns how many were put back, 0 if none changed.
int options_keep_fixed(const options_t *current, options_t *fresh) {
  kiv_assert(current && fresh);
  // What the process took at start-up and cannot take again: its listeners
  // and address, its keys' home, its user, the name its keys are known by,
  // its worker pool, whether it detached, and the routers it started from.
  static const char *const fixed[] = {
      "ORPort",        "SocksPort",        "DirPort", "MetricsPort", "Address",
      "ORBindAddress", "SocksBindAddress", "DirBindAddress", "DataDirectory", "User",
      "Group",         "Nickname",         "RunAsDaemon",    "NumCpus",       "RouterFile",
  };
  int kept = 0;
  for (const char *name : fixed) {
    const config_var_t *var = nullptr;
    // Looked up by exact spelling; the assert requires every name above to be in config_vars.
    for (const config_var_t &v : config_vars)
      if (!strcmp(v.name, name)) var = &v;
    kiv_assert(var);
    const void *was = reinterpret_cast<const char *>(current) + var->offset;
    void *now = reinterpret_cast<char *>(fresh) + var->offset;
    bool same = true;
    switch (var->type) {
      case OPT_STRING:
        same = strings_equal(*static_cast<const option_string_t *>(was),
                             *static_cast<option_string_t *>(now));
        if (!same) *static_cast<option_string_t *>(now) = *static_cast<const option_string_t *>(was);
        break;
      case OPT_INT:
      case OPT_BOOL:
        // The int is always copied back; when it was already equal this changes nothing.
        same = *static_cast<const int *>(was) == *static_cast<int *>(now);
        *static_cast<int *>(now) = *static_cast<const int *>(was);
        break;
      case OPT_LINES:
        same = option_lines_equal(*static_cast<option_line_t *const *>(was),
                           *static_cast<option_line_t **>(now));
        // The fresh list is freed and replaced by a copy, so the two records never share nodes.
        if (!same) {
          auto **field = static_cast<option_line_t **>(now);
          option_lines_release(*field);
          *field = lines_copy(*static_cast<option_line_t *const *>(was));
        }
        break;
      case OPT_DOUBLE:
        kiv_assert(!"no fixed option is a number with a fraction");
    }
    if (same) continue;
    ++kept;
    log_message(SEVERITY_WARN, "%s cannot change while Kiv runs; keeping its old value. Restart "
                "Kiv to change it.", name);
  }
  return kept;
}

bool metrics_port_parse(const char *value, std::string *address_out, int *port_out) {
  kiv_assert(value && address_out && port_out);
  std::string address = METRICS_BIND_ADDRESS_DEFAULT;
  const char *port_text = value;
  if (const char *colon = std::strchr(value, ':')) {
    address.assign(value, static_cast<size_t>(colon - value));
    uint32_t ignored;
    if (!parse_ipv4(address.c_str(), &ignored)) return false;
    port_text = colon + 1;
  }
  const long port = whole_port_number(port_text);
  // This also rejects port 0 and anything after the digits.
  if (port < 1 || port > PORT_MAX_VALUE) return false;
  *address_out = address;
  *port_out = static_cast<int>(port);
  return true;
}

}  // namespace kiv
