// Router records: one routerinfo_t per router as its descriptor describes
// it, and routerlist_t, the routers of one document (or the node's whole
// view of the network, which the router list module keeps). The document
// reader makes them, the router list owns them.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "or.h"
#include "policies.h"

namespace kiv {

struct crypto_pk_t;


// One router as described by its descriptor. The record owns its strings,
// one reference to each key and its exit policy; the router list (or whoever
// was handed the record) owns the record.
struct routerinfo_t {
  std::string address;            // address text of the router line
  std::string nickname;           // 1..MAX_NICKNAME_LEN letters and digits
  uint32_t addr = 0;              // resolved IPv4, host order; 0 until resolved
  uint16_t or_port = 0;
  uint16_t socks_port = 0;
  uint16_t dir_port = 0;
  time_t published = 0;
  crypto_pk_t *onion_pkey = nullptr;     // one reference, dropped on destruction
  crypto_pk_t *identity_pkey = nullptr;  // one reference, dropped on destruction
  // The X25519 onion key its descriptor publishes, if it publishes one.
  bool has_onion_x25519 = false;
  uint8_t onion_x25519[ONION_X25519_PUBLIC_LEN] = {};
  std::string platform;           // "<unknown>" when the descriptor has none
  uint32_t bandwidthrate = 0;
  uint32_t bandwidthburst = 0;
  exit_policy_t exit_policy;
  int running = 0;
  int trusted_directory = 0;

  routerinfo_t() = default;
  routerinfo_t(const routerinfo_t &) = delete;
  routerinfo_t &operator=(const routerinfo_t &) = delete;
  ~routerinfo_t();
};

// Routers in the order they were read (or merged); each slot owns its
// router.
using router_vec_t = std::vector<std::unique_ptr<routerinfo_t>>;

// The result of reading a descriptor sequence or a directory; the router
// list keeps one as the node's view of the network. Owns every router in
// `routers`.
struct routerlist_t {
  router_vec_t routers;
  // The directory's recommended-software value; empty when the list was read
  // from a plain descriptor sequence (a directory's value is never empty).
  std::string recommended_software;
  time_t published = 0;           // the directory's; 0 for a plain sequence

  routerlist_t() = default;
  routerlist_t(const routerlist_t &) = delete;
  routerlist_t &operator=(const routerlist_t &) = delete;
};

// Frees a router record and everything it owns; null is ignored.
void routerinfo_release(routerinfo_t *router);
// A deep copy: new strings, new key references, a copy of every exit-policy
// entry; flags and numbers copied.
routerinfo_t *routerinfo_dup(const routerinfo_t *router);
// Frees a list, every router in it and its strings; null is ignored.
void routerlist_release(routerlist_t *list);

}  // namespace kiv
