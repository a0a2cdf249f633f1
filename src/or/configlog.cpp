/*
 * Turns the LogLevel and LogFile option lines into open logs. options_open_logs walks the list,
 * pairs each LogFile with a neighbouring LogLevel, and hands each pair to add_log_from_options.
 * That function parses a "low" or "low-high" severity range and opens a file log. With no file
 * named, it opens a stdout log unless the process is a daemon. With no log lines at all, notices
 * and above go to stdout, and the first failure returns -1.
 */
#include "configlog.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "log.h"
#include "platform.h"
#include "util.h"

namespace kiv {

int add_log_from_options(const option_line_t *level_line, const option_line_t *file_line,
                         int is_daemon) {
  // Used when no LogLevel line is given: notice through err.
  int min_severity = SEVERITY_NOTICE, max_severity = SEVERITY_ERR;
  if (level_line) {
    std::string level(level_line->value);
    size_t dash = level.find('-');
    // For "info-warn", low is "info" and high is "warn". A bare "debug" leaves the maximum at err.
    std::string low = dash == std::string::npos ? level : level.substr(0, dash);
    min_severity = log_parse_severity(low.c_str());
    if (min_severity < 0) {
      log_message(SEVERITY_WARN,
                  "Unrecognized log severity '%s': must be one of err|warn|notice|info|debug",
                  low.c_str());
      return -1;
    }
    if (dash != std::string::npos) {
      std::string high = level.substr(dash + 1);
      max_severity = log_parse_severity(high.c_str());
      if (max_severity < 0) {
        log_message(SEVERITY_WARN,
                    "Unrecognized log severity '%s': must be one of err|warn|notice|info|debug",
                    high.c_str());
        return -1;
      }
      if (min_severity > max_severity) {
        // Such a log would stay silent for ever; say so instead.
        log_message(SEVERITY_WARN, "Log severity range '%s' has its minimum above its maximum.",
                    level_line->value);
        return -1;
      }
    }
  }
  if (file_line) {
    if (log_add_file(min_severity, max_severity, file_line->value) < 0) {
      log_message(SEVERITY_WARN, "Cannot write to LogFile '%s': %s.", file_line->value,
                  socket_strerror(errno));
      return -1;
    }
    log_message(SEVERITY_NOTICE, "Successfully opened LogFile '%s', redirecting output.",
                file_line->value);
  } else if (!is_daemon) {
    // A daemon with no LogFile gets no log from this pair. Only a stdout log opened here retires
    // the temporary log.
    log_add_stream(min_severity, max_severity, "<stdout>", stdout);
    log_close_temp();
  }
  return 0;
}

int options_open_logs(const options_t *opts) {
  kiv_assert(opts);
  const option_line_t *line = opts->LogLines;
  if (!line) {
    log_add_stream(SEVERITY_NOTICE, SEVERITY_ERR, "<stdout>", stdout);
    log_close_temp();
  } else if (option_line_is(line, "LogLevel")) {
    // Only at the head of the list does a LogLevel line go with the LogFile
    // line after it; everywhere else it goes with the LogFile line before.
    if (option_line_is(line->next, "LogFile")) {
      // The pair is used up, so the walk resumes after the LogFile line.
      if (add_log_from_options(line, line->next, opts->RunAsDaemon) < 0) return -1;
      line = line->next->next;
    } else if (!line->next) {
      // A LogLevel that is the only line applies to stdout.
      if (add_log_from_options(line, nullptr, opts->RunAsDaemon) < 0) return -1;
      line = nullptr;
    }
  }
  // For LogFile a, LogLevel info, LogFile b: a opens at info, then b opens alone at notice-err.
  while (line) {
    if (option_line_is(line, "LogLevel")) {
      log_message(SEVERITY_WARN, "Two LogLevel options in a row without intervening LogFile");
      line = line->next;
    } else if (option_line_is(line->next, "LogLevel")) {
      // The arguments are swapped here: the level is the following line and the file is this one.
      if (add_log_from_options(line->next, line, opts->RunAsDaemon) < 0) return -1;
      line = line->next->next;
    } else {
      if (add_log_from_options(nullptr, line, opts->RunAsDaemon) < 0) return -1;
      line = line->next;
    }
  }
  // Opens a separate debug-through-err file log alongside any others.
  if (opts->DebugLogFile) {
    log_message(SEVERITY_WARN, "DebugLogFile is deprecated; use LogFile and LogLevel instead");
    if (log_add_file(SEVERITY_DEBUG, SEVERITY_ERR, opts->DebugLogFile) < 0) {
      log_message(SEVERITY_WARN, "Cannot write to LogFile '%s': %s.", opts->DebugLogFile.get(),
                  socket_strerror(errno));
      return -1;
    }
  }
  return 0;
}

}  // namespace kiv
