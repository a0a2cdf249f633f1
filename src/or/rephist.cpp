/*
 * Keeps one reputation record per router nickname in a map that ignores case, and each record
 * keeps its extend results in a second map with the same ordering. Link events move a record
 * between an up period and a down period. An open period's length is added to its total only when
 * the period ends or when reputation_dump brings it up to now. Records are created on first
 * mention, including by link_get.
 */
#include "rephist.h"

#include <strings.h>

#include <cstdio>
#include <string>

#include "log.h"
#include "util.h"

namespace kiv {

namespace {

std::map<std::string, or_reputation_t, nickname_less> reputation_map;

// The line of extend results is built in this many bytes, as many entries
// as fit.
constexpr size_t EXTEND_LINE_LEN = 2048;

// Ends an up period by adding its length to uptime (up at 100, down at 160: uptime += 60). A down
// period starts only if none is open, so repeated failures keep the time of the first one.
void mark_down(or_reputation_t *hist, time_t when) {
  if (hist->up_since) {
    hist->uptime += static_cast<uint32_t>(when - hist->up_since);
    hist->up_since = 0;
  }
  if (!hist->down_since) hist->down_since = when;
}

// Creates the `from` record if needed, then the link to `to` inside it, and sets since only when
// the link is created.
link_reputation_t *link_get(const char *from, const char *to, time_t now) {
  or_reputation_t *hist = reputation_get(from, now);
  auto [it, created] = hist->links.try_emplace(to);
  if (created) it->second.since = now;
  return &it->second;
}

}  // namespace

bool nickname_less::operator()(const std::string &a, const std::string &b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

void reputation_init() { reputation_map.clear(); }

or_reputation_t *reputation_get(const char *nickname, time_t now) {
  kiv_assert(nickname);
  auto [it, created] = reputation_map.try_emplace(nickname);
  if (created) it->second.since = now;
  return &it->second;
}

void reputation_connect_ok(const char *nickname, time_t when) {
  or_reputation_t *hist = reputation_get(nickname, when);
  ++hist->n_conn_ok;
  // A down period is closed into downtime before the up period opens; an up period that is already
  // open keeps its start.
  if (hist->down_since) {
    hist->downtime += static_cast<uint32_t>(when - hist->down_since);
    hist->down_since = 0;
  }
  if (!hist->up_since) hist->up_since = when;
}

void reputation_connect_failed(const char *nickname, time_t when) {
  or_reputation_t *hist = reputation_get(nickname, when);
  ++hist->n_conn_fail;
  mark_down(hist, when);
}

void reputation_link_dropped(const char *nickname, time_t when) {
  if (!nickname) return;
  mark_down(reputation_get(nickname, when), when);
}

void reputation_extend_ok(const char *from, const char *to, time_t when) {
  ++link_get(from, to, when)->n_extend_ok;
}

void reputation_extend_failed(const char *from, const char *to, time_t when) {
  ++link_get(from, to, when)->n_extend_fail;
}

void reputation_dump(time_t now, int severity) {
  log_message(severity, "--------------- Dumping history information:");
  // Each open period is added up to now and restarted at now, so a later dump or event counts only
  // the time after this one.
  for (auto &[nickname, hist] : reputation_map) {
    if (hist.up_since) {
      hist.uptime += static_cast<uint32_t>(now - hist.up_since);
      hist.up_since = now;
    } else if (hist.down_since) {
      hist.downtime += static_cast<uint32_t>(now - hist.down_since);
      hist.down_since = now;
    }
    const double total = static_cast<double>(hist.uptime) + hist.downtime;
    // A record with no time recorded reads 100%; uptime 90 and downtime 10 read 90.00%.
    const double percent = total > 0 ? 100.0 * hist.uptime / total : 100.0;
    log_message(severity, "OR %s: %ld/%ld good connections; uptime %ld/%ld sec (%.2f%%)",
                nickname.c_str(), static_cast<long>(hist.n_conn_ok),
                static_cast<long>(hist.n_conn_ok) + hist.n_conn_fail,
                static_cast<long>(hist.uptime), static_cast<long>(hist.uptime) + hist.downtime,
                percent);

    std::string line = "    Good extend attempts: ";
    for (const auto &[to, link] : hist.links) {
      char entry[EXTEND_LINE_LEN];
      int n = std::snprintf(entry, sizeof entry, "%s(%ld/%ld); ", to.c_str(),
                            static_cast<long>(link.n_extend_ok),
                            static_cast<long>(link.n_extend_ok) + link.n_extend_fail);
      // Entries stop at the first one that would not fit, with the line's terminator, in
      // EXTEND_LINE_LEN bytes; the links after it are left out of the log.
      if (n < 0 || line.size() + static_cast<size_t>(n) >= EXTEND_LINE_LEN) break;
      line += entry;
    }
    log_message(severity, "%s", line.c_str());
  }
}

void reputation_free_all() { reputation_map.clear(); }

}  // namespace kiv
