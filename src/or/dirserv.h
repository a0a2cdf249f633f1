// The directory authority: the approved set of routers and its file,
// admission of uploaded descriptors, the store of admitted descriptors, and
// the generation, signing and caching of the signed directory with its
// running-routers line. Every router also feeds its own descriptor through
// admission at start-up. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "routerinfo.h"

namespace kiv {

struct crypto_pk_t;

// The largest directory generated here, in bytes. A directory client accepts
// a body one byte shorter than its body limit (DIR_MAX_BODY_LEN, 16 MiB), so
// a directory never grows past what clients take: about 14,000 routers of
// 1.2 KB each. Admission keeps the store within it, so that the routers
// already listed stay listed. The composition itself is sized to what the
// directory holds, not to this bound.
constexpr size_t DIRECTORY_MAX_LEN = 16 * 1024 * 1024 - 1;
// After the directory was composed for a request, later requests share it
// for DIRECTORY_SHARE_FACTOR times the CPU time composing it took (it
// digests every descriptor), and never longer than DIRECTORY_SHARE_MAX_USEC,
// whatever changed meanwhile (links changing the running-routers line,
// descriptors admitted or dropped): compositions cost the directory port
// about 1% of the node's time at most, however many links open while a
// network forms (thousands for a hundred routers) or routers upload in a
// period, and a small network, composed in a fraction of a millisecond, is
// served its changes as they come.
constexpr int64_t DIRECTORY_SHARE_FACTOR = 100;
constexpr int64_t DIRECTORY_SHARE_MAX_USEC = 1000000;
// Longest content of an approved-routers line (a nickname, white space and a
// 49-character fingerprint need at most 69).
constexpr size_t APPROVED_ROUTERS_MAX_LINE_LEN = 88;
// A descriptor may be published at most this far in the future...
constexpr time_t DESCRIPTOR_MAX_FUTURE_SKEW = 1800;
// ...and at most this long ago; older stored descriptors are dropped.
constexpr time_t DESCRIPTOR_MAX_AGE = 86400;

// One approved router: its nickname and the fingerprint of its identity key.
struct approved_router_t {
  std::string nickname;
  std::string fingerprint;
};

// One admitted descriptor. `text` is the descriptor exactly as uploaded, from
// "router " through its trailing empty line.
struct stored_descriptor_t {
  std::string nickname;
  time_t published_time = 0;
  std::string text;
  std::unique_ptr<routerinfo_t> parsed_router;
};

// ---------------------------------------------------------------------------
// Approved set

// Replaces the fingerprint of the entry named nickname (ignoring case), or
// appends a new entry.
void approved_router_set(const char *nickname, const char *fingerprint);
// Approves nickname with the fingerprint of identity_key. 0, or -1 when the
// fingerprint cannot be computed (logged).
[[nodiscard]] int own_fingerprint_approve(const char *nickname, crypto_pk_t *identity_key);
// Replaces the approved set with the approved-routers file at path and drops
// every stored descriptor that is no longer approved. Bad lines (too long, a
// nickname too long, a malformed fingerprint, a duplicate) are skipped with a
// warning. Returns 0; -1 when the file cannot be read or a line has a
// keyword without a value, in which case the old set is kept.
[[nodiscard]] int approved_routers_load(const char *path);
// 1 when router's nickname is approved and its identity fingerprint matches
// the approved one; 0 when the nickname is unknown; -1 when the fingerprint
// differs or cannot be computed.
[[nodiscard]] int approved_fingerprint_check(const routerinfo_t *router);
// Whether the approved set holds nickname (ignoring case).
[[nodiscard]] int nickname_is_approved(const char *nickname);
// Number of approved routers.
[[nodiscard]] int approved_routers_count();

// ---------------------------------------------------------------------------
// Descriptors

// What descriptor_admit made of a descriptor.
constexpr int DESCRIPTOR_UNREADABLE = -1;
constexpr int DESCRIPTOR_REFUSED = 0;
constexpr int DESCRIPTOR_STORED = 1;
constexpr int DESCRIPTOR_STORE_FULL = 2;
// Admits the descriptor that starts at the first "router " of *desc.
// Returns DESCRIPTOR_UNREADABLE when no descriptor could be read (*desc
// unchanged), DESCRIPTOR_REFUSED when it is refused (unapproved, wrong key,
// implausible publication time), DESCRIPTOR_STORE_FULL when the store has no
// room left for it (logged: the directory would outgrow what clients take),
// DESCRIPTOR_STORED when it is stored or an equal-or-newer one already is;
// unless unreadable, *desc moves to the end of the descriptor.
[[nodiscard]] int descriptor_admit(const char **desc);
// The same, with `now` as the current time.
[[nodiscard]] int descriptor_admit_at(const char **desc, time_t now);
// Admits every descriptor of a directory text (refused ones are skipped).
// -1 when one of them cannot be read at all, else 0.
[[nodiscard]] int directory_load_cached(const char *text);
// Drops every stored descriptor published more than DESCRIPTOR_MAX_AGE
// seconds ago, marking the directory dirty for each.
void stale_descriptors_drop();
void stale_descriptors_drop_at(time_t now);
// The next generation must build a new directory: the running routers
// changed (a link opened or closed).
void directory_mark_dirty();
// Whether a descriptor was admitted or dropped since the directory was last
// composed (the authority's router list follows the store at the next
// composition).
[[nodiscard]] bool directory_store_changed();

// An authority started again with the routers of its cached directory
// serves no directory until it has tried to link to them, for at most
// DIRECTORY_WARMUP_MAX_SECONDS: until then its running-routers line would
// name almost none of them, and a client that fetched it would keep that
// view for a period (with every other authority down, for as long as they
// stay down). Requests meanwhile are answered 503; clients ask another
// authority.
constexpr time_t DIRECTORY_WARMUP_MAX_SECONDS = 30;
[[nodiscard]] bool directory_warming_up();
// Once a second while warming up: the warm-up ends when links_settled (the
// first round of links is over: every router tried, no attempt in flight)
// or its time is up.
void directory_warmup_check(time_t now, bool links_settled);

// Number of stored descriptors, and the i-th of them in store order.
[[nodiscard]] int stored_descriptors_count();
[[nodiscard]] const stored_descriptor_t *stored_descriptor_get(int idx);

// ---------------------------------------------------------------------------
// Directory

// The current signed directory, generated first when something changed.
// Returns its length with *text_out pointing at it (valid until the next
// call), or 0 when none could be made. A generated directory that this node
// cannot read back ends the process.
[[nodiscard]] size_t directory_current(const char **text_out);
// The same, with `now` as the current time (the directory's publication
// time when one is composed).
[[nodiscard]] size_t directory_current_at_time(const char **text_out, time_t now);
// The same for the directory port at now_usec (microseconds of any clock
// that does not go back): a directory composed less than
// directory_share_window_usec() earlier is served as it is (it stays dirty,
// so a request after the window composes again).
[[nodiscard]] size_t directory_current_at(const char **text_out, int64_t now_usec);
// How long requests share a composition now (see DIRECTORY_SHARE_FACTOR).
[[nodiscard]] int64_t directory_share_window_usec();
// Composes the signed directory of the store into *out, signed with key; the
// text must stay shorter than size bytes. 0, or -1 (logged) when it does not
// fit or cannot be signed (*out is then unspecified).
[[nodiscard]] int directory_compose(std::string *out, size_t size, crypto_pk_t *key);
// The same, published at `now`.
[[nodiscard]] int directory_compose_at(std::string *out, size_t size, crypto_pk_t *key, time_t now);
// The running-routers value: this node's nickname, then the peer nickname of
// every open OR link whose nickname is approved, in connection-table order,
// joined by single spaces; at most DIR_MAX_RUNNING_ROUTERS names.
std::string running_routers_text();

// The largest directory generated here; DIRECTORY_MAX_LEN unless a test
// lowers it to exercise a full store.
void dirserv_set_directory_size_limit(size_t limit);

// Forgets the approved set, the store and the directory (process exit and
// tests).
void dirserv_free_all();

// Start-up, after keys_init on a router: its own descriptor is approved and
// admitted; a directory server then loads DataDirectory/approved-routers and
// its cached directory (a corrupt one is an error). 0, or -1 (logged).
[[nodiscard]] int dirserv_init();

}  // namespace kiv
