// Signed directories read from text, and the recommended-version check of
// a directory's recommended-software line.
//
// As for router descriptors (routerparse): no I/O, NUL-terminated text in,
// records the caller owns out; every input is hostile. Main thread only.
#pragma once

#include "routerinfo.h"

namespace kiv {

struct crypto_pk_t;

// Names on a running-routers line that are read; the rest are ignored.
constexpr int DIR_MAX_RUNNING_ROUTERS = 16384;

// Reads and verifies a signed directory. The signer its signature line names
// is looked up by nickname, ignoring case, among the routers of `known` (the
// caller's view of the network; null when it has none): the first router of
// that name must be a trusted directory server, whose identity key then
// checks the signature; a signer `known` does not hold must be the holder of
// pkey. On success replaces *list and returns 0; on failure leaves *list
// alone and returns -1.
[[nodiscard]] int directory_parse(const char *s, routerlist_t **list, crypto_pk_t *pkey,
                                  const routerlist_t *known);

// What a directory's recommended-software line says of this program.
enum class version_check_t {
  recommended,      // this version is in the list
  no_line,          // there is no recommended-software line (warned)
  not_recommended,  // the list leaves this version out (logged)
};
// Looks for this program's version in the recommended-software line of the
// directory text s. A version left out is logged as an error, or only as a
// warning when ignore_version is set; what to do about it is the caller's
// decision.
[[nodiscard]] version_check_t software_version_check(const char *s, int ignore_version);
// 1 when version is an element of the comma-separated list, else 0.
int version_list_contains(const char *version, const char *list);

}  // namespace kiv
