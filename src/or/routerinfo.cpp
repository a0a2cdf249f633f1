// Router records: their destructors and copies.
#include "routerinfo.h"

#include <cstring>

#include "crypto_pk.h"
#include "util.h"

namespace kiv {

// Each key is dropped only when set, since a record can be destroyed before its keys are read.
routerinfo_t::~routerinfo_t() {
  if (onion_pkey) crypto_pk_free(onion_pkey);
  if (identity_pkey) crypto_pk_free(identity_pkey);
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
  // The copy takes its own reference to each key, so freeing either record leaves the other's keys
  // valid.
  r->onion_pkey = router->onion_pkey ? crypto_pk_ref(router->onion_pkey) : nullptr;
  r->identity_pkey = router->identity_pkey ? crypto_pk_ref(router->identity_pkey) : nullptr;
  r->has_onion_x25519 = router->has_onion_x25519;
  std::memcpy(r->onion_x25519, router->onion_x25519, sizeof r->onion_x25519);
  r->platform = router->platform;
  r->bandwidthrate = router->bandwidthrate;
  r->bandwidthburst = router->bandwidthburst;
  // Each exit-policy entry is copied, so the copy can outlive the original's policy.
  r->exit_policy = exit_policy_dup(router->exit_policy.get());
  r->running = router->running;
  r->trusted_directory = router->trusted_directory;
  // The caller owns the copy and frees it with routerinfo_release.
  return r.release();
}

// Deleting the list frees every router through its owning slot in routers.
void routerlist_release(routerlist_t *list) { delete list; }

}  // namespace kiv
