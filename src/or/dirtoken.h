// The line tokenizer of router descriptors, directories and exit-policy
// entries: one token per keyword line, with the line's arguments and the
// "-----BEGIN" object that may follow it (a public key, or a base64 body
// such as a signature).
//
// Tokens point into the NUL-terminated text they were read from and live
// only as long as it. Every input is hostile: a malformed line comes back
// as an error, never as an assertion. Public keys are shared through the
// key cache (keycache.h). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

namespace kiv {

struct crypto_pk_t;

// Decoded bytes of one non-key object.
constexpr int DIR_OBJECT_MAX_BODY_LEN = 256;
// How far past a "-----BEGIN" line the tokenizer looks for its "-----END"
// line. A non-key body longer than this could never decode into
// DIR_OBJECT_MAX_BODY_LEN bytes anyway, and bounding the search keeps a
// document full of unterminated objects from costing quadratic time.
constexpr size_t DIR_OBJECT_MAX_TEXT_LEN = 4096;

// Token types, in the order of the keyword table.
enum dir_token_type_t : int {
  K_ACCEPT = 0,
  K_DIRECTORY_SIGNATURE = 1,
  K_RECOMMENDED_SOFTWARE = 2,
  K_REJECT = 3,
  K_ROUTER = 4,
  K_SIGNED_DIRECTORY = 5,
  K_SIGNING_KEY = 6,
  K_ONION_KEY = 7,
  K_LINK_KEY = 8,
  K_ROUTER_SIGNATURE = 9,
  K_PUBLISHED = 10,
  K_RUNNING_ROUTERS = 11,
  K_PLATFORM = 12,
  K_OPT = 13,
  K_BANDWIDTH = 14,
  K_PORTS = 15,
  K_UNRECOGNIZED = 16,
  K_ERROR = 17,
  K_END = 18,
};

// How a token is read: router mode for descriptors and exit-policy entries,
// directory mode for a directory's header and signature sections.
constexpr int DIR_MODE_ROUTER = 0;
constexpr int DIR_MODE_DIRECTORY = 1;

// The arguments of a token: views into the text it was read from, valid only
// while that text lives. The first few are kept inline, so that an ordinary
// line costs no allocation.
class dir_args_t {
 public:
  dir_args_t() {}  // NOLINT: user-provided, so that the inline views are not zero-filled
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::string_view operator[](size_t i) const {
    kiv_assert(i < n_);
    return i < DIR_ARGS_INLINE ? std::string_view(inline_[i].data, inline_[i].len) : more_[i - DIR_ARGS_INLINE];
  }
  void push_back(std::string_view arg) {
    if (n_ < DIR_ARGS_INLINE)
      inline_[n_] = {arg.data(), arg.size()};
    else
      more_.push_back(arg);
    ++n_;
  }
  // Copies of every argument, in order.
  std::vector<std::string> strings() const {
    std::vector<std::string> v;
    for (size_t i = 0; i < n_; ++i) v.emplace_back((*this)[i]);
    return v;
  }

 private:
  static constexpr size_t DIR_ARGS_INLINE = 6;
  // Only the first n_ are set: a token is built for every line of a
  // document, and most lines have one or two arguments.
  struct view_t {
    const char *data;
    size_t len;
  };
  view_t inline_[DIR_ARGS_INLINE];
  std::vector<std::string_view> more_;
  size_t n_ = 0;
};

// One keyword line with its arguments and optional object.
struct dir_token_t {
  int tp = K_ERROR;
  int n_args = 0;
  dir_args_t arg_list;
  bool has_object = false;          // a "-----BEGIN" object followed the line
  // Between "-----BEGIN " and "-----": a view into the text, like the
  // arguments.
  std::string_view object_label;
  int object_len = 0;               // bytes in object_body
  // The decoded body of a non-key object: its first object_len bytes (the
  // rest is not initialised: a descriptor reads a score of tokens and only
  // one has a body).
  uint8_t object_body[DIR_OBJECT_MAX_BODY_LEN];
  crypto_pk_t *object_key = nullptr;  // the key of an "RSA PUBLIC KEY" object
  const char *error_text = nullptr;   // static text of a K_ERROR token
  // Where the keyword starts and where the token (with its object) ends in
  // the text it was read from; valid only while that text lives.
  const char *keyword_pos = nullptr;
  const char *end_pos = nullptr;

  dir_token_t() {}  // NOLINT: user-provided, so that object_body is never zero-filled
  dir_token_t(const dir_token_t &) = delete;
  dir_token_t &operator=(const dir_token_t &) = delete;
  dir_token_t(dir_token_t &&o) noexcept;  // the key reference moves with it
  dir_token_t &operator=(dir_token_t &&) = delete;
  ~dir_token_t();
};

// Tokens are kept by value: a descriptor has a score of them and each one
// allocated apart would cost more than reading it.
using dir_token_list_t = std::vector<dir_token_t>;
constexpr size_t DIR_TOKENS_RESERVED = 32;

// Reads one token at *s in the given mode and advances *s past it. Errors come
// back as a K_ERROR token carrying its error text, never as null.
std::unique_ptr<dir_token_t> dir_token_read(const char **s, int mode);
// Reads tokens from start until the position reaches end (a token that begins
// before end may run past it) or the end of the string, appending each to
// out. Blank text is skipped before the end test, so a span that ends with
// empty lines tokenizes cleanly. text_end, when the caller knows it, is where
// the NUL ending the text lies (the scanners then read several bytes a step).
// Returns 0, or -1 after warn "parse error: %s".
[[nodiscard]] int dir_tokenize(const char *start, const char *end, dir_token_list_t *out,
                               int is_directory, const char *text_end = nullptr);
// The first token of that type, or null.
dir_token_t *dir_token_find(dir_token_list_t &list, int type);
// Frees a token; a null token is an internal error.
void dir_token_free(dir_token_t *tok);

}  // namespace kiv
