// Process-wide logging: one line per message, written to every destination
// whose severity range covers it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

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

// Formats the message once and writes it to each matching destination,
// flushing each at once (unless flushes are held, below). Never fails
// towards the caller. Safe from any thread, also while the main thread
// changes the destinations.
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
// Reopening every log (a reload): after log_reopen_begin, destinations added
// take messages beside the old ones; log_reopen_commit then closes the old
// ones, or log_reopen_abort closes the new ones and keeps the old.
void log_reopen_begin();
void log_reopen_commit();
void log_reopen_abort();
void log_close_temp();
// Between log_hold_flushes and log_flush_held (the main loop's pass), lines
// below warn gather in their destinations' buffers and leave together at
// the end, in order: on a busy node one pass can log a line per circuit,
// and a write for each costs more than the rest of the line. A warning or
// error still flushes at once, and with it every line before it.
void log_hold_flushes();
void log_flush_held();
// Removes every destination; for tests and for a process about to exit.
void log_free_all();
int log_parse_severity(const char *name);
// With `on`, timestamps carry microseconds (".%06ld") instead of the usual
// milliseconds, for timelines of events less than a millisecond apart.
// Start-up turns it on when KIV_LOG_MICROSECONDS is set in the environment.
void log_set_microseconds(bool on);

// Holds back a message that a peer could otherwise provoke with every cell
// or request: at most one gets out per `interval` seconds.
struct log_ratelim_t {
  int interval = 60;
  time_t last = 0;           // when the last one got out; 0: never
  unsigned suppressed = 0;   // held back since then
  unsigned epoch = 0;        // see log_ratelim_reset_all
};
// Every limiter starts afresh (for tests that look for a message). Checks
// are safe from any thread.
void log_ratelim_reset_all();
// True when a message may be logged at `now`; *suppressed_out then gets the
// number held back since the last one (and the count starts again).
bool log_ratelim_check(log_ratelim_t *rl, time_t now, unsigned *suppressed_out);
// How many messages the limiters have held back since the process started.
uint64_t log_ratelim_suppressed_total();

// log_message through a limiter of its own (one per call site), naming how
// many were held back: "... [N similar messages suppressed]".
#define log_message_ratelim(interval, severity, format, ...)                                  \
  do {                                                                                         \
    static ::kiv::log_ratelim_t kiv_rl_{(interval)};                                           \
    unsigned kiv_held_ = 0;                                                                    \
    if (::kiv::log_ratelim_check(&kiv_rl_, ::time(nullptr), &kiv_held_)) {                    \
      if (kiv_held_)                                                                           \
        ::kiv::log_message((severity), format " [%u similar messages suppressed]", __VA_ARGS__, \
                           kiv_held_);                                                         \
      else                                                                                     \
        ::kiv::log_message((severity), format, __VA_ARGS__);                                   \
    }                                                                                          \
  } while (0)
const char *log_severity_name(int severity);

}  // namespace kiv
