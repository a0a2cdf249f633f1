// Router descriptors, signed directories and exit-policy entries.
//
// Every document is read from NUL-terminated text. The scanners below never
// step past the terminating NUL: each loop stops at it, and every multi-byte
// comparison is a strncmp/memcmp against a prefix whose bytes were all seen
// to be non-NUL first.
#include "routerparse.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <string_view>
#include <utility>

#include "crypto.h"
#include "log.h"
#include "platform.h"
#include "routerlist.h"
#include "textscan.h"

namespace kiv {

namespace {

// This program's version as the directory's recommended-software list names it.
constexpr const char *MY_VERSION = "0.0.7";
constexpr const char *MY_VERSION_LONG = "Kiv 0.0.7";

constexpr const char *BEGIN_OBJECT = "-----BEGIN ";
constexpr size_t BEGIN_OBJECT_LEN = 11;
constexpr const char *END_OBJECT = "-----END ";
constexpr size_t END_OBJECT_LEN = 9;
constexpr const char *OBJECT_TAIL = "-----";
constexpr size_t OBJECT_TAIL_LEN = 5;
constexpr const char *KEY_LABEL = "RSA PUBLIC KEY";
constexpr const char *KEY_END_LINE = "-----END RSA PUBLIC KEY-----\n";
constexpr const char *SIGNATURE_LABEL = "SIGNATURE";
constexpr size_t PUBLISHED_TEXT_LEN = 32;  // room for "%Y-%m-%d %H:%M:%S"

// Highest values the numeric fields of a descriptor can hold.
constexpr uint64_t PORT_MAX = 65535;
constexpr uint64_t BANDWIDTH_MAX = UINT32_MAX;
constexpr uint64_t BURST_PER_RATE = 10;  // a router line's burst is 10x its rate

enum arg_rule_t { NO_ARGS, SPLIT_ARGS, LINE_ARG };
enum object_rule_t { NO_OBJECT, OBJECT_REQUIRED, KEY_REQUIRED, OBJECT_OPTIONAL };
enum placement_t { ANY_SECTION, ROUTER_ONLY, DIRECTORY_ONLY };

struct dir_keyword_t {
  std::string_view keyword;
  int tp;
  arg_rule_t args;
  object_rule_t object;
  placement_t placement;
};

// Searched in this order; the first row whose keyword equals the line's
// first word decides how the line is read.
constexpr dir_keyword_t dir_keyword_table[] = {
    {"accept", K_ACCEPT, SPLIT_ARGS, NO_OBJECT, ROUTER_ONLY},
    {"directory-signature", K_DIRECTORY_SIGNATURE, SPLIT_ARGS, OBJECT_REQUIRED, DIRECTORY_ONLY},
    {"recommended-software", K_RECOMMENDED_SOFTWARE, SPLIT_ARGS, NO_OBJECT, DIRECTORY_ONLY},
    {"reject", K_REJECT, SPLIT_ARGS, NO_OBJECT, ROUTER_ONLY},
    {"router", K_ROUTER, SPLIT_ARGS, NO_OBJECT, ROUTER_ONLY},
    {"signed-directory", K_SIGNED_DIRECTORY, NO_ARGS, NO_OBJECT, DIRECTORY_ONLY},
    {"signing-key", K_SIGNING_KEY, NO_ARGS, KEY_REQUIRED, ROUTER_ONLY},
    {"onion-key", K_ONION_KEY, NO_ARGS, KEY_REQUIRED, ROUTER_ONLY},
    {"link-key", K_LINK_KEY, NO_ARGS, KEY_REQUIRED, ROUTER_ONLY},
    {"router-signature", K_ROUTER_SIGNATURE, NO_ARGS, OBJECT_REQUIRED, ROUTER_ONLY},
    {"published", K_PUBLISHED, LINE_ARG, NO_OBJECT, ANY_SECTION},
    {"running-routers", K_RUNNING_ROUTERS, SPLIT_ARGS, NO_OBJECT, DIRECTORY_ONLY},
    {"platform", K_PLATFORM, LINE_ARG, NO_OBJECT, ROUTER_ONLY},
    {"opt", K_OPT, LINE_ARG, OBJECT_OPTIONAL, ANY_SECTION},
    {"bandwidth", K_BANDWIDTH, SPLIT_ARGS, NO_OBJECT, ROUTER_ONLY},
    {"ports", K_PORTS, SPLIT_ARGS, NO_OBJECT, ROUTER_ONLY},
};

// The row of the keyword table for a line's first word, or null. Comparing
// the length and first character before the text keeps a line to one full
// comparison.
// Rows of the keyword table by keyword length, so that a line's keyword is
// compared with the two or three rows of its length only.
constexpr size_t KEYWORD_MAX_LEN = 20;
constexpr size_t KEYWORDS_PER_LEN = 4;
struct keyword_index_t {
  int8_t rows[KEYWORD_MAX_LEN + 1][KEYWORDS_PER_LEN];
};
constexpr keyword_index_t make_keyword_index() {
  keyword_index_t ix{};
  for (auto &len_rows : ix.rows)
    for (auto &r : len_rows) r = -1;
  for (size_t i = 0; i < std::size(dir_keyword_table); ++i) {
    const size_t len = dir_keyword_table[i].keyword.size();
    size_t j = 0;
    while (ix.rows[len][j] != -1) ++j;  // a full row makes the constant expression fail
    ix.rows[len][j] = static_cast<int8_t>(i);
  }
  return ix;
}
constexpr keyword_index_t KEYWORD_INDEX = make_keyword_index();

const dir_keyword_t *keyword_row(std::string_view word) {
  if (word.empty() || word.size() > KEYWORD_MAX_LEN) return nullptr;
  for (int8_t r : KEYWORD_INDEX.rows[word.size()]) {
    if (r < 0) return nullptr;
    const dir_keyword_t &k = dir_keyword_table[static_cast<size_t>(r)];
    if (k.keyword[0] == word[0] && std::memcmp(k.keyword.data(), word.data(), word.size()) == 0) return &k;
  }
  return nullptr;
}

// Scanners over document text, inlined here: reading a directory runs them
// over every byte of it.
inline bool is_space(char c) { return text_char_class(c) & TEXT_SPACE; }
inline const char *doc_skip_blanks(const char *s) {
  while (text_char_class(*s) & TEXT_BLANK) ++s;
  return s;
}
inline const char *doc_skip_space_and_comments(const char *s) {
  for (;;) {
    while (text_char_class(*s) & TEXT_SPACE) ++s;
    if (*s != '#') return s;
    const char *eol = std::strchr(s, '\n');
    if (!eol) return s + std::strlen(s);
    s = eol + 1;
  }
}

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

// The first line starting with "-----END " that begins at most
// DIR_OBJECT_MAX_TEXT_LEN bytes into body (body starts a line), or null.
const char *find_object_end(const char *body) {
  // Base64 has no "-": in a well-formed body the first one starts the end
  // line, and any earlier "-----END " line would hold an earlier "-". (The
  // search ends at the next object's begin line at the latest, so a
  // document's searches together read it once.)
  if (const char *dash = std::strchr(body, '-')) {
    if ((dash == body || dash[-1] == '\n') && static_cast<size_t>(dash - body) <= DIR_OBJECT_MAX_TEXT_LEN &&
        std::strncmp(dash, END_OBJECT, END_OBJECT_LEN) == 0)
      return dash;
  }
  for (const char *line = body; static_cast<size_t>(line - body) <= DIR_OBJECT_MAX_TEXT_LEN;) {
    if (std::strncmp(line, END_OBJECT, END_OBJECT_LEN) == 0) return line;
    const char *eol = std::strchr(line, '\n');
    if (!eol) return nullptr;
    line = eol + 1;
  }
  return nullptr;
}

// A 64-bit hash of a text under a seed: four independent multiply-mix
// lanes over 8-byte words, so that hashing a 250-byte key block is a few
// dozen cycles. Not a cryptographic hash: tables that use it compare the
// text itself before trusting a match.
uint64_t seeded_text_hash(std::string_view s, uint64_t seed) {
  constexpr uint64_t M = 0x9E3779B97F4A7C15ull;
  uint64_t lane[4] = {seed, seed ^ 0x6A09E667F3BCC909ull, seed ^ 0xBB67AE8584CAA73Bull, seed ^ 0x3C6EF372FE94F82Bull};
  const char *p = s.data();
  size_t n = s.size();
  for (; n >= 32; p += 32, n -= 32) {
    for (int j = 0; j < 4; ++j) {
      uint64_t w;
      std::memcpy(&w, p + 8 * j, 8);
      lane[j] = (lane[j] ^ w) * M;
      lane[j] ^= lane[j] >> 29;
    }
  }
  uint8_t tail[32] = {};
  if (n > 0) std::memcpy(tail, p, n);
  for (int j = 0; j < 4; ++j) {
    uint64_t w;
    std::memcpy(&w, tail + 8 * j, 8);
    lane[j] = (lane[j] ^ w) * M;
    lane[j] ^= lane[j] >> 29;
  }
  uint64_t h = s.size() * M;
  for (uint64_t l : lane) h = (h ^ l) * 0xFF51AFD7ED558CCDull, h ^= h >> 32;
  return h;
}

// Public keys already read, by the exact text of their PEM block. Every
// directory fetch brings the same identity keys again (and the same onion
// keys for two hours), and reading a key and preparing it for its first
// signature check costs more than the check itself; handing out another
// reference to the key read last time makes a re-read directory cost little
// more than its signature checks. Only successfully read keys are kept, so a
// bad block is refused the same way every time. Two generations bound the
// memory: when the current one is full it becomes the old one (the previous
// old one is dropped), and a key found in the old one moves back.
//
// A directory looks up two keys per descriptor, so each generation is an
// open-addressed table of compact slots probed by a seeded hash: a lookup
// reads one or two slots and compares the text of the one match in full.
// The seed keeps hostile documents from choosing colliding texts, and the
// probe is bounded, so even colliding texts cost no more than a decode.
class dir_key_cache_t {
 public:
  dir_key_cache_t() {
    if (crypto_strong_random(sizeof(seed_), reinterpret_cast<uint8_t *>(&seed_)) < 0) seed_ = 0x5eed;
  }

  crypto_pk_t *lookup(std::string_view pem) {
    const uint64_t h = text_hash(pem);
    if (crypto_pk_t *key = current_.find(pem, h)) return crypto_pk_ref(key);
    crypto_pk_t *key = previous_.find(pem, h);
    if (!key) return nullptr;
    insert_hashed(pem, h, crypto_pk_ref(key));
    return crypto_pk_ref(key);
  }
  // Keeps its own reference to key.
  void insert(std::string_view pem, crypto_pk_t *key_ref) { insert_hashed(pem, text_hash(pem), key_ref); }
  void clear() {
    current_.clear();
    previous_.clear();
  }

 private:
  // Slots per generation: twice the entries it holds, so probes stay short.
  static constexpr size_t SLOTS = 2 * DIR_KEY_CACHE_GENERATION;
  static_assert((SLOTS & (SLOTS - 1)) == 0, "the slot count must be a power of two");
  // Slots a lookup or insertion examines before giving up.
  static constexpr size_t MAX_PROBE = 16;

  // A slot points at its text in the generation's arena: texts are stored
  // one after another in the order they were first read, which is the
  // order the next directory asks for them again.
  struct slot_t {
    uint64_t hash = 0;
    crypto_pk_ptr key;  // null: the slot is free
    const char *text = nullptr;
    size_t len = 0;
  };
  static constexpr size_t ARENA_CHUNK = 64 * 1024;

  class table_t {
   public:
    crypto_pk_t *find(std::string_view pem, uint64_t h) const {
      if (slots_.empty()) return nullptr;
      for (size_t i = 0; i < MAX_PROBE; ++i) {
        const slot_t &s = slots_[(h + i) & (SLOTS - 1)];
        if (!s.key) return nullptr;
        if (holds(s, pem, h)) return s.key.get();
      }
      return nullptr;
    }
    // Keeps key_ref unless the table is full or the probe finds no free
    // slot (a run of colliding texts); it is then dropped.
    void put(std::string_view pem, uint64_t h, crypto_pk_t *key_ref) {
      crypto_pk_ptr key(key_ref);
      if (used_ >= DIR_KEY_CACHE_GENERATION) return;
      if (slots_.empty()) slots_.resize(SLOTS);
      for (size_t i = 0; i < MAX_PROBE; ++i) {
        slot_t &s = slots_[(h + i) & (SLOTS - 1)];
        if (s.key) {
          if (holds(s, pem, h)) {
            s.key = std::move(key);
            return;
          }
          continue;
        }
        s.hash = h;
        s.key = std::move(key);
        s.text = store(pem);
        s.len = pem.size();
        ++used_;
        return;
      }
    }
    bool full() const { return used_ >= DIR_KEY_CACHE_GENERATION; }
    void clear() {
      slots_.clear();
      chunks_.clear();
      chunk_left_ = 0;
      used_ = 0;
    }

   private:
    static bool holds(const slot_t &s, std::string_view pem, uint64_t h) {
      return s.hash == h && s.len == pem.size() && std::memcmp(s.text, pem.data(), pem.size()) == 0;
    }
    const char *store(std::string_view pem) {
      if (pem.size() > chunk_left_) {
        const size_t size = std::max(pem.size(), ARENA_CHUNK);
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        chunk_next_ = chunks_.back().get();
        chunk_left_ = size;
      }
      char *at = chunk_next_;
      std::memcpy(at, pem.data(), pem.size());
      chunk_next_ += pem.size();
      chunk_left_ -= pem.size();
      return at;
    }

    std::vector<slot_t> slots_;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char *chunk_next_ = nullptr;
    size_t chunk_left_ = 0;
    size_t used_ = 0;
  };

  void insert_hashed(std::string_view pem, uint64_t h, crypto_pk_t *key_ref) {
    if (current_.full()) {
      previous_ = std::move(current_);
      current_.clear();
    }
    current_.put(pem, h, key_ref);
  }

  uint64_t text_hash(std::string_view s) const { return seeded_text_hash(s, seed_); }

  uint64_t seed_ = 0;
  table_t current_, previous_;
};

dir_key_cache_t &key_cache() {
  static dir_key_cache_t *cache = new dir_key_cache_t;  // lives as long as the process
  return *cache;
}

std::unique_ptr<dir_token_t> token_error(const char *msg) {
  auto tok = std::make_unique<dir_token_t>();
  tok->tp = K_ERROR;
  tok->error_text = msg;
  return tok;
}

// Reads the words of the rest of a line: separated by spaces and tabs, each
// ending at white space or "#", a "#" starting a comment that runs to the
// end of the line. Leaves *s just past the line feed. False at the end of the
// string before a line feed. text_end: as for doc_find_word_end.
bool read_split_args(const char **s, dir_args_t *args, const char *text_end) {
  const char *p = *s;
  if (*p == '\n') {
    *s = p + 1;
    return true;
  }
  p = doc_skip_blanks(p);
  for (;;) {
    if (*p == '\n') {
      *s = p + 1;
      return true;
    }
    if (*p == '\0') return false;
    if (*p == '#') {
      const char *eol = std::strchr(p, '\n');
      if (!eol) return false;
      *s = eol + 1;
      return true;
    }
    const char *w = text_find_word_end(p, text_end);
    if (w > p) {
      args->push_back(std::string_view(p, static_cast<size_t>(w - p)));
    }
    if (*w == '\n' || *w == '\0' || *w == '#') {
      p = w;
      continue;
    }
    // A white-space delimiter other than a line feed (a blank, or a stray
    // carriage return or form feed) is consumed like a blank.
    p = doc_skip_blanks(w + 1);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

exit_policy_entry_t::~exit_policy_entry_t() {
  // Unlink the rest of the list one entry at a time instead of letting each
  // destructor recurse into the next.
  std::unique_ptr<exit_policy_entry_t> rest = std::move(next);
  while (rest) rest = std::move(rest->next);
}

using exit_policy_pool_t = block_pool_t<sizeof(exit_policy_entry_t), EXIT_POLICY_POOL_MAX_FREE>;

void *exit_policy_entry_t::operator new(size_t size) {
  kiv_assert(size == sizeof(exit_policy_entry_t));
  return exit_policy_pool_t::allocate();
}

void exit_policy_entry_t::operator delete(void *p) noexcept { exit_policy_pool_t::release(p); }

void exit_policy_append(exit_policy_t *policy, std::unique_ptr<exit_policy_entry_t> entry) {
  kiv_assert(policy && entry);
  exit_policy_t *tail = policy;
  while (*tail) tail = &(*tail)->next;
  *tail = std::move(entry);
}

exit_policy_t exit_policy_dup(const exit_policy_entry_t *policy) {
  exit_policy_t head;
  exit_policy_t *tail = &head;
  for (const exit_policy_entry_t *e = policy; e; e = e->next.get()) {
    auto c = std::make_unique<exit_policy_entry_t>();
    c->action = e->action;
    c->string = e->string;
    c->addr = e->addr;
    c->mask = e->mask;
    c->port_min = e->port_min;
    c->port_max = e->port_max;
    *tail = std::move(c);
    tail = &(*tail)->next;
  }
  return head;
}

int exit_policy_len(const exit_policy_entry_t *policy) {
  int n = 0;
  for (const exit_policy_entry_t *e = policy; e; e = e->next.get()) ++n;
  return n;
}

routerinfo_t::~routerinfo_t() {
  if (onion_pkey) crypto_pk_free(onion_pkey);
  if (identity_pkey) crypto_pk_free(identity_pkey);
}

routerlist_t::routerlist_t() : routers(slist_new()) {}

routerlist_t::~routerlist_t() {
  if (!routers) return;
  for (int i = 0; i < slist_len(routers); ++i) delete static_cast<routerinfo_t *>(slist_get(routers, i));
  slist_free(routers);
}

dir_token_t::~dir_token_t() {
  if (object_key) crypto_pk_free(object_key);
}

dir_token_t::dir_token_t(dir_token_t &&o) noexcept
    : tp(o.tp),
      n_args(o.n_args),
      arg_list(std::move(o.arg_list)),
      has_object(o.has_object),
      object_label(o.object_label),
      object_len(o.object_len),
      object_key(std::exchange(o.object_key, nullptr)),
      error_text(o.error_text),
      keyword_pos(o.keyword_pos),
      end_pos(o.end_pos) {
  std::memcpy(object_body, o.object_body, static_cast<size_t>(object_len));
}

void dir_token_free(dir_token_t *tok) {
  kiv_assert(tok);
  delete tok;
}

// ---------------------------------------------------------------------------
// Tokenizer

namespace {

// Reads one token at *s into tok (a fresh token) and advances *s past it.
// Returns null, or the error text with *s unchanged. text_end is where the
// NUL ending the text lies, or null when the caller does not know.
const char *token_read_into(const char **s, int mode, dir_token_t *tok, const char *text_end) {
  const char *p = doc_skip_space_and_comments(*s);
  if (*p == '\0') {
    *s = p;
    tok->tp = K_END;
    return nullptr;
  }

  const char *kw_end = text_find_word_end(p, text_end);
  const dir_keyword_t *row = keyword_row(std::string_view(p, static_cast<size_t>(kw_end - p)));

  object_rule_t object_rule = OBJECT_OPTIONAL;
  const char *q;
  if (row) {
    if (row->placement == ROUTER_ONLY && mode == DIR_MODE_DIRECTORY)
      return "Found a router-only token in a directory section";
    if (row->placement == DIRECTORY_ONLY && mode != DIR_MODE_DIRECTORY)
      return "Found a directory-only token in a router descriptor";
    tok->tp = row->tp;
    object_rule = row->object;
    q = kw_end;
    switch (row->args) {
      case SPLIT_ARGS:
        if (!read_split_args(&q, &tok->arg_list, text_end)) return "Unexpected EOF";
        break;
      case LINE_ARG: {
        q = doc_skip_blanks(q);
        const char *eol = std::strchr(q, '\n');
        if (!eol) return "Unexpected EOF";
        tok->arg_list.push_back(std::string_view(q, static_cast<size_t>(eol - q)));
        q = doc_skip_blanks(eol + 1);
        break;
      }
      case NO_ARGS:
        q = doc_skip_blanks(q);
        if (*q != '\n') return "Unexpected arguments";
        ++q;
        break;
    }
  } else {
    tok->tp = K_UNRECOGNIZED;
    const char *eol = std::strchr(p, '\n');
    if (!eol) return "Unexpected EOF";
    tok->arg_list.push_back(std::string_view(p, static_cast<size_t>(eol - p)));
    q = eol + 1;
  }
  tok->n_args = static_cast<int>(tok->arg_list.size());

  // An object may follow the keyword line after blank text.
  q = doc_skip_space_and_comments(q);
  if (*q == '-' && std::strncmp(q, BEGIN_OBJECT, BEGIN_OBJECT_LEN) == 0) {
    const char *label = q + BEGIN_OBJECT_LEN;
    const char *eol = std::strchr(label, '\n');
    if (!eol || eol - label < static_cast<ptrdiff_t>(OBJECT_TAIL_LEN) + 1 ||
        std::memcmp(eol - OBJECT_TAIL_LEN, OBJECT_TAIL, OBJECT_TAIL_LEN) != 0)
      return "Malformed object: bad begin line";
    const size_t label_len = static_cast<size_t>(eol - OBJECT_TAIL_LEN - label);
    tok->object_label = std::string_view(label, label_len);
    const char *body = eol + 1;
    const char *end_line = find_object_end(body);
    if (!end_line) return "Malformed object: missing end line";
    const char *next;
    if (tok->object_label == KEY_LABEL) {
      const size_t end_len = std::strlen(KEY_END_LINE);
      if (std::strncmp(end_line, KEY_END_LINE, end_len) != 0)
        return "Malformed object: mismatched end line";
      next = end_line + end_len;
      const std::string_view block(q, static_cast<size_t>(next - q));
      crypto_pk_t *key = key_cache().lookup(block);
      if (!key) {
        key = crypto_pk_new();
        if (crypto_pk_public_from_pem(key, block.data(), block.size()) < 0) {
          crypto_pk_free(key);
          return "Couldn't parse public key.";
        }
        key_cache().insert(block, crypto_pk_ref(key));
      }
      tok->object_key = key;
    } else {
      int n = b64_decode(tok->object_body, sizeof(tok->object_body), body,
                         static_cast<size_t>(end_line - body));
      if (n < 0) return "Malformed object: bad base64-encoded data";
      tok->object_len = n;
      const char *tag = end_line + END_OBJECT_LEN;
      if (std::strncmp(tag, label, label_len) != 0 ||
          std::strncmp(tag + label_len, OBJECT_TAIL, OBJECT_TAIL_LEN) != 0 ||
          tag[label_len + OBJECT_TAIL_LEN] != '\n')
        return "Malformed object: mismatched end tag";
      next = tag + label_len + OBJECT_TAIL_LEN + 1;
    }
    tok->has_object = true;
    q = next;
  }

  const bool has_body = tok->has_object && !tok->object_key;
  switch (object_rule) {
    case NO_OBJECT:
      if (has_body) return "Unexpected object for keyword";
      if (tok->object_key) return "Unexpected public key for keyword";
      break;
    case OBJECT_REQUIRED:
      if (!has_body) return "Missing object for keyword";
      break;
    case KEY_REQUIRED:
      if (!tok->object_key) return "Missing publid key for keyword";
      break;
    case OBJECT_OPTIONAL:
      break;
  }
  tok->keyword_pos = p;
  tok->end_pos = q;
  *s = q;
  return nullptr;
}

}  // namespace

std::unique_ptr<dir_token_t> dir_token_read(const char **s, int mode) {
  kiv_assert(s && *s);
  auto tok = std::make_unique<dir_token_t>();
  if (const char *error = token_read_into(s, mode, tok.get(), nullptr)) return token_error(error);
  return tok;
}


void dir_key_cache_clear() { key_cache().clear(); }

namespace {

// dir_tokenize, told where the text ends (text_end; null: unknown).
int dir_tokenize_in(const char *start, const char *end, const char *text_end, dir_token_list_t *out,
                    int is_directory) {
  kiv_assert(start && out);
  const char *p = start;
  const int mode = is_directory ? DIR_MODE_DIRECTORY : DIR_MODE_ROUTER;
  out->reserve(out->size() + DIR_TOKENS_RESERVED);
  for (;;) {
    // Skip blank text before testing for the end, so that a span ending in
    // empty lines does not run on into the next document.
    p = doc_skip_space_and_comments(p);
    if (*p == '\0' || (end && p >= end)) break;
    dir_token_t &tok = out->emplace_back();
    if (const char *error = token_read_into(&p, mode, &tok, text_end)) {
      log_message(SEVERITY_WARN, "parse error: %s", error);
      out->pop_back();
      return -1;
    }
    if (tok.tp == K_END) break;
  }
  return 0;
}

}  // namespace

int dir_tokenize(const char *start, const char *end, dir_token_list_t *out, int is_directory) {
  return dir_tokenize_in(start, end, nullptr, out, is_directory);
}

dir_token_t *dir_token_find(dir_token_list_t &list, int type) {
  for (dir_token_t &tok : list)
    if (tok.tp == type) return &tok;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Signed regions

namespace {

// Digest of the region from the first start_kw through the line feed ending
// the first end_kw line after it, both searched no further than limit (null:
// the whole string). When end_kw_pos is given it receives where end_kw was
// found, so that callers can check it is the line they tokenized.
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

// The signed region of a descriptor in the span [s, end), found in one pass
// over the span: a directory brings a thousand descriptors. Gives the digest
// of the region from the first "router " through the line feed ending the
// first "router-signature" after it, where that keyword starts, and whether
// the span holds "directory-signature" anywhere (both searched as
// signed_region_digest and find_before do: a match starts before end).
// -1 after the same warnings as signed_region_digest.
int descriptor_signed_region(const char *s, const char *end, uint8_t *digest_out, const char **sig_kw,
                             bool *has_directory_signature) {
  static constexpr std::string_view START_KW = "router ", ROUTER_WORD = "router",
                                    DIRECTORY_WORD = "directory", SIGNATURE_WORD = "-signature";
  const char *start = std::strncmp(s, "router ", START_KW.size()) == 0 ? s : find_before(s, "router ", end);
  if (!start) {
    log_message(SEVERITY_WARN, "couldn't find \"%s\"", "router ");
    return -1;
  }
  // Both keywords end in "-signature": find each occurrence of that and look
  // at the word before it. A keyword starting before end may run past it.
  const char *router_sig = nullptr;
  bool directory_sig = false;
  const size_t window = static_cast<size_t>(end - s) + strnlen(end, SIGNATURE_WORD.size() + DIRECTORY_WORD.size());
  for (const char *p = s; !(router_sig && directory_sig);) {
    const size_t left = window - static_cast<size_t>(p - s);
    const char *hit = text_find(p, left, SIGNATURE_WORD);
    if (!hit) break;
    const size_t before = static_cast<size_t>(hit - s);
    if (!router_sig && before >= ROUTER_WORD.size()) {
      const char *kw = hit - ROUTER_WORD.size();
      if (kw >= start + START_KW.size() && kw < end && std::memcmp(kw, ROUTER_WORD.data(), ROUTER_WORD.size()) == 0)
        router_sig = kw;
    }
    if (!directory_sig && before >= DIRECTORY_WORD.size()) {
      const char *kw = hit - DIRECTORY_WORD.size();
      if (kw < end && std::memcmp(kw, DIRECTORY_WORD.data(), DIRECTORY_WORD.size()) == 0) directory_sig = true;
    }
    p = hit + 1;
  }
  if (!router_sig) {
    log_message(SEVERITY_WARN, "couldn't find \"%s\"", "router-signature");
    return -1;
  }
  if (digest_through_line(start, router_sig + ROUTER_WORD.size() + SIGNATURE_WORD.size(), digest_out) < 0)
    return -1;
  *sig_kw = router_sig;
  *has_directory_signature = directory_sig;
  return 0;
}

}  // namespace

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

// One "%u" conversion: optional white space and sign, then at least one
// digit. Values too large for 32 bits (and negative ones) come back as
// UINT32_MAX, which no range check accepts.
bool scan_uint(const char **s, const char *end, uint32_t *out) {
  const char *p = *s;
  while (p < end && is_space(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end || *p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p)
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(*p - '0'), UINT32_MAX);
  *out = negative && v ? UINT32_MAX : static_cast<uint32_t>(v);
  *s = p;
  return true;
}

// A literal of the pattern: a blank in the pattern matches any run of white
// space (none included), other characters match themselves.
bool scan_literal(const char **s, const char *end, char c) {
  const char *p = *s;
  if (c == ' ') {
    while (p < end && is_space(*p)) ++p;
  } else {
    if (p == end || *p != c) return false;
    ++p;
  }
  *s = p;
  return true;
}

// published_time_parse on a text that need not end with a NUL.
int published_time_parse_view(std::string_view text, time_t *t_out) {
  // "%u-%u-%u %u:%u:%u"
  static constexpr char seps[] = {'-', '-', ' ', ':', ':'};
  uint32_t f[6];
  const char *p = text.data();
  const char *end = text.data() + text.size();
  int n = 0;
  for (; n < 6; ++n) {
    if (n > 0 && !scan_literal(&p, end, seps[n - 1])) break;
    if (!scan_uint(&p, end, &f[n])) break;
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

}  // namespace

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
// Exit-policy entries

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A plain dotted quad at p (four parts of at most 255 without leading
// zeros); the position after it, or null when the text at p does not start
// with one.
const char *scan_plain_quad(const char *p, const char *end, uint32_t *out) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return nullptr;
      ++p;
    }
    if (p == end || !is_digit(*p)) return nullptr;
    uint32_t v = static_cast<uint32_t>(*p++ - '0');
    for (int more = 0; v != 0 && more < 2 && p != end && is_digit(*p); ++more)
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    if (v > 255 || (p != end && is_digit(*p))) return nullptr;
    addr = addr << 8 | v;
  }
  *out = addr;
  return p;
}

// A decimal number of at least one digit at *p, at most max; advances *p.
bool scan_decimal(const char **p, const char *end, uint32_t max, uint32_t *out) {
  const char *q = *p;
  if (q == end || !is_digit(*q)) return false;
  uint32_t v = 0;
  for (; q != end && is_digit(*q); ++q) {
    v = v * 10 + static_cast<uint32_t>(*q - '0');
    if (v > max) return false;
  }
  *out = v;
  *p = q;
  return true;
}

// The value of a text that is all decimal digits; false when it is empty,
// holds anything else, or exceeds max.
bool parse_decimal_all(std::string_view s, uint32_t max, uint32_t *out) {
  const char *p = s.data();
  return scan_decimal(&p, s.data() + s.size(), max, out) && p == s.data() + s.size();
}

// The plain form of a dotted quad: four decimal parts of at most 255
// without leading zeros, nothing else. Every text this accepts the
// platform's conversion accepts with the same value; anything else is left
// to that conversion. A directory carries ten thousand such addresses.
bool parse_plain_dotted_quad(std::string_view s, uint32_t *host_order_out) {
  const char *end = scan_plain_quad(s.data(), s.data() + s.size(), host_order_out);
  return end && end == s.data() + s.size();
}

bool parse_dotted_quad(std::string_view s, uint32_t *host_order_out) {
  if (parse_plain_dotted_quad(s, host_order_out)) return true;
  char buf[INET_ADDRSTRLEN];
  if (s.size() >= sizeof(buf)) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  uint32_t net = 0;
  if (!parse_ipv4(buf, &net)) return false;
  *host_order_out = ntohl(net);
  return true;
}

std::string dotted(uint32_t host_order) {
  char buf[INET_ADDRSTRLEN];
  struct in_addr in;
  in.s_addr = htonl(host_order);
  inet_ntop(AF_INET, &in, buf, sizeof(buf));
  return buf;
}

void warn_malformed(const char *fmt_part, std::string_view text) {
  log_message(SEVERITY_WARN, "Malformed %s %.*s %s exit policy; rejecting.", fmt_part,
              static_cast<int>(text.size()), text.data(), std::strcmp(fmt_part, "IP") == 0 ? "in" : "on");
}

// The usual forms of "address[/mask][:ports]" in one pass: "*" or a plain
// dotted quad, a bit count or plain dotted-quad mask, and "*", one port or a
// range. Gives exactly what the general reading below gives, and false
// (having changed nothing, warned about nothing) for any other text, which
// is then left to the general reading and its warnings.
bool exit_policy_parse_usual(std::string_view arg, exit_policy_entry_t *e) {
  const char *p = arg.data();
  const char *const end = p + arg.size();
  uint32_t addr = 0, mask;
  const bool any_address = p != end && *p == '*';
  if (any_address) {
    ++p;
  } else if (!(p = scan_plain_quad(p, end, &addr))) {
    return false;
  }
  if (p != end && *p == '/') {
    ++p;
    const char *digits = p;
    uint32_t bits = 0;
    if (scan_decimal(&p, end, 32, &bits) && (p == end || *p == ':')) {
      mask = bits == 0 ? 0 : ~static_cast<uint32_t>(0) << (32 - bits);
    } else if (!(p = scan_plain_quad(digits, end, &mask))) {
      return false;
    }
  } else {
    mask = any_address ? 0 : 0xFFFFFFFFu;
  }
  uint32_t lo = 0, hi = static_cast<uint32_t>(PORT_MAX);
  if (p != end) {
    if (*p++ != ':') return false;
    if (p != end && !(*p == '*' && p + 1 == end)) {
      if (!scan_decimal(&p, end, static_cast<uint32_t>(PORT_MAX), &lo)) return false;
      hi = lo;
      if (p != end) {
        if (*p++ != '-' || !scan_decimal(&p, end, static_cast<uint32_t>(PORT_MAX), &hi) || p != end || hi < lo)
          return false;
      }
    }
  }
  e->addr = addr;
  e->mask = mask;
  e->port_min = static_cast<uint16_t>(lo);
  e->port_max = static_cast<uint16_t>(hi);
  return true;
}

// Arguments read lately, with what they gave. Routers mostly carry one of a
// few policies, so a directory repeats the same dozen lines a thousand
// times; what an argument gives depends on its text alone, so a line seen
// before is answered from here. Direct-mapped by a hash of the text; only
// arguments that read cleanly are kept, so malformed ones always warn.
class policy_memo_t {
 public:
  bool find(std::string_view arg, exit_policy_entry_t *e) const {
    if (arg.size() > MAX_TEXT) return false;
    const slot_t &slot = slots_[index(arg)];
    if (slot.len != arg.size() || std::memcmp(slot.text, arg.data(), arg.size()) != 0) return false;
    e->addr = slot.addr;
    e->mask = slot.mask;
    e->port_min = slot.port_min;
    e->port_max = slot.port_max;
    return true;
  }
  void keep(std::string_view arg, const exit_policy_entry_t *e) {
    if (arg.empty() || arg.size() > MAX_TEXT) return;
    slot_t &slot = slots_[index(arg)];
    slot.len = static_cast<uint8_t>(arg.size());
    std::memcpy(slot.text, arg.data(), arg.size());
    slot.addr = e->addr;
    slot.mask = e->mask;
    slot.port_min = e->port_min;
    slot.port_max = e->port_max;
  }

 private:
  static constexpr size_t MAX_TEXT = 47;  // the longest usual argument has 43 characters
  static constexpr size_t SLOTS = 256;
  struct slot_t {
    uint8_t len = 0;  // 0: empty (an empty argument is never kept)
    char text[MAX_TEXT];
    uint32_t addr = 0, mask = 0;
    uint16_t port_min = 0, port_max = 0;
  };
  static size_t index(std::string_view arg) { return static_cast<size_t>(seeded_text_hash(arg, 0) % SLOTS); }
  slot_t slots_[SLOTS];
};

// Fills addr, mask and ports of e from "address[/mask][:ports]"; false (after
// the warning naming the faulty part) when any part is malformed.
bool exit_policy_parse_argument(std::string_view arg, exit_policy_entry_t *e) {
  thread_local policy_memo_t memo;
  if (memo.find(arg, e)) return true;
  if (exit_policy_parse_usual(arg, e)) {
    memo.keep(arg, e);
    return true;
  }
  constexpr size_t npos = std::string_view::npos;
  const size_t slash = arg.find('/');
  const size_t colon = arg.find(':', slash == npos ? 0 : slash);
  const std::string_view address = arg.substr(0, std::min(slash, colon));
  const bool any_address = address == "*";
  if (any_address) {
    e->addr = 0;
  } else if (!parse_dotted_quad(address, &e->addr)) {
    warn_malformed("IP", address);
    return false;
  }

  if (slash != npos) {
    const std::string_view mask = arg.substr(slash + 1, colon == npos ? npos : colon - slash - 1);
    uint32_t bits = 0;
    if (!mask.empty() && std::all_of(mask.begin(), mask.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // A count of leading one bits; counts above 32 mean nothing.
      if (!parse_decimal_all(mask, 32, &bits)) {
        warn_malformed("mask", mask);
        return false;
      }
      e->mask = bits == 0 ? 0 : ~static_cast<uint32_t>(0) << (32 - bits);
    } else if (!parse_dotted_quad(mask, &e->mask)) {
      warn_malformed("mask", mask);
      return false;
    }
  } else {
    e->mask = any_address ? 0 : 0xFFFFFFFFu;
  }

  const std::string_view ports = colon == npos ? std::string_view() : arg.substr(colon + 1);
  if (ports.empty() || ports == "*") {
    e->port_min = 0;
    e->port_max = static_cast<uint16_t>(PORT_MAX);
    return true;
  }
  const size_t dash = ports.find('-');
  const std::string_view first = ports.substr(0, dash);
  uint32_t lo = 0, hi = 0;
  if (!parse_decimal_all(first, static_cast<uint32_t>(PORT_MAX), &lo)) {
    warn_malformed("port", ports);
    return false;
  }
  hi = lo;
  if (dash != npos) {
    const std::string_view second = ports.substr(dash + 1);
    if (!parse_decimal_all(second, static_cast<uint32_t>(PORT_MAX), &hi)) {
      warn_malformed("port", second);
      return false;
    }
    if (hi < lo) {
      // A range written high-to-low holds no port; the rest of the policy
      // (and the descriptor) is still good.
      log_message(SEVERITY_WARN, "Port range %.*s in exit policy is empty (high to low); ignoring it.",
                  static_cast<int>(ports.size()), ports.data());
    }
  }
  e->port_min = static_cast<uint16_t>(lo);
  e->port_max = static_cast<uint16_t>(hi);
  return true;
}

}  // namespace

std::unique_ptr<exit_policy_entry_t> exit_policy_entry_from_token(const dir_token_t *tok) {
  kiv_assert(tok);
  kiv_assert(tok->tp == K_REJECT || tok->tp == K_ACCEPT);
  if (tok->n_args != 1) return nullptr;
  auto e = std::make_unique<exit_policy_entry_t>();
  const bool accept = tok->tp == K_ACCEPT;
  e->action = accept ? EXIT_POLICY_ACCEPT : EXIT_POLICY_REJECT;
  const std::string_view arg = tok->arg_list[0];
  e->string.assign(accept ? "accept " : "reject ", arg);
  if (!exit_policy_parse_argument(arg, e.get())) {
    log_message(SEVERITY_WARN, "Couldn't parse line '%s'. Dropping", e->string.c_str());
    return nullptr;
  }
  if (log_enabled(SEVERITY_DEBUG))
    log_message(SEVERITY_DEBUG, "%s %u.%u.%u.%u/%u.%u.%u.%u:%d-%d", accept ? "accept" : "reject",
              e->addr >> 24, e->addr >> 16 & 0xFF, e->addr >> 8 & 0xFF, e->addr & 0xFF, e->mask >> 24,
              e->mask >> 16 & 0xFF, e->mask >> 8 & 0xFF, e->mask & 0xFF, e->port_min, e->port_max);
  return e;
}

std::unique_ptr<exit_policy_entry_t> exit_policy_entry_parse(const char *s) {
  kiv_assert(s);
  std::string text(s);
  str_lower(text.data());
  text += '\n';
  const char *p = text.c_str();
  std::unique_ptr<dir_token_t> tok = dir_token_read(&p, DIR_MODE_ROUTER);
  if (tok->tp == K_ERROR) {
    log_message(SEVERITY_WARN, "Error reading exit policy: %s", tok->error_text);
    return nullptr;
  }
  if (tok->tp != K_ACCEPT && tok->tp != K_REJECT) {
    log_message(SEVERITY_WARN, "Expected 'accept' or 'reject'.");
    return nullptr;
  }
  return exit_policy_entry_from_token(tok.get());
}

int exit_policy_entry_format(const exit_policy_entry_t *e, char *buf, size_t size) {
  kiv_assert(e && buf);
  char addr[INET_ADDRSTRLEN] = "*";
  char mask[INET_ADDRSTRLEN + 1] = "";
  char ports[sizeof(":65535-65535\n")];
  if (e->mask != 0) std::snprintf(addr, sizeof(addr), "%s", dotted(e->addr).c_str());
  if (e->mask != 0 && e->mask != 0xFFFFFFFFu) std::snprintf(mask, sizeof(mask), "/%s", dotted(e->mask).c_str());
  if (e->port_min == 0 && e->port_max == PORT_MAX)
    std::snprintf(ports, sizeof(ports), ":*\n");
  else if (e->port_min == e->port_max)
    std::snprintf(ports, sizeof(ports), ":%d\n", e->port_min);
  else
    std::snprintf(ports, sizeof(ports), ":%d-%d\n", e->port_min, e->port_max);
  const int n = std::snprintf(buf, size, "%s %s%s%s", e->action == EXIT_POLICY_ACCEPT ? "accept" : "reject",
                              addr, mask, ports);
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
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

// True when the text from p to end (null: the end of the string) is only
// white space and comments and, unless empty, ends with a line feed: what follows a
// descriptor's signature can then neither carry unsigned lines nor run into
// the next document when descriptors are concatenated.
bool only_line_ends(const char *p, const char *end) {
  const char *last = nullptr;
  bool in_comment = false;
  for (; *p && (!end || p < end); ++p) {
    // A comment reads as the blank text it is, to the end of its line.
    if (*p == '#') in_comment = true;
    if (*p == '\n') in_comment = false;
    if (!in_comment && !is_space(*p)) return false;
    last = p;
  }
  return !last || *last == '\n';
}

bool nickname_is_valid_chars(std::string_view n) {
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Whose signature is being checked; decides the wording of the warnings.
enum class signed_doc_t { descriptor, directory };

// True when the signature object in tok carries exactly the digest under key;
// logs the reader's warning when it does not.
bool signature_matches(crypto_pk_t *key, const dir_token_t *tok, const uint8_t *digest, signed_doc_t doc) {
  uint8_t signed_digest[DIR_SIGNATURE_LEN];
  int n = crypto_pk_verify_raw(key, tok->object_body, static_cast<size_t>(tok->object_len), signed_digest,
                               sizeof(signed_digest));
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

}  // namespace

namespace {

// descriptor_parse, told where the text ends (text_end; null: unknown).
routerinfo_t *descriptor_parse_in(const char *s, const char *end, const char *text_end) {
  kiv_assert(s);
  uint8_t digest[DIGEST_LEN];
  const char *sig_kw = nullptr;
  // The signed region must lie inside the span being read: a descriptor
  // without its own signature line never borrows the next one's.
  if (!end) end = text_end = s + std::strlen(s);
  bool has_directory_signature = false;
  if (descriptor_signed_region(s, end, digest, &sig_kw, &has_directory_signature) < 0) {
    log_message(SEVERITY_WARN, "Couldn't compute router hash.");
    return nullptr;
  }
  // One token list serves every descriptor: a directory has a thousand of
  // them, and allocating the list afresh for each costs more than reading
  // the tokens. It is emptied (dropping every key reference) on every return.
  static dir_token_list_t scratch;
  kiv_assert(scratch.empty());  // descriptor reading is not re-entered
  struct scratch_clear_t {
    ~scratch_clear_t() { scratch.clear(); }
  } clear_on_return;
  dir_token_list_t &tokens = scratch;
  if (dir_tokenize_in(s, end, text_end, &tokens, 0) < 0) {
    log_message(SEVERITY_WARN, "Error tokeninzing router descriptor.");
    return nullptr;
  }
  if (tokens.size() < 2) {
    log_message(SEVERITY_WARN, "Impossibly short router descriptor.");
    return nullptr;
  }
  // The first token of each type, found in one pass: only the first line of
  // each keyword counts (accept and reject lines are read in order below).
  dir_token_t *first[K_END + 1] = {};
  for (dir_token_t &tok : tokens)
    if (!first[tok.tp]) first[tok.tp] = &tok;
  if (dir_token_t *bad = first[K_UNRECOGNIZED]) {
    log_message(SEVERITY_WARN, "Unrecognized keyword in \"%.*s\"; skipping descriptor.",
                static_cast<int>(bad->arg_list[0].size()), bad->arg_list[0].data());
    return nullptr;
  }
  const dir_token_t *rt = &tokens[0];
  if (rt->tp != K_ROUTER) {
    log_message(SEVERITY_WARN, "Entry does not start with \"router\"");
    return nullptr;
  }
  if (rt->n_args != 2 && rt->n_args != 5 && rt->n_args != 6) {
    log_message(SEVERITY_WARN, "Wrong # of arguments to \"router\" (%d)", rt->n_args);
    return nullptr;
  }

  auto router = std::make_unique<routerinfo_t>();
  router->nickname.assign(rt->arg_list[0]);
  if (router->nickname.size() > MAX_NICKNAME_LEN) {
    log_message(SEVERITY_WARN, "Router nickname too long.");
    return nullptr;
  }
  if (!nickname_is_valid_chars(router->nickname)) {
    log_message(SEVERITY_WARN, "Router nickname contains illegal characters.");
    return nullptr;
  }
  router->address.assign(rt->arg_list[1]);
  router->addr = 0;

  bool ports_set = false, bandwidth_set = false;
  if (rt->n_args >= 5) {
    if (!read_ports(rt->arg_list[2], rt->arg_list[3], rt->arg_list[4], router.get())) return nullptr;
    ports_set = true;
  }
  if (rt->n_args == 6) {
    uint64_t rate = 0;
    if (!read_number_arg(rt->arg_list[5], BANDWIDTH_MAX / BURST_PER_RATE, &rate)) {
      log_message(SEVERITY_WARN, "Bandwidth out of range in descriptor; failing.");
      return nullptr;
    }
    router->bandwidthrate = static_cast<uint32_t>(rate);
    router->bandwidthburst = static_cast<uint32_t>(rate * BURST_PER_RATE);
    bandwidth_set = true;
  }

  if (const dir_token_t *tok = first[K_PORTS]) {
    if (ports_set) {
      log_message(SEVERITY_WARN, "Redundant ports line");
      return nullptr;
    }
    if (tok->n_args != 3) {
      log_message(SEVERITY_WARN, "Wrong # of arguments to \"ports\"");
      return nullptr;
    }
    if (!read_ports(tok->arg_list[0], tok->arg_list[1], tok->arg_list[2], router.get())) return nullptr;
    ports_set = true;
  }

  if (const dir_token_t *tok = first[K_BANDWIDTH]) {
    if (bandwidth_set) {
      log_message(SEVERITY_WARN, "Redundant bandwidth line");
      return nullptr;
    }
    if (tok->n_args < 2) {
      log_message(SEVERITY_WARN, "Not enough arguments to \"bandwidth\"");
      return nullptr;
    }
    uint64_t rate = 0, burst = 0;
    if (!read_number_arg(tok->arg_list[0], BANDWIDTH_MAX, &rate) ||
        !read_number_arg(tok->arg_list[1], BANDWIDTH_MAX, &burst)) {
      log_message(SEVERITY_WARN, "Bandwidth out of range in descriptor; failing.");
      return nullptr;
    }
    router->bandwidthrate = static_cast<uint32_t>(rate);
    router->bandwidthburst = static_cast<uint32_t>(burst);
    bandwidth_set = true;
  }

  const dir_token_t *pub = first[K_PUBLISHED];
  if (!pub) {
    log_message(SEVERITY_WARN, "Missing published time");
    return nullptr;
  }
  kiv_assert(pub->n_args == 1);
  if (published_time_parse_view(pub->arg_list[0], &router->published) < 0) return nullptr;

  dir_token_t *onion = first[K_ONION_KEY];
  if (!onion) {
    log_message(SEVERITY_WARN, "Missing onion key");
    return nullptr;
  }
  router->onion_pkey = onion->object_key;  // the token gives up its reference
  onion->object_key = nullptr;

  if (first[K_LINK_KEY]) log_message(SEVERITY_INFO, "Skipping obsolete link-key");

  dir_token_t *signing = first[K_SIGNING_KEY];
  if (!signing) {
    log_message(SEVERITY_WARN, "Missing identity key");
    return nullptr;
  }
  router->identity_pkey = signing->object_key;
  signing->object_key = nullptr;

  if (const dir_token_t *tok = first[K_PLATFORM]) router->platform.assign(tok->arg_list[0]);

  exit_policy_t *policy_tail = &router->exit_policy;
  for (const dir_token_t &tok : tokens) {
    if (tok.tp != K_ACCEPT && tok.tp != K_REJECT) continue;
    std::unique_ptr<exit_policy_entry_t> e = exit_policy_entry_from_token(&tok);
    if (!e) {
      log_message(SEVERITY_WARN, "Error in exit policy");
      return nullptr;
    }
    if (e->port_min > e->port_max) continue;  // an empty range decides nothing
    *policy_tail = std::move(e);
    policy_tail = &(*policy_tail)->next;
  }

  const dir_token_t *sig = first[K_ROUTER_SIGNATURE];
  if (!sig) {
    log_message(SEVERITY_WARN, "Missing router signature");
    return nullptr;
  }
  // Everything read must be what the signature covers: the signature line is
  // the last token and is the line the signed region ends with. Otherwise
  // lines placed after the signature, or after an earlier
  // "router-signature" inside another line, would be taken unsigned.
  if (sig != &tokens.back() || sig->keyword_pos != sig_kw || !only_line_ends(sig->end_pos, end)) {
    log_message(SEVERITY_WARN, "Descriptor has content outside its signed region.");
    return nullptr;
  }
  // A directory's signed region ends at its first "directory-signature"; a
  // descriptor carrying those words would cut short the region of every
  // directory that bundles it.
  if (has_directory_signature) {
    log_message(SEVERITY_WARN, "Descriptor contains \"directory-signature\"; rejecting.");
    return nullptr;
  }
  if (sig->object_label != SIGNATURE_LABEL || sig->object_len != DIR_SIGNATURE_LEN) {
    log_message(SEVERITY_WARN, "Bad object type or length on router signature");
    return nullptr;
  }
  if (!signature_matches(router->identity_pkey, sig, digest, signed_doc_t::descriptor))
    return nullptr;

  if (!ports_set) {
    log_message(SEVERITY_WARN, "No ports declared; failing.");
    return nullptr;
  }
  if (!bandwidth_set) {
    log_message(SEVERITY_WARN, "No bandwidth declared; failing.");
    return nullptr;
  }
  if (router->or_port == 0) {
    log_message(SEVERITY_WARN, "or_port unreadable or 0. Failing.");
    return nullptr;
  }
  if (router->bandwidthrate == 0) {
    log_message(SEVERITY_WARN, "bandwidthrate unreadable or 0. Failing.");
    return nullptr;
  }
  if (!first[K_PLATFORM]) router->platform = "<unknown>";
  log_message(SEVERITY_DEBUG, "or_port %d, socks_port %d, dir_port %d, bandwidthrate %u, bandwidthburst %u.",
              router->or_port, router->socks_port, router->dir_port, router->bandwidthrate,
              router->bandwidthburst);
  router->running = 0;
  router->trusted_directory = 0;
  return router.release();
}

}  // namespace

routerinfo_t *descriptor_parse(const char *s, const char *end) { return descriptor_parse_in(s, end, nullptr); }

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


}  // namespace

namespace {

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

// descriptor_list_parse with the running names as views (null: every
// router runs), told where the text ends.
void descriptor_list_read(const char **s, const char *text_end, routerlist_t **list,
                          const running_names_t *running) {
  auto result = std::make_unique<routerlist_t>();
  const char *p = *s;
  for (;;) {
    p = doc_skip_space_and_comments(p);
    if (std::strncmp(p, "router ", 7) != 0) break;
    const char *end = descriptor_span_end(p, text_end);
    routerinfo_t *router = descriptor_parse_in(p, end, text_end);
    p = end;
    if (!router) {
      log_message(SEVERITY_WARN, "Error reading router; skipping");
      continue;
    }
    router->running = !running || running->contains(router->nickname);
    slist_add(result->routers, router);
  }
  delete *list;
  *list = result.release();
  *s = p;
}

}  // namespace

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
  const running_names_t running(names);
  descriptor_list_read(s, *s + std::strlen(*s), list, &running);
  return 0;
}

int directory_parse(const char *s, routerlist_t **list, crypto_pk_t *pkey) {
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

  dir_token_list_t header;
  if (dir_tokenize_in(s, header_end, text_end, &header, 1) < 0) {
    log_message(SEVERITY_WARN, "Error tokenizing directory");
    return -1;
  }
  if (header.empty()) {
    log_message(SEVERITY_WARN, "Impossibly short directory header");
    return -1;
  }
  if (dir_token_t *bad = dir_token_find(header, K_UNRECOGNIZED)) {
    log_message(SEVERITY_WARN, "Unrecognized keyword in \"%.*s\"; can't parse directory.",
                static_cast<int>(bad->arg_list[0].size()), bad->arg_list[0].data());
    return -1;
  }
  if (header[0].tp != K_SIGNED_DIRECTORY) {
    log_message(SEVERITY_WARN, "Directory doesn't start with signed-directory.");
    return -1;
  }
  const dir_token_t *pub = dir_token_find(header, K_PUBLISHED);
  if (!pub) {
    log_message(SEVERITY_WARN, "Missing published time on directory.");
    return -1;
  }
  time_t published = 0;
  if (published_time_parse_view(pub->arg_list[0], &published) < 0) return -1;

  const dir_token_t *rec = dir_token_find(header, K_RECOMMENDED_SOFTWARE);
  if (!rec) {
    log_message(SEVERITY_WARN, "Missing recommended-software line from directory.");
    return -1;
  }
  if (rec->n_args != 1) {
    log_message(SEVERITY_WARN, "Invalid recommended-software line");
    return -1;
  }
  const dir_token_t *run = dir_token_find(header, K_RUNNING_ROUTERS);
  if (!run) {
    log_message(SEVERITY_WARN, "Missing running-routers line from directory.");
    return -1;
  }
  std::vector<std::string_view> running;
  for (int i = 0; i < std::min(run->n_args, DIR_MAX_RUNNING_ROUTERS); ++i)
    running.push_back(run->arg_list[static_cast<size_t>(i)]);
  if (run->n_args > DIR_MAX_RUNNING_ROUTERS)
    log_message(SEVERITY_WARN, "running-routers lists %d routers; using the first %d.", run->n_args,
                DIR_MAX_RUNNING_ROUTERS);

  const char *p = header_end;
  routerlist_t *parsed = nullptr;
  const running_names_t running_set(running);
  descriptor_list_read(&p, text_end, &parsed, &running_set);
  std::unique_ptr<routerlist_t> new_list(parsed);

  dir_token_list_t tail;
  if (dir_tokenize_in(p, nullptr, text_end, &tail, 1) < 0) {
    log_message(SEVERITY_WARN, "Error tokenizing signature");
    return -1;
  }
  if (tail.size() != 1 || tail[0].tp != K_DIRECTORY_SIGNATURE || tail[0].keyword_pos != sig_kw) {
    log_message(SEVERITY_WARN, "Expected a single directory signature");
    return -1;
  }
  const dir_token_t *sig = &tail[0];

  crypto_pk_t *key = pkey;
  if (sig->n_args == 1) {
    const std::string signer_name(sig->arg_list[0]);
    const char *signer = signer_name.c_str();
    log_message(SEVERITY_DEBUG, "Got directory signed by %s", signer);
    routerinfo_t *r = routerlist_current() ? router_by_nickname(signer) : nullptr;
    if (r && r->trusted_directory) {
      key = r->identity_pkey;
    } else if (r) {
      log_message(SEVERITY_WARN, "Directory was signed by non-trusted server %s", signer);
      return -1;
    } else if (!pkey) {
      log_message(SEVERITY_WARN, "Directory was signed by unrecognized server %s", signer);
      return -1;
    }
  }
  if (sig->object_label != SIGNATURE_LABEL || sig->object_len != DIR_SIGNATURE_LEN) {
    log_message(SEVERITY_WARN, "Bad object type or length on directory signature");
    return -1;
  }
  // A directory nobody can vouch for is refused: accepting it unverified
  // would let anyone on the path hand out a directory of their making.
  if (!key) {
    log_message(SEVERITY_WARN, "Directory signature names no trusted signer; rejecting.");
    return -1;
  }
  if (!signature_matches(key, sig, digest, signed_doc_t::directory))
    return -1;

  new_list->recommended_software.assign(rec->arg_list[0]);
  new_list->published = published;
  delete *list;
  *list = new_list.release();
  return 0;
}

int descriptor_write(char *buf, size_t size, const routerinfo_t *router, crypto_pk_t *ident_key) {
  kiv_assert(buf && router && ident_key);
  if (crypto_pk_compare(ident_key, router->identity_pkey) != 0) {
    log_message(SEVERITY_WARN, "Tried to sign a router with a private key that didn't match router's public key!");
    return -1;
  }
  char *onion_pem = nullptr, *identity_pem = nullptr;
  size_t onion_len = 0, identity_len = 0;
  if (crypto_pk_public_to_pem(router->onion_pkey, &onion_pem, &onion_len) < 0) {
    log_message(SEVERITY_WARN, "write onion_pkey to string failed!");
    return -1;
  }
  std::unique_ptr<char, decltype(&std::free)> onion_owner(onion_pem, &std::free);
  if (crypto_pk_public_to_pem(router->identity_pkey, &identity_pem, &identity_len) < 0) {
    log_message(SEVERITY_WARN, "write identity_pkey to string failed!");
    return -1;
  }
  std::unique_ptr<char, decltype(&std::free)> identity_owner(identity_pem, &std::free);

  char published[PUBLISHED_TEXT_LEN];
  if (!published_time_format(router->published, published, sizeof(published))) return -1;

  int n = std::snprintf(buf, size, "router %s %s %d %d %d\nplatform %s\npublished %s\nbandwidth %u %u\nonion-key\n%ssigning-key\n%s",
                        router->nickname.c_str(), router->address.c_str(), router->or_port,
                        router->socks_port, router->dir_port, router->platform.c_str(), published,
                        router->bandwidthrate, router->bandwidthburst, onion_pem, identity_pem);
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  size_t written = static_cast<size_t>(n);

  for (const exit_policy_entry_t *e = router->exit_policy.get(); e; e = e->next.get()) {
    int m = exit_policy_entry_format(e, buf + written, size - written);
    if (m < 0) return -1;
    written += static_cast<size_t>(m);
  }

  if (size - written < DESCRIPTOR_SIGNATURE_ROOM) return -1;
  auto append = [&](const char *text) {
    size_t len = std::strlen(text);
    if (len + 1 > size - written) return false;
    std::memcpy(buf + written, text, len + 1);
    written += len;
    return true;
  };
  if (!append("router-signature\n")) return -1;

  uint8_t digest[DIGEST_LEN];
  if (descriptor_digest(buf, digest) < 0) return -1;
  uint8_t signature[DIR_SIGNATURE_LEN];
  if (crypto_pk_sign_raw(ident_key, digest, DIGEST_LEN, signature, sizeof(signature)) < 0) {
    log_message(SEVERITY_WARN, "Error signing digest");
    return -1;
  }
  if (!append("-----BEGIN SIGNATURE-----\n")) return -1;
  int b = b64_encode(buf + written, size - written, signature, DIR_SIGNATURE_LEN);
  if (b < 0 || static_cast<size_t>(b) >= size - written) {
    log_message(SEVERITY_WARN, "Couldn't base64-encode signature");
    return -1;
  }
  written += static_cast<size_t>(b);
  buf[written] = '\0';
  if (!append("-----END SIGNATURE-----\n")) return -1;
  if (size - written < 2) return -1;
  if (!append("\n")) return -1;

  // What we publish must be readable by everyone else, so read it back.
  std::string copy(buf, written);
  std::unique_ptr<routerinfo_t> check(descriptor_parse(copy.c_str(), nullptr));
  if (!check) {
    log_message(SEVERITY_ERR, "We just generated a router descriptor we can't parse: <<%s>>", buf);
    return -1;
  }
  return static_cast<int>(written);
}

// ---------------------------------------------------------------------------
// Recommended versions

int version_list_contains(const char *version, const char *list) {
  kiv_assert(version && list);
  log_message(SEVERITY_DEBUG, "checking '%s' in '%s'.", version, list);
  const size_t vlen = std::strlen(version);
  const char *p = list;
  for (;;) {
    const char *comma = std::strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (len == vlen && std::strncmp(p, version, len) == 0) return 1;
    if (!comma) return 0;
    p = comma + 1;
  }
}

int software_version_check(const char *s, int ignore_version) {
  kiv_assert(s);
  static constexpr char key[] = "recommended-software ";
  const char *v = nullptr;
  if (std::strncmp(s, key, sizeof(key) - 1) == 0) {
    v = s + sizeof(key) - 1;
  } else if (const char *at = std::strstr(s, "\nrecommended-software ")) {
    v = at + sizeof(key);
  }
  const char *eol = v ? std::strchr(v, '\n') : nullptr;
  if (!eol) {
    log_message(SEVERITY_WARN, "No recommended-versions string found in directory");
    return -1;
  }
  std::string value(v, static_cast<size_t>(eol - v));
  if (version_list_contains(MY_VERSION, value.c_str()) ||
      version_list_contains(MY_VERSION_LONG, value.c_str()))
    return 0;
  log_message(ignore_version ? SEVERITY_WARN : SEVERITY_ERR,
              "You are running Kiv version %s, which will not work with this network.\nPlease use %s%s.",
              MY_VERSION, value.find(',') != std::string::npos ? "one of " : "", value.c_str());
  if (ignore_version) {
    log_message(SEVERITY_WARN, "IgnoreVersion is set. If it breaks, we told you so.");
    return -1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(0);
}

}  // namespace kiv
