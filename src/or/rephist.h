// Reputation history: per router nickname, how this node's links to it have
// fared (links made, attempts failed, time up and down), and per pair of
// routers how extending a circuit from one to the other has fared. Fed by
// the link layer and the circuit layer; written to the log by
// reputation_dump. Records are created on first mention and live until
// reputation_free_all. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

namespace kiv {

struct link_reputation_t {
  time_t since = 0;
  uint32_t n_extend_ok = 0;
  uint32_t n_extend_fail = 0;
};

// Nicknames name the same router whatever their case.
struct nickname_less {
  bool operator()(const std::string &a, const std::string &b) const;
};

struct or_reputation_t {
  time_t since = 0;
  uint32_t n_conn_ok = 0;
  uint32_t n_conn_fail = 0;
  uint32_t uptime = 0;
  uint32_t downtime = 0;
  time_t up_since = 0;    // start of the current up period, 0 when none
  time_t down_since = 0;  // start of the current down period, 0 when none
  std::map<std::string, link_reputation_t, nickname_less> links;  // by next-hop nickname
};

// Starts with an empty history (also forgets any earlier one).
void reputation_init();
// The record for nickname, created (since = now) when absent.
or_reputation_t *reputation_get(const char *nickname, time_t now);

// A link to the router completed its handshake and identity check.
void reputation_connect_ok(const char *nickname, time_t when);
// An attempt to link to the router closed before the link opened.
void reputation_connect_failed(const char *nickname, time_t when);
// An open link to the router closed. A null nickname (a client) is ignored.
void reputation_link_dropped(const char *nickname, time_t when);
// Extending a circuit from `from` to `to` succeeded or failed.
void reputation_extend_ok(const char *from, const char *to, time_t when);
void reputation_extend_failed(const char *from, const char *to, time_t when);

// Logs every record at `severity`, bringing the up and down times to now.
void reputation_dump(time_t now, int severity);

void reputation_free_all();

}  // namespace kiv
