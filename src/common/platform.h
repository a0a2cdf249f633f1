// The thin layer between the node and the operating system: whole-file
// reading and crash-safe writing, directory checks, time of day and calendar
// arithmetic, socket helpers, address parsing and host-name lookup, worker
// threads, the mutex, the configuration-line reader and the process hooks
// (user switching, detaching, pid file). The rest of the program goes
// through these instead of calling the system directly for these services.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace kiv {

// ---- Files and directories ----

enum file_status_t : int {
  FILE_STATUS_ERROR = 0,  // the status query failed, or neither file nor directory
  FILE_STATUS_NONE = 1,   // no such file
  FILE_STATUS_FILE = 2,   // a regular file
  FILE_STATUS_DIR = 3,    // a directory
};

// Longest path write_file accepts once ".tmp" is appended.
constexpr size_t WRITE_FILE_MAX_TMP_NAME = 1023;
// Mode of every file write_file creates and of directories check_directory
// creates: keys live there, so owner only.
constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t PRIVATE_DIR_MODE = 0700;

[[nodiscard]] file_status_t file_status(const char *filename);

// Returns 0 if `dirname` is a directory, creating it (mode 0700) first when it
// is absent and `create` is set; otherwise logs why and returns -1.
[[nodiscard]] int check_directory(const char *dirname, int create);

// Replaces `filename` with `str` so that a crash or a failure at any point
// leaves either the old file or the complete new one: the text goes to
// filename + ".tmp" (created afresh, mode 0600), is synced to disk, and the
// temporary file is then renamed over the target. On failure the temporary
// file is removed, the target is untouched, and -1 is returned.
[[nodiscard]] int write_file(const char *filename, const char *str);

// Returns the whole regular file as a heap block (free with std::free) with a
// NUL after its last byte, or null (logged). `size_out`, when given, receives
// the byte count without the NUL. Names holding characters outside letters,
// digits, ".-_/\" and space are refused.
[[nodiscard]] char *read_file(const char *filename, size_t *size_out = nullptr);

// Whether every character of `name` is one a file name may hold here.
[[nodiscard]] bool filename_is_legal(const char *name);

// Reads the next keyword/value line of a configuration text into `line`
// (`maxlen` bytes). "#" starts a comment; blank lines are skipped. Returns 1
// with *key_out and *value_out pointing into `line`, 0 at the end of the
// stream, -1 on a read error, a keyword without a value, or a line that does
// not fit in `line` (refused rather than split in two).
[[nodiscard]] int read_config_line(char *line, size_t maxlen, FILE *f, char **key_out,
                                   char **value_out);

// ---- Time ----

// The current wall-clock time with microseconds.
void get_time_of_day(struct timeval *now);

// The CPU time this thread has used, in microseconds: what a piece of work
// costs, which waiting for a core shared with other processes does not
// inflate.
[[nodiscard]] int64_t thread_cpu_usec();

// How many times faster than real time the process's clock runs: the speed
// factor ("x120", say) of an accelerated clock that a preloaded time library
// (faketime) gives the process through its FAKETIME setting, read once; 1
// when there is none. Such a library speeds up time() and gettimeofday and
// divides poll timeouts by the factor, in whole milliseconds.
[[nodiscard]] double clock_speed_factor();
// The speed factor written in a FAKETIME setting (its "x<factor>"), or 1 when
// there is none or it is not a number above 1.
[[nodiscard]] double clock_speed_factor_parse(const char *setting);
// A poll timeout (milliseconds of the process's clock) that waits at least
// until timeout_ms has passed under a clock `speed` times faster than real
// time, whose library divides it by speed rounding down: rounded up to a
// whole real millisecond, so that the last fraction of a second is a short
// sleep instead of polls that return at once until the second is over.
[[nodiscard]] int poll_timeout_for_clock_speed(int timeout_ms, double speed);

// Microseconds from `start` to `end`: 0 (logged at info) when end is before
// start, TIME_DIFF_USEC_MAX (logged) when they are 2147 seconds or more apart,
// so that the result always fits a 32-bit count.
constexpr long TIME_DIFF_USEC_MAX = 2147483647L;
[[nodiscard]] long time_diff_usec(const struct timeval *start, const struct timeval *end);

// Seconds since the epoch of a broken-down UTC time (tm_year since 1900,
// tm_mon 0-11, tm_mday, tm_hour, tm_min, tm_sec), whatever the local zone.
// Dates come from network documents, so a date outside 1970 onwards or with a
// field out of its range is logged at warn and gives -1; never a crash.
[[nodiscard]] time_t utc_mktime(const struct tm *tm);

// ---- Sockets and addresses ----

// Puts a socket into non-blocking mode; returns 0 or -1 (logged).
int set_socket_nonblocking(int sock);
// Sends a TCP socket's writes at once (TCP_NODELAY). Cells, stream data and
// worker answers are written as soon as they are ready and are often
// small: waiting to coalesce them (and for the peer's delayed
// acknowledgement) would add tens of milliseconds to every round trip of a
// circuit handshake or a window. Best effort: nothing is reported.
void set_socket_nodelay(int sock);
// Has the kernel end a TCP connection whose peer acknowledges nothing sent
// to it for `seconds` (TCP_USER_TIMEOUT). Best effort: nothing is reported.
void set_socket_user_timeout(int sock, unsigned int seconds);

// The last socket error. When it is "would block" and `sock` is a socket,
// that socket's own pending error (SO_ERROR) is returned instead if set, so
// that a failed non-blocking connect reports its real cause.
[[nodiscard]] int socket_errno(int sock);

// Text for a socket error number; safe from any thread (the text lives in a
// per-thread buffer until that thread's next call).
[[nodiscard]] const char *socket_strerror(int e);

// A connected pair of local stream sockets, result[0] and result[1], both
// blocking and closed on exec. Only AF_UNIX with protocol 0 is accepted
// (errno EAFNOSUPPORT otherwise; EINVAL for a null result). Returns 0, or -1
// with errno set and nothing left open.
[[nodiscard]] int make_socket_pair(int family, int type, int protocol, int result[2]);

// Loop until exactly `count` bytes are written or read, using send/recv when
// `is_socket` is set (never raising SIGPIPE) and write/read otherwise.
// Interrupted calls are retried. write_all returns count or -1; read_all
// returns count, or -1 on an error or on end of file before count bytes.
[[nodiscard]] ssize_t write_all(int fd, const void *buf, size_t count, bool is_socket);
[[nodiscard]] ssize_t read_all(int fd, void *buf, size_t count, bool is_socket);

// Parses a strict dotted quad ("a.b.c.d", each 0-255). Returns 1 with the
// address in network byte order, else 0 and *addr_out untouched.
[[nodiscard]] int parse_ipv4(const char *s, uint32_t *addr_out);
// The dotted quad of an address in host byte order.
std::string format_ipv4(uint32_t host_order_addr);

// Resolves `name` to its first IPv4 address (network byte order); a dotted
// quad is taken as is. Returns 0, 1 for a temporary resolver failure, -1 for
// any other failure; on failure *addr_out is 0.
[[nodiscard]] int lookup_hostname(const char *name, uint32_t *addr_out);

// True for 0.0.0.0/8, 10/8, 127/8, 169.254/16, 172.16/12 and 192.168/16;
// the address is in host byte order.
[[nodiscard]] bool is_internal_ip(uint32_t host_order_addr);

// ---- Threads and the mutex ----

using thread_fn_t = void (*)(void *arg);

// Starts a detached thread running fn(arg); it never receives signals (the
// main thread handles those). Workers are never joined. Returns 0 or -1.
[[nodiscard]] int spawn_thread(thread_fn_t fn, void *arg);
// Ends the calling thread.
[[noreturn]] void spawn_exit();

struct mutex_t {
  pthread_mutex_t handle;
};

// An unowned mutex; failing to create one is fatal.
mutex_t *mutex_new();
void mutex_acquire(mutex_t *m);
void mutex_release(mutex_t *m);
void mutex_free(mutex_t *m);

// ---- Process ----

// Switches the process to `group` (when given) and then to `user` (when
// given; its primary group unless a group is named, plus its supplementary
// groups when running as root). Either may be null. Returns 0 or -1 (logged
// at err); after a successful switch away from root, root cannot be regained.
[[nodiscard]] int switch_user(const char *user, const char *group);

// Detaches from the terminal: forks, starts a new session, forks again and
// changes into `desired_cwd` (or "/" when null). The original process stays
// behind until the detached one calls daemon_finish, then exits with status 0;
// if the detached process dies before that, it exits with status 1. Returns 0
// in the detached process, -1 (logged, nothing forked) on failure.
[[nodiscard]] int daemon_start(const char *desired_cwd);
// Points standard input, output and error at /dev/null and tells the waiting
// original process that start-up succeeded. Does nothing unless
// daemon_start ran.
void daemon_finish();

// Tells the service manager about the node's state ("READY=1",
// "STATUS=...", "RELOADING=1", "STOPPING=1", lines joined by newlines),
// when the node runs under systemd and was built with libsystemd; does
// nothing otherwise.
void platform_notify(const char *state);

// Writes this process's id and a newline to `filename` (crash-safe). Returns
// 0 or -1 (logged).
[[nodiscard]] int write_pid_file(const char *filename);

// The operating system's name and machine, e.g. "Linux x86_64", for the
// router descriptor.
[[nodiscard]] const char *platform_string();

// Makes the process ready for sockets: a write to a socket the peer closed
// must fail with EPIPE, not kill the process, so SIGPIPE is ignored.
// Returns 0. net_layer_cleanup has nothing to undo on this platform.
[[nodiscard]] int net_layer_init();
void net_layer_cleanup();

}  // namespace kiv
