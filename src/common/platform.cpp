#include "platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "util.h"

#ifdef KIV_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace kiv {

namespace {

// strerror_r comes in two flavours; both end up as a text here.
[[maybe_unused]] const char *strerror_result(int r, const char *buf) {
  return r == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char *strerror_result(const char *r, const char *) { return r; }

const char *errno_text(int e) {
  thread_local char buf[256];
  return strerror_result(strerror_r(e, buf, sizeof(buf)), buf);
}

// Syncs the directory holding `filename` so that a rename into it survives
// a crash. Best effort: the rename itself already happened.
void sync_parent_directory(const char *filename) {
  const char *slash = strrchr(filename, '/');
  std::string dir = !slash ? std::string(".")
                           : std::string(filename, slash == filename ? 1 : slash - filename);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

// ---- Files and directories ----

file_status_t file_status(const char *filename) {
  kiv_assert(filename);
  struct stat st;
  if (stat(filename, &st) < 0) return errno == ENOENT ? FILE_STATUS_NONE : FILE_STATUS_ERROR;
  if (S_ISDIR(st.st_mode)) return FILE_STATUS_DIR;
  if (S_ISREG(st.st_mode)) return FILE_STATUS_FILE;
  return FILE_STATUS_ERROR;
}

int check_directory(const char *dirname, int create) {
  kiv_assert(dirname);
  struct stat st;
  if (stat(dirname, &st) < 0) {
    if (errno != ENOENT) {
      log_message(SEVERITY_WARN, "Directory %s cannot be read: %s", dirname, errno_text(errno));
      return -1;
    }
    if (!create) {
      log_message(SEVERITY_WARN, "Directory %s does not exist.", dirname);
      return -1;
    }
    log_message(SEVERITY_INFO, "Creating directory %s", dirname);
    if (mkdir(dirname, PRIVATE_DIR_MODE) < 0) {
      log_message(SEVERITY_WARN, "Error creating directory %s: %s", dirname, errno_text(errno));
      return -1;
    }
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    log_message(SEVERITY_WARN, "%s is not a directory", dirname);
    return -1;
  }
  return 0;
}

int write_file(const char *filename, const char *str) {
  kiv_assert(filename && str);
  std::string tmpname(filename);
  tmpname += ".tmp";
  if (tmpname.size() > WRITE_FILE_MAX_TMP_NAME) {
    log_message(SEVERITY_WARN, "Filename %s.tmp too long (>1024 chars)", filename);
    return -1;
  }
  const char *tmp = tmpname.c_str();

  // Start from a fresh file: a temporary file left by an earlier crash (or
  // planted there) must decide neither the mode nor, as a symlink, where the
  // bytes go.
  if (unlink(tmp) < 0 && errno != ENOENT) {
    log_message(SEVERITY_WARN, "Couldn't open %s for writing: %s", tmp, errno_text(errno));
    return -1;
  }
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) {
    log_message(SEVERITY_WARN, "Couldn't open %s for writing: %s", tmp, errno_text(errno));
    return -1;
  }
  auto fail_after_open = [&](int e) {
    log_message(SEVERITY_WARN, "Error writing to %s: %s", tmp, errno_text(e));
    if (fd >= 0) close(fd);
    unlink(tmp);
    return -1;
  };
  // The umask may have taken bits away; the owner must be able to rewrite it.
  if (fchmod(fd, PRIVATE_FILE_MODE) < 0) return fail_after_open(errno);
  size_t len = strlen(str);
  if (write_all(fd, str, len, false) != static_cast<ssize_t>(len)) return fail_after_open(errno);
  // The data must be on disk before the rename makes it the file; otherwise
  // a crash could leave the new name pointing at an empty file.
  if (fsync(fd) < 0) return fail_after_open(errno);
  int rc = close(fd);
  fd = -1;
  if (rc < 0) return fail_after_open(errno);

  // rename() replaces the target atomically, so the old copy is not removed
  // first: at every instant the path holds either the old or the new file.
  struct stat st;
  if (stat(filename, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      log_message(SEVERITY_WARN, "Error replacing %s: is directory", filename);
      unlink(tmp);
      return -1;
    }
  } else if (errno != ENOENT) {
    log_message(SEVERITY_WARN, "Error replacing %s: %s", filename, errno_text(errno));
    unlink(tmp);
    return -1;
  }
  if (rename(tmp, filename) < 0) {
    log_message(SEVERITY_WARN, "Error replacing %s: %s", filename, errno_text(errno));
    unlink(tmp);
    return -1;
  }
  sync_parent_directory(filename);
  return 0;
}

bool filename_is_legal(const char *name) {
  kiv_assert(name);
  for (const char *p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == '/' || c == '\\' || c == ' ';
    if (!ok) return false;
  }
  return true;
}

char *read_file(const char *filename, size_t *size_out) {
  kiv_assert(filename);
  if (!filename_is_legal(filename)) {
    log_message(SEVERITY_WARN, "Filename %s contains illegal characters.", filename);
    return nullptr;
  }
  struct stat st;
  if (stat(filename, &st) < 0) {
    log_message(SEVERITY_INFO, "Could not stat %s.", filename);
    return nullptr;
  }
  // Only regular files: a directory cannot be read and a FIFO could block
  // the process for ever.
  int fd = S_ISREG(st.st_mode) ? open(filename, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    log_message(SEVERITY_WARN, "Could not open %s.", filename);
    return nullptr;
  }
  // Size the read from what was opened, in case the name moved meanwhile.
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    log_message(SEVERITY_WARN, "Could not open %s.", filename);
    close(fd);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char *buf = static_cast<char *>(mem_alloc(size + 1));
  if (read_all(fd, buf, size, false) != static_cast<ssize_t>(size)) {
    log_message(SEVERITY_WARN, "Couldn't read all %ld bytes of file '%s'.",
                static_cast<long>(size), filename);
    std::free(buf);
    close(fd);
    return nullptr;
  }
  close(fd);
  buf[size] = '\0';
  if (size_out) *size_out = size;
  return buf;
}

int read_config_line(char *line, size_t maxlen, FILE *f, char **key_out, char **value_out) {
  kiv_assert(line && maxlen >= 2 && maxlen <= INT_MAX && f && key_out && value_out);
  for (;;) {
    if (!fgets(line, static_cast<int>(maxlen), f)) return ferror(f) ? -1 : 0;
    size_t len = strlen(line);
    if (len == maxlen - 1 && line[len - 1] != '\n') {
      // The buffer filled before the end of the line. Splitting it would turn
      // its tail into a line of its own, so refuse it instead.
      int c = fgetc(f);
      if (c == EOF && ferror(f)) return -1;
      if (c != EOF && c != '\n') {
        log_message(SEVERITY_WARN, "Line longer than %d characters. Failing.",
                    static_cast<int>(maxlen - 2));
        return -1;
      }
    }
    char *hash = strchr(line, '#');
    if (hash) *hash = '\0';
    char *end = line + strlen(line);
    while (end > line && isspace(static_cast<unsigned char>(end[-1]))) --end;
    *end = '\0';
    char *key = line;
    while (isspace(static_cast<unsigned char>(*key))) ++key;
    if (!*key) continue;

    char *p = key;
    while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    if (!*p) {
      // Trailing space is gone, so white space after the keyword always
      // has a value after it; no white space means no value.
      log_message(SEVERITY_WARN, "Line has keyword '%s' but no value. Failing.", key);
      return -1;
    }
    *p++ = '\0';
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    log_message(SEVERITY_DEBUG, "got keyword '%s', value '%s'", key, p);
    *key_out = key;
    *value_out = p;
    return 1;
  }
}

// ---- Time ----

void get_time_of_day(struct timeval *now) {
  kiv_assert(now);
  gettimeofday(now, nullptr);
}

int64_t thread_cpu_usec() {
  struct timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) < 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double clock_speed_factor_parse(const char *setting) {
  if (!setting) return 1;
  const char *x = std::strchr(setting, 'x');
  if (!x) return 1;
  char *end = nullptr;
  const double speed = std::strtod(x + 1, &end);
  if (end == x + 1 || !(speed > 1) || speed > 1e6) return 1;
  return speed;
}

double clock_speed_factor() {
  static const double speed = clock_speed_factor_parse(std::getenv("FAKETIME"));
  return speed;
}

int poll_timeout_for_clock_speed(int timeout_ms, double speed) {
  if (timeout_ms <= 0 || speed <= 1) return timeout_ms;
  const double real_ms = std::ceil(timeout_ms / speed);
  return static_cast<int>(std::min(real_ms * speed + 0.5, 2147483647.0));
}

long time_diff_usec(const struct timeval *start, const struct timeval *end) {
  kiv_assert(start && end);
  constexpr long MAX_SECONDS = 2147;  // beyond this the microseconds overflow 32 bits
  long secs = static_cast<long>(end->tv_sec) - static_cast<long>(start->tv_sec);
  if (secs + 1 > MAX_SECONDS) {
    log_message(SEVERITY_WARN, "comparing times too far apart.");
    return TIME_DIFF_USEC_MAX;
  }
  long diff = secs < -MAX_SECONDS ? -1
                                  : secs * 1000000L + (static_cast<long>(end->tv_usec) -
                                                       static_cast<long>(start->tv_usec));
  if (diff < 0) {
    log_message(SEVERITY_INFO, "start (%ld.%ld) is after end (%ld.%ld). Returning 0.",
                static_cast<long>(start->tv_sec), static_cast<long>(start->tv_usec),
                static_cast<long>(end->tv_sec), static_cast<long>(end->tv_usec));
    return 0;
  }
  return diff;
}

namespace {

bool is_leap_year(int64_t year) {
  return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
}

constexpr int MONTH_DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

time_t utc_mktime(const struct tm *tm) {
  kiv_assert(tm);
  int64_t year = static_cast<int64_t>(tm->tm_year) + 1900;
  bool month_ok = tm->tm_mon >= 0 && tm->tm_mon <= 11;
  int month_len = month_ok ? MONTH_DAYS[tm->tm_mon] + (tm->tm_mon == 1 && is_leap_year(year)) : 0;
  // These fields come from documents other nodes wrote, so a bad one is an
  // unparseable date for the caller to refuse, never an assertion.
  if (year < 1970 || !month_ok || tm->tm_mday < 1 || tm->tm_mday > month_len ||
      tm->tm_hour < 0 || tm->tm_hour > 23 || tm->tm_min < 0 || tm->tm_min > 59 ||
      tm->tm_sec < 0 || tm->tm_sec > 60) {
    log_message(SEVERITY_WARN,
                "Date out of range: year %lld, month %d, day %d, time %d:%d:%d.",
                static_cast<long long>(year), tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
                tm->tm_min, tm->tm_sec);
    return -1;
  }
  const int64_t y1 = 1969, y2 = year - 1;
  int64_t days = 365 * (year - 1970) + (y2 / 4 - y1 / 4) - (y2 / 100 - y1 / 100) +
                 (y2 / 400 - y1 / 400);
  for (int m = 0; m < tm->tm_mon; ++m) days += MONTH_DAYS[m];
  if (tm->tm_mon > 1 && is_leap_year(year)) ++days;
  // Every year an int can name stays far inside 64 bits here.
  int64_t result = (days + tm->tm_mday - 1) * 86400 + tm->tm_hour * 3600 + tm->tm_min * 60 +
                   tm->tm_sec;
  if constexpr (sizeof(time_t) < sizeof(int64_t)) {
    if (result > static_cast<int64_t>(INT32_MAX)) {
      log_message(SEVERITY_WARN, "Date out of range: year %lld.", static_cast<long long>(year));
      return -1;
    }
  }
  return static_cast<time_t>(result);
}

// ---- Sockets and addresses ----

int set_socket_nonblocking(int sock) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
    log_message(SEVERITY_WARN, "Couldn't set socket %d non-blocking: %s", sock,
                errno_text(errno));
    return -1;
  }
  return 0;
}

void set_socket_nodelay(int sock) {
  int one = 1;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_socket_user_timeout(int sock, unsigned int seconds) {
  unsigned int msec = seconds * 1000;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &msec, sizeof msec);
}

int socket_errno(int sock) {
  int e = errno;
  if ((e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS) && sock >= 0) {
    int pending = 0;
    socklen_t len = sizeof(pending);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending) e = pending;
  }
  return e;
}

const char *socket_strerror(int e) { return errno_text(e); }

int make_socket_pair(int family, int type, int protocol, int result[2]) {
  if (family != AF_UNIX || protocol != 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (!result) {
    errno = EINVAL;
    return -1;
  }
  // The kernel's own pair: connected by construction, so no other local
  // process can slip in the way a loopback listener would allow.
  int fds[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) < 0) return -1;
  result[0] = fds[0];
  result[1] = fds[1];
  return 0;
}

ssize_t write_all(int fd, const void *buf, size_t count, bool is_socket) {
  kiv_assert(buf || count == 0);
  kiv_assert(count <= static_cast<size_t>(SSIZE_MAX));
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t r = is_socket ? send(fd, p + done, count - done, MSG_NOSIGNAL)
                          : write(fd, p + done, count - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(count);
}

ssize_t read_all(int fd, void *buf, size_t count, bool is_socket) {
  kiv_assert(buf || count == 0);
  kiv_assert(count <= static_cast<size_t>(SSIZE_MAX));
  char *p = static_cast<char *>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t r = is_socket ? recv(fd, p + done, count - done, 0) : read(fd, p + done, count - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return -1;  // end of file before count bytes
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(count);
}

int parse_ipv4(const char *s, uint32_t *addr_out) {
  kiv_assert(s && addr_out);
  // inet_pton takes only the four-part decimal form, and tells the
  // all-ones address apart from a failure.
  struct in_addr in;
  if (inet_pton(AF_INET, s, &in) != 1) return 0;
  *addr_out = in.s_addr;
  return 1;
}

std::string format_ipv4(uint32_t host_order_addr) {
  struct in_addr in;
  in.s_addr = htonl(host_order_addr);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

int lookup_hostname(const char *name, uint32_t *addr_out) {
  kiv_assert(name && addr_out);
  if (parse_ipv4(name, addr_out)) return 0;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  int err = getaddrinfo(name, nullptr, &hints, &res);
  if (err != 0) {
    *addr_out = 0;
    return err == EAI_AGAIN ? 1 : -1;
  }
  // Take the first answer that really is an IPv4 socket address; anything
  // else the resolver returns is skipped, not trusted.
  for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr || ai->ai_addrlen < sizeof(sockaddr_in))
      continue;
    struct sockaddr_in sin;
    memcpy(&sin, ai->ai_addr, sizeof(sin));
    *addr_out = sin.sin_addr.s_addr;
    freeaddrinfo(res);
    return 0;
  }
  freeaddrinfo(res);
  *addr_out = 0;
  return -1;
}

bool is_internal_ip(uint32_t ip) {
  return (ip & 0xff000000u) == 0x00000000u ||  // 0/8
         (ip & 0xff000000u) == 0x0a000000u ||  // 10/8
         (ip & 0xff000000u) == 0x7f000000u ||  // 127/8
         (ip & 0xffff0000u) == 0xa9fe0000u ||  // 169.254/16
         (ip & 0xfff00000u) == 0xac100000u ||  // 172.16/12
         (ip & 0xffff0000u) == 0xc0a80000u;    // 192.168/16
}

// ---- Threads and the mutex ----

namespace {

struct thread_start_t {
  thread_fn_t fn;
  void *arg;
};

void *thread_trampoline(void *p) {
  auto *start = static_cast<thread_start_t *>(p);
  thread_fn_t fn = start->fn;
  void *arg = start->arg;
  delete start;
  fn(arg);
  return nullptr;
}

}  // namespace

int spawn_thread(thread_fn_t fn, void *arg) {
  kiv_assert(fn);
  auto *start = new thread_start_t{fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread inherits a mask with every signal blocked, so that signals
  // always reach the main thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  int r = pthread_create(&thread, &attr, thread_trampoline, start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete start;
    log_message(SEVERITY_WARN, "Unable to start a thread: %s", errno_text(r));
    return -1;
  }
  return 0;
}

void spawn_exit() { pthread_exit(nullptr); }

mutex_t *mutex_new() {
  auto *m = new mutex_t;
  int r = pthread_mutex_init(&m->handle, nullptr);
  kiv_assert(r == 0);
  return m;
}

void mutex_acquire(mutex_t *m) {
  kiv_assert(m);
  int r = pthread_mutex_lock(&m->handle);
  if (r != 0) log_message(SEVERITY_WARN, "Failed to acquire mutex: %d", r);
}

void mutex_release(mutex_t *m) {
  kiv_assert(m);
  int r = pthread_mutex_unlock(&m->handle);
  if (r != 0) log_message(SEVERITY_WARN, "Failed to release mutex: %d", r);
}

void mutex_free(mutex_t *m) {
  if (!m) return;
  pthread_mutex_destroy(&m->handle);
  delete m;
}

// ---- Process ----

int switch_user(const char *user, const char *group) {
  if (!user && !group) return 0;
  uid_t uid = getuid();
  gid_t gid = getgid();
  const char *user_name = nullptr;
  if (user) {
    struct passwd *pw = getpwnam(user);
    if (!pw) {
      log_message(SEVERITY_ERR, "User '%s' not found.", user);
      return -1;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    user_name = user;
  }
  if (group) {
    struct group *gr = getgrnam(group);
    if (!gr) {
      log_message(SEVERITY_ERR, "Group '%s' not found.", group);
      return -1;
    }
    gid = gr->gr_gid;
  }
  // Group first: once the user is switched away from root, changing the
  // group is no longer allowed.
  if (setgid(gid) < 0) {
    log_message(SEVERITY_ERR, "Error setting group id to %lu: %s",
                static_cast<unsigned long>(gid), errno_text(errno));
    return -1;
  }
  if (geteuid() == 0) {
    // Drop root's supplementary groups: the user's own ones, or none.
    int r = user_name ? initgroups(user_name, gid) : setgroups(0, nullptr);
    if (r < 0) {
      log_message(SEVERITY_ERR, "Error setting supplementary groups: %s", errno_text(errno));
      return -1;
    }
  }
  if (user) {
    if (setuid(uid) < 0) {
      log_message(SEVERITY_ERR, "Error setting user id to %lu (%s): %s",
                  static_cast<unsigned long>(uid), user, errno_text(errno));
      return -1;
    }
    if (uid != 0 && setuid(0) == 0) {
      log_message(SEVERITY_ERR, "Switched to user '%s' but could regain root. Failing.", user);
      return -1;
    }
  }
  log_message(SEVERITY_NOTICE, "Running as user id %lu, group id %lu.",
              static_cast<unsigned long>(getuid()), static_cast<unsigned long>(getgid()));
  return 0;
}

namespace {

// Write end of the pipe on which the detached process tells the original one
// that start-up went well; -1 when not detaching.
int daemon_pipe_fd = -1;
bool daemon_started = false;
constexpr char DAEMON_STARTED_BYTE = '1';

}  // namespace

int daemon_start(const char *desired_cwd) {
  if (daemon_started) return 0;
  const char *cwd = desired_cwd ? desired_cwd : "/";
  // The data directory may not exist yet on a first start; it is ours to
  // create (the user has already been switched).
  if (desired_cwd && check_directory(desired_cwd, 1) < 0) return -1;
  // Nothing buffered may be written twice by both processes.
  fflush(stdout);
  fflush(stderr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    log_message(SEVERITY_ERR, "Couldn't create a pipe to detach: %s", errno_text(errno));
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    log_message(SEVERITY_ERR, "Couldn't fork to detach: %s", errno_text(errno));
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid > 0) {
    // The original process: it stays until the daemon has started, so that
    // whoever launched it learns whether start-up succeeded.
    close(fds[1]);
    char c = 0;
    ssize_t r;
    do {
      r = read(fds[0], &c, 1);
    } while (r < 0 && errno == EINTR);
    _exit(r == 1 && c == DAEMON_STARTED_BYTE ? 0 : 1);
  }
  close(fds[0]);
  // From here on failures return -1: start-up fails, this process ends, the
  // pipe closes, and the original process exits with status 1.
  if (setsid() < 0) {
    log_message(SEVERITY_ERR, "Couldn't start a new session: %s", errno_text(errno));
    close(fds[1]);
    return -1;
  }
  // A second fork so that the daemon is not a session leader and can never
  // acquire a controlling terminal again.
  pid = fork();
  if (pid < 0) {
    log_message(SEVERITY_ERR, "Couldn't fork to detach: %s", errno_text(errno));
    close(fds[1]);
    return -1;
  }
  if (pid > 0) _exit(0);
  if (chdir(cwd) < 0) {
    log_message(SEVERITY_ERR, "Couldn't change to directory %s: %s", cwd, errno_text(errno));
    close(fds[1]);
    return -1;
  }
  daemon_pipe_fd = fds[1];
  daemon_started = true;
  return 0;
}

void daemon_finish() {
  if (!daemon_started || daemon_pipe_fd < 0) return;
  fflush(stdout);
  fflush(stderr);
  int nullfd = open("/dev/null", O_RDWR);
  if (nullfd < 0) {
    log_message(SEVERITY_ERR, "Couldn't open /dev/null: %s", errno_text(errno));
  } else {
    dup2(nullfd, STDIN_FILENO);
    dup2(nullfd, STDOUT_FILENO);
    dup2(nullfd, STDERR_FILENO);
    if (nullfd > STDERR_FILENO) close(nullfd);
  }
  char c = DAEMON_STARTED_BYTE;
  (void)write_all(daemon_pipe_fd, &c, 1, false);
  close(daemon_pipe_fd);
  daemon_pipe_fd = -1;
}

int write_pid_file(const char *filename) {
  kiv_assert(filename);
  char buf[32];
  snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(getpid()));
  return write_file(filename, buf);
}

const char *platform_string() {
  static const std::string text = [] {
    struct utsname u;
    if (uname(&u) < 0) return std::string("Unknown platform");
    return std::string(u.sysname) + " " + u.machine;
  }();
  return text.c_str();
}

int net_layer_init() {
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

void net_layer_cleanup() {}

void platform_notify(const char *state) {
#ifdef KIV_HAVE_SYSTEMD
  // Without NOTIFY_SOCKET in the environment this does nothing.
  (void)sd_notify(0, state);
#else
  (void)state;
#endif
}

}  // namespace kiv
