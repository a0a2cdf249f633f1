// The router list: loading, merging, expiry, resolution, lookups, node
// choice and the exit-policy match rule.
#include "routerlist.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#include "config.h"
#include "connection.h"
#include "crypto.h"
#include "log.h"
#include "nodestate.h"
#include "platform.h"

namespace kiv {

routerlist_t *routerlist = nullptr;

namespace {

routerinfo_t *router_at(const routerlist_t *list, int i) {
  return static_cast<routerinfo_t *>(slist_get(list->routers, i));
}

std::string dotted(uint32_t host_order) {
  char buf[INET_ADDRSTRLEN];
  struct in_addr in;
  in.s_addr = htonl(host_order);
  inet_ntop(AF_INET, &in, buf, sizeof(buf));
  return buf;
}

// This node's own routerinfo, as the identity module last built it.
const routerinfo_t *self_router = nullptr;

bool is_self(const routerinfo_t *router) {
  return options.Nickname && strcasecmp(router->nickname.c_str(), options.Nickname) == 0;
}

// Merges `incoming` into the list entry at i, which bears the same nickname:
// a newer descriptor replaces it, an older or equal one only passes on its
// running flag. A nickname stays bound to the first identity key seen for
// it, so a newcomer cannot take over a known router's name.
void merge_entry(int i, std::unique_ptr<routerinfo_t> incoming) {
  routerinfo_t *old = router_at(routerlist, i);
  // Keys read from documents are shared through the reader's key cache, so
  // the same key is usually the same handle and needs no comparison.
  if (old->identity_pkey != incoming->identity_pkey &&
      crypto_pk_compare(old->identity_pkey, incoming->identity_pkey) != 0) {
    log_message(SEVERITY_WARN, "Identity key mismatch for router '%s'", incoming->nickname.c_str());
    return;
  }
  if (incoming->published > old->published) {
    log_message(SEVERITY_DEBUG, "Replacing entry for router '%s'", incoming->nickname.c_str());
    if (old->trusted_directory) incoming->trusted_directory = 1;
    if (strcasecmp(old->address.c_str(), incoming->address.c_str()) == 0) incoming->addr = old->addr;
    slist_set(routerlist->routers, i, incoming.release());
    delete old;
  } else {
    log_message(SEVERITY_DEBUG, "Skipping old entry for router '%s'", incoming->nickname.c_str());
    if (incoming->trusted_directory) old->trusted_directory = 1;
    old->running = incoming->running;
  }
}

std::string nickname_key(const std::string &nickname) {
  std::string key = nickname;
  for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Moves every router of `incoming` into the global list (the first list read
// simply becomes it) and frees what is left of `incoming`. Each router merges
// as routerlist_insert would merge it; the list is indexed by nickname once,
// so that merging a directory costs one lookup per router rather than a walk
// of the whole list.
void routerlist_absorb(routerlist_t *incoming) {
  if (!routerlist) {
    routerlist = incoming;
    return;
  }
  std::unordered_map<std::string, int> by_nickname;
  by_nickname.reserve(static_cast<size_t>(slist_len(routerlist->routers) + slist_len(incoming->routers)));
  // The first entry of a nickname is the one a walk of the list would find.
  for (int i = 0; i < slist_len(routerlist->routers); ++i)
    by_nickname.emplace(nickname_key(router_at(routerlist, i)->nickname), i);
  for (int i = 0; i < slist_len(incoming->routers); ++i) {
    std::unique_ptr<routerinfo_t> r(router_at(incoming, i));
    std::string key = nickname_key(r->nickname);
    auto it = by_nickname.find(key);
    if (it != by_nickname.end()) {
      merge_entry(it->second, std::move(r));
    } else {
      by_nickname.emplace(std::move(key), slist_len(routerlist->routers));
      slist_add(routerlist->routers, r.release());
    }
  }
  slist_clear(incoming->routers);
  delete incoming;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups and records

routerlist_t *routerlist_current() { return routerlist; }

routerinfo_t *router_by_nickname(const char *nickname) {
  kiv_assert(nickname);
  if (!routerlist) return nullptr;
  for (int i = 0; i < slist_len(routerlist->routers); ++i) {
    routerinfo_t *r = router_at(routerlist, i);
    if (strcasecmp(r->nickname.c_str(), nickname) == 0) return r;
  }
  return nullptr;
}

routerinfo_t *router_by_addr_port(uint32_t addr, uint16_t port) {
  if (!routerlist) return nullptr;
  for (int i = 0; i < slist_len(routerlist->routers); ++i) {
    routerinfo_t *r = router_at(routerlist, i);
    if (r->addr == addr && r->or_port == port) return r;
  }
  return nullptr;
}

void routerinfo_release(routerinfo_t *router) { delete router; }

routerinfo_t *routerinfo_dup(const routerinfo_t *router) {
  kiv_assert(router);
  auto r = std::make_unique<routerinfo_t>();
  r->address = router->address;
  r->nickname = router->nickname;
  r->addr = router->addr;
  r->or_port = router->or_port;
  r->socks_port = router->socks_port;
  r->dir_port = router->dir_port;
  r->published = router->published;
  r->onion_pkey = router->onion_pkey ? crypto_pk_ref(router->onion_pkey) : nullptr;
  r->identity_pkey = router->identity_pkey ? crypto_pk_ref(router->identity_pkey) : nullptr;
  r->platform = router->platform;
  r->bandwidthrate = router->bandwidthrate;
  r->bandwidthburst = router->bandwidthburst;
  r->exit_policy = exit_policy_dup(router->exit_policy.get());
  r->running = router->running;
  r->trusted_directory = router->trusted_directory;
  return r.release();
}

void routerlist_release(routerlist_t *list) { delete list; }

void routerlist_free_all() {
  delete routerlist;
  routerlist = nullptr;
}

void router_set_down(const char *nickname) {
  kiv_assert(nickname);
  routerinfo_t *r = router_by_nickname(nickname);
  if (!r) return;
  log_message(SEVERITY_DEBUG, "Marking %s as down.", r->nickname.c_str());
  r->running = 0;
}

// ---------------------------------------------------------------------------
// Merging, resolution, expiry

void routerlist_insert(routerinfo_t *router) {
  kiv_assert(routerlist && router);
  std::unique_ptr<routerinfo_t> incoming(router);
  for (int i = 0; i < slist_len(routerlist->routers); ++i) {
    if (strcasecmp(router_at(routerlist, i)->nickname.c_str(), incoming->nickname.c_str()) == 0) {
      merge_entry(i, std::move(incoming));
      return;
    }
  }
  slist_add(routerlist->routers, incoming.release());
}

int router_resolve_address(routerinfo_t *router) {
  kiv_assert(router);
  uint32_t net = 0;
  if (lookup_hostname(router->address.c_str(), &net) != 0) {
    log_message(SEVERITY_WARN, "Could not get address for router %s (%s).", router->address.c_str(),
                router->nickname.c_str());
    return -1;
  }
  router->addr = ntohl(net);
  return 0;
}

void routerlist_set_self(const routerinfo_t *me) { self_router = me; }

void routerlist_resolve_all() {
  if (!routerlist) return;
  int i = 0;
  // A router keeps a copy of its own routerinfo first in the list, with the
  // flags of the original (not running; a trusted directory server when it
  // has a directory port). Any other entry naming this node is dropped below,
  // including the copy a previous load put here.
  if (options.ORPort) {
    if (const routerinfo_t *me = self_router) {
      slist_insert(routerlist->routers, 0, routerinfo_dup(me));
      i = 1;
    }
  }
  while (i < slist_len(routerlist->routers)) {
    routerinfo_t *r = router_at(routerlist, i);
    if (is_self(r)) {
      delete static_cast<routerinfo_t *>(slist_del_keep_order(routerlist->routers, i));
      continue;
    }
    if (r->addr == 0 && router_resolve_address(r) < 0) {
      log_message(SEVERITY_WARN, "Couldn't resolve router %s; not using", r->address.c_str());
      delete static_cast<routerinfo_t *>(slist_del_keep_order(routerlist->routers, i));
      continue;
    }
    ++i;
  }
}

void trusted_dirs_reset() {
  if (!routerlist) return;
  for (int i = 0; i < slist_len(routerlist->routers); ++i) router_at(routerlist, i)->trusted_directory = 0;
}

void routerlist_drop_stale() {
  if (!routerlist) return;
  const time_t cutoff = time(nullptr) - ROUTER_MAX_AGE;
  int i = 0;
  while (i < slist_len(routerlist->routers)) {
    routerinfo_t *r = router_at(routerlist, i);
    if (r->published < cutoff && r->dir_port == 0) {
      log_message(SEVERITY_INFO, "Forgetting obsolete routerinfo for node %s.", r->nickname.c_str());
      delete static_cast<routerinfo_t *>(slist_del(routerlist->routers, i));
      continue;
    }
    ++i;
  }
}

// ---------------------------------------------------------------------------
// Loading

int routerlist_load_file(const char *path, int trusted) {
  kiv_assert(path);
  char *text = read_file(path);
  if (!text) {
    log_message(SEVERITY_WARN, "Failed to load routerfile %s.", path);
    return -1;
  }
  int r = routerlist_load_text(text, trusted);
  std::free(text);
  return r;
}

int routerlist_load_text(const char *text, int trusted) {
  kiv_assert(text);
  const char *p = text;
  routerlist_t *incoming = nullptr;
  (void)descriptor_list_parse(&p, &incoming, -1, nullptr);
  if (slist_len(incoming->routers) == 0) {
    // Nothing usable: keep whatever list there is rather than install an
    // empty one, and let the caller report the source as unusable.
    log_message(SEVERITY_WARN, "No router descriptors could be read.");
    delete incoming;
    return -1;
  }
  if (trusted) {
    for (int i = 0; i < slist_len(incoming->routers); ++i) {
      routerinfo_t *r = router_at(incoming, i);
      if (r->dir_port) r->trusted_directory = 1;
    }
  }
  routerlist_absorb(incoming);
  routerlist_resolve_all();
  return 0;
}

int routerlist_load_signed_directory(const char *text, crypto_pk_t *pkey) {
  kiv_assert(text);
  (void)software_version_check(text, options.IgnoreVersion);
  routerlist_t *incoming = nullptr;
  if (directory_parse(text, &incoming, pkey) < 0) {
    log_message(SEVERITY_WARN, "Couldn't parse directory.");
    return -1;
  }
  const time_t published = incoming->published;
  std::string recommended = std::move(incoming->recommended_software);
  routerlist_absorb(incoming);
  routerlist->published = published;
  routerlist->recommended_software = std::move(recommended);
  routerlist_resolve_all();
  return 0;
}

// ---------------------------------------------------------------------------
// Choice

void nicknames_to_routers(slist_t *sl, const char *list) {
  kiv_assert(sl);
  kiv_assert(list);
  auto is_sep = [](char c) { return c == ',' || std::isspace(static_cast<unsigned char>(c)); };
  const char *p = list;
  for (;;) {
    while (*p && is_sep(*p)) ++p;
    if (!*p) return;
    const char *start = p;
    while (*p && !is_sep(*p)) ++p;
    // Names longer than any nickname cannot match and are reported like any
    // other unknown name.
    const std::string name(start, static_cast<size_t>(p - start));
    routerinfo_t *r = router_by_nickname(name.c_str());
    if (r && r->running) {
      slist_add(sl, r);
    } else if (r) {
      log_message(SEVERITY_INFO, "Nickname list includes '%s' which is known but down.", name.c_str());
    } else {
      // Before the first directory most names are simply not known yet.
      log_message(directory_fetched ? SEVERITY_WARN : SEVERITY_INFO,
                  "Nickname list includes '%s' which isn't a known router.", name.c_str());
    }
  }
}

connection_t *connection_twin_get_by_addr_port(uint32_t addr, uint16_t port) {
  connection_t *conn = connection_get_by_addr_port(addr, port);
  if (conn && connection_is_open(conn)) {
    log_message(SEVERITY_DEBUG, "connection_twin_get_by_addr_port(): Found exact match.");
    return conn;
  }
  routerinfo_t *router = router_by_addr_port(addr, port);
  if (!router || !router->identity_pkey) return nullptr;
  for (connection_t *c : connection_table_get()) {
    if (c->type != CONN_TYPE_OR || !connection_is_open(c) || !c->identity_pkey) continue;
    if (crypto_pk_compare(c->identity_pkey.get(), router->identity_pkey) == 0) {
      log_message(SEVERITY_DEBUG, "connection_twin_get_by_addr_port(): Found twin (%s).",
                  c->address.c_str());
      return c;
    }
  }
  return nullptr;
}

void usable_routers_collect(slist_t *sl) {
  kiv_assert(sl);
  if (!routerlist) return;
  for (int i = 0; i < slist_len(routerlist->routers); ++i) {
    routerinfo_t *r = router_at(routerlist, i);
    if (!r->running) continue;
    // A router extends circuits only over links it already has, so a router
    // it is not linked to cannot be its first hop.
    if (options.ORPort && !connection_twin_get_by_addr_port(r->addr, r->or_port)) continue;
    slist_add(sl, r);
  }
}

namespace {

routerinfo_t *choose_from(slist_t *sl) {
  if (slist_len(sl) == 0) return nullptr;
  return static_cast<routerinfo_t *>(slist_get(sl, static_cast<int>(crypto_random_below(
                                                       static_cast<unsigned>(slist_len(sl))))));
}

}  // namespace

routerinfo_t *router_pick_random(const char *preferred, const char *excluded,
                                 const slist_t *excluded_list) {
  std::unique_ptr<slist_t, void (*)(slist_t *)> excl(slist_new(), slist_free);
  std::unique_ptr<slist_t, void (*)(slist_t *)> cand(slist_new(), slist_free);
  nicknames_to_routers(excl.get(), excluded ? excluded : "");
  nicknames_to_routers(cand.get(), preferred ? preferred : "");
  slist_remove_all_of(cand.get(), excl.get());
  if (excluded_list) slist_remove_all_of(cand.get(), excluded_list);
  routerinfo_t *choice = choose_from(cand.get());
  if (!choice) {
    // No preferred router is available: fall back to every usable one.
    slist_clear(cand.get());
    usable_routers_collect(cand.get());
    slist_remove_all_of(cand.get(), excl.get());
    if (excluded_list) slist_remove_all_of(cand.get(), excluded_list);
    choice = choose_from(cand.get());
  }
  if (!choice) log_message(SEVERITY_WARN, "No available nodes when trying to choose node. Failing.");
  return choice;
}

routerinfo_t *dirserver_choose_once() {
  if (!routerlist) return nullptr;
  std::unique_ptr<slist_t, void (*)(slist_t *)> sl(slist_new(), slist_free);
  for (int i = 0; i < slist_len(routerlist->routers); ++i) {
    routerinfo_t *r = router_at(routerlist, i);
    if (r->dir_port && r->running && r->trusted_directory) slist_add(sl.get(), r);
  }
  if (routerinfo_t *r = choose_from(sl.get())) return r;

  log_message(SEVERITY_INFO, "No dirservers are reachable. Trying them all again.");
  routerinfo_t *last = nullptr;
  for (int i = 0; i < slist_len(routerlist->routers); ++i) {
    routerinfo_t *r = router_at(routerlist, i);
    if (r->dir_port && r->trusted_directory) {
      r->running = 1;
      last = r;
    }
  }
  if (!last) log_message(SEVERITY_WARN, "No dirservers in directory! Returning NULL.");
  return last;
}

int load_builtin_dirservers() {
  if (routerlist_load_text(builtin_dirservers_text, 1) < 0) {
    log_message(SEVERITY_WARN, "Bug: the default dirservers internal string is corrupt.");
    return -1;
  }
  return 0;
}

routerinfo_t *dirserver_choose() {
  if (routerinfo_t *r = dirserver_choose_once()) return r;
  log_message(SEVERITY_WARN, "No dirservers known. Reloading and trying again.");
  directory_fetched = 0;
  trusted_dirs_reset();
  if (options.RouterFile) {
    if (routerlist_load_file(options.RouterFile, 1) < 0) return nullptr;
  } else if (load_builtin_dirservers() < 0) {
    return nullptr;
  }
  return dirserver_choose_once();
}

// ---------------------------------------------------------------------------
// Exit policies

int exit_policy_check(uint32_t addr, uint16_t port, const exit_policy_entry_t *policy) {
  bool maybe_reject = false, maybe_accept = false;
  for (const exit_policy_entry_t *e = policy; e; e = e->next.get()) {
    const bool in_range = port >= e->port_min && port <= e->port_max;
    bool sure = false, maybe = false;
    if (addr == 0) {
      // The address is not known yet: only an entry for every address can
      // decide; one for some addresses might apply.
      if (in_range) {
        sure = e->mask == 0;
        maybe = !sure;
      } else {
        maybe = port == 0;
      }
    } else if ((addr & e->mask) == (e->addr & e->mask)) {
      sure = in_range;
      maybe = !sure && port == 0;
    }
    if (maybe) {
      if (e->action == EXIT_POLICY_REJECT)
        maybe_reject = true;
      else
        maybe_accept = true;
    }
    if (sure) {
      log_message(SEVERITY_DEBUG, "Address %s:%d matches exit policy '%s'", dotted(addr).c_str(), port,
                  e->string.c_str());
      if (e->action == EXIT_POLICY_ACCEPT) return maybe_reject ? EXIT_POLICY_MAYBE : EXIT_POLICY_ACCEPTED;
      return maybe_accept ? EXIT_POLICY_MAYBE : EXIT_POLICY_REJECTED;
    }
  }
  // Nothing covers this address and port: accepted.
  return maybe_reject ? EXIT_POLICY_MAYBE : EXIT_POLICY_ACCEPTED;
}

int exit_policy_blocks_everything(const routerinfo_t *router) {
  kiv_assert(router);
  return exit_policy_check(0, 0, router->exit_policy.get()) == EXIT_POLICY_REJECTED;
}

int no_router_allows(uint32_t addr, uint16_t port) {
  if (!routerlist) return 1;
  for (int i = 0; i < slist_len(routerlist->routers); ++i) {
    routerinfo_t *r = router_at(routerlist, i);
    if (r->running && exit_policy_check(addr, port, r->exit_policy.get()) != EXIT_POLICY_REJECTED) return 0;
  }
  return 1;
}

}  // namespace kiv
