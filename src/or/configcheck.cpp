// Checks of the files a configuration names. See configcheck.h.
#include "configcheck.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "crypto_pk.h"
#include "crypto_x25519.h"
#include "log.h"
#include "platform.h"
#include "policies.h"

namespace kiv {

namespace {

// The directory part of a path ("." for a bare name).
std::string parent_of(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file that will be appended to or replaced: writable if it exists,
// otherwise its directory must let it be created.
bool writable_file(const char *what, const char *path) {
  switch (file_status(path)) {
    case FILE_STATUS_FILE:
      if (access(path, W_OK) == 0) return true;
      log_message(SEVERITY_WARN, "%s '%s' is not writable.", what, path);
      return false;
    case FILE_STATUS_NONE: {
      const std::string dir = parent_of(path);
      if (file_status(dir.c_str()) == FILE_STATUS_DIR && access(dir.c_str(), W_OK | X_OK) == 0)
        return true;
      log_message(SEVERITY_WARN, "%s '%s' cannot be created: '%s' is not a writable directory.",
                  what, path, dir.c_str());
      return false;
    }
    default:
      log_message(SEVERITY_WARN, "%s '%s' is not a file.", what, path);
      return false;
  }
}

// A directory start-up uses, creating it when missing.
bool usable_directory(const char *what, const char *path) {
  switch (file_status(path)) {
    case FILE_STATUS_DIR:
      if (access(path, R_OK | W_OK | X_OK) == 0) return true;
      log_message(SEVERITY_WARN, "%s '%s' is not readable and writable.", what, path);
      return false;
    case FILE_STATUS_NONE: {
      const std::string parent = parent_of(path);
      if (file_status(parent.c_str()) == FILE_STATUS_DIR &&
          access(parent.c_str(), W_OK | X_OK) == 0)
        return true;
      log_message(SEVERITY_WARN, "%s '%s' does not exist and cannot be created in '%s'.", what,
                  path, parent.c_str());
      return false;
    }
    default:
      log_message(SEVERITY_WARN, "%s '%s' is not a directory.", what, path);
      return false;
  }
}

// A private key that start-up would read: fine when absent (it is made),
// otherwise it must read back.
// Whether the key file at path reads back with load (true when there is
// none yet: start-up makes it).
template <typename Load>
bool key_file_readable(const std::string &path, Load load) {
  const file_status_t st = file_status(path.c_str());
  if (st == FILE_STATUS_NONE) return true;
  if (st == FILE_STATUS_FILE && load(path.c_str())) return true;
  log_message(SEVERITY_WARN, "The key in '%s' cannot be read.", path.c_str());
  return false;
}

bool key_readable(const std::string &path) {
  return key_file_readable(path, [](const char *p) {
    crypto_pk_ptr key(crypto_pk_new());
    return crypto_pk_load_private_file(key.get(), p) == 0;
  });
}

bool x25519_key_readable(const std::string &path) {
  return key_file_readable(path, [](const char *p) {
    crypto_x25519_t key;
    return crypto_x25519_load_private_file(&key, p) == 0;
  });
}

bool severity_range_ok(const char *value) {
  const std::string level = value;
  const size_t dash = level.find('-');
  const std::string low = level.substr(0, dash);
  bool ok = log_parse_severity(low.c_str()) >= 0;
  if (dash != std::string::npos) {
    const std::string high = level.substr(dash + 1);
    ok = ok && log_parse_severity(high.c_str()) >= log_parse_severity(low.c_str());
  }
  if (!ok)
    log_message(SEVERITY_WARN,
                "Log severity '%s' is not one of err|warn|notice|info|debug, nor a range of two "
                "of them from low to high.",
                value);
  return ok;
}

// Every entry of every line parses (at start-up one that does not is only
// skipped, with a warning, which leaves a policy other than the one meant).
bool policy_lines_ok(const option_line_t *lines) {
  bool ok = true;
  for (const option_line_t *l = lines; l; l = l->next) {
    exit_policy_t policy;
    exit_policy_append_list(l->value, &policy);  // warns of each piece it skips
    const std::string value = l->value;
    const int pieces = 1 + static_cast<int>(std::count(value.begin(), value.end(), ','));
    if (exit_policy_len(policy.get()) != pieces) {
      log_message(SEVERITY_WARN, "%s '%s' has entries that do not parse.", l->key, l->value);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

int options_check_files(const options_t *opts) {
  bool ok = true;
  for (const option_line_t *l = opts->LogLines; l; l = l->next) {
    if (!strcasecmp(l->key, "LogLevel"))
      ok &= severity_range_ok(l->value);
    else
      ok &= writable_file("LogFile", l->value);
  }
  if (opts->DebugLogFile) ok &= writable_file("DebugLogFile", opts->DebugLogFile);
  if (opts->PidFile) ok &= writable_file("PidFile", opts->PidFile);
  ok &= policy_lines_ok(opts->ExitPolicy);
  ok &= policy_lines_ok(opts->SocksPolicy);
  ok &= policy_lines_ok(opts->MetricsPolicy);

  if (opts->DirPort && !opts->ORPort) {
    log_message(SEVERITY_WARN, "DirPort is set but ORPort is not: a directory server must also be "
                "a router.");
    ok = false;
  }
  if (opts->DataDirectory && usable_directory("DataDirectory", opts->DataDirectory)) {
    const std::string data = opts->DataDirectory.get();
    ok &= key_readable(data + "/keys/identity.key");
    ok &= key_readable(data + "/keys/onion.key");
    ok &= x25519_key_readable(data + "/keys/onion-x25519.key");
  } else if (opts->DataDirectory) {
    ok = false;
  }

  std::vector<hidden_service_config_t> services;
  if (hidden_service_lines_parse(opts->HiddenServiceLines, &services) == 0) {
    for (const hidden_service_config_t &s : services) {
      if (usable_directory("HiddenServiceDir", s.dir.c_str()))
        ok &= key_readable(s.dir + "/private_key");
      else
        ok = false;
    }
  }

  if (opts->RouterFile) {
    char *text = read_file(opts->RouterFile);
    if (!text) {
      log_message(SEVERITY_WARN, "RouterFile '%s' cannot be read.", opts->RouterFile.get());
      ok = false;
    } else {
      std::free(text);
    }
  }
  if (opts->User && !getpwnam(opts->User)) {
    log_message(SEVERITY_WARN, "User '%s' does not exist.", opts->User.get());
    ok = false;
  }
  if (opts->Group && !getgrnam(opts->Group)) {
    log_message(SEVERITY_WARN, "Group '%s' does not exist.", opts->Group.get());
    ok = false;
  }
  return ok ? 0 : -1;
}

}  // namespace kiv
