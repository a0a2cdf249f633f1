// The router list: the node's view of the network, one routerinfo_t per
// known router, filled from a router file, the built-in directory-server text
// or fetched directories and merged so that each nickname keeps one entry,
// pinned to its first identity key and holding the newest descriptor. Also
// lookups, nickname lists, random node choice, the choice of a directory
// server, and the exit-policy match rule. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "routerparse.h"
#include "util.h"

namespace kiv {

struct connection_t;

// Descriptors older than this, of routers without a directory port, are
// forgotten.
constexpr time_t ROUTER_MAX_AGE = 86400;

// The node's router list; null until the first successful load, then only
// ever merged into. Owns every router in it.
extern routerlist_t *routerlist;

// ---- Lookups and records ----

routerlist_t *routerlist_current();
// The first router whose nickname equals `nickname` ignoring case, or null.
routerinfo_t *router_by_nickname(const char *nickname);
// The first router with this address (host order) and OR port, or null (also
// when there is no list).
routerinfo_t *router_by_addr_port(uint32_t addr, uint16_t port);
// Frees a router record and everything it owns; null is ignored.
void routerinfo_release(routerinfo_t *router);
// A deep copy: new strings, new key references, a copy of every exit-policy
// entry; flags and numbers copied.
routerinfo_t *routerinfo_dup(const routerinfo_t *router);
// Frees a list, every router in it and its strings; null is ignored.
void routerlist_release(routerlist_t *list);
// Frees the global list (it becomes null); for an orderly end and for tests.
void routerlist_free_all();
// Clears `running` of the named router when it is known.
void router_set_down(const char *nickname);

// ---- Loading ----

// Reads a file of descriptors and loads it as routerlist_load_text does.
[[nodiscard]] int routerlist_load_file(const char *path, int trusted);
// Reads a descriptor sequence (every router running); with `trusted` set,
// routers with a directory port become trusted directory servers. Merges into
// the list and resolves addresses. -1 when the text holds no readable
// descriptor at all, else 0.
[[nodiscard]] int routerlist_load_text(const char *text, int trusted);
// Checks the recommended versions (with IgnoreVersion), reads and verifies
// the directory (signed by a trusted directory server of the list, or by
// pkey when its signer is not in the list), merges it, takes its published
// time and recommended software, and resolves. 0, or -1 with the list
// unchanged.
[[nodiscard]] int routerlist_load_signed_directory(const char *text, crypto_pk_t *pkey);
// Merges one router into the list, which takes ownership of it (it may be
// freed at once). The list must exist.
void routerlist_insert(routerinfo_t *router);
// Resolves every router's address, dropping the ones that fail and any entry
// that names this node.
void routerlist_resolve_all();
// Resolves router->address (a dotted quad or a host name) into router->addr.
[[nodiscard]] int router_resolve_address(routerinfo_t *router);
void trusted_dirs_reset();
// Forgets routers without a directory port published more than
// ROUTER_MAX_AGE ago (the last entry moves into each vacated slot).
void routerlist_drop_stale();

// ---- Choice ----

// Appends the running routers named in `list` (nicknames separated by any mix
// of white space and commas) to sl.
void nicknames_to_routers(slist_t *sl, const char *list);
// Appends every running router (on a router node, only those it has an open
// link to).
void usable_routers_collect(slist_t *sl);
// A random router named in `preferred`, else a random usable router; never
// one named in `excluded` or present in excluded_list. Null (logged) when
// there is none.
routerinfo_t *router_pick_random(const char *preferred, const char *excluded,
                                 const slist_t *excluded_list);
// A trusted directory server to fetch from, reloading the trusted sources
// once when none is known; null when there is none.
routerinfo_t *dirserver_choose();
// As above without the reload.
routerinfo_t *dirserver_choose_once();

// ---- Exit policies ----

// Results of exit_policy_check.
constexpr int EXIT_POLICY_ACCEPTED = 0;
constexpr int EXIT_POLICY_REJECTED = -1;
constexpr int EXIT_POLICY_MAYBE = 1;

// Matches addr (host order; 0 when not yet resolved) and port (0 when not
// given) against a policy: 0 accepted, -1 rejected, 1 maybe.
int exit_policy_check(uint32_t addr, uint16_t port, const exit_policy_entry_t *policy);
// 1 when the router's policy rejects every address and port.
int exit_policy_blocks_everything(const routerinfo_t *router);
// 0 as soon as one running router's policy does not reject addr:port, else 1
// (also when there is no list).
int no_router_allows(uint32_t addr, uint16_t port);

// An open connection to the router at addr and OR port, or else an open OR
// connection to the same router by identity key (a router reachable at more
// than one address); null if none.
connection_t *connection_twin_get_by_addr_port(uint32_t addr, uint16_t port);

// Gives builtin_dirservers_text to the router list as a trusted source.
// Returns 0, or -1 (logged) when it cannot be read.
[[nodiscard]] int load_builtin_dirservers();

// The node's own routerinfo (a router's, owned by the caller and valid until
// replaced), which every load puts first in the list; null for none.
void routerlist_set_self(const routerinfo_t *me);

}  // namespace kiv
