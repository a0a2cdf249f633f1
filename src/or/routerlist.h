// The router list: the node's view of the network, one routerinfo_t per
// known router, filled from a router file, the built-in directory-server text
// or fetched directories and merged so that each nickname keeps one entry,
// pinned to its first identity key and holding the newest descriptor. Also
// lookups, nickname lists, random node choice, and the choice of a directory
// server. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "routerinfo.h"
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
// Reads and verifies the directory (signed by a trusted directory server of
// the list, or by pkey when its signer is not in the list), then checks its
// recommended versions: when they leave this version out and IgnoreVersion
// is unset, asks the node to exit (status 0) and does not use the
// directory. Otherwise merges it, takes its published time and recommended
// software, and resolves. 0, or -1 with the list unchanged.
[[nodiscard]] int routerlist_load_signed_directory(const char *text, crypto_pk_t *pkey);
// The same for a directory already read and verified: `incoming` holds its
// routers, published time and recommended software, `text` is the directory
// (for its recommended versions). An authority installs the directory it
// composed this way, from the routers it verified on admission.
[[nodiscard]] int routerlist_install_directory(std::unique_ptr<routerlist_t> incoming,
                                               const char *text);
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
// Appends every router of the list, running or not.
void all_routers_collect(slist_t *sl);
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
// A trusted directory server whose nickname `excluded` does not hold (those
// a round of fetches has tried): a random running one, else a random one
// marked down (it may be back); null when none is left.
routerinfo_t *dirserver_choose_excluding(const std::vector<std::string> &excluded);

// ---- Exit policies ----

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
