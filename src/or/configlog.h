// The node's logs as its configuration asks: LogLevel/LogFile pairs and
// DebugLogFile, opened in place of the temporary start-up log (at start-up
// and again on every reload).
#pragma once

#include "config.h"

namespace kiv {

// Opens the configured logs (LogLevel/LogFile pairs, DebugLogFile), replacing
// the temporary start-up log. Returns 0 or -1 on a bad severity or a log file
// that cannot be opened.
[[nodiscard]] int options_open_logs(const options_t *opts);
// Opens one log for a LogLevel line and/or a LogFile line (either may be
// null). Returns 0 or -1.
[[nodiscard]] int add_log_from_options(const option_line_t *level_line,
                                       const option_line_t *file_line, int is_daemon);

}  // namespace kiv
