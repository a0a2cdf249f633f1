// The client's address cache: the addresses that exits reported for the
// names its streams asked for (in CONNECTED, or in an END refusing the
// address by exit policy), and how many exits could not resolve each name.
//
// A stream's BEGIN carries the cached address instead of the name, so that
// the exit need not resolve it again, and the choice of circuits and exits
// judges a destination by its address where one is known. Entries are kept
// ADDR_CACHE_TTL seconds. (An exit's own resolver and its cache are `dns`.)
// Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

namespace kiv {

// How long an address reported for a name is used.
constexpr time_t ADDR_CACHE_TTL = 900;
// Streams to a name that this many exits failed to resolve are given up.
constexpr int MAX_RESOLVE_FAILURES = 3;

void addr_cache_init();
void addr_cache_free_all();
// The address (host order) known for name, or 0. A dotted quad is its own
// address.
uint32_t addr_cache_lookup(const char *name);
// Remembers addr (host order, non-zero) for name for ADDR_CACHE_TTL.
void addr_cache_set(const char *name, uint32_t addr);
// Counts one more exit that could not resolve name; returns the count.
int addr_cache_note_failure(const char *name);
// Forgets entries that expired before now.
void addr_cache_expire(time_t now);
int addr_cache_size();

}  // namespace kiv
