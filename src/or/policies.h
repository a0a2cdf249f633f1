// Exit policies: ordered accept/reject entries over addresses and ports, as
// routers publish them in their descriptors and as the ExitPolicy option
// gives them. The entry record and its pool, reading an entry (from its text
// or from a descriptor's token), writing it back, copying a policy, and the
// rule that matches an address and port against a policy. Also the
// client-address policies (SocksPolicy, MetricsPolicy): who may connect to
// one of the node's own ports.
//
// Entry texts are hostile input: a malformed one is refused with a warning,
// never trusted. Main thread only, except that entries may be freed on any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "compact.h"

namespace kiv {

struct dir_token_t;

// Entry actions.
constexpr uint8_t EXIT_POLICY_ACCEPT = 1;
constexpr uint8_t EXIT_POLICY_REJECT = 2;

// Characters of an entry's text kept inside the entry: the longest entry in
// the written form, "reject 255.255.255.255/255.255.255.255:65535-65535",
// has 50.
constexpr size_t EXIT_POLICY_TEXT_INLINE = 55;
// Freed entries a thread keeps for reuse: enough for a directory's worth.
constexpr size_t EXIT_POLICY_POOL_MAX_FREE = 32768;
// Longest piece of a configured policy line handed to the entry reader;
// longer ones are cut.
constexpr size_t EXIT_POLICY_PIECE_MAX_LEN = 1023;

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
// Frees a whole exit policy; *policy becomes empty.
void exit_policy_release(exit_policy_t *policy);

// ---------------------------------------------------------------------------
// Reading and writing entries

// One entry from one entry text ("accept *:80", any case), or null (warned).
std::unique_ptr<exit_policy_entry_t> exit_policy_entry_parse(const char *s);
// One entry from a K_ACCEPT or K_REJECT token, or null (warned). A range
// written high to low is read as written: an entry that holds no port.
std::unique_ptr<exit_policy_entry_t> exit_policy_entry_from_token(const dir_token_t *tok);
// The entry in the written form: "accept 18.0.0.0/255.0.0.0:*" and a line
// feed. Returns the characters written, or -1 when buf is too small.
int exit_policy_entry_format(const exit_policy_entry_t *e, char *buf, size_t size);
// Appends to *policy the entries of a comma-separated list (the value of an
// ExitPolicy or SocksPolicy line); a piece that does not parse is skipped
// with a warning. Never fails.
void exit_policy_append_list(std::string_view list, exit_policy_t *policy);

// ---------------------------------------------------------------------------
// Matching

// Results of exit_policy_check.
constexpr int EXIT_POLICY_ACCEPTED = 0;
constexpr int EXIT_POLICY_REJECTED = -1;
constexpr int EXIT_POLICY_MAYBE = 1;

// Matches addr (host order; 0 when not yet resolved) and port (0 when not
// given) against a policy: 0 accepted, -1 rejected, 1 maybe.
int exit_policy_check(uint32_t addr, uint16_t port, const exit_policy_entry_t *policy);
// 1 when the policy rejects every address and port.
int exit_policy_blocks_everything(const exit_policy_entry_t *policy);
// Whether one entry of the policy covers every address and every port from 1
// up, so that nothing appended after it could decide anything.
bool exit_policy_decides_everything(const exit_policy_entry_t *policy);

// ---------------------------------------------------------------------------
// Who may connect to the node's own ports

// A client-address policy: accept/reject entries about the address of a
// client connecting to one of the node's ports (SocksPolicy for the SOCKS
// port, MetricsPolicy for the metrics port). The policy is about who
// connects, not where to: every entry covers all ports. It is built from
// the options when first asked (its owner's `configure` appends the entries
// in order), and forgotten on a reload so that the next check builds it
// from the new options.
struct client_policy_t {
  constexpr client_policy_t(const char *policy_name, void (*configure_fn)(exit_policy_t *))
      : name(policy_name), configure(configure_fn) {}
  const char *name;                            // for the log: "socks", "metrics"
  void (*configure)(exit_policy_t *entries);  // what the options say
  exit_policy_t entries;
  bool built = false;
};
// Whether a client at addr (host order) may connect: only when the policy
// accepts it (a policy without entries accepts everyone).
bool client_policy_allows(client_policy_t *policy, uint32_t addr);
// Forgets the built policy.
void client_policy_forget(client_policy_t *policy);

}  // namespace kiv
