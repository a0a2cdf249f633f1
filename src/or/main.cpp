#include "main.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "addrcache.h"
#include "ap.h"
#include "buffers.h"
#include "circuitbuild.h"
#include "circuitlist.h"
#include "circuituse.h"
#include "config.h"
#include "configcheck.h"
#include "configlog.h"
#include "connection.h"
#include "connection_bucket.h"
#include "connection_io.h"
#include "connection_listener.h"
#include "connection_or.h"
#include "control.h"
#include "cpuworker.h"
#include "crypto.h"
#include "crypto_random.h"
#include "directory.h"
#include "dirserv.h"
#include "dispatch.h"
#include "dns.h"
#include "kivtls.h"
#include "log.h"
#include "nodestate.h"
#include "onion.h"
#include "platform.h"
#include "rendclient.h"
#include "rendcommon.h"
#include "rendservice.h"
#include "rephist.h"
#include "router.h"
#include "routerlist.h"
#include "stats.h"
#include "util.h"

namespace kiv {

periodic_schedule_t &periodic_schedule() {
  static periodic_schedule_t schedule;
  return schedule;
}

namespace {
// The link certificate lives KIV_TLS_LINK_KEY_LIFETIME; a new context (new
// link key and certificate) is made this often, so that peers, who allow
// KIV_TLS_CERT_ALLOW_SKEW on either side, never see an expired one.
constexpr time_t TLS_CONTEXT_ROTATION_PERIOD = 7200;

// Where the next pass starts serving handshaking links that are readable
// (a table slot): those a pass had no room for go first in the next one.
int handshake_cursor = 0;
// Slots of readable handshaking links found in the current pass.
std::vector<int> handshakes_ready;

// An open link whose TLS session holds decrypted bytes that no poll would
// report.
bool tls_has_pending(const connection_t *conn) {
  return conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN && conn->tls &&
         !conn->marked_for_close && kiv_tls_pending_input(conn->tls.get()) > 0;
}

// The record's invariants, and for a stream those of its circuit link, are
// checked before and after every handler.
void check_around_handler(connection_t *conn) {
  connection_assert_valid(conn, time(nullptr));
  circuit_check_stream_link(conn);
}

// An authority's store is the directory: when it has admitted a descriptor
// (a new router, or new keys of a known one) and no request has composed
// the directory since, or a router it does not know linked to it, its
// router list follows the store now and it links to the routers it lacks
// (one that it refused as unknown would otherwise wait for the end of the
// period, and that router for its own next fetch); never more often than
// every few seconds.
void authority_store_upkeep(time_t now) {
  // (A clock set back does not hold the refresh up.)
  if ((node_directory_stale() || directory_store_changed()) &&
      (now - periodic_schedule().last_store_refresh >= DIRECTORY_EARLY_FETCH_INTERVAL ||
       now < periodic_schedule().last_store_refresh)) {
    node_directory_stale_clear();
    periodic_schedule().last_store_refresh = now;
    const char *text = nullptr;
    if (directory_current(&text) && options.ORPort) router_connect_all();
  }
  if (directory_warming_up())
    directory_warmup_check(now, router_connect_waiting() == 0 && link_attempts_in_flight() == 0);
}

// A node that is not an authority: the next server after a failed fetch,
// the round a back-off waited for, and an early fetch when a router this
// node's directory does not name linked to it (the directory is older than
// the network: fetched now rather than refuse that router for the rest of
// the period).
void directory_fetch_upkeep(time_t now) {
  directory_fetch_tick(now);
  if (node_directory_stale() && periodic_schedule().next_directory_fetch >= now &&
      directory_fetch_round(now, true)) {
    log_message(SEVERITY_INFO,
                "A router missing from our directory linked to us; fetching the "
                "directory early.");
    node_directory_stale_clear();
  }
}

// The period's work of a node that is not an authority: routers gone quiet
// leave its list, and the directory is fetched again.
void directory_fetch_period(time_t now) {
  routerlist_drop_stale();
  node_directory_stale_clear();
  (void)directory_fetch_round(now, false);
}

// The period's work of an authority: its own descriptor, just rebuilt, goes
// straight into its store (its router list may not name it yet, no
// directory made so far, and an upload to itself would then never happen);
// descriptors not renewed for too long leave; it links to every router.
void authority_period(time_t now) {
  if (options.ORPort) {
    const char *desc = my_descriptor();
    if (desc) (void)descriptor_admit_at(&desc, now);
  }
  stale_descriptors_drop_at(now);
  router_connect_all();
}

// What differs between an authority and every other node, chosen once per
// pass: the directory upkeep of each second and the period's directory work.
struct role_events_t {
  void (*upkeep)(time_t now);
  void (*period)(time_t now);
};
constexpr role_events_t AUTHORITY_EVENTS{authority_store_upkeep, authority_period};
constexpr role_events_t FETCHER_EVENTS{directory_fetch_upkeep, directory_fetch_period};

// A node stopping starts nothing new: the links flush their DESTROYs and
// close.
void shutdown_pass(time_t now) {
  connection_give_up_held_open(now);
  dispatch_circuit_events();
  circuit_list_reap_marked();
  for (int i = 0; i < static_cast<int>(connection_table_get().size()); ++i) close_if_marked(i);
}

void rotate_onion_key_when_due(time_t now) {
  if (!options.ORPort || onion_key_install_time() + ONION_KEY_ROTATION_PERIOD >= now) return;
  log_message(SEVERITY_INFO, "Rotating onion key.");
  onion_key_rotate();
  // Workers hold the keys they were given; new ones take the new pair.
  cpuworkers_replace_all();
  if (descriptor_rebuild() < 0) log_message(SEVERITY_WARN, "Couldn't rebuild router descriptor");
  descriptor_upload();
}

void rotate_tls_context_when_due(time_t now) {
  time_t &rotated_at = periodic_schedule().tls_context_rotated_at;
  if (rotated_at == 0) rotated_at = now;
  if (!options.ORPort || rotated_at + TLS_CONTEXT_ROTATION_PERIOD >= now) return;
  log_message(SEVERITY_INFO, "Rotating tls context.");
  if (link_tls_context_renew(options.ModernCrypto) < 0)
    log_message(SEVERITY_WARN, "Error reinitializing TLS context");
  rotated_at = now;
}

// Once a period: the router's descriptor goes out again, the role's
// directory work, hidden services re-announce themselves (changed or not),
// and the operator can see, at info, how links and extends to each router
// have fared.
void run_period(const role_events_t &role, time_t now) {
  if (options.ORPort) {
    if (descriptor_rebuild() < 0) log_message(SEVERITY_WARN, "Couldn't rebuild router descriptor");
    descriptor_upload();
  }
  role.period(now);
  hidden_services_publish(1, now);
  periodic_schedule().last_hs_publish = now;
  rend_cache_expire(now);
  periodic_schedule().next_directory_fetch = now + options.DirFetchPostPeriod;
  reputation_dump(now, SEVERITY_INFO);
}

// Between periods, changed hidden-service descriptors go out every few
// seconds.
void publish_changed_hidden_services(time_t now) {
  time_t &published = periodic_schedule().last_hs_publish;
  if (published + HS_PUBLISH_CHECK_PERIOD >= now) return;
  hidden_services_publish(0, now);
  published = now;
}

// Builds that take too long, streams whose exit does not answer, idle and
// stale connections; then circuits marked since the last second are freed
// (their links, their streams and the modules that use them have already
// been told) and marked connections close.
void circuit_and_connection_upkeep(time_t now) {
  circuit_abandon_stale_builds(now);
  ap_expire_connect_waits(now);
  connection_give_up_held_open(now);
  if (node_state().directory_fetched) circuit_upkeep(now);
  for (size_t i = 0; i < connection_table_get().size(); ++i)
    connection_periodic_check(connection_table_get()[i], now);
  dispatch_circuit_events();
  circuit_list_reap_marked();
  for (int i = 0; i < static_cast<int>(connection_table_get().size()); ++i) close_if_marked(i);
}

}  // namespace

void main_loop_clocks_reset() {
  periodic_schedule() = periodic_schedule_t{};
  handshake_cursor = 0;
}

// ---------------------------------------------------------------------------
// One pass of the loop

int compute_poll_timeout() {
  struct timeval now;
  get_time_of_day(&now);
  connection_buckets_refill(&now);
  if (now.tv_sec > periodic_schedule().last_second_seen) {
    run_periodic_events(now.tv_sec);
    periodic_schedule().last_second_seen = now.tv_sec;
  }
  // Bytes already decrypted inside a TLS session make no socket readable:
  // the poll must not wait while a reading link holds some.
  for (connection_t *conn : connection_table_get()) {
    if (tls_has_pending(conn) && connection_is_reading(conn)) {
      log_message(SEVERITY_DEBUG, "sock %d has pending bytes.", conn->s);
      return 0;
    }
  }
  // Under an accelerated clock the wait is rounded up to a real millisecond:
  // the clock library divides it by the speed factor, and the last few
  // milliseconds of each second would otherwise be polls that return at
  // once, over and over, until the second ends.
  return poll_timeout_for_clock_speed(POLL_TIMEOUT_MAX_MSEC - static_cast<int>(now.tv_usec / 1000),
                                      clock_speed_factor());
}

void handle_poll_readable(int i) {
  connection_t *conn = connection_table_get()[static_cast<size_t>(i)];
  const short revents = connection_poll_set()[static_cast<size_t>(i)].revents;
  if (conn->marked_for_close) return;
  // POLLNVAL too: a socket the poll cannot use would otherwise wake every
  // poll at once for ever.
  if (!(revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) &&
      !(tls_has_pending(conn) && connection_is_reading(conn))) {
    return;
  }

  log_message(SEVERITY_DEBUG, "socket %d wants to read.", conn->s);
  check_around_handler(conn);
  resolve_check_all();
  // The read handler runs on an error report too: it usually finds the
  // error on the socket (a peer that reset the connection, say) and closes
  // the connection itself. A socket already at its end of file reads
  // nothing more, so the error is left to the socket's own path; only a
  // handler's failure it did not act on is warned about.
  const bool error_reported = revents & (POLLERR | POLLNVAL);
  const int r = connection_on_readable(conn);
  if (!conn->marked_for_close && error_reported) {
    connection_on_socket_error(conn);
  } else if (r < 0 && !conn->marked_for_close) {
    log_message(SEVERITY_WARN, "Unhandled error on read for %s connection (fd %d); removing",
                connection_type_name(conn->type), conn->s);
    conn->has_sent_end = 1;  // the socket has failed: no END is expected from it
    connection_mark_for_close(conn);
  }
  check_around_handler(conn);
}

void handle_poll_writable(int i) {
  connection_t *conn = connection_table_get()[static_cast<size_t>(i)];
  // Output queued during this pass goes out in it: the socket was not
  // polled for writing, and waiting for the next poll to say it is
  // writable would cost a system call and a pass per batch of cells.
  const bool queued_this_pass = connection_take_flush_now(conn);
  if (!(connection_poll_set()[static_cast<size_t>(i)].revents & POLLOUT) && !queued_this_pass)
    return;
  log_message(SEVERITY_DEBUG, "socket %d wants to write.", conn->s);
  if (conn->marked_for_close) return;
  check_around_handler(conn);
  if (connection_on_writable(conn) < 0 && !conn->marked_for_close) {
    log_message(SEVERITY_WARN, "Unhandled error on write for %s connection (fd %d); removing",
                connection_type_name(conn->type), conn->s);
    conn->has_sent_end = 1;  // nothing more can be sent on it, an END included
    connection_mark_for_close(conn);
  }
  check_around_handler(conn);
}

void close_if_marked(int i) {
  // After a removal another connection occupies slot i: look at it too.
  while (static_cast<size_t>(i) < connection_table_get().size()) {
    connection_t *conn = connection_table_get()[static_cast<size_t>(i)];
    // Every pass looks at every connection here; the full check is kept for
    // those about to go (the handlers check the ones they touch).
    if (!conn->marked_for_close) return;
    connection_assert_valid(conn, time(nullptr));

    log_message(SEVERITY_INFO, "Cleaning up connection (fd %d).", conn->s);
    if (connection_flush_before_close(conn)) {
      log_message(SEVERITY_INFO, "Holding conn (fd %d) open for more flushing.", conn->s);
      return;
    }
    connection_about_to_close(conn);
    // The table's owner goes here, and the record with it.
    (void)connection_table_remove(conn);
  }
}

void run_periodic_events(time_t now) {
  if (node_is_shutting_down()) {
    shutdown_pass(now);
    return;
  }
  const role_events_t &role = options.DirPort ? AUTHORITY_EVENTS : FETCHER_EVENTS;
  rotate_onion_key_when_due(now);
  cpuworkers_run_periodic();
  rotate_tls_context_when_due(now);
  role.upkeep(now);
  if (periodic_schedule().next_directory_fetch < now)
    run_period(role, now);
  else
    publish_changed_hidden_services(now);
  // Introduction points are launched only once this node has built a
  // circuit: before the network carries circuits every launch fails at
  // once and would spend the service's launch budget for ten minutes.
  if (node_state().directory_fetched && node_state().circuit_ever_built) hidden_services_maintain_intro_points(now);
  circuit_and_connection_upkeep(now);
  // The links a round of linking to every router still waits to start, in
  // the room the attempts given up or ended this second have left.
  if (options.ORPort) router_connect_more();
}

// ---------------------------------------------------------------------------
// Process entry

namespace {

// Reads the configuration and puts the process in the shape it asks for:
// user, detaching, logs. Returns 0 or -1 (logged).
int init_from_options(int argc, char **argv) {
  if (options_load(argc, argv, &options) < 0) {
    log_message(SEVERITY_ERR, "Reading config failed. For usage, try -h.");
    return -1;
  }
  // The built-in client knows the built-in directory servers.
  if (options.UsingBuiltinDefaults && load_builtin_dirservers() < 0) return -1;
  // The lines were checked with the rest of the configuration.
  if (hidden_services_configure(&options) < 0) return -1;
  if ((options.User || options.Group) && switch_user(options.User, options.Group) < 0) return -1;
  if (options.RunAsDaemon && daemon_start(options.DataDirectory) < 0) return -1;
  if (options_open_logs(&options) < 0) return -1;
  // From here on output goes only where the configuration says.
  log_close_temp();
  (void)max_conn_fits_fd_limit(options.MaxConn);
  connection_buckets_init();
  // The pid file comes before the launching process is released, so that
  // whoever started a daemon finds it as soon as the launcher has exited.
  // One that cannot be written is logged by write_pid_file and does not stop
  // the node.
  if (options.PidFile) (void)write_pid_file(options.PidFile);
  if (options.RunAsDaemon) daemon_finish();
  return 0;
}

}  // namespace

bool max_conn_fits_fd_limit(int max_conn) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) < 0 || lim.rlim_cur == RLIM_INFINITY) return true;
  const rlim_t needed = static_cast<rlim_t>(max_conn) + FD_RESERVE_BEYOND_MAX_CONN;
  if (lim.rlim_cur >= needed) return true;
  log_message(SEVERITY_WARN,
              "MaxConn is %d, but this process may open only %llu files (RLIMIT_NOFILE); it "
              "needs about %llu. Raise the limit (ulimit -n) or lower MaxConn.",
              max_conn, static_cast<unsigned long long>(lim.rlim_cur),
              static_cast<unsigned long long>(needed));
  return false;
}

int main_loop() {
  reputation_init();
  if (keys_init() < 0 || dirserv_init() < 0 || hidden_services_load_keys() < 0) {
    log_message(SEVERITY_ERR, "Error initializing keys; exiting");
    return -1;
  }
  if (options.RouterFile) {
    trusted_dirs_reset();
    if (routerlist_load_file(options.RouterFile, 1) < 0) {
      log_message(SEVERITY_ERR, "Error loading router list.");
      return -1;
    }
  }
  if (options.DirPort) {
    // A directory server has a directory from the start.
    node_state().directory_fetched = true;
    directory_arrived();
  }
  // A router answers onion skins in worker threads (which take the onion
  // keys loaded above).
  if (options.ORPort) cpuworkers_start();
  // A router links to every known router first.
  if (options.ORPort) router_connect_all();
  if (open_all_listeners() < 0) {
    log_message(SEVERITY_ERR, "Failed to bind one of the listener ports.");
    return -1;
  }
  platform_notify("READY=1\nSTATUS=Listening; building the network view");
  while (!node_exit_requested()) {
    if (main_loop_once(-1) < 0) return -1;
    control_run(time(nullptr));
  }
  return node_exit_status();
}

namespace {

// A link in its TLS handshake that the poll found readable: reading from it
// runs a handshake step.
bool handshake_step_ready(int i) {
  const connection_t *conn = connection_table_get()[static_cast<size_t>(i)];
  return conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_HANDSHAKING &&
         !conn->marked_for_close &&
         (connection_poll_set()[static_cast<size_t>(i)].revents &
          (POLLIN | POLLERR | POLLHUP | POLLNVAL));
}

// Runs the read handler of at most HANDSHAKE_STEPS_PER_PASS of the ready
// handshaking links (ascending slots), starting at the cursor and wrapping.
void run_ready_handshakes(const std::vector<int> &ready) {
  const size_t n = ready.size();
  if (n == 0) return;
  size_t first = 0;
  while (first < n && ready[first] < handshake_cursor) ++first;
  if (first == n) first = 0;
  const size_t steps = std::min(n, static_cast<size_t>(HANDSHAKE_STEPS_PER_PASS));
  for (size_t k = 0; k < steps; ++k) handle_poll_readable(ready[(first + k) % n]);
  handshake_cursor = ready[(first + steps - 1) % n] + 1;
}

}  // namespace

int main_loop_once(int max_timeout_msec) {
  int timeout = compute_poll_timeout();
  if (max_timeout_msec >= 0 && timeout > max_timeout_msec) timeout = max_timeout_msec;
  return main_loop_poll_pass(timeout);
}

int main_loop_poll_pass(int timeout) {
  const std::span<struct pollfd> polled_set = connection_poll_set();
  int rc = poll(polled_set.data(), static_cast<nfds_t>(polled_set.size()), timeout);
  if (rc < 0) {
    int e = socket_errno(-1);
    if (e != EINTR) {
      log_message(SEVERITY_ERR, "poll failed: %s [%d]", socket_strerror(e), e);
      return -1;
    }
    log_message(SEVERITY_DEBUG, "poll interrupted.");
    // The entries still hold the previous poll's results; none are new.
    for (struct pollfd &p : polled_set) p.revents = 0;
  }
  // The lines the pass logs leave in one write per log at its end.
  log_hold_flushes();
  // Everything but handshake steps is read in slot order and written; the
  // handshake steps, counted out, come last, so that what the reads
  // produced (a CREATED, a question for a worker) is already on its way
  // while they run. (Accepting appends to the table and nothing leaves it
  // before the close pass, so the slots seen here stay put.)
  handshakes_ready.clear();
  const int polled = static_cast<int>(polled_set.size());
  for (int i = 0; i < polled; ++i) {
    if (handshake_step_ready(i))
      handshakes_ready.push_back(i);
    else
      handle_poll_readable(i);
  }
  for (int i = 0; i < static_cast<int>(connection_table_get().size()); ++i) handle_poll_writable(i);
  run_ready_handshakes(handshakes_ready);
  // Circuits closed in this pass are freed now rather than at the next
  // second: a relay under a stream of CREATEs and DESTROYs would otherwise
  // hold a second's worth of dead circuits, their keys included, and free
  // them all at once, too many for the freed cipher states to be reused.
  dispatch_circuit_events();
  circuit_list_reap_marked();
  for (int i = 0; i < static_cast<int>(connection_table_get().size()); ++i) close_if_marked(i);
  prepare_ahead_when_idle();
  log_flush_held();
  return 0;
}

void prepare_ahead_when_idle() {
  if (!onion_dh_needs_preparing() || node_is_shutting_down()) return;
  for (const connection_t *conn : connection_table_get()) {
    if (connection_has_pending_output(conn) && !conn->marked_for_close && conn->s >= 0) return;
  }
  (void)onion_dh_prepare_ahead();
}

namespace {

// What the command line asks the process to do.
enum class run_mode_t { node, verify_config, list_fingerprint };

// Takes the one-word commands out of the arguments, wherever they stand,
// so that what is left is the usual keyword pairs (and -f FILE).
run_mode_t take_command_words(int argc, char **argv, std::vector<char *> *rest) {
  run_mode_t mode = run_mode_t::node;
  rest->clear();
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && !std::strcmp(argv[i], "--verify-config")) {
      mode = run_mode_t::verify_config;
    } else if (i > 0 && !std::strcmp(argv[i], "--list-fingerprint")) {
      mode = run_mode_t::list_fingerprint;
    } else {
      rest->push_back(argv[i]);
    }
  }
  rest->push_back(nullptr);
  return mode;
}

// kiv --verify-config: every check start-up makes of the configuration and
// the files it names, with nothing opened for listening or written.
// Returns 0 for a good configuration, 1 otherwise.
int verify_config(int argc, char **argv) {
  log_add_stream(SEVERITY_NOTICE, SEVERITY_ERR, "<stdout>", stdout);
  bool ok = options_load(argc, argv, &options) == 0;
  if (ok && options_check_files(&options) < 0) ok = false;
  if (ok) {
    log_message(SEVERITY_NOTICE, "Configuration is valid.");
    return 0;
  }
  log_message(SEVERITY_ERR, "Configuration is not valid; every problem found is listed above.");
  return 1;
}

// kiv --list-fingerprint: prints this router's "nickname FINGERPRINT" line
// (its keys are made when missing). Returns 0, or 1 (logged on stderr).
int list_fingerprint(int argc, char **argv) {
  log_add_stream(SEVERITY_WARN, SEVERITY_ERR, "<stderr>", stderr);
  if (options_load(argc, argv, &options) < 0) return 1;
  crypto_startup();
  (void)crypto_seed_entropy();
  std::string line;
  const int rc = router_fingerprint_line(&line);
  crypto_shutdown();
  if (rc < 0) return 1;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int run_node(int argc, char **argv) {
  // -h, --help and --version print their own text and nothing else: they
  // are answered before the start-up notice.
  if (options_handle_print_args(argc, argv)) {
    std::fflush(stdout);
    return 0;
  }
  // options_load remembers the arguments for reloads: they must outlive it.
  static std::vector<char *> args;
  const run_mode_t mode = take_command_words(argc, argv, &args);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  if (mode == run_mode_t::verify_config) return verify_config(argc, argv);
  if (mode == run_mode_t::list_fingerprint) return list_fingerprint(argc, argv);
  stats_reset();
  // For timelines of one request across several nodes.
  const char *usec = std::getenv("KIV_LOG_MICROSECONDS");
  log_set_microseconds(usec && *usec && std::strcmp(usec, "0") != 0);
  log_add_temp();
  log_message(SEVERITY_NOTICE,
              "Kiv v%s. This is experimental software. Do not use it if you need anonymity.",
              KIV_VERSION);
  if (net_layer_init() < 0) {
    log_message(SEVERITY_ERR, "Error initializing network; exiting.");
    return 1;
  }
  std::atexit(net_layer_cleanup);
  if (init_from_options(argc, argv) < 0) return -1;
  // An exit resolves names in worker threads; a client remembers the
  // addresses exits report.
  if (options.ORPort) resolve_init();
  if (options.SocksPort) addr_cache_init();
  crypto_startup();
  // A failure is logged; the library seeds itself as well.
  (void)crypto_seed_entropy();
  rend_cache_create();
  const int rc = main_loop();
  // The CPU workers end before the process does: the cryptographic library
  // tears itself down at exit, and a worker still preparing a key under it
  // could crash the exit.
  cpuworkers_free_all();
  crypto_shutdown();
  return node_exit_requested() ? rc : -1;
}

int kiv_main(int argc, char **argv) {
  install_out_of_memory_handler();
  // SIGHUP reloads, SIGTERM and SIGINT stop in order, SIGUSR1 logs the
  // status, SIGPIPE is ignored; even when whoever started the process had
  // some of them ignored.
  control_install_signal_handlers();
  return run_node(argc, argv);
}

}  // namespace kiv
