// Router descriptors and signed directories: the rule for which bytes are
// signed, the reader and writer of descriptors, the reader of directories,
// the published-time syntax, and the recommended-version check.
//
// Nothing here does network or file I/O, and nothing here reads the node's
// own router list: callers hand in NUL-terminated text (and, for a
// directory, the routers they already know) and receive records they then
// own. Every input is treated as hostile: a malformed, truncated or
// oversized document is refused with a warning, never trusted. Main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "routerinfo.h"

namespace kiv {

struct crypto_pk_t;

// Document limits.
constexpr int DIR_SIGNATURE_LEN = 128;            // an RSA-1024 signature block
constexpr int DIR_MAX_RUNNING_ROUTERS = 16384;    // names on a running-routers line
// Latest year a published time may carry: the written form has four digits.
constexpr uint32_t PUBLISHED_YEAR_MAX = 9999;
// Room descriptor_write insists on before the signature block.
constexpr size_t DESCRIPTOR_SIGNATURE_ROOM = 256;

// ---------------------------------------------------------------------------
// Digests of the signed regions: from "router " through the line feed after
// "router-signature", and from "signed-directory" through the line feed
// after "directory-signature". 0 and the 20-byte SHA-1, or -1.
[[nodiscard]] int descriptor_digest(const char *s, uint8_t *digest_out);
[[nodiscard]] int directory_digest(const char *s, uint8_t *digest_out);

// ---------------------------------------------------------------------------
// Descriptors and directories

// A new routerinfo from the text between start and end (null end: the end of
// the string), with its signature verified; null on any failure. The caller
// owns the result.
routerinfo_t *descriptor_parse(const char *start, const char *end);
// Reads consecutive descriptors from *s, replaces *list (freeing any previous
// one) with a new routerlist_t and leaves *s after the last descriptor.
// n_running -1 marks every router running; otherwise a router is running when
// its nickname is one of running_names, ignoring case. Bad descriptors are
// skipped. Returns 0.
[[nodiscard]] int descriptor_list_parse(const char **s, routerlist_t **list, int n_running,
                                        const std::vector<std::string> *running_names);
// Reads and verifies a signed directory. The signer its signature line names
// is looked up by nickname, ignoring case, among the routers of `known` (the
// caller's view of the network; null when it has none): the first router of
// that name must be a trusted directory server, whose identity key then
// checks the signature; a signer `known` does not hold must be the holder of
// pkey. On success replaces *list and returns 0; on failure leaves *list
// alone and returns -1.
[[nodiscard]] int directory_parse(const char *s, routerlist_t **list, crypto_pk_t *pkey,
                                  const routerlist_t *known);
// Writes and signs the descriptor of router into buf (size bytes, NUL
// included). Returns the number of characters written or -1.
[[nodiscard]] int descriptor_write(char *buf, size_t size, const routerinfo_t *router,
                                   crypto_pk_t *ident_key);

// ---------------------------------------------------------------------------
// Time, version

// "%Y-%m-%d %H:%M:%S" in UTC. 0 and the time, or -1 (unparseable,
// nonsensical, or not representable).
[[nodiscard]] int published_time_parse(const char *s, time_t *t_out);
// Writes t as "%Y-%m-%d %H:%M:%S" in UTC into buf; false when t is out of
// range or the buffer too small.
bool published_time_format(time_t t, char *buf, size_t size);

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
