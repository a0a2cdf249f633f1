#include "dirserv.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config.h"
#include "connection.h"
#include "crypto_digest.h"
#include "crypto_pk.h"
#include "dirparse.h"
#include "encoding.h"
#include "log.h"
#include "nodestate.h"
#include "platform.h"
#include "router.h"
#include "routerlist.h"
#include "routerparse.h"
#include "util.h"

namespace kiv {

namespace {

// The authority's store, one record: the routers it approves, the
// descriptors it has admitted, and the directory composed from them.
struct authority_store_t {
  std::vector<approved_router_t> approved_routers;
  // The slot of each approved router, by nickname in lower case: admission
  // and the running-routers line look a name up once per upload and per
  // open link, and a walk of thousands of names each time would cost the
  // square of the network's size.
  std::unordered_map<std::string, size_t> approved_index;
  std::vector<std::unique_ptr<stored_descriptor_t>> stored_descriptors;
  // Each stored descriptor by nickname in lower case.
  std::unordered_map<std::string, stored_descriptor_t *> stored_index;
  // Sum of the text lengths of stored_descriptors.
  size_t stored_text_len = 0;

  std::string directory_text;
  bool directory_exists = false;
  bool directory_dirty = true;
  // A descriptor was admitted or dropped since the directory was composed.
  bool store_changed = true;
  // Started again with a cached directory: not serving it until the first
  // round of links is over (see directory_warming_up), since this second.
  bool warming_up = false;
  time_t warming_up_since = 0;
  size_t directory_size_limit = DIRECTORY_MAX_LEN;
  // When the current directory was composed for a request (microseconds of
  // the clock directory_current_at is given), and the CPU time that took.
  int64_t directory_composed_at_usec = 0;
  int64_t directory_compose_usec = 0;
};
authority_store_t &store() {
  static authority_store_t st;
  return st;
}

constexpr const char *CACHED_DIRECTORY_FILE = "cached-directory";
constexpr const char *SIGNATURE_BEGIN = "-----BEGIN SIGNATURE-----\n";
constexpr const char *SIGNATURE_END = "-----END SIGNATURE-----\n";
// Characters of the published-time text "%Y-%m-%d %H:%M:%S".
constexpr size_t PUBLISHED_TIME_LEN = 19;
// Base64 of a 128-byte signature: 172 characters in three lines.
constexpr size_t SIGNATURE_B64_LEN = 175;

// A descriptor was added to the store or dropped from it.
void store_mark_changed() {
  store().store_changed = true;
  store().directory_dirty = true;
}

// Nicknames are compared ignoring case: the key of both indexes.
std::string nickname_key(std::string_view nickname) {
  std::string key(nickname);
  for (char &c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

const approved_router_t *approved_find(const char *nickname) {
  auto it = store().approved_index.find(nickname_key(nickname));
  return it == store().approved_index.end() ? nullptr : &store().approved_routers[it->second];
}

void approved_index_rebuild() {
  store().approved_index.clear();
  for (size_t i = 0; i < store().approved_routers.size(); ++i)
    store().approved_index.emplace(nickname_key(store().approved_routers[i].nickname), i);
}

const char *nickname_option() { return options.Nickname ? options.Nickname : ""; }
const char *recommended_versions_option() {
  return options.RecommendedVersions ? options.RecommendedVersions : "";
}

// The most a directory can need besides its descriptors: the header with a
// full running-routers line, the signature line and the signature block.
// Admission keeps the descriptors within the limit minus this, so that a
// directory can always be generated.
size_t directory_overhead_max() {
  size_t n = 0;
  n += std::strlen("signed-directory\npublished \nrecommended-software \nrunning-routers \n\n");
  n += PUBLISHED_TIME_LEN + std::strlen(recommended_versions_option());
  n += static_cast<size_t>(DIR_MAX_RUNNING_ROUTERS) * (MAX_NICKNAME_LEN + 1);
  n += std::strlen("directory-signature \n") + MAX_NICKNAME_LEN;
  n += std::strlen(SIGNATURE_BEGIN) + SIGNATURE_B64_LEN + std::strlen(SIGNATURE_END);
  return n + 1;  // the NUL
}

// Where the descriptor that starts at `start` ends: just after the line feed
// before the next "router " line, else before the next
// "directory-signature", else at the end of the text.
const char *descriptor_span_end(const char *start) {
  if (const char *p = std::strstr(start, "\nrouter ")) return p + 1;
  if (const char *p = std::strstr(start, "\ndirectory-signature")) return p + 1;
  return start + std::strlen(start);
}

int stored_index_by_nickname(const char *nickname) {
  auto it = store().stored_index.find(nickname_key(nickname));
  if (it == store().stored_index.end()) return -1;
  // The slot is found among pointers: a scan of memory, no name compared.
  for (size_t i = 0; i < store().stored_descriptors.size(); ++i)
    if (store().stored_descriptors[i].get() == it->second) return static_cast<int>(i);
  kiv_assert(!"stored descriptor indexed but not stored");
  return -1;
}

void stored_descriptor_forget(size_t i) {
  store().stored_text_len -= store().stored_descriptors[i]->text.size();
  store().stored_index.erase(nickname_key(store().stored_descriptors[i]->nickname));
}

// Removes the i-th stored descriptor, moving the last one into its slot.
void stored_descriptor_remove_unordered(size_t i) {
  stored_descriptor_forget(i);
  if (i != store().stored_descriptors.size() - 1)
    store().stored_descriptors[i] = std::move(store().stored_descriptors.back());
  store().stored_descriptors.pop_back();
}

void stored_descriptor_remove_keep_order(size_t i) {
  stored_descriptor_forget(i);
  store().stored_descriptors.erase(store().stored_descriptors.begin() +
                                   static_cast<std::ptrdiff_t>(i));
}

// Drops every stored descriptor whose router is no longer approved.
void stored_descriptors_drop_unapproved() {
  for (size_t i = 0; i < store().stored_descriptors.size();) {
    stored_descriptor_t *sd = store().stored_descriptors[i].get();
    if (approved_fingerprint_check(sd->parsed_router.get()) != 1) {
      log_message(SEVERITY_INFO, "Router %s is no longer recognized", sd->nickname.c_str());
      stored_descriptor_remove_unordered(i);
      store_mark_changed();
    } else {
      ++i;
    }
  }
}

// Cuts s at its first "#" and strips surrounding white space, in place.
char *strip_line(char *s) {
  if (char *hash = std::strchr(s, '#')) *hash = '\0';
  size_t n = std::strlen(s);
  while (n && std::strchr(" \t\r\n\v\f", s[n - 1])) s[--n] = '\0';
  while (*s && std::strchr(" \t\r\n\v\f", *s)) ++s;
  return s;
}

bool is_space(char c) { return c && std::strchr(" \t\r\n\v\f", c) != nullptr; }

// Appends text to *out, refusing to let it reach size characters.
bool text_append(std::string *out, size_t size, std::string_view text) {
  if (out->size() + text.size() >= size) {
    log_message(SEVERITY_WARN, "tried to exceed string length.");
    return false;
  }
  out->append(text);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Approved set

void approved_router_set(const char *nickname, const char *fingerprint) {
  auto [it, added] =
      store().approved_index.emplace(nickname_key(nickname), store().approved_routers.size());
  if (!added) {
    store().approved_routers[it->second].fingerprint = fingerprint;
    return;
  }
  store().approved_routers.push_back({nickname, fingerprint});
}

int own_fingerprint_approve(const char *nickname, crypto_pk_t *identity_key) {
  char fp[FINGERPRINT_LEN + 1];
  if (crypto_pk_fingerprint(identity_key, fp) < 0) {
    log_message(SEVERITY_ERR, "Error computing fingerprint");
    return -1;
  }
  approved_router_set(nickname, fp);
  return 0;
}

int approved_routers_load(const char *path) {
  char *contents = read_file(path);
  if (!contents) {
    log_message(SEVERITY_WARN, "Cannot open fingerprint file %s", path);
    return -1;
  }
  std::unique_ptr<char, decltype(&std::free)> owner(contents, &std::free);
  std::vector<approved_router_t> fresh;
  std::unordered_set<std::string> fresh_names;

  // Whole lines are read, however long: a line too long for an entry is
  // skipped like any other bad line instead of spilling into the next one.
  char *line = contents;
  int lineno = 0;
  while (*line) {
    ++lineno;
    char *eol = std::strchr(line, '\n');
    char *next = eol ? eol + 1 : line + std::strlen(line);
    if (eol) *eol = '\0';
    char *s = strip_line(line);
    line = next;
    if (!*s) continue;
    if (std::strlen(s) > APPROVED_ROUTERS_MAX_LINE_LEN) {
      log_message(SEVERITY_WARN,
                  "Line %d of fingerprint file %s is longer than %d characters. Skipping.", lineno,
                  path, static_cast<int>(APPROVED_ROUTERS_MAX_LINE_LEN));
      continue;
    }
    char *nickname = s;
    char *value = s;
    while (*value && !is_space(*value)) ++value;
    if (*value) *value++ = '\0';
    while (is_space(*value)) ++value;
    if (!*value) {
      log_message(SEVERITY_WARN, "Line has keyword '%s' but no value. Failing.", nickname);
      log_message(SEVERITY_WARN, "Error reading from fingerprint file");
      return -1;
    }
    if (std::strlen(nickname) > static_cast<size_t>(MAX_NICKNAME_LEN)) {
      log_message(SEVERITY_WARN, "Nickname %s too long in fingerprint file. Skipping.", nickname);
      continue;
    }
    if (std::strlen(value) != static_cast<size_t>(FINGERPRINT_LEN) ||
        !crypto_pk_check_fingerprint_syntax(value)) {
      log_message(SEVERITY_WARN, "Invalid fingerprint (nickname %s, fingerprint %s). Skipping.",
                  nickname, value);
      continue;
    }
    if (!fresh_names.insert(nickname_key(nickname)).second) {
      log_message(SEVERITY_WARN, "Duplicate nickname %s. Skipping.", nickname);
      continue;
    }
    fresh.push_back({nickname, value});
  }

  store().approved_routers = std::move(fresh);
  approved_index_rebuild();
  stored_descriptors_drop_unapproved();
  return 0;
}

int approved_fingerprint_check(const routerinfo_t *router) {
  kiv_assert(router);
  log_message(SEVERITY_DEBUG, "%d fingerprints known.",
              static_cast<int>(store().approved_routers.size()));
  const approved_router_t *found = approved_find(router->nickname.c_str());
  if (!found) {
    log_message(SEVERITY_INFO, "no fingerprint found for %s", router->nickname.c_str());
    return 0;
  }
  char fp[FINGERPRINT_LEN + 1];
  if (!router->identity_pkey || crypto_pk_fingerprint(router->identity_pkey, fp) < 0) {
    log_message(SEVERITY_WARN, "error computing fingerprint");
    return -1;
  }
  if (strcasecmp(fp, found->fingerprint.c_str()) == 0) {
    log_message(SEVERITY_DEBUG, "good fingerprint for %s", router->nickname.c_str());
    return 1;
  }
  log_message(SEVERITY_WARN, "mismatched fingerprint for %s", router->nickname.c_str());
  return -1;
}

int nickname_is_approved(const char *nickname) { return approved_find(nickname) ? 1 : 0; }

int approved_routers_count() { return static_cast<int>(store().approved_routers.size()); }

// ---------------------------------------------------------------------------
// Descriptors

int descriptor_admit(const char **desc) { return descriptor_admit_at(desc, std::time(nullptr)); }

namespace {

// Whether the approved-routers file lets this router in; logs why not (with
// the line to paste for an unknown router).
bool admission_approved(const routerinfo_t *ri) {
  const char *nickname = ri->nickname.c_str();
  switch (approved_fingerprint_check(ri)) {
    case 1:
      return true;
    case 0: {
      log_message(SEVERITY_WARN, "Unknown nickname %s (%s:%d). Not adding.", nickname,
                  ri->address.c_str(), ri->or_port);
      char fp[FINGERPRINT_LEN + 1];
      if (crypto_pk_fingerprint(ri->identity_pkey, fp) < 0)
        log_message(SEVERITY_WARN, "Error computing fingerprint for %s", nickname);
      else
        log_message(SEVERITY_WARN, "Fingerprint line: %s %s", nickname, fp);
      return false;
    }
    default:
      log_message(SEVERITY_WARN, "Known nickname %s, wrong fingerprint. Not adding.", nickname);
      return false;
  }
}

// Whether the publication time is within the skew and age allowed.
bool admission_timely(const routerinfo_t *ri, time_t now) {
  const char *nickname = ri->nickname.c_str();
  if (ri->published > now + DESCRIPTOR_MAX_FUTURE_SKEW) {
    log_message(SEVERITY_WARN,
                "Publication time for nickname %s is too far in the future; possible clock skew. "
                "Not adding.",
                nickname);
    return false;
  }
  if (ri->published < now - DESCRIPTOR_MAX_AGE) {
    log_message(SEVERITY_WARN,
                "Publication time for router with nickname %s is too far in the past. Not adding.",
                nickname);
    return false;
  }
  return true;
}

// Keep the directory within what clients accept: a descriptor that would
// push it past the limit is refused, so the directory can always be
// generated and the routers already listed stay listed. `idx` is the slot
// of the descriptor it replaces, or -1.
bool admission_fits(int idx, size_t text_len, const char *nickname) {
  size_t old_len = idx >= 0 ? store().stored_descriptors[idx]->text.size() : 0;
  size_t budget = store().directory_size_limit > directory_overhead_max()
                      ? store().directory_size_limit - directory_overhead_max()
                      : 0;
  if (store().stored_text_len - old_len + text_len <= budget) return true;
  log_message(SEVERITY_WARN,
              "Directory is full (%lu bytes of descriptors); no room for nickname %s. Not "
              "adding.",
              static_cast<unsigned long>(store().stored_text_len), nickname);
  return false;
}

// Stores the descriptor (text and parsed record), in place of the one in
// slot `idx` if any.
void admission_store(int idx, std::string text, std::unique_ptr<routerinfo_t> ri) {
  const char *nickname = ri->nickname.c_str();
  if (idx >= 0) {
    log_message(SEVERITY_INFO, "Dirserv updating desc for nickname %s", nickname);
    stored_descriptor_remove_keep_order(static_cast<size_t>(idx));
  } else {
    log_message(SEVERITY_INFO, "Dirserv adding desc for nickname %s", nickname);
    // A router new to this authority may have been refused a link a moment
    // ago as unknown; the loop links to it once the router list follows.
    node_directory_seems_stale();
  }
  auto sd = std::make_unique<stored_descriptor_t>();
  sd->nickname = ri->nickname;
  sd->published_time = ri->published;
  sd->text = std::move(text);
  sd->parsed_router = std::move(ri);
  store().stored_text_len += sd->text.size();
  store().stored_index[nickname_key(sd->nickname)] = sd.get();
  store().stored_descriptors.push_back(std::move(sd));
  store_mark_changed();
}

}  // namespace

int descriptor_admit_at(const char **desc, time_t now) {
  kiv_assert(desc && *desc);
  const char *start = std::strstr(*desc, "router ");
  if (!start) {
    log_message(SEVERITY_WARN, "no 'router' line found. This is not a descriptor.");
    return -1;
  }
  const char *end = descriptor_span_end(start);
  std::string text(start, end);
  std::unique_ptr<routerinfo_t> ri(descriptor_parse(text.c_str(), nullptr));
  if (!ri) {
    log_message(SEVERITY_WARN, "Couldn't parse descriptor");
    return -1;
  }
  // From here on the descriptor has been read: refusing it still consumes it.
  *desc = end;
  if (!admission_approved(ri.get()) || !admission_timely(ri.get(), now)) return 0;
  const char *nickname = ri->nickname.c_str();
  int idx = stored_index_by_nickname(nickname);
  if (idx >= 0 && store().stored_descriptors[idx]->published_time > ri->published) {
    log_message(SEVERITY_INFO, "We already have a newer desc for nickname %s. Not adding.",
                nickname);
    return 1;
  }
  if (!admission_fits(idx, text.size(), nickname)) return DESCRIPTOR_STORE_FULL;
  admission_store(idx, std::move(text), std::move(ri));
  return 1;
}

int directory_load_cached(const char *text) {
  kiv_assert(text);
  const char *cp = text;
  while ((cp = std::strstr(cp, "\nrouter ")) != nullptr) {
    const char *desc = cp + 1;
    if (descriptor_admit(&desc) < 0) return -1;
    // Resume at the line feed that ends the admitted descriptor, which is
    // where the next one's "\nrouter " begins.
    cp = desc - 1;
  }
  return 0;
}

void stale_descriptors_drop() { stale_descriptors_drop_at(std::time(nullptr)); }

void stale_descriptors_drop_at(time_t now) {
  for (size_t i = 0; i < store().stored_descriptors.size();) {
    if (store().stored_descriptors[i]->published_time < now - DESCRIPTOR_MAX_AGE) {
      stored_descriptor_remove_unordered(i);
      store_mark_changed();
    } else {
      ++i;
    }
  }
}

void directory_mark_dirty() { store().directory_dirty = true; }

bool directory_warming_up() { return store().warming_up; }

void directory_warmup_check(time_t now, bool links_settled) {
  if (!store().warming_up ||
      (!links_settled && now < store().warming_up_since + DIRECTORY_WARMUP_MAX_SECONDS))
    return;
  store().warming_up = false;
  log_message(SEVERITY_NOTICE, "%s; serving the directory.",
              links_settled ? "Tried to link to every router of the cached directory"
                            : "Still linking to the routers of the cached directory");
}

bool directory_store_changed() { return store().store_changed; }

int stored_descriptors_count() { return static_cast<int>(store().stored_descriptors.size()); }

const stored_descriptor_t *stored_descriptor_get(int idx) {
  kiv_assert(idx >= 0 && static_cast<size_t>(idx) < store().stored_descriptors.size());
  return store().stored_descriptors[idx].get();
}

// ---------------------------------------------------------------------------
// Directory

std::string running_routers_text() {
  std::string out = nickname_option();
  int n = 1;
  for (const connection_t *conn : connection_table_get()) {
    if (conn->type != CONN_TYPE_OR || conn->state != OR_CONN_STATE_OPEN || conn->nickname.empty())
      continue;
    if (!nickname_is_approved(conn->nickname.c_str())) continue;
    // The directory reader takes at most this many names; listing more would
    // only cost room in the directory.
    if (n == DIR_MAX_RUNNING_ROUTERS) {
      log_message(SEVERITY_WARN, "More than %d running routers; listing only the first %d.",
                  DIR_MAX_RUNNING_ROUTERS, DIR_MAX_RUNNING_ROUTERS);
      break;
    }
    out += ' ';
    out += conn->nickname;
    ++n;
  }
  return out;
}

namespace {

// Composes and signs the directory of the store with `running` as its
// running-routers value and `now` as its publication time (see
// directory_compose).
int compose_with_running(std::string *out, size_t size, crypto_pk_t *key, time_t now,
                         const std::string &running) {
  kiv_assert(out && key);
  const char *versions = recommended_versions_option();
  // A recommended-software value must be one word, or the directory cannot
  // be read back (by clients or by this node).
  if (!*versions || std::strpbrk(versions, " \t\r\n\v\f")) {
    log_message(SEVERITY_WARN, "RecommendedVersions must be one non-empty word; got '%s'.",
                versions);
    return -1;
  }
  stale_descriptors_drop_at(now);

  char published[PUBLISHED_TIME_LEN + 1];
  if (!published_time_format(now, published, sizeof(published))) {
    log_message(SEVERITY_WARN, "couldn't format the publication time");
    return -1;
  }
  out->clear();
  // One allocation for what the directory holds: a directory of thousands
  // of routers is megabytes, and doubling into it would copy it over and
  // over.
  out->reserve(std::min(size, store().stored_text_len + running.size() + directory_overhead_max()));
  std::string header = "signed-directory\npublished ";
  header += published;
  header += "\nrecommended-software ";
  header += versions;
  header += "\nrunning-routers ";
  header += running;
  header += "\n\n";
  if (!text_append(out, size, header)) return -1;
  for (const auto &sd : store().stored_descriptors)
    if (!text_append(out, size, sd->text)) return -1;
  std::string sigline = "directory-signature ";
  sigline += nickname_option();
  sigline += "\n";
  if (!text_append(out, size, sigline)) return -1;

  uint8_t digest[DIGEST_LEN];
  if (directory_digest(out->c_str(), digest) < 0) {
    log_message(SEVERITY_WARN, "couldn't compute digest");
    return -1;
  }
  uint8_t signature[PK_BYTES];
  if (crypto_pk_sign_raw(key, digest, DIGEST_LEN, signature, sizeof(signature)) < 0) {
    log_message(SEVERITY_WARN, "couldn't sign digest");
    return -1;
  }
  log_message(SEVERITY_DEBUG, "generated directory digest begins with %s", hex_str(digest, 4));

  if (!text_append(out, size, SIGNATURE_BEGIN)) return -1;
  char b64[SIGNATURE_B64_LEN + 64];
  int n = b64_encode(b64, sizeof(b64), signature, sizeof(signature));
  if (n < 0) {
    log_message(SEVERITY_WARN, "couldn't base64-encode signature");
    return -1;
  }
  if (!text_append(out, size, std::string_view(b64, static_cast<size_t>(n)))) return -1;
  if (!text_append(out, size, SIGNATURE_END)) return -1;
  return 0;
}

// The router list a reader of the directory composed from the store with
// `running` as its running-routers value and `published` as its time gets:
// each stored router in store order, running when the line names it
// (ignoring case).
std::unique_ptr<routerlist_t> directory_routers_from_store(const std::string &running,
                                                           time_t published) {
  std::unordered_set<std::string> running_names;
  for (size_t start = 0; start < running.size();) {
    size_t end = running.find(' ', start);
    if (end == std::string::npos) end = running.size();
    if (end > start)
      running_names.insert(nickname_key(std::string_view(running).substr(start, end - start)));
    start = end + 1;
  }
  auto list = std::make_unique<routerlist_t>();
  list->routers.reserve(store().stored_descriptors.size());
  for (const auto &sd : store().stored_descriptors) {
    std::unique_ptr<routerinfo_t> r(routerinfo_dup(sd->parsed_router.get()));
    r->running = running_names.count(nickname_key(r->nickname)) ? 1 : 0;
    r->trusted_directory = 0;
    list->routers.push_back(std::move(r));
  }
  list->published = published;
  list->recommended_software = recommended_versions_option();
  return list;
}

}  // namespace

int directory_compose(std::string *out, size_t size, crypto_pk_t *key) {
  return directory_compose_at(out, size, key, std::time(nullptr));
}

int directory_compose_at(std::string *out, size_t size, crypto_pk_t *key, time_t now) {
  return compose_with_running(out, size, key, now, running_routers_text());
}

size_t directory_current(const char **text_out) {
  return directory_current_at_time(text_out, std::time(nullptr));
}

size_t directory_current_at_time(const char **text_out, time_t now) {
  kiv_assert(text_out);
  if (!store().directory_dirty && store().directory_exists) {
    log_message(SEVERITY_INFO, "Directory still clean, reusing.");
    *text_out = store().directory_text.c_str();
    return store().directory_text.size();
  }
  const std::string running = running_routers_text();
  std::string fresh;
  if (compose_with_running(&fresh, store().directory_size_limit, identity_key_current(), now,
                           running) < 0) {
    log_message(SEVERITY_WARN, "Error creating directory.");
    *text_out = nullptr;
    return 0;
  }
  store().directory_text = std::move(fresh);
  store().directory_exists = true;
  log_message(SEVERITY_INFO, "New directory (size %d):\n%s",
              static_cast<int>(store().directory_text.size()), store().directory_text.c_str());
  store().directory_dirty = false;
  store().store_changed = false;

  // The authority's own router list follows its directory. Every
  // descriptor in it was read and its signature checked when it was
  // admitted, and the directory holds exactly those texts: the list is made
  // from the store rather than by reading the directory back, which would
  // check every signature again on every change (the square of the
  // network's size in a period of uploads). When its own recommended
  // versions leave this version out (the router list has logged it and
  // asked the node to end) it serves nothing for the rest of the pass.
  if (routerlist_install_directory(directory_routers_from_store(running, now),
                                   store().directory_text.c_str()) < 0) {
    store().directory_exists = false;
    *text_out = nullptr;
    return 0;
  }
  if (options.DataDirectory) {
    std::string path = std::string(options.DataDirectory) + "/" + CACHED_DIRECTORY_FILE;
    if (write_file(path.c_str(), store().directory_text.c_str()) < 0)
      log_message(SEVERITY_WARN, "Couldn't write cached directory to disk. Ignoring.");
  }
  *text_out = store().directory_text.c_str();
  return store().directory_text.size();
}

int64_t directory_share_window_usec() {
  return std::min(DIRECTORY_SHARE_FACTOR * store().directory_compose_usec,
                  DIRECTORY_SHARE_MAX_USEC);
}

size_t directory_current_at(const char **text_out, int64_t now_usec) {
  kiv_assert(text_out);
  // Every link that opens or closes changes the running-routers line, and
  // every upload the store; while a network forms, or when a thousand
  // routers upload and fetch in a period, that is thousands of times, and
  // each composition digests the whole directory. Requests shortly after a
  // composition share it: what changed since is served once the window is
  // over, and the compositions cost the node a bounded share of its time
  // however many routers there are.
  if (store().directory_dirty && store().directory_exists &&
      now_usec >= store().directory_composed_at_usec &&
      now_usec < store().directory_composed_at_usec + directory_share_window_usec()) {
    log_message(SEVERITY_DEBUG, "Directory composed %lld ms ago; serving it as it is.",
                static_cast<long long>((now_usec - store().directory_composed_at_usec) / 1000));
    *text_out = store().directory_text.c_str();
    return store().directory_text.size();
  }
  const bool composing = store().directory_dirty || !store().directory_exists;
  // Its cost in CPU time: on a busy machine the wall time of a composition
  // would stretch the window and serve a small network's links late.
  const int64_t cpu_start = thread_cpu_usec();
  const size_t len = directory_current(text_out);
  if (composing && len) {
    store().directory_composed_at_usec = now_usec;
    store().directory_compose_usec = thread_cpu_usec() - cpu_start;
  }
  return len;
}

void dirserv_set_directory_size_limit(size_t limit) { store().directory_size_limit = limit; }

void dirserv_free_all() { store() = authority_store_t{}; }

int dirserv_init() {
  if (!options.ORPort) return 0;
  // Every router knows its own descriptor as admitted; a directory server
  // lists itself only when its approved-routers file names it (loaded below,
  // replacing this approval).
  if (own_fingerprint_approve(options.Nickname, identity_key_current()) < 0) {
    log_message(SEVERITY_ERR, "Error adding own fingerprint to approved set");
    return -1;
  }
  const char *cp = my_descriptor();
  if (!cp || descriptor_admit(&cp) != 1) {
    log_message(SEVERITY_ERR, "Unable to add own descriptor to directory.");
    return -1;
  }
  if (!options.DirPort) return 0;

  std::string path = router_data_path("approved-routers");
  log_message(SEVERITY_INFO, "Loading approved fingerprints from %s...", path.c_str());
  if (approved_routers_load(path.c_str()) < 0) {
    log_message(SEVERITY_ERR, "Error loading fingerprints");
    return -1;
  }

  path = router_data_path("cached-directory");
  log_message(SEVERITY_INFO, "Loading cached directory from %s...", path.c_str());
  char *cached = file_status(path.c_str()) == FILE_STATUS_FILE ? read_file(path.c_str()) : nullptr;
  if (!cached) {
    log_message(SEVERITY_INFO, "Cached directory %s not present. Ok.", path.c_str());
    return 0;
  }
  const int stored_before = stored_descriptors_count();
  const int r = directory_load_cached(cached);
  std::free(cached);
  if (r < 0) {
    log_message(SEVERITY_ERR, "Cached directory %s is corrupt", path.c_str());
    return -1;
  }
  if (stored_descriptors_count() > stored_before) {
    store().warming_up = true;
    store().warming_up_since = std::time(nullptr);
  }
  return 0;
}

}  // namespace kiv
