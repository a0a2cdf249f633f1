// Signals from the operator: reload, orderly stop, status. See control.h.
#include "control.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "ap.h"
#include "circuitlist.h"
#include "config.h"
#include "configlog.h"
#include "connection.h"
#include "connection_listener.h"
#include "crypto_random.h"
#include "directory.h"
#include "dirserv.h"
#include "dispatch.h"
#include "log.h"
#include "metrics.h"
#include "nodestate.h"
#include "platform.h"
#include "rendservice.h"
#include "router.h"
#include "stats.h"

namespace kiv {

namespace {

// Set by the handlers, read and cleared by the loop. Nothing else happens
// in a handler: it may have interrupted anything.
volatile sig_atomic_t hup_pending = 0;
volatile sig_atomic_t usr1_pending = 0;
volatile sig_atomic_t stop_signals = 0;  // TERM and INT, counted
// How many stop signals the loop has acted on.
int stop_signals_seen = 0;
time_t shutdown_deadline = 0;

void note_signal(int signo) {
  switch (signo) {
    case SIGHUP:
      hup_pending = 1;
      break;
    case SIGUSR1:
      usr1_pending = 1;
      break;
    case SIGTERM:
    case SIGINT:
      // A plain store of a value read here: the loop only compares it.
      stop_signals = stop_signals + 1;
      break;
    default:
      break;
  }
}

extern "C" void on_signal(int signo) { note_signal(signo); }

// ---- Reload ----------------------------------------------------------------------

// The record read by a reload: released whatever happens.
struct loaded_options_t {
  options_t opts{};
  loaded_options_t() = default;
  loaded_options_t(const loaded_options_t &) = delete;
  loaded_options_t &operator=(const loaded_options_t &) = delete;
  ~loaded_options_t() { options_release(&opts); }
};

int refuse_reload(const char *why) {
  ++node_stats.reloads_refused;
  log_message(SEVERITY_WARN, "Reloading the configuration failed (%s); the node keeps running on "
              "its old configuration.", why);
  platform_notify("READY=1\nSTATUS=Reload refused; running on the old configuration");
  return -1;
}

// This router's descriptor again, for a new exit policy or bandwidth, to
// every directory server now (and into the authority's own store).
void republish_descriptor(time_t now) {
  if (descriptor_rebuild() < 0) {
    log_message(SEVERITY_WARN, "Couldn't rebuild router descriptor");
    return;
  }
  descriptor_upload();
  if (options.DirPort) {
    const char *desc = my_descriptor();
    if (desc) (void)descriptor_admit_at(&desc, now);
  }
  log_message(SEVERITY_NOTICE, "Rebuilt and uploaded this router's descriptor.");
}

// ---- Stopping ----------------------------------------------------------------------

bool is_worker(const connection_t *conn) {
  return conn->type == CONN_TYPE_CPUWORKER || conn->type == CONN_TYPE_DNSWORKER;
}

// Connections other than workers still listed (marked ones flushing).
int connections_left() {
  int n = 0;
  for (const connection_t *conn : connection_table_get())
    if (!is_worker(conn)) ++n;
  return n;
}

}  // namespace

void control_note_signal(int signo) { note_signal(signo); }

void control_install_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the poll returns at once and the loop acts.
  for (int signo : {SIGHUP, SIGTERM, SIGINT, SIGUSR1}) (void)sigaction(signo, &sa, nullptr);
  // Writing to a socket whose peer has gone must never end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

int node_reload() {
  const time_t now = time(nullptr);
  platform_notify("RELOADING=1\nSTATUS=Reloading the configuration");
  log_message(SEVERITY_NOTICE, "Received reload signal (hup). Reloading config.");
  loaded_options_t fresh;
  if (options_load_again(&options, &fresh.opts) < 0) return refuse_reload("see the warnings above");
  options_keep_fixed(&options, &fresh.opts);
  // Whatever can still fail is prepared before anything changes.
  const bool services_changed =
      !option_lines_equal(options.HiddenServiceLines, fresh.opts.HiddenServiceLines);
  hidden_services_plan_t services;
  if (services_changed && hidden_services_prepare(&fresh.opts, &services, now) < 0)
    return refuse_reload("a hidden service could not be set up");
  log_reopen_begin();
  if (options_open_logs(&fresh.opts) < 0) {
    log_reopen_abort();
    return refuse_reload("a log could not be opened");
  }
  // Links made from now on speak what the new setting allows; open links
  // keep the session they agreed on. The last step that can fail.
  const bool link_crypto_changed = options.ModernCrypto != fresh.opts.ModernCrypto;
  if (link_crypto_changed && link_tls_context_renew(fresh.opts.ModernCrypto) < 0) {
    log_reopen_abort();
    return refuse_reload("a TLS context could not be made");
  }

  // ModernCrypto decides whether the descriptor publishes the X25519 key.
  const bool descriptor_changed =
      !option_lines_equal(options.ExitPolicy, fresh.opts.ExitPolicy) ||
      options.BandwidthRate != fresh.opts.BandwidthRate ||
      options.BandwidthBurst != fresh.opts.BandwidthBurst ||
      options.ModernCrypto != fresh.opts.ModernCrypto;
  const bool versions_changed =
      (options.RecommendedVersions == nullptr) != (fresh.opts.RecommendedVersions == nullptr) ||
      (options.RecommendedVersions &&
       std::strcmp(options.RecommendedVersions, fresh.opts.RecommendedVersions) != 0);
  std::swap(options, fresh.opts);  // the old record goes with `fresh`
  log_reopen_commit();
  // Policies are built from the options when next needed.
  ap_socks_policy_forget();
  metrics_policy_free();
  if (services_changed) hidden_services_apply(&services);
  if (options.ORPort && descriptor_changed) republish_descriptor(now);
  if (options.DirPort && versions_changed) directory_mark_dirty();
  if (link_crypto_changed)
    log_message(SEVERITY_NOTICE,
                "ModernCrypto is now %d: new links offer TLS %s at most; open links keep theirs.",
                options.ModernCrypto, options.ModernCrypto ? "1.3" : "1.2");
  ++node_stats.reloads_ok;
  log_message(SEVERITY_NOTICE, "Configuration reloaded.");
  platform_notify("READY=1\nSTATUS=Configuration reloaded");
  return 0;
}

void node_begin_shutdown(time_t now) {
  node_shutdown_begin();
  shutdown_deadline = now + options.ShutdownWaitLength;
  int circuits = 0;
  for (const circuit_t *c = circuit_list_get_head(); c; c = c->next)
    if (!c->marked_for_close) ++circuits;
  log_message(SEVERITY_NOTICE,
              "Interrupt: stopping in order. Closing listeners, destroying %d circuits; exiting "
              "within %d seconds.",
              circuits, options.ShutdownWaitLength);
  char status[128];
  std::snprintf(status, sizeof status, "STOPPING=1\nSTATUS=Stopping: destroying %d circuits",
                circuits);
  platform_notify(status);

  connection_close_all_listeners();
  // Every circuit ends with a DESTROY on each of its links, so the nodes
  // on it see a closed circuit rather than a dead link. Their streams are
  // marked at once.
  for (circuit_t *c = circuit_list_get_head(); c; c = c->next) {
    if (c->marked_for_close) continue;
    c->close_reason = STATS_CLOSE_SHUTDOWN;
    circuit_mark_for_close(c);
  }
  for (connection_t *conn : connection_table_get()) {
    switch (conn->type) {
      case CONN_TYPE_AP:
        // An application whose stream was open reads an error, not an end
        // of file that would pass for a complete answer; one still waiting
        // for its SOCKS reply gets the failure reply as the stream closes.
        conn->has_sent_end = 1;
        if (conn->state == AP_CONN_STATE_OPEN) conn->reset_on_close = 1;
        break;
      case CONN_TYPE_EXIT:
        conn->has_sent_end = 1;
        conn->reset_on_close = 1;
        break;
      case CONN_TYPE_OR:
      case CONN_TYPE_DIR:
      case CONN_TYPE_METRICS:
        break;
      default:
        continue;  // workers stay until the process ends; listeners are closed
    }
    if (!conn->marked_for_close) {
      connection_mark_for_close(conn);
      // Links flush their DESTROYs, streams the data they still hold.
      conn->hold_until_flushed = 1;
    }
  }
  dispatch_circuit_events();
}

bool node_shutdown_progress(time_t now) {
  const int left = connections_left();
  if (left == 0) {
    log_message(SEVERITY_NOTICE, "Everything flushed; exiting.");
  } else if (now >= shutdown_deadline) {
    log_message(SEVERITY_WARN,
                "ShutdownWaitLength (%d seconds) is over; exiting with %d connections still "
                "flushing.",
                options.ShutdownWaitLength, left);
  } else {
    return false;
  }
  node_request_exit(0);
  return true;
}

void control_run(time_t now) {
  // Without random numbers no circuit or stream can be trusted to be
  // unpredictable: the process ends now, between passes.
  if (crypto_random_failed()) {
    log_message(SEVERITY_ERR, "The random number generator failed. Exiting.");
    node_request_exit(1);
    return;
  }
  if (stop_signals > stop_signals_seen) {
    stop_signals_seen = stop_signals;
    if (!node_is_shutting_down()) {
      node_begin_shutdown(now);
    } else {
      log_message(SEVERITY_WARN, "Second interrupt: exiting at once, with %d connections left.",
                  connections_left());
      node_request_exit(0);
      return;
    }
  }
  if (node_is_shutting_down()) {
    (void)node_shutdown_progress(now);
    return;  // a node that is stopping reloads nothing
  }
  if (hup_pending) {
    hup_pending = 0;
    (void)node_reload();
  }
  if (usr1_pending) {
    usr1_pending = 0;
    metrics_log_status(now);
  }
}

}  // namespace kiv
