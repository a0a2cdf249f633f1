// Router descriptors, signed directories and exit-policy entries: the line
// tokenizer they share, the rule for which bytes are signed, the reader and
// writer of descriptors, the reader of directories, the published-time and
// exit-policy entry syntax, and the recommended-version check.
//
// Nothing here does network or file I/O: callers hand in NUL-terminated text
// and receive records they then own. Every input is treated as hostile: a
// malformed, truncated or oversized document is refused with a warning,
// never trusted. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compact.h"
#include "util.h"

namespace kiv {

struct crypto_pk_t;

constexpr int MAX_NICKNAME_LEN = 19;

// Exit-policy entry actions.
constexpr uint8_t EXIT_POLICY_ACCEPT = 1;
constexpr uint8_t EXIT_POLICY_REJECT = 2;

// Document limits.
constexpr int DIR_OBJECT_MAX_BODY_LEN = 256;      // decoded bytes of one object
constexpr int DIR_SIGNATURE_LEN = 128;            // an RSA-1024 signature block
constexpr int DIR_MAX_RUNNING_ROUTERS = 1024;     // names on a running-routers line
// Public keys kept from earlier documents, per generation of the key cache.
constexpr size_t DIR_KEY_CACHE_GENERATION = 2048;
// How far past a "-----BEGIN" line the tokenizer looks for its "-----END"
// line. A non-key body longer than this could never decode into
// DIR_OBJECT_MAX_BODY_LEN bytes anyway, and bounding the search keeps a
// document full of unterminated objects from costing quadratic time.
constexpr size_t DIR_OBJECT_MAX_TEXT_LEN = 4096;
// Latest year a published time may carry: the written form has four digits.
constexpr uint32_t PUBLISHED_YEAR_MAX = 9999;
// Room descriptor_write insists on before the signature block.
constexpr size_t DESCRIPTOR_SIGNATURE_ROOM = 256;

// Characters of an entry's text kept inside the entry: the longest entry in
// the written form, "reject 255.255.255.255/255.255.255.255:65535-65535",
// has 50.
constexpr size_t EXIT_POLICY_TEXT_INLINE = 55;
// Freed entries a thread keeps for reuse: enough for a directory's worth.
constexpr size_t EXIT_POLICY_POOL_MAX_FREE = 32768;

// One accept/reject entry of an exit policy. Entries form a singly linked
// list in document order; each entry owns the rest of the list, and
// destroying the head frees the whole list (iteratively, so that a long
// hostile policy cannot exhaust the stack). Every directory brings each
// router's policy anew, so entries come from a pool and keep their text
// inline.
struct exit_policy_entry_t {
  uint8_t action = 0;        // EXIT_POLICY_ACCEPT or EXIT_POLICY_REJECT
  // "accept " or "reject " and the argument as read
  inline_string_t<EXIT_POLICY_TEXT_INLINE> string;
  uint32_t addr = 0;         // host order; 0 for "*"
  uint32_t mask = 0;         // host order; 0 matches every address
  uint16_t port_min = 0;
  uint16_t port_max = 0;
  std::unique_ptr<exit_policy_entry_t> next;

  exit_policy_entry_t() = default;
  exit_policy_entry_t(const exit_policy_entry_t &) = delete;
  exit_policy_entry_t &operator=(const exit_policy_entry_t &) = delete;
  ~exit_policy_entry_t();

  static void *operator new(size_t size);
  static void operator delete(void *p) noexcept;
};

// An owned exit policy: the head of an entry list, or null for an empty one.
using exit_policy_t = std::unique_ptr<exit_policy_entry_t>;

// Appends entry at the end of policy.
void exit_policy_append(exit_policy_t *policy, std::unique_ptr<exit_policy_entry_t> entry);
// A deep copy of a whole policy, each entry with its own string.
exit_policy_t exit_policy_dup(const exit_policy_entry_t *policy);
// Number of entries.
int exit_policy_len(const exit_policy_entry_t *policy);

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

// The result of reading a descriptor sequence or a directory; the router
// list keeps one as the node's view of the network. Owns every router in
// `routers` (an slist_t of routerinfo_t).
struct routerlist_t {
  slist_t *routers = nullptr;
  // The directory's recommended-software value; empty when the list was read
  // from a plain descriptor sequence (a directory's value is never empty).
  std::string recommended_software;
  time_t published = 0;           // the directory's; 0 for a plain sequence

  routerlist_t();
  routerlist_t(const routerlist_t &) = delete;
  routerlist_t &operator=(const routerlist_t &) = delete;
  ~routerlist_t();
};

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

// ---------------------------------------------------------------------------
// Tokenizer

// Reads one token at *s in the given mode and advances *s past it. Errors come
// back as a K_ERROR token carrying its error text, never as null.
std::unique_ptr<dir_token_t> dir_token_read(const char **s, int mode);
// Reads tokens from start until the position reaches end (a token that begins
// before end may run past it) or the end of the string, appending each to
// out. Blank text is skipped before the end test, so a span that ends with
// empty lines tokenizes cleanly. Returns 0, or -1 after warn "parse error: %s".
[[nodiscard]] int dir_tokenize(const char *start, const char *end, dir_token_list_t *out,
                               int is_directory);
// The first token of that type, or null.
dir_token_t *dir_token_find(dir_token_list_t &list, int type);
// Frees a token; a null token is an internal error.
void dir_token_free(dir_token_t *tok);
// Forgets the public keys kept from earlier documents (a re-read key is then
// decoded afresh).
void dir_key_cache_clear();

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
// Reads and verifies a signed directory; the signer must be a trusted
// directory server of the current router list, or (when unknown there) the
// holder of pkey. On success replaces *list and returns 0; on failure leaves
// *list alone and returns -1.
[[nodiscard]] int directory_parse(const char *s, routerlist_t **list, crypto_pk_t *pkey);
// Writes and signs the descriptor of router into buf (size bytes, NUL
// included). Returns the number of characters written or -1.
[[nodiscard]] int descriptor_write(char *buf, size_t size, const routerinfo_t *router,
                                   crypto_pk_t *ident_key);

// ---------------------------------------------------------------------------
// Time, exit policy, version

// "%Y-%m-%d %H:%M:%S" in UTC. 0 and the time, or -1 (unparseable,
// nonsensical, or not representable).
[[nodiscard]] int published_time_parse(const char *s, time_t *t_out);
// Writes t as "%Y-%m-%d %H:%M:%S" in UTC into buf; false when t is out of
// range or the buffer too small.
bool published_time_format(time_t t, char *buf, size_t size);

// One entry from one entry text ("accept *:80"), or null.
std::unique_ptr<exit_policy_entry_t> exit_policy_entry_parse(const char *s);
// One entry from a K_ACCEPT or K_REJECT token, or null.
std::unique_ptr<exit_policy_entry_t> exit_policy_entry_from_token(const dir_token_t *tok);
// The entry in the written form: "accept 18.0.0.0/255.0.0.0:*" and a line
// feed. Returns the characters written, or -1 when buf is too small.
int exit_policy_entry_format(const exit_policy_entry_t *e, char *buf, size_t size);

// 0 when this program's version is recommended by the directory text s; -1
// when there is no recommended-software line, or when the version is not
// recommended and ignore_version is set; otherwise ends the process (status 0).
int software_version_check(const char *s, int ignore_version);
// 1 when version is an element of the comma-separated list, else 0.
int version_list_contains(const char *version, const char *list);

}  // namespace kiv
