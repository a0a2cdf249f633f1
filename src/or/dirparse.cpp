// Signed directories and the recommended-version check.
//
// As for descriptors, every document is read from NUL-terminated text and
// no scanner steps past its NUL.
#include "dirparse.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_digest.h"
#include "dirtoken.h"
#include "keycache.h"
#include "log.h"
#include "routerparse.h"
#include "util.h"

namespace kiv {

namespace {

// This program's version as the directory's recommended-software list names it.
constexpr const char *MY_VERSION = "0.0.7";
constexpr const char *MY_VERSION_LONG = "Kiv 0.0.7";

}  // namespace

// ---------------------------------------------------------------------------
// Directories

namespace {

// A directory's header: its tokens and the values read from them, views
// into the directory's text.
struct directory_header_t {
  dir_token_list_t tokens;
  time_t published = 0;
  std::string_view recommended;
  std::vector<std::string_view> running;  // at most DIR_MAX_RUNNING_ROUTERS names
};

// Reads the header, from s up to header_end. False after a warning.
bool directory_read_header(const char *s, const char *header_end, const char *text_end,
                           directory_header_t *header) {
  dir_token_list_t &tokens = header->tokens;
  if (dir_tokenize(s, header_end, &tokens, 1, text_end) < 0) {
    log_message(SEVERITY_WARN, "Error tokenizing directory");
    return false;
  }
  if (tokens.empty()) {
    log_message(SEVERITY_WARN, "Impossibly short directory header");
    return false;
  }
  if (dir_token_t *bad = dir_token_find(tokens, K_UNRECOGNIZED)) {
    log_message(SEVERITY_WARN, "Unrecognized keyword in \"%.*s\"; can't parse directory.",
                static_cast<int>(bad->arg_list[0].size()), bad->arg_list[0].data());
    return false;
  }
  if (tokens[0].tp != K_SIGNED_DIRECTORY) {
    log_message(SEVERITY_WARN, "Directory doesn't start with signed-directory.");
    return false;
  }
  const dir_token_t *pub = dir_token_find(tokens, K_PUBLISHED);
  if (!pub) {
    log_message(SEVERITY_WARN, "Missing published time on directory.");
    return false;
  }
  if (published_time_parse_view(pub->arg_list[0], &header->published) < 0) return false;

  const dir_token_t *rec = dir_token_find(tokens, K_RECOMMENDED_SOFTWARE);
  if (!rec) {
    log_message(SEVERITY_WARN, "Missing recommended-software line from directory.");
    return false;
  }
  if (rec->n_args != 1) {
    log_message(SEVERITY_WARN, "Invalid recommended-software line");
    return false;
  }
  header->recommended = rec->arg_list[0];
  const dir_token_t *run = dir_token_find(tokens, K_RUNNING_ROUTERS);
  if (!run) {
    log_message(SEVERITY_WARN, "Missing running-routers line from directory.");
    return false;
  }
  for (int i = 0; i < std::min(run->n_args, DIR_MAX_RUNNING_ROUTERS); ++i)
    header->running.push_back(run->arg_list[static_cast<size_t>(i)]);
  if (run->n_args > DIR_MAX_RUNNING_ROUTERS)
    log_message(SEVERITY_WARN, "running-routers lists %d routers; using the first %d.", run->n_args,
                DIR_MAX_RUNNING_ROUTERS);
  return true;
}

// The first router of `known` whose nickname equals nickname ignoring case,
// or null (also when there is no list).
const routerinfo_t *known_router_by_nickname(const routerlist_t *known, const char *nickname) {
  if (!known) return nullptr;
  for (const std::unique_ptr<routerinfo_t> &r : known->routers)
    if (strcasecmp(r->nickname.c_str(), nickname) == 0) return r.get();
  return nullptr;
}

// The key that must have signed a directory whose signature line names
// signer_name: a trusted directory server's own key, or pkey for a signer
// the caller does not know. False after a warning when the signer is known
// but not trusted, or unknown with no pkey to fall back on.
bool directory_signer_key(std::string_view signer_name, crypto_pk_t *pkey, const routerlist_t *known,
                          crypto_pk_t **key_out) {
  const std::string name(signer_name);
  const char *signer = name.c_str();
  log_message(SEVERITY_DEBUG, "Got directory signed by %s", signer);
  const routerinfo_t *r = known_router_by_nickname(known, signer);
  if (r && r->trusted_directory) {
    *key_out = r->identity_pkey;
  } else if (r) {
    log_message(SEVERITY_WARN, "Directory was signed by non-trusted server %s", signer);
    return false;
  } else if (!pkey) {
    log_message(SEVERITY_WARN, "Directory was signed by unrecognized server %s", signer);
    return false;
  } else {
    *key_out = pkey;
  }
  return true;
}

// Reads the signature section at p, which must be the single
// "directory-signature" line at sig_kw with its signature object, and
// verifies the directory's digest under the signer's key. False after a
// warning.
bool directory_check_signature(const char *p, const char *text_end, const char *sig_kw, const uint8_t *digest,
                               crypto_pk_t *pkey, const routerlist_t *known) {
  dir_token_list_t tail;
  if (dir_tokenize(p, nullptr, &tail, 1, text_end) < 0) {
    log_message(SEVERITY_WARN, "Error tokenizing signature");
    return false;
  }
  if (tail.size() != 1 || tail[0].tp != K_DIRECTORY_SIGNATURE || tail[0].keyword_pos != sig_kw) {
    log_message(SEVERITY_WARN, "Expected a single directory signature");
    return false;
  }
  const dir_token_t *sig = &tail[0];

  crypto_pk_t *key = pkey;
  if (sig->n_args == 1 && !directory_signer_key(sig->arg_list[0], pkey, known, &key)) return false;
  if (sig->object_label != DIR_SIGNATURE_LABEL || sig->object_len != DIR_SIGNATURE_LEN) {
    log_message(SEVERITY_WARN, "Bad object type or length on directory signature");
    return false;
  }
  // A directory nobody can vouch for is refused: accepting it unverified
  // would let anyone on the path hand out a directory of their making.
  if (!key) {
    log_message(SEVERITY_WARN, "Directory signature names no trusted signer; rejecting.");
    return false;
  }
  return signature_matches(key, sig, digest, signed_doc_t::directory);
}

}  // namespace

int directory_parse(const char *s, routerlist_t **list, crypto_pk_t *pkey, const routerlist_t *known) {
  kiv_assert(s && list);
  uint8_t digest[DIGEST_LEN];
  const char *sig_kw = nullptr;
  if (signed_region_digest(s, nullptr, "signed-directory", "directory-signature", digest, &sig_kw) < 0) {
    log_message(SEVERITY_WARN, "Unable to compute digest of directory");
    return -1;
  }
  log_message(SEVERITY_DEBUG, "Received directory hashes to %s", hex_str(digest, 4));

  const char *const text_end = s + std::strlen(s);
  const char *header_end;
  if (const char *r = std::strstr(s, "\nrouter "))
    header_end = r + 1;
  else if (const char *d = std::strstr(s, "\ndirectory-signature"))
    header_end = d + 1;
  else
    header_end = text_end;

  directory_header_t header;
  if (!directory_read_header(s, header_end, text_end, &header)) return -1;

  const char *p = header_end;
  routerlist_t *parsed = nullptr;
  descriptor_list_read(&p, text_end, &parsed, &header.running);
  std::unique_ptr<routerlist_t> new_list(parsed);

  if (!directory_check_signature(p, text_end, sig_kw, digest, pkey, known)) return -1;

  // Every directory brings the same keys again: the key cache holds all the
  // keys of a signed one (two a router), however many routers the network
  // has, and forgets those the directories no longer bring.
  dir_key_cache_directory_read(2 * new_list->routers.size());

  new_list->recommended_software.assign(header.recommended);
  new_list->published = header.published;
  delete *list;
  *list = new_list.release();
  return 0;
}

// ---------------------------------------------------------------------------
// Recommended versions

int version_list_contains(const char *version, const char *list) {
  kiv_assert(version && list);
  log_message(SEVERITY_DEBUG, "checking '%s' in '%s'.", version, list);
  const std::string_view v(version);
  std::string_view rest(list);
  for (;;) {
    const size_t comma = rest.find(',');
    if (rest.substr(0, comma) == v) return 1;
    if (comma == std::string_view::npos) return 0;
    rest.remove_prefix(comma + 1);
  }
}

version_check_t software_version_check(const char *s, int ignore_version) {
  kiv_assert(s);
  static constexpr std::string_view KEY = "recommended-software ";
  // The line starts the text or follows a line feed.
  const char *line = s;
  if (std::strncmp(s, KEY.data(), KEY.size()) != 0) {
    line = std::strstr(s, "\nrecommended-software ");
    if (line) ++line;
  }
  const char *v = line ? line + KEY.size() : nullptr;
  const char *eol = v ? std::strchr(v, '\n') : nullptr;
  if (!eol) {
    log_message(SEVERITY_WARN, "No recommended-versions string found in directory");
    return version_check_t::no_line;
  }
  const std::string value(v, static_cast<size_t>(eol - v));
  if (version_list_contains(MY_VERSION, value.c_str()) || version_list_contains(MY_VERSION_LONG, value.c_str()))
    return version_check_t::recommended;
  log_message(ignore_version ? SEVERITY_WARN : SEVERITY_ERR,
              "You are running Kiv version %s, which will not work with this network.\nPlease use %s%s.",
              MY_VERSION, value.find(',') != std::string::npos ? "one of " : "", value.c_str());
  if (ignore_version) log_message(SEVERITY_WARN, "IgnoreVersion is set. If it breaks, we told you so.");
  return version_check_t::not_recommended;
}

}  // namespace kiv
