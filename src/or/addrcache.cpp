// The client's address cache. See addrcache.h.
#include "addrcache.h"

#include <arpa/inet.h>

#include <string>
#include <unordered_map>

#include "log.h"
#include "platform.h"

namespace kiv {

namespace {

// Everything known about one name: the address an exit reported, and how many exits failed to
// resolve it. An entry made by failures alone keeps addr 0, so lookup treats it as absent while
// its count lives on.
struct addr_cache_entry_t {
  uint32_t addr = 0;  // host order; 0 when only failures are known
  time_t expires = 0;
  int n_failures = 0;
};

std::unordered_map<std::string, addr_cache_entry_t> addr_cache;

}  // namespace

void addr_cache_init() { addr_cache.clear(); }
void addr_cache_free_all() { addr_cache.clear(); }
int addr_cache_size() { return static_cast<int>(addr_cache.size()); }

uint32_t addr_cache_lookup(const char *name) {
  uint32_t addr_net = 0;
  // A dotted quad is parsed into network order and returned in host order; it never enters the
  // cache.
  if (parse_ipv4(name, &addr_net)) {
    log_message(SEVERITY_DEBUG, "Using static address %s (%08lX)", name,
                static_cast<unsigned long>(ntohl(addr_net)));
    return ntohl(addr_net);
  }
  auto it = addr_cache.find(name);
  if (it == addr_cache.end() || it->second.addr == 0) {
    log_message(SEVERITY_DEBUG, "No entry found for address %s", name);
    return 0;
  }
  // An entry is still used during its last second, since only expires < now counts as expired.
  if (it->second.expires < time(nullptr)) {
    log_message(SEVERITY_DEBUG, "Expired entry found for address %s", name);
    addr_cache.erase(it);
    return 0;
  }
  log_message(SEVERITY_DEBUG, "Found cached entry for address %s: %s", name,
              format_ipv4(it->second.addr).c_str());
  return it->second.addr;
}

void addr_cache_set(const char *name, uint32_t addr) {
  uint32_t ignored;
  // A zero address or a dotted quad name is never stored, because lookup already answers for both.
  if (!addr || parse_ipv4(name, &ignored)) return;
  addr_cache_entry_t &entry = addr_cache[name];
  log_message(SEVERITY_DEBUG, "Updating entry for address %s: %s", name,
              format_ipv4(addr).c_str());
  entry.addr = addr;
  // A new address resets the failure count and restarts the lifetime.
  entry.expires = time(nullptr) + ADDR_CACHE_TTL;
  entry.n_failures = 0;
}

int addr_cache_note_failure(const char *name) {
  auto [it, created] = addr_cache.try_emplace(name);
  // Only a new entry gets an expiry, so failures count from the first one recorded. For example, a
  // first failure at t and a third at t+600 make 3; after t+900, expire may drop the entry and the
  // count starts over.
  if (created) it->second.expires = time(nullptr) + ADDR_CACHE_TTL;
  ++it->second.n_failures;
  log_message(SEVERITY_DEBUG, "Address %s now has %d resolve failures.", name,
              it->second.n_failures);
  return it->second.n_failures;
}

void addr_cache_expire(time_t now) {
  std::erase_if(addr_cache, [now](const auto &kv) { return kv.second.expires < now; });
}

}  // namespace kiv
