// Exit name resolution: the shared cache and the DNS worker pool.
#include "dns.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytes.h"
#include "circuitlist.h"
#include "connection.h"
#include "connection_worker.h"
#include "relay.h"
#include "log.h"
#include "platform.h"
#include "stats.h"
#include "util.h"

namespace kiv {

// The worker loop asks through this seam, so tests can swap the lookup; its result picks the
// answer's outcome: 0 is success, 1 a transient failure, anything else a permanent one.
seam_t<int(const char *, uint32_t *)> dns_lookup_seam{lookup_hostname};

namespace {

// One cached answer per name asked, owned by the map below. It stays CACHED_RESOLVE_PENDING until
// a worker answers, then becomes VALID or FAILED; a transient failure removes it instead.
struct resolve_cache_entry_t {
  char address[MAX_RESOLVE_NAME_LEN + 1] = {};
  uint32_t addr = 0;  // host order, valid in CACHED_RESOLVE_VALID
  uint8_t state = CACHED_RESOLVE_PENDING;
  // Creation time plus RESOLVE_CACHE_TTL; purge_expired drops the entry once this is earlier than
  // now.
  time_t expire = 0;
  // Streams waiting for this name, newest first.
  std::list<connection_t *> pending_connections;
  // Links entries from oldest to newest; singly linked, so cache_remove has to walk from the head
  // to unlink one.
  resolve_cache_entry_t *next = nullptr;  // expiry queue
};

// Names are compared ignoring case: the map is keyed by the lower-cased name.
std::unordered_map<std::string, std::unique_ptr<resolve_cache_entry_t>> cache;
// Creation order, which is also expiry order since every entry lives
// exactly RESOLVE_CACHE_TTL.
resolve_cache_entry_t *oldest_cached_resolve = nullptr;
// The append point for new entries; both queue ends are null exactly when the queue is empty.
resolve_cache_entry_t *newest_cached_resolve = nullptr;

// Keys are cut at MAX_RESOLVE_NAME_LEN bytes and lower-cased, so "Example.COM" and "example.com"
// share one entry.
std::string cache_key(const char *name) {
  std::string key(name, strnlen(name, MAX_RESOLVE_NAME_LEN));
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The pointer belongs to the map and dangles after cache_remove or resolve_cache_clear.
resolve_cache_entry_t *cache_lookup(const char *name) {
  auto it = cache.find(cache_key(name));
  return it == cache.end() ? nullptr : it->second.get();
}

// Takes the entry off the queue and out of the map, which frees it.
void cache_remove(resolve_cache_entry_t *entry) {
  // link holds the address of the pointer to rewrite, so unlinking the head needs no special case;
  // prev trails one node behind. With A->B->C and C removed, link ends at &B->next, prev is B, and
  // B becomes newest.
  resolve_cache_entry_t **link = &oldest_cached_resolve;
  resolve_cache_entry_t *prev = nullptr;
  while (*link && *link != entry) {
    prev = *link;
    link = &(*link)->next;
  }
  // The entry must be on the queue; the walk reaches the end otherwise.
  kiv_assert(*link == entry);
  *link = entry->next;
  if (newest_cached_resolve == entry) newest_cached_resolve = prev;
  // Erasing frees the entry, so it must come last; the key is built from its address before the
  // erase runs.
  cache.erase(cache_key(entry->address));
}

// Ends a stream that will never get its address: END, off its circuit, freed
// (such a stream has no socket and is not in the connection table).
void fail_pending_stream(connection_t *stream, bool send_end) {
  // Only a stream still waiting for its name fits: an exit without a socket.
  kiv_assert(stream->type == CONN_TYPE_EXIT && stream->s < 0);
  stream->state = EXIT_CONN_STATE_RESOLVE_FAILED;
  circuit_t *circ = circuit_find_by_conn(stream);
  if (send_end && !stream->has_sent_end && circ) {
    (void)relay_send_end(circ, stream->cpath_layer, stream->stream_id, END_REASON_MISC, 0);
  }
  // Set whether or not an END went out, so no later step sends another.
  stream->has_sent_end = 1;
  if (circ) circuit_unlink_stream(circ, stream);
  // The stream is freed here; callers must drop their pointer to it.
  connection_destroy(stream);
}

// The queue is in expiry order, so the walk stops at the first entry not yet expired; one expiring
// exactly now is kept.
void purge_expired(time_t now) {
  while (oldest_cached_resolve && oldest_cached_resolve->expire < now) {
    resolve_cache_entry_t *entry = oldest_cached_resolve;
    log_message(SEVERITY_DEBUG, "Forgetting old cached resolve (expires %lu)",
                static_cast<unsigned long>(entry->expire));
    if (entry->state == CACHED_RESOLVE_PENDING) {
      log_message(SEVERITY_WARN, "Expiring a dns resolve that's still pending. Forgot to cull it?");
    }
    if (!entry->pending_connections.empty()) {
      log_message(SEVERITY_WARN, "Closing pending connections on expiring DNS resolve!");
      // The list is emptied first, so the entry holds no pointers to the streams freed below when
      // cache_remove runs.
      std::list<connection_t *> streams;
      streams.swap(entry->pending_connections);
      for (connection_t *stream : streams) fail_pending_stream(stream, true);
    }
    cache_remove(entry);
  }
}

// ---- Workers ----

void dnsworker_main_loop(int fd, void * /*arg*/) {
  // Each question is one length byte and that many name bytes; each answer is DNS_ANSWER_LEN
  // bytes, an outcome byte then a four-byte address.
  for (;;) {
    uint8_t len = 0;
    // A failed or short read means the main process has closed its end.
    if (read_all(fd, &len, 1, true) != 1) {
      log_message(SEVERITY_INFO, "dnsworker exiting because kiv process died.");
      break;
    }
    // The main thread never asks about an empty name.
    kiv_assert(len > 0);
    // assign_to_dnsworker never sends more than MAX_RESOLVE_NAME_LEN bytes, leaving room for the
    // terminator.
    char name[MAX_RESOLVE_NAME_LEN + 1];
    if (read_all(fd, name, len, true) != len) {
      log_message(SEVERITY_ERR, "read hostname failed. Child exiting.");
      break;
    }
    name[len] = '\0';
    uint32_t addr = 0;  // network order
    uint8_t answer[DNS_ANSWER_LEN];
    byte_writer_t w(answer, sizeof answer);
    switch (dns_lookup_seam(name, &addr)) {
      case 0:
        w.put_u8(DNS_RESOLVE_SUCCEEDED);
        log_message(SEVERITY_INFO, "Resolved address '%s'.", name);
        break;
      case 1:
        w.put_u8(DNS_RESOLVE_FAILED_TRANSIENT);
        // A failed lookup answers with address 0, whatever the lookup left behind.
        addr = 0;
        log_message(SEVERITY_INFO, "Could not resolve dest addr %s (transient).", name);
        break;
      default:
        w.put_u8(DNS_RESOLVE_FAILED_PERMANENT);
        addr = 0;
        log_message(SEVERITY_INFO, "Could not resolve dest addr %s (permanent).", name);
        break;
    }
    // Converted to host order before it is written; dnsworker_process_input reads it back as host
    // order.
    w.put_u32(ntohl(addr));
    kiv_assert(w.ok());
    if (write_all(fd, answer, sizeof answer, true) != static_cast<ssize_t>(sizeof answer)) {
      // The kiv process closing its end while we looked up (it is stopping)
      // is no fault of ours.
      const bool closed = errno == EPIPE || errno == ECONNRESET;
      log_message(closed ? SEVERITY_INFO : SEVERITY_ERR, "writing answer failed. Child exiting.");
      break;
    }
  }
  close(fd);
}

// The worker is listed as a CONN_TYPE_DNSWORKER connection in the idle state, running
// dnsworker_main_loop on its end of the socket pair; returns 0 or -1.
int spawn_dnsworker() {
  bool started = false;
  return connection_spawn_worker(CONN_TYPE_DNSWORKER, DNSWORKER_STATE_IDLE, "<unused>",
                                 dnsworker_main_loop, nullptr, &started)
             ? 0
             : -1;
}

// A negative state counts every worker; workers already marked for close are skipped, since they
// are on their way out.
int count_workers(int state) {
  int n = 0;
  for (connection_t *c : connection_table_get()) {
    if (c->type != CONN_TYPE_DNSWORKER || c->marked_for_close) continue;
    if (state < 0 || c->state == state) ++n;
  }
  return n;
}

// Hands the entry's name to an idle worker. Returns 0, or -1 (the entry is
// forgotten; its only stream is the caller's to end).
int assign_to_dnsworker(resolve_cache_entry_t *entry, connection_t *stream) {
  kiv_assert(stream->state == EXIT_CONN_STATE_RESOLVING && stream->s < 0);
  // May kill the oldest busy worker or spawn new ones, so that an idle one is likely to exist.
  spawn_enough_dnsworkers();
  connection_t *worker = connection_get_by_type_state(CONN_TYPE_DNSWORKER, DNSWORKER_STATE_IDLE);
  if (!worker) {
    log_message(SEVERITY_WARN, "no idle dns workers. Failing.");
    // The caller's stream is dropped from the list without being ended; exit_resolve hands the -1
    // back for the caller to end it.
    entry->pending_connections.clear();
    cache_remove(entry);
    return -1;
  }
  log_message(SEVERITY_DEBUG, "Connection (fd %d) needs to resolve '%s'; assigning to DNSWorker (fd %d)",
              stream->s, entry->address, worker->s);
  // The worker keeps the name so that its answer, or its closing, can find the entry again.
  worker->address = entry->address;
  worker->state = DNSWORKER_STATE_BUSY;
  const size_t len = strlen(entry->address);
  kiv_assert(len > 0 && len <= MAX_RESOLVE_NAME_LEN);
  const uint8_t len_byte = static_cast<uint8_t>(len);
  // Both pieces go to the worker's outbuf; once they are flushed, dnsworker_flushed stops writing.
  connection_write(&len_byte, 1, worker);
  connection_write(entry->address, len, worker);
  return 0;
}

// The answer for `name` has arrived: the streams that waited for it are
// failed, or moved to their circuit's exit streams and appended to
// *resolved for their connect.
void dns_found_answer(const char *name, uint32_t addr, uint8_t outcome,
                      std::vector<connection_t *> *resolved) {
  // The entry may be gone: expired, cleared, or failed by resolve_fail_pending while the worker
  // looked.
  resolve_cache_entry_t *entry = cache_lookup(name);
  if (!entry) {
    log_message(SEVERITY_INFO, "Resolved unasked address '%s'? Dropping.", name);
    return;
  }
  // An entry is only ever filled once; a second answer for it changes nothing.
  if (entry->state != CACHED_RESOLVE_PENDING) {
    log_message(SEVERITY_WARN, "Resolved '%s' which was already resolved; ignoring", name);
    return;
  }
  entry->addr = addr;
  entry->state = outcome == DNS_RESOLVE_SUCCEEDED ? CACHED_RESOLVE_VALID : CACHED_RESOLVE_FAILED;
  if (outcome != DNS_RESOLVE_SUCCEEDED) ++node_stats.dns_lookups_failed;

  std::list<connection_t *> streams;
  streams.swap(entry->pending_connections);
  for (connection_t *stream : streams) {
    connection_assert_valid(stream, 0);
    // A failed lookup leaves 0 here, and the stream is ended just below.
    stream->addr = entry->addr;
    if (entry->state == CACHED_RESOLVE_FAILED) {
      fail_pending_stream(stream, true);
      continue;
    }
    // A resolved stream moves from the circuit's resolving list to n_streams; dnsworker_input
    // starts its connect through *resolved.
    stream->state = EXIT_CONN_STATE_CONNECTING;
    circuit_t *circ = circuit_find_by_conn(stream);
    kiv_assert(circ);
    circuit_unlink_stream(circ, stream);
    circuit_link_stream(circ, &circ->n_streams, stream);
    resolved->push_back(stream);
  }
  // A transient failure is not remembered: the next request asks again.
  if (outcome == DNS_RESOLVE_FAILED_TRANSIENT) cache_remove(entry);
}

}  // namespace

size_t resolve_cache_size() { return cache.size(); }

// Frees every entry without failing the streams that wait on them; the queue ends are reset
// because the entries they point to are gone.
void resolve_cache_clear() {
  cache.clear();
  oldest_cached_resolve = newest_cached_resolve = nullptr;
}

void resolve_init() {
  resolve_cache_clear();
  spawn_enough_dnsworkers();
}

int exit_resolve(connection_t *exit_conn) {
  kiv_assert(exit_conn->type == CONN_TYPE_EXIT && exit_conn->s < 0);
  uint32_t addr_net = 0;
  if (parse_ipv4(exit_conn->address.c_str(), &addr_net)) {
    exit_conn->addr = ntohl(addr_net);
    return 1;
  }
  // The question's length byte cannot express a longer name, and no real
  // host name is that long; an empty one is no name at all.
  if (exit_conn->address.empty() || exit_conn->address.size() > MAX_RESOLVE_NAME_LEN) {
    log_message(SEVERITY_INFO, "Refusing to resolve a name of %d bytes.",
                static_cast<int>(exit_conn->address.size()));
    return -1;
  }
  // Purging first means an expired entry can never answer.
  purge_expired(time(nullptr));

  // Counted as a hit even when the entry is pending or failed.
  if (resolve_cache_entry_t *entry = cache_lookup(exit_conn->address.c_str())) {
    ++node_stats.dns_cache_hits;
    switch (entry->state) {
      case CACHED_RESOLVE_PENDING:
        // Newest first, matching the order the struct describes.
        entry->pending_connections.push_front(exit_conn);
        log_message(SEVERITY_DEBUG, "Connection (fd %d) waiting for pending DNS resolve of '%s'",
                    exit_conn->s, exit_conn->address.c_str());
        exit_conn->state = EXIT_CONN_STATE_RESOLVING;
        return 0;
      case CACHED_RESOLVE_VALID:
        exit_conn->addr = entry->addr;
        log_message(SEVERITY_DEBUG, "Connection (fd %d) found cached answer for '%s'", exit_conn->s,
                    exit_conn->address.c_str());
        return 1;
      // A permanent failure stays cached until it expires, so asking again fails at once.
      default:
        return -1;
    }
  }

  ++node_stats.dns_cache_misses;
  auto owned = std::make_unique<resolve_cache_entry_t>();
  resolve_cache_entry_t *entry = owned.get();
  // Always fits: the length was checked against MAX_RESOLVE_NAME_LEN above.
  strlcpy(entry->address, exit_conn->address.c_str(), sizeof entry->address);
  entry->expire = time(nullptr) + RESOLVE_CACHE_TTL;
  entry->pending_connections.push_front(exit_conn);
  exit_conn->state = EXIT_CONN_STATE_RESOLVING;
  if (newest_cached_resolve) {
    newest_cached_resolve->next = entry;
  } else {
    oldest_cached_resolve = entry;
  }
  newest_cached_resolve = entry;
  // Moving the unique_ptr leaves entry pointing at the same object, now owned by the map.
  cache[cache_key(entry->address)] = std::move(owned);
  // On -1 the entry is already gone and the stream is left to the caller.
  return assign_to_dnsworker(entry, exit_conn);
}

// Only takes the stream off the list: the entry stays pending even when no one waits, and a later
// answer still fills it.
void resolve_cancel_for_conn(connection_t *exit_conn) {
  kiv_assert(exit_conn->type == CONN_TYPE_EXIT);
  resolve_cache_entry_t *entry = cache_lookup(exit_conn->address.c_str());
  if (!entry) {
    log_message(SEVERITY_WARN, "Address '%s' is not pending. Dropping.", exit_conn->address.c_str());
    return;
  }
  auto &list = entry->pending_connections;
  auto it = std::find(list.begin(), list.end(), exit_conn);
  if (it == list.end()) return;
  if (it == list.begin()) {
    log_message(SEVERITY_DEBUG, "First connection (fd %d) no longer waiting for resolve of '%s'",
                exit_conn->s, exit_conn->address.c_str());
  } else {
    log_message(SEVERITY_DEBUG, "Connection (fd %d) no longer waiting for resolve of '%s'",
                exit_conn->s, exit_conn->address.c_str());
  }
  list.erase(it);
}

// Every waiting stream is ended, with an END only for those not yet marked for close, and the name
// is forgotten so it can be asked afresh.
void resolve_fail_pending(const char *name) {
  resolve_cache_entry_t *entry = cache_lookup(name);
  if (!entry) {
    log_message(SEVERITY_WARN, "Address '%s' is not pending. Dropping.", name);
    return;
  }
  log_message(SEVERITY_DEBUG, "Failing all connections waiting on DNS resolve of '%s'", name);
  std::list<connection_t *> streams;
  streams.swap(entry->pending_connections);
  for (connection_t *stream : streams) fail_pending_stream(stream, !stream->marked_for_close);
  cache_remove(entry);
}

// Always returns 0; a dead worker is only marked, and its close fails whatever waited on its name.
int dnsworker_process_input(connection_t *worker_conn, std::vector<connection_t *> *resolved) {
  kiv_assert(worker_conn->type == CONN_TYPE_DNSWORKER);
  if (worker_conn->inbuf_eof) {
    log_message(SEVERITY_WARN, "Read eof. Worker died unexpectedly.");
    // The close fails whatever waited on its name (dnsworker_connection_closing).
    connection_mark_for_close(worker_conn);
    return 0;
  }
  kiv_assert(worker_conn->state == DNSWORKER_STATE_BUSY);
  // The answer may arrive in pieces; nothing happens until all DNS_ANSWER_LEN bytes are in.
  if (buf_datalen(worker_conn->inbuf.get()) < DNS_ANSWER_LEN) return 0;
  // One question, one answer.
  kiv_assert(buf_datalen(worker_conn->inbuf.get()) == DNS_ANSWER_LEN);
  uint8_t answer[DNS_ANSWER_LEN];
  connection_fetch_inbuf(answer, sizeof answer, worker_conn);
  byte_reader_t r(answer, sizeof answer);
  uint8_t outcome = 0;
  uint32_t addr = 0;  // host order
  const bool ok = r.get_u8(&outcome) && r.get_u32(&addr);
  kiv_assert(ok && outcome >= DNS_RESOLVE_FAILED_TRANSIENT && outcome <= DNS_RESOLVE_SUCCEEDED);
  log_message(SEVERITY_DEBUG, "DNSWorker (fd %d) returned answer for '%s'", worker_conn->s,
              worker_conn->address.c_str());
  dns_found_answer(worker_conn->address.c_str(), addr, outcome, resolved);
  // The worker is free for the next question once its answer is handed on.
  worker_conn->address = "<idle>";
  worker_conn->state = DNSWORKER_STATE_IDLE;
  return 0;
}

int dnsworker_flushed(connection_t *worker_conn) {
  connection_stop_writing(worker_conn);
  return 0;
}

// Only a busy worker has a name waiting on it.
void dnsworker_connection_closing(connection_t *worker_conn) {
  if (worker_conn->state == DNSWORKER_STATE_BUSY) {
    resolve_fail_pending(worker_conn->address.c_str());
    // Not busy any more, whoever asks.
    worker_conn->state = DNSWORKER_STATE_IDLE;
  }
}

// When DNSWORKERS_MAX workers are all busy, the oldest is killed first. The pool then grows to one
// more than the busy count, or to DNSWORKERS_MIN when fewer are busy: with 5 busy and a minimum of
// 3 it grows to 6. Idle workers beyond DNSWORKERS_MAX_IDLE are then closed.
void spawn_enough_dnsworkers() {
  if (count_workers(DNSWORKER_STATE_BUSY) >= DNSWORKERS_MAX) {
    connection_t *oldest =
        connection_get_by_type_state_oldest(CONN_TYPE_DNSWORKER, DNSWORKER_STATE_BUSY);
    kiv_assert(oldest);
    log_message(SEVERITY_WARN, "%d DNS workers are spawned; all are busy. Killing one.",
                DNSWORKERS_MAX);
    // Its streams fail now, not when the close pass frees it, so that its
    // name can be asked again at once.
    dnsworker_connection_closing(oldest);
    connection_mark_for_close(oldest);
  }
  const int busy = count_workers(DNSWORKER_STATE_BUSY);
  const int needed = busy < DNSWORKERS_MIN ? DNSWORKERS_MIN : busy + 1;
  // A failed spawn ends the growing early, leaving the pool short rather than retrying.
  int total = count_workers(-1);
  while (total < needed) {
    if (spawn_dnsworker() < 0) {
      log_message_ratelim(PEER_WARNING_INTERVAL, SEVERITY_WARN, "%s",
                          "spawn_enough_dnsworkers(): spawn failed!");
      break;
    }
    ++total;
  }
  // Each pass marks one idle worker; marked workers drop out of later counts.
  while (total > busy + DNSWORKERS_MAX_IDLE) {
    log_message(SEVERITY_WARN, "%d of %d dnsworkers are idle. Killing one.", total - needed, total);
    connection_t *idle = connection_get_by_type_state(CONN_TYPE_DNSWORKER, DNSWORKER_STATE_IDLE);
    kiv_assert(idle);
    connection_mark_for_close(idle);
    --total;
  }
}

int dnsworkers_count_total() { return count_workers(-1); }
int dnsworkers_count_busy() { return count_workers(DNSWORKER_STATE_BUSY); }

// Checks that every waiting stream is a listed, valid exit stream with no socket and no poll slot.
void resolve_check_all() {
  for (const auto &[key, entry] : cache) {
    for (connection_t *stream : entry->pending_connections) {
      connection_assert_valid(stream, 0);
      kiv_assert(stream->type == CONN_TYPE_EXIT && stream->s < 0);
      // (Listed connections always have a slot; this stays cheap enough to
      // run around every read.)
      kiv_assert(stream->poll_index < 0);
    }
  }
}

// Checks that conn waits on no cached name.
void resolve_check_conn_not_pending(const connection_t *conn) {
  for (const auto &[key, entry] : cache) {
    const auto &list = entry->pending_connections;
    kiv_assert(std::find(list.begin(), list.end(), conn) == list.end());
  }
}

}  // namespace kiv
