// Router descriptors, signed regions and published times.
//
// Every document is read from NUL-terminated text. The scanners below never
// step past the terminating NUL: each loop stops at it, and every multi-byte
// comparison is a strncmp/memcmp against a prefix whose bytes were all seen
// to be non-NUL first.
#include "routerparse.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

#include "crypto_digest.h"
#include "crypto_pk.h"
#include "dirtoken.h"
#include "encoding.h"
#include "keycache.h"
#include "log.h"
#include "policies.h"
#include "textscan.h"
#include "util.h"

namespace kiv {

namespace {

// Highest values the numeric fields of a descriptor can hold.
constexpr uint64_t PORT_MAX = 65535;
constexpr uint64_t BANDWIDTH_MAX = UINT32_MAX;
constexpr uint64_t BURST_PER_RATE = 10;  // a router line's burst is 10x its rate

inline bool is_space(char c) { return text_char_class(c) & TEXT_SPACE; }

// The first occurrence of needle in the NUL-terminated text s, looking no
// further than limit (null: to the end of the string); the match must start
// before limit but may end after it. Bounding the search keeps a sequence of
// descriptors that all lack a line from costing quadratic time.
const char *find_before(const char *s, const char *needle, const char *limit) {
  if (!limit) return std::strstr(s, needle);
  const size_t nlen = std::strlen(needle);
  if (limit <= s) return nullptr;
  const size_t len = static_cast<size_t>(limit - s) + strnlen(limit, nlen - 1);
  return static_cast<const char *>(memmem(s, len, needle, nlen));
}

}  // namespace

// ---------------------------------------------------------------------------
// Signed regions

namespace {

// The SHA-1 of the text from start through the line feed that ends the line
// holding pos (the end keyword of a signed region); -1 after a warning.
int digest_through_line(const char *start, const char *pos, uint8_t *digest_out) {
  const char *eol = std::strchr(pos, '\n');
  if (!eol) {
    log_message(SEVERITY_WARN, "couldn't find EOL");
    return -1;
  }
  if (crypto_sha1(reinterpret_cast<const uint8_t *>(start), static_cast<size_t>(eol + 1 - start), digest_out) < 0) {
    log_message(SEVERITY_WARN, "couldn't compute digest");
    return -1;
  }
  return 0;
}

// The signed region of one descriptor.
struct descriptor_region_t {
  uint8_t digest[DIGEST_LEN];
  const char *sig_kw = nullptr;          // where its "router-signature" starts
  bool has_directory_signature = false;  // the span holds "directory-signature"
};

// The signed region of a descriptor in the span [s, end), found in one pass
// over the span: a directory brings a thousand descriptors. Gives the digest
// of the region from the first "router " through the line feed ending the
// first "router-signature" after it, where that keyword starts, and whether
// the span holds "directory-signature" anywhere (both searched as
// signed_region_digest and find_before do: a match starts before end).
// -1 after the same warnings as signed_region_digest.
int descriptor_signed_region(const char *s, const char *end, descriptor_region_t *out) {
  static constexpr std::string_view START_KW = "router ", ROUTER_WORD = "router",
                                    DIRECTORY_WORD = "directory", SIGNATURE_WORD = "-signature";
  constexpr size_t npos = std::string_view::npos;
  const char *start = std::strncmp(s, START_KW.data(), START_KW.size()) == 0 ? s : find_before(s, "router ", end);
  if (!start) {
    log_message(SEVERITY_WARN, "couldn't find \"%s\"", "router ");
    return -1;
  }
  // Both keywords end in "-signature": find each occurrence of that and look
  // at the word before it. A keyword starting in the span may run past its
  // end, so the window reaches as far past it as the longer keyword.
  const size_t span_len = static_cast<size_t>(end - s);
  const std::string_view window(s, span_len + strnlen(end, SIGNATURE_WORD.size() + DIRECTORY_WORD.size()));
  const size_t first_router_sig = static_cast<size_t>(start - s) + START_KW.size();
  size_t router_sig = npos;
  bool directory_sig = false;
  for (size_t at = 0; !(router_sig != npos && directory_sig);) {
    const char *hit = text_find(window.data() + at, window.size() - at, SIGNATURE_WORD);
    if (!hit) break;
    const size_t before = static_cast<size_t>(hit - window.data());
    if (router_sig == npos && before >= ROUTER_WORD.size()) {
      const size_t kw = before - ROUTER_WORD.size();
      if (kw >= first_router_sig && kw < span_len && window.substr(kw, ROUTER_WORD.size()) == ROUTER_WORD)
        router_sig = kw;
    }
    if (!directory_sig && before >= DIRECTORY_WORD.size()) {
      const size_t kw = before - DIRECTORY_WORD.size();
      if (kw < span_len && window.substr(kw, DIRECTORY_WORD.size()) == DIRECTORY_WORD) directory_sig = true;
    }
    at = before + 1;
  }
  if (router_sig == npos) {
    log_message(SEVERITY_WARN, "couldn't find \"%s\"", "router-signature");
    return -1;
  }
  const char *sig_kw = s + router_sig;
  if (digest_through_line(start, sig_kw + ROUTER_WORD.size() + SIGNATURE_WORD.size(), out->digest) < 0) return -1;
  out->sig_kw = sig_kw;
  out->has_directory_signature = directory_sig;
  return 0;
}

}  // namespace

int signed_region_digest(const char *s, const char *limit, const char *start_kw,
                         const char *end_kw, uint8_t *digest_out, const char **end_kw_pos) {
  const char *start = find_before(s, start_kw, limit);
  if (!start) {
    log_message(SEVERITY_WARN, "couldn't find \"%s\"", start_kw);
    return -1;
  }
  const char *end = find_before(start + std::strlen(start_kw), end_kw, limit);
  if (!end) {
    log_message(SEVERITY_WARN, "couldn't find \"%s\"", end_kw);
    return -1;
  }
  if (digest_through_line(start, end + std::strlen(end_kw), digest_out) < 0) return -1;
  if (end_kw_pos) *end_kw_pos = end;
  return 0;
}

bool signature_matches(crypto_pk_t *key, const dir_token_t *tok, const uint8_t *digest, signed_doc_t doc) {
  const std::span<const uint8_t> signature(tok->object_body, static_cast<size_t>(tok->object_len));
  uint8_t signed_digest[DIR_SIGNATURE_LEN];
  int n = crypto_pk_verify_raw(key, signature.data(), signature.size(), signed_digest, sizeof(signed_digest));
  if (n != DIGEST_LEN) {
    if (doc == signed_doc_t::descriptor)
      log_message(SEVERITY_WARN, "Invalid signature %d", n);
    else
      log_message(SEVERITY_WARN, "Error reading directory: invalid signature.");
    return false;
  }
  if (doc == signed_doc_t::directory)
    log_message(SEVERITY_DEBUG, "Signed directory hash starts %s", hex_str(signed_digest, 4));
  if (std::memcmp(signed_digest, digest, DIGEST_LEN) != 0) {
    log_message(SEVERITY_WARN, "%s",
                doc == signed_doc_t::descriptor ? "Mismatched signature"
                                                : "Error reading directory: signature does not match.");
    return false;
  }
  return true;
}

int descriptor_digest(const char *s, uint8_t *digest_out) {
  return signed_region_digest(s, nullptr, "router ", "router-signature", digest_out, nullptr);
}

int directory_digest(const char *s, uint8_t *digest_out) {
  return signed_region_digest(s, nullptr, "signed-directory", "directory-signature", digest_out,
                              nullptr);
}

// ---------------------------------------------------------------------------
// Published time

namespace {

// One "%u" conversion at the front of *s: optional white space and sign,
// then at least one digit, taken off *s. Values too large for 32 bits (and
// negative ones) come back as UINT32_MAX, which no range check accepts.
bool scan_uint(std::string_view *s, uint32_t *out) {
  std::string_view t = *s;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.front() < '0' || t.front() > '9') return false;
  uint64_t v = 0;
  for (; !t.empty() && t.front() >= '0' && t.front() <= '9'; t.remove_prefix(1))
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(t.front() - '0'), UINT32_MAX);
  *out = negative && v ? UINT32_MAX : static_cast<uint32_t>(v);
  *s = t;
  return true;
}

// A literal of the pattern at the front of *s: a blank in the pattern
// matches any run of white space (none included), other characters match
// themselves.
bool scan_literal(std::string_view *s, char c) {
  if (c == ' ') {
    while (!s->empty() && is_space(s->front())) s->remove_prefix(1);
    return true;
  }
  if (s->empty() || s->front() != c) return false;
  s->remove_prefix(1);
  return true;
}

}  // namespace

int published_time_parse_view(std::string_view text, time_t *t_out) {
  // "%u-%u-%u %u:%u:%u"
  static constexpr char seps[] = {'-', '-', ' ', ':', ':'};
  uint32_t f[6];
  int n = 0;
  for (; n < 6; ++n) {
    if (n > 0 && !scan_literal(&text, seps[n - 1])) break;
    if (!scan_uint(&text, &f[n])) break;
  }
  if (n < 6) {
    log_message(SEVERITY_WARN, "Published time was unparseable");
    return -1;
  }
  const uint32_t year = f[0], month = f[1], day = f[2], hour = f[3], minute = f[4], second = f[5];
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 61) {
    log_message(SEVERITY_WARN, "Published time was nonsensical");
    return -1;
  }
  // Years beyond four digits cannot be written back in the same form.
  if (year > PUBLISHED_YEAR_MAX) {
    log_message(SEVERITY_WARN, "Published time was unparseable");
    return -1;
  }
  // The calendar fields are converted exactly, in the proleptic Gregorian
  // calendar; a day past the month's end simply runs on into the next month.
  static constexpr int64_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t y = year;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int64_t y1 = 1969, y2 = y - 1;
  int64_t days = 365 * (y - 1970) + (y2 / 4 - y1 / 4) - (y2 / 100 - y1 / 100) + (y2 / 400 - y1 / 400);
  for (uint32_t m = 0; m + 1 < month; ++m) days += month_days[m];
  if (month > 2 && leap) ++days;
  const int64_t t = (days + day - 1) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  *t_out = static_cast<time_t>(t);
  return 0;
}


int published_time_parse(const char *s, time_t *t_out) {
  kiv_assert(s && t_out);
  return published_time_parse_view(s, t_out);
}

bool published_time_format(time_t t, char *buf, size_t size) {
  struct tm tm;
  if (t < 0 || !gmtime_r(&t, &tm) || tm.tm_year + 1900 > static_cast<int>(PUBLISHED_YEAR_MAX))
    return false;
  return strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm) > 0;
}

// ---------------------------------------------------------------------------
// Descriptors

namespace {

// A port or bandwidth argument: the value of its leading digits (0 when it
// has none). False when that value does not fit in max.
bool read_number_arg(std::string_view arg, uint64_t max, uint64_t *out) {
  uint64_t v = 0;
  for (char c : arg) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

bool read_ports(std::string_view a, std::string_view b, std::string_view c, routerinfo_t *r) {
  uint64_t v[3];
  if (!read_number_arg(a, PORT_MAX, &v[0]) || !read_number_arg(b, PORT_MAX, &v[1]) ||
      !read_number_arg(c, PORT_MAX, &v[2])) {
    log_message(SEVERITY_WARN, "Port out of range in descriptor; failing.");
    return false;
  }
  r->or_port = static_cast<uint16_t>(v[0]);
  r->socks_port = static_cast<uint16_t>(v[1]);
  r->dir_port = static_cast<uint16_t>(v[2]);
  return true;
}

// True when the text `rest` (up to a NUL in it, if any) is only white space
// and comments and, unless empty, ends with a line feed: what follows a
// descriptor's signature can then neither carry unsigned lines nor run into
// the next document when descriptors are concatenated.
bool only_line_ends(std::string_view rest) {
  bool seen = false, in_comment = false;
  char last = '\0';
  for (char c : rest) {
    if (c == '\0') break;
    // A comment reads as the blank text it is, to the end of its line.
    if (c == '#') in_comment = true;
    if (c == '\n') in_comment = false;
    if (!in_comment && !is_space(c)) return false;
    seen = true;
    last = c;
  }
  return !seen || last == '\n';
}

bool nickname_is_valid_chars(std::string_view n) {
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// What reading a descriptor's lines has found so far.
struct descriptor_lines_t {
  // The first token of each type: only the first line of each keyword
  // counts (accept and reject lines are read in order on their own).
  dir_token_t *first[K_END + 1] = {};
  bool ports_set = false;
  bool bandwidth_set = false;
};

// The router line: nickname, address and, in its longer forms, the ports
// and the bandwidth rate. False after a warning.
bool descriptor_read_router_line(const dir_token_t *rt, routerinfo_t *router, descriptor_lines_t *lines) {
  if (rt->tp != K_ROUTER) {
    log_message(SEVERITY_WARN, "Entry does not start with \"router\"");
    return false;
  }
  if (rt->n_args != 2 && rt->n_args != 5 && rt->n_args != 6) {
    log_message(SEVERITY_WARN, "Wrong # of arguments to \"router\" (%d)", rt->n_args);
    return false;
  }
  router->nickname.assign(rt->arg_list[0]);
  if (router->nickname.size() > MAX_NICKNAME_LEN) {
    log_message(SEVERITY_WARN, "Router nickname too long.");
    return false;
  }
  if (!nickname_is_valid_chars(router->nickname)) {
    log_message(SEVERITY_WARN, "Router nickname contains illegal characters.");
    return false;
  }
  router->address.assign(rt->arg_list[1]);
  router->addr = 0;

  if (rt->n_args >= 5) {
    if (!read_ports(rt->arg_list[2], rt->arg_list[3], rt->arg_list[4], router)) return false;
    lines->ports_set = true;
  }
  if (rt->n_args == 6) {
    uint64_t rate = 0;
    if (!read_number_arg(rt->arg_list[5], BANDWIDTH_MAX / BURST_PER_RATE, &rate)) {
      log_message(SEVERITY_WARN, "Bandwidth out of range in descriptor; failing.");
      return false;
    }
    router->bandwidthrate = static_cast<uint32_t>(rate);
    router->bandwidthburst = static_cast<uint32_t>(rate * BURST_PER_RATE);
    lines->bandwidth_set = true;
  }
  return true;
}

// The "ports" and "bandwidth" lines, each allowed only when the router line
// did not already give its values. False after a warning.
bool descriptor_read_ports_and_bandwidth(routerinfo_t *router, descriptor_lines_t *lines) {
  if (const dir_token_t *tok = lines->first[K_PORTS]) {
    if (lines->ports_set) {
      log_message(SEVERITY_WARN, "Redundant ports line");
      return false;
    }
    if (tok->n_args != 3) {
      log_message(SEVERITY_WARN, "Wrong # of arguments to \"ports\"");
      return false;
    }
    if (!read_ports(tok->arg_list[0], tok->arg_list[1], tok->arg_list[2], router)) return false;
    lines->ports_set = true;
  }

  if (const dir_token_t *tok = lines->first[K_BANDWIDTH]) {
    if (lines->bandwidth_set) {
      log_message(SEVERITY_WARN, "Redundant bandwidth line");
      return false;
    }
    if (tok->n_args < 2) {
      log_message(SEVERITY_WARN, "Not enough arguments to \"bandwidth\"");
      return false;
    }
    uint64_t rate = 0, burst = 0;
    if (!read_number_arg(tok->arg_list[0], BANDWIDTH_MAX, &rate) ||
        !read_number_arg(tok->arg_list[1], BANDWIDTH_MAX, &burst)) {
      log_message(SEVERITY_WARN, "Bandwidth out of range in descriptor; failing.");
      return false;
    }
    router->bandwidthrate = static_cast<uint32_t>(rate);
    router->bandwidthburst = static_cast<uint32_t>(burst);
    lines->bandwidth_set = true;
  }
  return true;
}

// The published time, both keys (taken over from their tokens) and the
// platform. False after a warning.
bool descriptor_read_time_and_keys(routerinfo_t *router, descriptor_lines_t *lines) {
  const dir_token_t *pub = lines->first[K_PUBLISHED];
  if (!pub) {
    log_message(SEVERITY_WARN, "Missing published time");
    return false;
  }
  kiv_assert(pub->n_args == 1);
  if (published_time_parse_view(pub->arg_list[0], &router->published) < 0) return false;

  dir_token_t *onion = lines->first[K_ONION_KEY];
  if (!onion) {
    log_message(SEVERITY_WARN, "Missing onion key");
    return false;
  }
  router->onion_pkey = std::exchange(onion->object_key, nullptr);  // the token gives up its reference

  if (lines->first[K_LINK_KEY]) log_message(SEVERITY_INFO, "Skipping obsolete link-key");

  dir_token_t *signing = lines->first[K_SIGNING_KEY];
  if (!signing) {
    log_message(SEVERITY_WARN, "Missing identity key");
    return false;
  }
  router->identity_pkey = std::exchange(signing->object_key, nullptr);

  if (const dir_token_t *tok = lines->first[K_PLATFORM]) router->platform.assign(tok->arg_list[0]);
  return true;
}

// The router's X25519 onion key from its "opt onion-key-x25519 BASE64" line:
// the 32 bytes in standard base64 with padding, 44 characters, nothing
// else on the line and no object after it. A malformed line is ignored with
// a warning (the router stays usable through the 0.0.7 handshake), and so is
// any such line after the first. Other "opt" lines are ignored, as ever.
void descriptor_read_x25519_key(const dir_token_list_t &tokens, routerinfo_t *router) {
  static constexpr std::string_view KEYWORD = ONION_X25519_DESCRIPTOR_KEYWORD;
  bool seen = false;
  for (const dir_token_t &tok : tokens) {
    if (tok.tp != K_OPT || tok.n_args < 1) continue;
    const std::string_view line = tok.arg_list[0];
    if (line.substr(0, KEYWORD.size()) != KEYWORD ||
        (line.size() > KEYWORD.size() && line[KEYWORD.size()] != ' '))
      continue;
    if (seen) {
      log_message(SEVERITY_WARN, "Descriptor of %s has a second %s line; ignoring it.",
                  router->nickname.c_str(), ONION_X25519_DESCRIPTOR_KEYWORD);
      continue;
    }
    seen = true;
    const std::string_view value =
        line.size() > KEYWORD.size() ? line.substr(KEYWORD.size() + 1) : std::string_view();
    uint8_t key[64];
    char again[128];
    const int n = value.size() == ONION_X25519_BASE64_LEN && !tok.has_object
                      ? b64_decode(key, sizeof key, value.data(), value.size())
                      : -1;
    // Exactly one text per key: what decodes must encode back to the same
    // characters (b64_encode ends its line with a line feed).
    const bool canonical = n == static_cast<int>(ONION_X25519_PUBLIC_LEN) &&
                           b64_encode(again, sizeof again, key, ONION_X25519_PUBLIC_LEN) ==
                               static_cast<int>(ONION_X25519_BASE64_LEN + 1) &&
                           std::memcmp(again, value.data(), ONION_X25519_BASE64_LEN) == 0;
    if (!canonical) {
      log_message(SEVERITY_WARN,
                  "Malformed %s line in the descriptor of %s; ignoring it (the router is still "
                  "used with the 0.0.7 handshake).",
                  ONION_X25519_DESCRIPTOR_KEYWORD, router->nickname.c_str());
      continue;
    }
    router->has_onion_x25519 = true;
    std::memcpy(router->onion_x25519, key, ONION_X25519_PUBLIC_LEN);
  }
}

// Every accept and reject line, in order, into the router's policy; an
// entry whose port range is empty is left out. False after a warning.
bool descriptor_read_exit_policy(const dir_token_list_t &tokens, routerinfo_t *router) {
  exit_policy_t *policy_tail = &router->exit_policy;
  for (const dir_token_t &tok : tokens) {
    if (tok.tp != K_ACCEPT && tok.tp != K_REJECT) continue;
    std::unique_ptr<exit_policy_entry_t> e = exit_policy_entry_from_token(&tok);
    if (!e) {
      log_message(SEVERITY_WARN, "Error in exit policy");
      return false;
    }
    if (e->port_min > e->port_max) continue;  // an empty range decides nothing
    *policy_tail = std::move(e);
    policy_tail = &(*policy_tail)->next;
  }
  return true;
}

// The signature: its line must end both the token list and the signed
// region, the span must hold nothing after it but blank text, and it must
// verify under the router's identity key. False after a warning.
bool descriptor_check_signature(const dir_token_list_t &tokens, const descriptor_lines_t &lines,
                                const descriptor_region_t &region, const char *end, const routerinfo_t *router) {
  const dir_token_t *sig = lines.first[K_ROUTER_SIGNATURE];
  if (!sig) {
    log_message(SEVERITY_WARN, "Missing router signature");
    return false;
  }
  // Everything read must be what the signature covers: the signature line is
  // the last token and is the line the signed region ends with. Otherwise
  // lines placed after the signature, or after an earlier
  // "router-signature" inside another line, would be taken unsigned.
  const std::string_view after =
      sig->end_pos < end ? std::string_view(sig->end_pos, static_cast<size_t>(end - sig->end_pos)) : std::string_view();
  if (sig != &tokens.back() || sig->keyword_pos != region.sig_kw || !only_line_ends(after)) {
    log_message(SEVERITY_WARN, "Descriptor has content outside its signed region.");
    return false;
  }
  // A directory's signed region ends at its first "directory-signature"; a
  // descriptor carrying those words would cut short the region of every
  // directory that bundles it.
  if (region.has_directory_signature) {
    log_message(SEVERITY_WARN, "Descriptor contains \"directory-signature\"; rejecting.");
    return false;
  }
  if (sig->object_label != DIR_SIGNATURE_LABEL || sig->object_len != DIR_SIGNATURE_LEN) {
    log_message(SEVERITY_WARN, "Bad object type or length on router signature");
    return false;
  }
  return signature_matches(router->identity_pkey, sig, region.digest, signed_doc_t::descriptor);
}

// What a verified descriptor must have declared. False after a warning.
bool descriptor_check_declared(const routerinfo_t *router, const descriptor_lines_t &lines) {
  if (!lines.ports_set) {
    log_message(SEVERITY_WARN, "No ports declared; failing.");
    return false;
  }
  if (!lines.bandwidth_set) {
    log_message(SEVERITY_WARN, "No bandwidth declared; failing.");
    return false;
  }
  if (router->or_port == 0) {
    log_message(SEVERITY_WARN, "or_port unreadable or 0. Failing.");
    return false;
  }
  if (router->bandwidthrate == 0) {
    log_message(SEVERITY_WARN, "bandwidthrate unreadable or 0. Failing.");
    return false;
  }
  return true;
}

// descriptor_parse, told where the text ends (text_end; null: unknown), with
// a token list of the caller's to read into: a directory has a thousand
// descriptors, and allocating the list afresh for each costs more than
// reading the tokens. The list must be empty; it is emptied again (dropping
// every key reference) on every return.
std::unique_ptr<routerinfo_t> descriptor_parse_in(const char *s, const char *end, const char *text_end,
                                                  dir_token_list_t *tokens) {
  kiv_assert(s && tokens && tokens->empty());
  struct clear_on_return_t {
    dir_token_list_t *list;
    ~clear_on_return_t() { list->clear(); }
  } clear_on_return{tokens};
  // The signed region must lie inside the span being read: a descriptor
  // without its own signature line never borrows the next one's.
  if (!end) end = text_end = s + std::strlen(s);
  descriptor_region_t region;
  if (descriptor_signed_region(s, end, &region) < 0) {
    log_message(SEVERITY_WARN, "Couldn't compute router hash.");
    return nullptr;
  }
  if (dir_tokenize(s, end, tokens, 0, text_end) < 0) {
    log_message(SEVERITY_WARN, "Error tokeninzing router descriptor.");
    return nullptr;
  }
  if (tokens->size() < 2) {
    log_message(SEVERITY_WARN, "Impossibly short router descriptor.");
    return nullptr;
  }
  descriptor_lines_t lines;
  for (dir_token_t &tok : *tokens)
    if (!lines.first[tok.tp]) lines.first[tok.tp] = &tok;
  if (const dir_token_t *bad = lines.first[K_UNRECOGNIZED]) {
    log_message(SEVERITY_WARN, "Unrecognized keyword in \"%.*s\"; skipping descriptor.",
                static_cast<int>(bad->arg_list[0].size()), bad->arg_list[0].data());
    return nullptr;
  }

  auto router = std::make_unique<routerinfo_t>();
  if (!descriptor_read_router_line(&tokens->front(), router.get(), &lines) ||
      !descriptor_read_ports_and_bandwidth(router.get(), &lines) ||
      !descriptor_read_time_and_keys(router.get(), &lines) || !descriptor_read_exit_policy(*tokens, router.get()) ||
      !descriptor_check_signature(*tokens, lines, region, end, router.get()) ||
      !descriptor_check_declared(router.get(), lines))
    return nullptr;
  // Only once the signature holds: the key's authenticity rests on it.
  if (lines.first[K_OPT]) descriptor_read_x25519_key(*tokens, router.get());

  if (!lines.first[K_PLATFORM]) router->platform = "<unknown>";
  log_message(SEVERITY_DEBUG, "or_port %d, socks_port %d, dir_port %d, bandwidthrate %u, bandwidthburst %u.",
              router->or_port, router->socks_port, router->dir_port, router->bandwidthrate,
              router->bandwidthburst);
  router->running = 0;
  router->trusted_directory = 0;
  return router;
}

}  // namespace

routerinfo_t *descriptor_parse(const char *s, const char *end) {
  dir_token_list_t tokens;
  return descriptor_parse_in(s, end, nullptr, &tokens).release();
}

namespace {

// Where a descriptor starting at s ends: just after the line feed that
// precedes the next "router " line, else the next "directory-signature"
// line, else the end of the string (text_end).
const char *descriptor_span_end(const char *s, const char *text_end) {
  const size_t n = static_cast<size_t>(text_end - (s + 1));
  if (const char *next = text_find(s + 1, n, "\nrouter ")) return next + 1;
  if (const char *sig = text_find(s + 1, n, "\ndirectory-signature")) return sig + 1;
  return text_end;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The running-routers names of a directory, compared ignoring case: an
// open-addressed table of views into the names, so that a directory of a
// thousand routers costs neither a thousand allocations nor a scan per
// router. The names must outlive the set.
class running_names_t {
 public:
  explicit running_names_t(const std::vector<std::string_view> &names) {
    size_t slots = 16;
    while (slots < 2 * names.size()) slots *= 2;
    slots_.assign(slots, std::string_view());
    for (std::string_view n : names) {
      if (n.empty()) continue;  // never the nickname of an accepted descriptor
      for (size_t i = hash(n) & (slots - 1);; i = (i + 1) & (slots - 1)) {
        if (slots_[i].empty()) {
          slots_[i] = n;
          break;
        }
        if (same(slots_[i], n)) break;
      }
    }
  }
  bool contains(std::string_view name) const {
    if (name.empty()) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(name) & mask; !slots_[i].empty(); i = (i + 1) & mask)
      if (same(slots_[i], name)) return true;
    return false;
  }

 private:
  static size_t hash(std::string_view n) {
    uint64_t h = n.size();
    for (char c : n) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 0x100000001B3ull;
    return static_cast<size_t>(h ^ h >> 32);
  }
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
  }
  std::vector<std::string_view> slots_;
};

// Reads the descriptors of a list (see descriptor_list_read) against the
// running names as a set (null: every router runs).
void descriptor_list_read_set(const char **s, const char *text_end, routerlist_t **list,
                              const running_names_t *running) {
  auto result = std::make_unique<routerlist_t>();
  dir_token_list_t tokens;  // one token list serves every descriptor
  const char *p = *s;
  for (;;) {
    p = text_skip_space_and_comments(p);
    if (std::strncmp(p, "router ", 7) != 0) break;
    const char *end = descriptor_span_end(p, text_end);
    std::unique_ptr<routerinfo_t> router = descriptor_parse_in(p, end, text_end, &tokens);
    p = end;
    if (!router) {
      log_message(SEVERITY_WARN, "Error reading router; skipping");
      continue;
    }
    router->running = !running || running->contains(router->nickname);
    result->routers.push_back(std::move(router));
  }
  delete *list;
  *list = result.release();
  *s = p;
}

}  // namespace

void descriptor_list_read(const char **s, const char *text_end, routerlist_t **list,
                          const std::vector<std::string_view> *running_names) {
  if (!running_names) {
    descriptor_list_read_set(s, text_end, list, nullptr);
    return;
  }
  const running_names_t running(*running_names);
  descriptor_list_read_set(s, text_end, list, &running);
}

int descriptor_list_parse(const char **s, routerlist_t **list, int n_running,
                          const std::vector<std::string> *running_names) {
  kiv_assert(s && *s && list);
  kiv_assert(n_running == -1 || running_names);
  if (n_running == -1) {
    descriptor_list_read(s, *s + std::strlen(*s), list, nullptr);
    return 0;
  }
  std::vector<std::string_view> names;
  for (int i = 0; i < n_running && i < static_cast<int>(running_names->size()); ++i)
    names.emplace_back((*running_names)[static_cast<size_t>(i)]);
  descriptor_list_read(s, *s + std::strlen(*s), list, &names);
  return 0;
}

}  // namespace kiv
