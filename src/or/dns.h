// Name resolution at an exit, without ever blocking the main thread.
//
// A cache maps host names (compared ignoring case) to their answers, kept
// 900 seconds from creation, including lookups still under way: streams that
// ask for a name already being looked up join its list of pending streams
// instead of asking again. The lookups themselves run in a pool of DNS worker
// threads, each doing one blocking lookup at a time and talking to the main
// thread only over its own socket pair, whose main-thread end is a
// CONN_TYPE_DNSWORKER connection polled like any other:
//
//   question: 1 byte L (1..255), then L bytes of name (no terminator)
//   answer:   1 byte outcome (DNS_RESOLVE_*), 4 bytes IPv4, network order
//
// A stream waiting for a name has no socket, is not in the connection table,
// and sits in its circuit's resolving_streams. Main thread only, except the
// worker threads' own loop.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "seams.h"

namespace kiv {

struct connection_t;

constexpr uint8_t CACHED_RESOLVE_PENDING = 0;
constexpr uint8_t CACHED_RESOLVE_VALID = 1;
constexpr uint8_t CACHED_RESOLVE_FAILED = 2;

constexpr uint8_t DNS_RESOLVE_FAILED_TRANSIENT = 1;
constexpr uint8_t DNS_RESOLVE_FAILED_PERMANENT = 2;
constexpr uint8_t DNS_RESOLVE_SUCCEEDED = 3;
constexpr size_t DNS_ANSWER_LEN = 5;

// Answers (and permanent failures) are reused this long after the lookup
// was started.
constexpr time_t RESOLVE_CACHE_TTL = 900;
// The longest name a question's length byte can carry. Longer names are
// refused before they reach the cache or a worker.
constexpr size_t MAX_RESOLVE_NAME_LEN = 255;

constexpr int DNSWORKERS_MIN = 3;
constexpr int DNSWORKERS_MAX = 50;       // busy at once
constexpr int DNSWORKERS_MAX_IDLE = 10;  // idle beyond the busy ones

// Empties the cache and starts the workers. Called at start-up on a router.
void resolve_init();

// Starts resolving a new exit stream's `address` (the stream has no socket).
// Returns 1 with conn->addr set (a dotted quad, or a valid cached answer);
// 0 when the stream must wait (it is now EXIT_CONN_STATE_RESOLVING and
// pending on the name); -1 when the name is known not to resolve, is too
// long to ask about, or no worker can take it.
[[nodiscard]] int exit_resolve(connection_t *exit_conn);

// A stream in EXIT_CONN_STATE_RESOLVING is going away: it stops waiting. The
// lookup goes on and its answer still fills the cache.
void resolve_cancel_for_conn(connection_t *exit_conn);

// Fails every stream waiting on `name` (each gets an END and is freed) and
// forgets the name.
void resolve_fail_pending(const char *name);

// The worker connection's handlers for input (an answer, or end of file from
// a worker that died) and for flushed output. Both return 0. The streams
// whose name an answer resolved are moved to their circuit's exit streams
// (EXIT_CONN_STATE_CONNECTING, addr set) and appended to *resolved: the
// caller starts their connects.
[[nodiscard]] int dnsworker_process_input(connection_t *worker_conn,
                                          std::vector<connection_t *> *resolved);
[[nodiscard]] int dnsworker_flushed(connection_t *worker_conn);

// A worker connection is about to be freed: a busy one fails the streams
// waiting on its name.
void dnsworker_connection_closing(connection_t *worker_conn);

// Keeps the pool between its limits: at least DNSWORKERS_MIN workers and
// one idle beyond the busy ones, at most DNSWORKERS_MAX_IDLE idle ones; with
// DNSWORKERS_MAX busy, the one busy longest is retired first.
void spawn_enough_dnsworkers();

// Workers spawned and not retired, and those with a question outstanding.
int dnsworkers_count_total();
int dnsworkers_count_busy();

// Debugging checks: every pending stream is an exit stream without a socket
// and outside the connection table; a connection about to be freed waits on
// no name. A violation aborts.
void resolve_check_all();
void resolve_check_conn_not_pending(const connection_t *conn);

// The test seam of the resolver: the blocking lookup the workers run (the
// real function is lookup_hostname): 0 with *addr_out (network order) set, 1
// for a temporary failure, -1 for a permanent one. Tests answer names of
// their own without a resolver.
extern seam_t<int(const char *name, uint32_t *addr_out)> dns_lookup_seam;

// Forgets the whole cache without touching streams (tests, process exit).
void resolve_cache_clear();
// Names in the cache (answers and lookups still pending).
size_t resolve_cache_size();

}  // namespace kiv
