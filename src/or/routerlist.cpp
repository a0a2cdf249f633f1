// The router list: loading, merging, expiry, resolution, lookups and node
// choice.
#include "routerlist.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "config.h"
#include "connection.h"
#include "crypto_pk.h"
#include "crypto_random.h"
#include "dirparse.h"
#include "log.h"
#include "nodestate.h"
#include "platform.h"
#include "policies.h"
#include "routerparse.h"

namespace kiv {

routerlist_t *routerlist = nullptr;

namespace {

// This node's own routerinfo, as the identity module last built it.
const routerinfo_t *self_router = nullptr;

bool is_self(const routerinfo_t *router) {
  return options.Nickname && strcasecmp(router->nickname.c_str(), options.Nickname) == 0;
}

// Merges `incoming` into the list entry at i, which bears the same nickname:
// a newer descriptor replaces it, an older or equal one only passes on its
// running flag. A nickname stays bound to the first identity key seen for
// it, so a newcomer cannot take over a known router's name.
void merge_entry(size_t i, std::unique_ptr<routerinfo_t> incoming) {
  std::unique_ptr<routerinfo_t> &slot = routerlist->routers[i];
  routerinfo_t *old = slot.get();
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
    slot = std::move(incoming);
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
void routerlist_absorb(std::unique_ptr<routerlist_t> incoming) {
  if (!routerlist) {
    routerlist = incoming.release();
    return;
  }
  router_vec_t &routers = routerlist->routers;
  std::unordered_map<std::string, size_t> by_nickname;
  by_nickname.reserve(routers.size() + incoming->routers.size());
  // The first entry of a nickname is the one a walk of the list would find.
  for (size_t i = 0; i < routers.size(); ++i) by_nickname.emplace(nickname_key(routers[i]->nickname), i);
  for (std::unique_ptr<routerinfo_t> &r : incoming->routers) {
    std::string key = nickname_key(r->nickname);
    auto it = by_nickname.find(key);
    if (it != by_nickname.end()) {
      merge_entry(it->second, std::move(r));
    } else {
      by_nickname.emplace(std::move(key), routers.size());
      routers.push_back(std::move(r));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups and records

routerlist_t *routerlist_current() { return routerlist; }

routerinfo_t *router_by_nickname(const char *nickname) {
  kiv_assert(nickname);
  if (!routerlist) return nullptr;
  for (const std::unique_ptr<routerinfo_t> &r : routerlist->routers)
    if (strcasecmp(r->nickname.c_str(), nickname) == 0) return r.get();
  return nullptr;
}

routerinfo_t *router_by_addr_port(uint32_t addr, uint16_t port) {
  if (!routerlist) return nullptr;
  for (const std::unique_ptr<routerinfo_t> &r : routerlist->routers)
    if (r->addr == addr && r->or_port == port) return r.get();
  return nullptr;
}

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
  for (size_t i = 0; i < routerlist->routers.size(); ++i) {
    if (strcasecmp(routerlist->routers[i]->nickname.c_str(), incoming->nickname.c_str()) == 0) {
      merge_entry(i, std::move(incoming));
      return;
    }
  }
  routerlist->routers.push_back(std::move(incoming));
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
  router_vec_t &routers = routerlist->routers;
  size_t i = 0;
  // A router keeps a copy of its own routerinfo first in the list, with the
  // flags of the original (not running; a trusted directory server when it
  // has a directory port). Any other entry naming this node is dropped below,
  // including the copy a previous load put here.
  if (options.ORPort) {
    if (const routerinfo_t *me = self_router) {
      routers.emplace(routers.begin(), routerinfo_dup(me));
      i = 1;
    }
  }
  while (i < routers.size()) {
    routerinfo_t *r = routers[i].get();
    if (is_self(r)) {
      routers.erase(routers.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    if (r->addr == 0 && router_resolve_address(r) < 0) {
      log_message(SEVERITY_WARN, "Couldn't resolve router %s; not using", r->address.c_str());
      routers.erase(routers.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
}

void trusted_dirs_reset() {
  if (!routerlist) return;
  for (const std::unique_ptr<routerinfo_t> &r : routerlist->routers) r->trusted_directory = 0;
}

void routerlist_drop_stale() {
  if (!routerlist) return;
  router_vec_t &routers = routerlist->routers;
  const time_t cutoff = time(nullptr) - ROUTER_MAX_AGE;
  size_t i = 0;
  while (i < routers.size()) {
    routerinfo_t *r = routers[i].get();
    if (r->published < cutoff && r->dir_port == 0) {
      log_message(SEVERITY_INFO, "Forgetting obsolete routerinfo for node %s.", r->nickname.c_str());
      // The last entry moves into the vacated slot.
      std::swap(routers[i], routers.back());
      routers.pop_back();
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
  routerlist_t *parsed = nullptr;
  (void)descriptor_list_parse(&p, &parsed, -1, nullptr);
  std::unique_ptr<routerlist_t> incoming(parsed);
  if (incoming->routers.empty()) {
    // Nothing usable: keep whatever list there is rather than install an
    // empty one, and let the caller report the source as unusable.
    log_message(SEVERITY_WARN, "No router descriptors could be read.");
    return -1;
  }
  if (trusted) {
    for (const std::unique_ptr<routerinfo_t> &r : incoming->routers)
      if (r->dir_port) r->trusted_directory = 1;
  }
  routerlist_absorb(std::move(incoming));
  routerlist_resolve_all();
  return 0;
}

int routerlist_load_signed_directory(const char *text, crypto_pk_t *pkey) {
  kiv_assert(text);
  routerlist_t *parsed = nullptr;
  if (directory_parse(text, &parsed, pkey, routerlist) < 0) {
    log_message(SEVERITY_WARN, "Couldn't parse directory.");
    return -1;
  }
  return routerlist_install_directory(std::unique_ptr<routerlist_t>(parsed), text);
}

int routerlist_install_directory(std::unique_ptr<routerlist_t> incoming, const char *text) {
  kiv_assert(incoming && text);
  // Only a directory whose signature verified may tell this node to stop:
  // anyone who can answer a fetch could otherwise end it with a forged one.
  if (software_version_check(text, options.IgnoreVersion) == version_check_t::not_recommended &&
      !options.IgnoreVersion) {
    node_request_exit(0);
    return -1;
  }
  const time_t published = incoming->published;
  std::string recommended = std::move(incoming->recommended_software);
  routerlist_absorb(std::move(incoming));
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
      log_message(node_state().directory_fetched ? SEVERITY_WARN : SEVERITY_INFO,
                  "Nickname list includes '%s' which isn't a known router.", name.c_str());
    }
  }
}

void all_routers_collect(slist_t *sl) {
  kiv_assert(sl);
  if (!routerlist) return;
  for (const std::unique_ptr<routerinfo_t> &r : routerlist->routers) slist_add(sl, r.get());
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
  for (const std::unique_ptr<routerinfo_t> &owned : routerlist->routers) {
    routerinfo_t *r = owned.get();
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
  for (const std::unique_ptr<routerinfo_t> &r : routerlist->routers)
    if (r->dir_port && r->running && r->trusted_directory) slist_add(sl.get(), r.get());
  if (routerinfo_t *r = choose_from(sl.get())) return r;

  log_message(SEVERITY_INFO, "No dirservers are reachable. Trying them all again.");
  routerinfo_t *last = nullptr;
  for (const std::unique_ptr<routerinfo_t> &r : routerlist->routers) {
    if (r->dir_port && r->trusted_directory) {
      r->running = 1;
      last = r.get();
    }
  }
  if (!last) log_message(SEVERITY_WARN, "No dirservers in directory! Returning NULL.");
  return last;
}

routerinfo_t *dirserver_choose_excluding(const std::vector<std::string> &excluded) {
  if (!routerlist) return nullptr;
  auto is_excluded = [&excluded](const std::string &nickname) {
    for (const std::string &e : excluded)
      if (strcasecmp(e.c_str(), nickname.c_str()) == 0) return true;
    return false;
  };
  std::unique_ptr<slist_t, void (*)(slist_t *)> running(slist_new(), slist_free);
  std::unique_ptr<slist_t, void (*)(slist_t *)> down(slist_new(), slist_free);
  for (const std::unique_ptr<routerinfo_t> &r : routerlist->routers) {
    if (!r->dir_port || !r->trusted_directory || is_excluded(r->nickname)) continue;
    slist_add(r->running ? running.get() : down.get(), r.get());
  }
  if (routerinfo_t *r = choose_from(running.get())) return r;
  return choose_from(down.get());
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
  node_state().directory_fetched = false;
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

int no_router_allows(uint32_t addr, uint16_t port) {
  if (!routerlist) return 1;
  for (const std::unique_ptr<routerinfo_t> &r : routerlist->routers)
    if (r->running && exit_policy_check(addr, port, r->exit_policy.get()) != EXIT_POLICY_REJECTED) return 0;
  return 1;
}

}  // namespace kiv
