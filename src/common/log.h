// Process-wide logging: one line per message, written to every destination
// whose severity range covers it.
#pragma once

#include <cstdio>

namespace kiv {

constexpr int SEVERITY_DEBUG = 0;
constexpr int SEVERITY_INFO = 1;
constexpr int SEVERITY_NOTICE = 2;
constexpr int SEVERITY_WARN = 3;
constexpr int SEVERITY_ERR = 4;

// Size of the buffer one line is formatted into, and the longest line kept
// (longer ones are cut there and still end with a newline).
constexpr int LOG_LINE_BUF_LEN = 10024;
constexpr int LOG_LINE_MAX_PIECES = 10022;
constexpr int LOG_LINE_CUT_LEN = 10021;

struct log_dest_t {
  log_dest_t *next = nullptr;
  char *filename = nullptr;
  FILE *file = nullptr;
  int needs_close = 0;
  int min_severity = 0;
  int max_severity = 0;
  int is_temporary = 0;
};

// Formats the message once and writes it to each matching destination,
// flushing each at once. Never fails towards the caller.
void log_message(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
// As log_message, with "%s(): " and the caller's function name before the text.
void log_message_fn(int severity, const char *fn, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// True when some destination takes messages of this severity: lets a hot
// path skip building the arguments of a message nobody would see.
bool log_enabled(int severity);

void log_add_stream(int min_severity, int max_severity, const char *label, FILE *stream);
// Returns -1 (adding nothing) when the file cannot be opened for appending.
int log_add_file(int min_severity, int max_severity, const char *filename);
void log_add_temp();
void log_close_temp();
// Removes every destination; for tests and for a process about to exit.
void log_free_all();
int log_parse_severity(const char *name);
const char *log_severity_name(int severity);

}  // namespace kiv
