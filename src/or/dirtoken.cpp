// The tokenizer.
//
// Every document is read from NUL-terminated text. The scanners below never
// step past the terminating NUL: each loop stops at it, and every multi-byte
// comparison is a strncmp against a prefix, or a memcmp against bytes that
// were all seen to be non-NUL first.
#include "dirtoken.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "crypto_pk.h"
#include "encoding.h"
#include "keycache.h"
#include "log.h"
#include "textscan.h"

namespace kiv {

namespace {

constexpr std::string_view BEGIN_OBJECT = "-----BEGIN ";
constexpr std::string_view END_OBJECT = "-----END ";
constexpr std::string_view OBJECT_TAIL = "-----";
constexpr std::string_view OBJECT_TAIL_LINE = "-----\n";
constexpr std::string_view KEY_LABEL = "RSA PUBLIC KEY";
constexpr std::string_view KEY_END_LINE = "-----END RSA PUBLIC KEY-----\n";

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

// The row of the keyword table for a line's first word, or null. Comparing
// the first character before the text keeps a line to one full comparison.
const dir_keyword_t *keyword_row(std::string_view word) {
  if (word.empty() || word.size() > KEYWORD_MAX_LEN) return nullptr;
  for (int8_t r : KEYWORD_INDEX.rows[word.size()]) {
    if (r < 0) return nullptr;
    const dir_keyword_t &k = dir_keyword_table[static_cast<size_t>(r)];
    if (k.keyword[0] == word[0] && std::memcmp(k.keyword.data(), word.data(), word.size()) == 0) return &k;
  }
  return nullptr;
}

// Whether the NUL-terminated text at s starts with prefix (which holds no
// NUL); the comparison stops at the text's NUL.
inline bool text_starts_with(const char *s, std::string_view prefix) {
  return std::strncmp(s, prefix.data(), prefix.size()) == 0;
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
        text_starts_with(dash, END_OBJECT))
      return dash;
  }
  for (const char *line = body; static_cast<size_t>(line - body) <= DIR_OBJECT_MAX_TEXT_LEN;) {
    if (text_starts_with(line, END_OBJECT)) return line;
    const char *eol = std::strchr(line, '\n');
    if (!eol) return nullptr;
    line = eol + 1;
  }
  return nullptr;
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
// string before a line feed. text_end: as for text_find_word_end.
bool read_split_args(const char **s, dir_args_t *args, const char *text_end) {
  const char *p = *s;
  if (*p == '\n') {
    *s = p + 1;
    return true;
  }
  p = text_skip_blanks(p);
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
    p = text_skip_blanks(w + 1);
  }
}

// Reads the keyword line at p into tok (its type and arguments), gives where
// the line ends (past its line feed, and past the blanks after it for a
// whole-line argument) and how an object after it is judged. Null, or the
// error text.
const char *read_keyword_line(const char *p, int mode, dir_token_t *tok, const char *text_end,
                              const char **line_end, object_rule_t *object_rule) {
  const char *kw_end = text_find_word_end(p, text_end);
  const dir_keyword_t *row = keyword_row(std::string_view(p, static_cast<size_t>(kw_end - p)));
  if (!row) {
    tok->tp = K_UNRECOGNIZED;
    *object_rule = OBJECT_OPTIONAL;
    const char *eol = std::strchr(p, '\n');
    if (!eol) return "Unexpected EOF";
    tok->arg_list.push_back(std::string_view(p, static_cast<size_t>(eol - p)));
    *line_end = eol + 1;
    return nullptr;
  }
  if (row->placement == ROUTER_ONLY && mode == DIR_MODE_DIRECTORY)
    return "Found a router-only token in a directory section";
  if (row->placement == DIRECTORY_ONLY && mode != DIR_MODE_DIRECTORY)
    return "Found a directory-only token in a router descriptor";
  tok->tp = row->tp;
  *object_rule = row->object;
  const char *q = kw_end;
  switch (row->args) {
    case SPLIT_ARGS:
      if (!read_split_args(&q, &tok->arg_list, text_end)) return "Unexpected EOF";
      break;
    case LINE_ARG: {
      q = text_skip_blanks(q);
      const char *eol = std::strchr(q, '\n');
      if (!eol) return "Unexpected EOF";
      tok->arg_list.push_back(std::string_view(q, static_cast<size_t>(eol - q)));
      q = text_skip_blanks(eol + 1);
      break;
    }
    case NO_ARGS:
      q = text_skip_blanks(q);
      if (*q != '\n') return "Unexpected arguments";
      ++q;
      break;
  }
  *line_end = q;
  return nullptr;
}

// Reads the public key of the block from begin through end_line (its
// "-----END" line) into tok, from the key cache when the same text was read
// before. Gives where the block ends. Null, or the error text.
const char *read_key_object(const char *begin, const char *end_line, dir_token_t *tok, const char **next_out) {
  if (!text_starts_with(end_line, KEY_END_LINE)) return "Malformed object: mismatched end line";
  const char *next = end_line + KEY_END_LINE.size();
  const std::string_view block(begin, static_cast<size_t>(next - begin));
  crypto_pk_t *key = dir_key_cache_lookup(block);
  if (!key) {
    crypto_pk_ptr fresh(crypto_pk_new());
    if (crypto_pk_public_from_pem(fresh.get(), block.data(), block.size()) < 0) return "Couldn't parse public key.";
    dir_key_cache_insert(block, crypto_pk_ref(fresh.get()));
    key = fresh.release();
  }
  tok->object_key = key;
  *next_out = next;
  return nullptr;
}

// Decodes the base64 body from body up to end_line into tok and checks that
// the end line names the object's label. Gives where the object ends. Null,
// or the error text.
const char *read_body_object(const char *body, const char *end_line, dir_token_t *tok, const char **next_out) {
  int n = b64_decode(tok->object_body, sizeof(tok->object_body), body, static_cast<size_t>(end_line - body));
  if (n < 0) return "Malformed object: bad base64-encoded data";
  tok->object_len = n;
  const std::string_view label = tok->object_label;
  const char *tag = end_line + END_OBJECT.size();
  if (!text_starts_with(tag, label) || !text_starts_with(tag + label.size(), OBJECT_TAIL_LINE))
    return "Malformed object: mismatched end tag";
  *next_out = tag + label.size() + OBJECT_TAIL_LINE.size();
  return nullptr;
}

// Reads the object whose "-----BEGIN" line starts at begin into tok. Gives
// where it ends, past the line feed of its end line. Null, or the error text.
const char *read_object(const char *begin, dir_token_t *tok, const char **next_out) {
  const char *label = begin + BEGIN_OBJECT.size();
  const char *eol = std::strchr(label, '\n');
  if (!eol) return "Malformed object: bad begin line";
  // The rest of the begin line is a label of at least one character and
  // the tail.
  const std::string_view rest(label, static_cast<size_t>(eol - label));
  if (rest.size() < OBJECT_TAIL.size() + 1 || !rest.ends_with(OBJECT_TAIL)) return "Malformed object: bad begin line";
  tok->object_label = rest.substr(0, rest.size() - OBJECT_TAIL.size());
  const char *body = eol + 1;
  const char *end_line = find_object_end(body);
  if (!end_line) return "Malformed object: missing end line";
  const char *error = tok->object_label == KEY_LABEL ? read_key_object(begin, end_line, tok, next_out)
                                                     : read_body_object(body, end_line, tok, next_out);
  if (error) return error;
  tok->has_object = true;
  return nullptr;
}

// Null when what followed tok's line (an object, a key or nothing) is what
// its keyword allows, else the error text.
const char *check_object_rule(object_rule_t rule, const dir_token_t *tok) {
  const bool has_body = tok->has_object && !tok->object_key;
  switch (rule) {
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
  return nullptr;
}

// Reads one token at *s into tok (a fresh token) and advances *s past it.
// Returns null, or the error text with *s unchanged. text_end is where the
// NUL ending the text lies, or null when the caller does not know.
const char *token_read_into(const char **s, int mode, dir_token_t *tok, const char *text_end) {
  const char *p = text_skip_space_and_comments(*s);
  if (*p == '\0') {
    *s = p;
    tok->tp = K_END;
    return nullptr;
  }
  const char *q = nullptr;
  object_rule_t object_rule = OBJECT_OPTIONAL;
  if (const char *error = read_keyword_line(p, mode, tok, text_end, &q, &object_rule)) return error;
  tok->n_args = static_cast<int>(tok->arg_list.size());

  // An object may follow the keyword line after blank text.
  q = text_skip_space_and_comments(q);
  if (*q == '-' && text_starts_with(q, BEGIN_OBJECT)) {
    if (const char *error = read_object(q, tok, &q)) return error;
  }
  if (const char *error = check_object_rule(object_rule, tok)) return error;
  tok->keyword_pos = p;
  tok->end_pos = q;
  *s = q;
  return nullptr;
}

}  // namespace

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

std::unique_ptr<dir_token_t> dir_token_read(const char **s, int mode) {
  kiv_assert(s && *s);
  auto tok = std::make_unique<dir_token_t>();
  if (const char *error = token_read_into(s, mode, tok.get(), nullptr)) return token_error(error);
  return tok;
}

int dir_tokenize(const char *start, const char *end, dir_token_list_t *out, int is_directory,
                 const char *text_end) {
  kiv_assert(start && out);
  const char *p = start;
  const int mode = is_directory ? DIR_MODE_DIRECTORY : DIR_MODE_ROUTER;
  out->reserve(out->size() + DIR_TOKENS_RESERVED);
  for (;;) {
    // Skip blank text before testing for the end, so that a span ending in
    // empty lines does not run on into the next document.
    p = text_skip_space_and_comments(p);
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

dir_token_t *dir_token_find(dir_token_list_t &list, int type) {
  for (dir_token_t &tok : list)
    if (tok.tp == type) return &tok;
  return nullptr;
}

}  // namespace kiv
