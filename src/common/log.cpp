#include "log.h"

#include <strings.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "util.h"

namespace kiv {

namespace {

struct log_dest_t {
  log_dest_t *next = nullptr;
  char *filename = nullptr;
  FILE *file = nullptr;
  int needs_close = 0;
  int min_severity = 0;
  int max_severity = 0;
  int is_temporary = 0;
};

// The destinations are walked by every thread that logs (the main thread,
// CPU and DNS workers) and changed by the main thread (start-up, a reload
// or a log rotation, exit). Both hold the lock, so a destination is never
// closed or freed under a thread writing to it. (A plain lock: the writes
// to one file are one at a time anyway, and a lock shared by readers would
// let busy workers keep a reload waiting. Nothing logs while holding it.)
std::mutex logfiles_lock;
log_dest_t *logfiles = nullptr;
// The lowest severity any destination takes (INT_MAX with none): a message
// below it returns before its arguments are even gathered, and without
// touching the lock, which matters for the debug lines on the path of
// every cell.
std::atomic<int> lowest_severity{INT_MAX};

void lowest_severity_update() {
  int lowest = INT_MAX;
  for (const log_dest_t *d = logfiles; d; d = d->next)
    if (d->file && d->min_severity < lowest && d->min_severity <= d->max_severity)
      lowest = d->min_severity;
  lowest_severity.store(lowest, std::memory_order_relaxed);
}

bool below_every_destination(int severity) {
  return severity < lowest_severity.load(std::memory_order_relaxed);
}
// During a reopen: the first of the old destinations (the new ones are
// added in front of it). Under logfiles_lock.
log_dest_t *reopen_mark = nullptr;
bool reopening = false;
// Set while the main loop's pass runs (log_hold_flushes); `held_output`
// says some destination has lines not yet flushed. Both under the lock but
// for the flag's reads.
std::atomic<bool> flushes_held{false};
bool held_output = false;
// Set during start-up, read by every thread that logs.
std::atomic<bool> microsecond_stamps{false};

const char *const severity_names[] = {"debug", "info", "notice", "warn", "err"};

// Appends one bounded piece; returns false when it did not fit, in which case
// the line is cut.
bool append_piece(char *buf, size_t *len, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));
bool append_piece(char *buf, size_t *len, const char *format, va_list ap) {
  size_t room = LOG_LINE_MAX_PIECES - *len;
  int n = vsnprintf(buf + *len, room + 1, format, ap);
  if (n < 0 || static_cast<size_t>(n) > room) {
    *len = LOG_LINE_MAX_PIECES;
    return false;
  }
  *len += static_cast<size_t>(n);
  return true;
}

bool append_fmt(char *buf, size_t *len, const char *format, ...) __attribute__((format(printf, 3, 4)));
bool append_fmt(char *buf, size_t *len, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  bool ok = append_piece(buf, len, format, ap);
  va_end(ap);
  return ok;
}

size_t format_line(char *buf, int severity, const char *fn, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));
size_t format_line(char *buf, int severity, const char *fn, const char *format, va_list ap) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  time_t t = now.tv_sec;
  struct tm tm;
  localtime_r(&t, &tm);
  size_t len = strftime(buf, LOG_LINE_MAX_PIECES, "%b %d %H:%M:%S", &tm);
  bool ok = microsecond_stamps.load(std::memory_order_relaxed)
                ? append_fmt(buf, &len, ".%.6ld [%s] ", static_cast<long>(now.tv_usec),
                             log_severity_name(severity))
                : append_fmt(buf, &len, ".%.3ld [%s] ", static_cast<long>(now.tv_usec) / 1000,
                             log_severity_name(severity));
  if (ok && fn) ok = append_fmt(buf, &len, "%s(): ", fn);
  if (ok) ok = append_piece(buf, &len, format, ap);
  if (!ok) len = LOG_LINE_CUT_LEN;
  buf[len++] = '\n';
  buf[len] = '\0';
  return len;
}

void log_vmessage(int severity, const char *fn, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));
void log_vmessage(int severity, const char *fn, const char *format, va_list ap) {
  kiv_assert(format);
  // Callers often log between a failing call and their look at errno.
  const int saved_errno = errno;
  char buf[LOG_LINE_BUF_LEN];
  size_t len = 0;
  bool formatted = false;
  std::lock_guard<std::mutex> hold(logfiles_lock);
  for (log_dest_t *d = logfiles; d; d = d->next) {
    if (d->min_severity > severity || d->max_severity < severity || !d->file) continue;
    if (!formatted) {
      len = format_line(buf, severity, fn, format, ap);
      formatted = true;
    }
    // A failed write (full disk, closed stream) is ignored: the logger cannot
    // report on itself, and losing a line beats losing the process.
    (void)fwrite(buf, 1, len, d->file);
    if (severity >= SEVERITY_WARN || !flushes_held.load(std::memory_order_relaxed)) {
      (void)fflush(d->file);
    } else {
      held_output = true;
    }
  }
  errno = saved_errno;
}

void free_dest(log_dest_t *d) {
  if (d->needs_close && d->file) fclose(d->file);
  std::free(d->filename);
  delete d;
}

// Frees a chain of destinations taken off the list (after the lock is
// released: closing a file may take a while, and nobody can reach them).
void free_chain(log_dest_t *d) {
  while (d) {
    log_dest_t *next = d->next;
    free_dest(d);
    d = next;
  }
}

// Puts a new destination at the front of the list.
void add_dest(int min_severity, int max_severity, const char *label, FILE *stream,
              int needs_close, int is_temporary) {
  auto *d = new log_dest_t;
  d->filename = mem_strdup(label);
  d->file = stream;
  d->needs_close = needs_close;
  d->is_temporary = is_temporary;
  d->min_severity = min_severity;
  d->max_severity = max_severity;
  std::lock_guard<std::mutex> hold(logfiles_lock);
  d->next = logfiles;
  logfiles = d;
  lowest_severity_update();
}

}  // namespace

void log_message(int severity, const char *format, ...) {
  if (below_every_destination(severity)) return;
  va_list ap;
  va_start(ap, format);
  log_vmessage(severity, nullptr, format, ap);
  va_end(ap);
}

void log_message_fn(int severity, const char *fn, const char *format, ...) {
  if (below_every_destination(severity)) return;
  va_list ap;
  va_start(ap, format);
  log_vmessage(severity, fn, format, ap);
  va_end(ap);
}

void log_hold_flushes() { flushes_held.store(true, std::memory_order_relaxed); }

void log_flush_held() {
  std::lock_guard<std::mutex> hold(logfiles_lock);
  flushes_held.store(false, std::memory_order_relaxed);
  if (!held_output) return;
  held_output = false;
  for (log_dest_t *d = logfiles; d; d = d->next)
    if (d->file) (void)fflush(d->file);
}

bool log_enabled(int severity) {
  if (below_every_destination(severity)) return false;
  std::lock_guard<std::mutex> hold(logfiles_lock);
  for (const log_dest_t *d = logfiles; d; d = d->next)
    if (d->min_severity <= severity && severity <= d->max_severity && d->file) return true;
  return false;
}

void log_add_stream(int min_severity, int max_severity, const char *label, FILE *stream) {
  add_dest(min_severity, max_severity, label, stream, 0, 0);
}

int log_add_file(int min_severity, int max_severity, const char *filename) {
  FILE *f = fopen(filename, "a");
  if (!f) return -1;
  add_dest(min_severity, max_severity, filename, f, 1, 0);
  return 0;
}

void log_add_temp() { add_dest(SEVERITY_INFO, SEVERITY_ERR, "<temp>", stdout, 0, 1); }

void log_reopen_begin() {
  std::lock_guard<std::mutex> hold(logfiles_lock);
  reopen_mark = logfiles;
  reopening = true;
}

void log_reopen_commit() {
  // (Asserted before the lock is taken: a failed assertion logs.)
  kiv_assert(reopening);
  log_dest_t *old = nullptr;
  {
    std::lock_guard<std::mutex> hold(logfiles_lock);
    log_dest_t **p = &logfiles;
    while (*p && *p != reopen_mark) p = &(*p)->next;
    *p = nullptr;
    old = reopen_mark;
    reopen_mark = nullptr;
    reopening = false;
    lowest_severity_update();
  }
  free_chain(old);
}

void log_reopen_abort() {
  kiv_assert(reopening);
  log_dest_t *fresh = nullptr;
  {
    std::lock_guard<std::mutex> hold(logfiles_lock);
    if (logfiles != reopen_mark) {
      fresh = logfiles;
      log_dest_t *last = logfiles;
      while (last->next != reopen_mark) last = last->next;
      last->next = nullptr;
      logfiles = reopen_mark;
    }
    reopen_mark = nullptr;
    reopening = false;
    lowest_severity_update();
  }
  free_chain(fresh);
}

void log_close_temp() {
  log_dest_t *gone = nullptr;
  {
    std::lock_guard<std::mutex> hold(logfiles_lock);
    log_dest_t **p = &logfiles;
    while (*p) {
      if ((*p)->is_temporary) {
        log_dest_t *victim = *p;
        *p = victim->next;
        victim->next = gone;
        gone = victim;
      } else {
        p = &(*p)->next;
      }
    }
    lowest_severity_update();
  }
  free_chain(gone);
}

void log_free_all() {
  log_dest_t *all = nullptr;
  {
    std::lock_guard<std::mutex> hold(logfiles_lock);
    all = logfiles;
    logfiles = nullptr;
    lowest_severity_update();
  }
  free_chain(all);
}

int log_parse_severity(const char *name) {
  for (int i = SEVERITY_ERR; i >= SEVERITY_DEBUG; --i)
    if (strcasecmp(name, severity_names[i]) == 0) return i;
  return -1;
}

void log_set_microseconds(bool on) { microsecond_stamps.store(on, std::memory_order_relaxed); }

const char *log_severity_name(int severity) {
  if (severity < SEVERITY_DEBUG || severity > SEVERITY_ERR) return "UNKNOWN";
  return severity_names[severity];
}

namespace {
// Worker threads share some limiters with the main thread.
std::mutex ratelim_lock;
unsigned ratelim_epoch = 1;  // under ratelim_lock
// Every message a limiter has held back since the process started.
std::atomic<uint64_t> ratelim_suppressed_total{0};
}  // namespace

uint64_t log_ratelim_suppressed_total() { return ratelim_suppressed_total.load(); }

void log_ratelim_reset_all() {
  std::lock_guard<std::mutex> hold(ratelim_lock);
  ++ratelim_epoch;
}

bool log_ratelim_check(log_ratelim_t *rl, time_t now, unsigned *suppressed_out) {
  std::lock_guard<std::mutex> hold(ratelim_lock);
  if (rl->epoch != ratelim_epoch) {
    rl->epoch = ratelim_epoch;
    rl->last = 0;
    rl->suppressed = 0;
  }
  if (rl->last && now >= rl->last && now < rl->last + rl->interval) {
    ++rl->suppressed;
    ++ratelim_suppressed_total;
    return false;
  }
  rl->last = now;
  if (suppressed_out) *suppressed_out = rl->suppressed;
  rl->suppressed = 0;
  return true;
}

}  // namespace kiv
