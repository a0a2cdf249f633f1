// Exit-policy entries: the pooled record, the reader of
// "accept|reject address[/mask][:ports]" with its quick paths, the writer,
// and the match rule.
#include "policies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "dirtoken.h"
#include "log.h"
#include "platform.h"
#include "textscan.h"
#include "util.h"

namespace kiv {

namespace {

// Highest port an entry can name.
constexpr uint32_t POLICY_PORT_MAX = 65535;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A plain dotted quad at the front of *s (four parts of at most 255 without
// leading zeros), taken off *s; false, leaving *s, when *s does not start
// with one.
bool take_plain_quad(std::string_view *s, uint32_t *out) {
  std::string_view t = *s;
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (t.empty() || t.front() != '.') return false;
      t.remove_prefix(1);
    }
    if (t.empty() || !is_digit(t.front())) return false;
    uint32_t v = static_cast<uint32_t>(t.front() - '0');
    t.remove_prefix(1);
    for (int more = 0; v != 0 && more < 2 && !t.empty() && is_digit(t.front()); ++more) {
      v = v * 10 + static_cast<uint32_t>(t.front() - '0');
      t.remove_prefix(1);
    }
    if (v > 255 || (!t.empty() && is_digit(t.front()))) return false;
    addr = addr << 8 | v;
  }
  *out = addr;
  *s = t;
  return true;
}

// A decimal number of at least one digit at the front of *s, at most max,
// taken off *s; false, leaving *s, otherwise.
bool take_decimal(std::string_view *s, uint32_t max, uint32_t *out) {
  std::string_view t = *s;
  if (t.empty() || !is_digit(t.front())) return false;
  uint32_t v = 0;
  for (; !t.empty() && is_digit(t.front()); t.remove_prefix(1)) {
    v = v * 10 + static_cast<uint32_t>(t.front() - '0');
    if (v > max) return false;
  }
  *out = v;
  *s = t;
  return true;
}

// The value of a text that is all decimal digits; false when it is empty,
// holds anything else, or exceeds max.
bool parse_decimal_all(std::string_view s, uint32_t max, uint32_t *out) {
  return take_decimal(&s, max, out) && s.empty();
}

// The plain form of a dotted quad: four decimal parts of at most 255
// without leading zeros, nothing else. Every text this accepts the
// platform's conversion accepts with the same value; anything else is left
// to that conversion. A directory carries ten thousand such addresses.
bool parse_plain_dotted_quad(std::string_view s, uint32_t *host_order_out) {
  return take_plain_quad(&s, host_order_out) && s.empty();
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
  std::string_view t = arg;
  uint32_t addr = 0, mask;
  const bool any_address = !t.empty() && t.front() == '*';
  if (any_address) {
    t.remove_prefix(1);
  } else if (!take_plain_quad(&t, &addr)) {
    return false;
  }
  if (!t.empty() && t.front() == '/') {
    t.remove_prefix(1);
    const std::string_view digits = t;
    uint32_t bits = 0;
    if (take_decimal(&t, 32, &bits) && (t.empty() || t.front() == ':')) {
      mask = bits == 0 ? 0 : ~static_cast<uint32_t>(0) << (32 - bits);
    } else {
      t = digits;
      if (!take_plain_quad(&t, &mask)) return false;
    }
  } else {
    mask = any_address ? 0 : 0xFFFFFFFFu;
  }
  uint32_t lo = 0, hi = POLICY_PORT_MAX;
  if (!t.empty()) {
    if (t.front() != ':') return false;
    t.remove_prefix(1);
    if (!t.empty() && t != "*") {
      if (!take_decimal(&t, POLICY_PORT_MAX, &lo)) return false;
      hi = lo;
      if (!t.empty()) {
        if (t.front() != '-') return false;
        t.remove_prefix(1);
        if (!take_decimal(&t, POLICY_PORT_MAX, &hi) || !t.empty() || hi < lo) return false;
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

// The ports part of an argument ("", "*", "80" or "20-22") into e; false
// after the warning naming the faulty part.
bool exit_policy_parse_ports(std::string_view ports, exit_policy_entry_t *e) {
  if (ports.empty() || ports == "*") {
    e->port_min = 0;
    e->port_max = static_cast<uint16_t>(POLICY_PORT_MAX);
    return true;
  }
  const size_t dash = ports.find('-');
  const std::string_view first = ports.substr(0, dash);
  uint32_t lo = 0, hi = 0;
  if (!parse_decimal_all(first, POLICY_PORT_MAX, &lo)) {
    warn_malformed("port", ports);
    return false;
  }
  hi = lo;
  if (dash != std::string_view::npos) {
    const std::string_view second = ports.substr(dash + 1);
    if (!parse_decimal_all(second, POLICY_PORT_MAX, &hi)) {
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
    if (!mask.empty() && std::all_of(mask.begin(), mask.end(), is_digit)) {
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

  return exit_policy_parse_ports(colon == npos ? std::string_view() : arg.substr(colon + 1), e);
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

void exit_policy_release(exit_policy_t *policy) {
  kiv_assert(policy);
  policy->reset();
}

// ---------------------------------------------------------------------------
// Reading and writing entries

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
  if (e->port_min == 0 && e->port_max == POLICY_PORT_MAX)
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

void exit_policy_append_list(std::string_view list, exit_policy_t *policy) {
  kiv_assert(policy);
  exit_policy_t *tail = policy;
  while (*tail) tail = &(*tail)->next;
  for (;;) {
    const size_t comma = list.find(',');
    const std::string piece(list.substr(0, std::min(comma, EXIT_POLICY_PIECE_MAX_LEN)));
    log_message(SEVERITY_DEBUG, "Adding new entry '%s'", piece.c_str());
    if (std::unique_ptr<exit_policy_entry_t> e = exit_policy_entry_parse(piece.c_str())) {
      *tail = std::move(e);
      tail = &(*tail)->next;
    } else {
      log_message(SEVERITY_WARN, "Malformed exit policy %s; skipping.", piece.c_str());
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// ---------------------------------------------------------------------------
// Matching

int exit_policy_check(uint32_t addr, uint16_t port, const exit_policy_entry_t *policy) {
  bool maybe_reject = false, maybe_accept = false;
  for (const exit_policy_entry_t *e = policy; e; e = e->next.get()) {
    const bool in_range = port >= e->port_min && port <= e->port_max;
    bool sure = false, maybe = false;
    if (addr == 0) {
      // The address is not known yet: only an entry for every address can
      // decide; one for some addresses might apply.
      if (in_range) {
        sure = e->mask == 0;
        maybe = !sure;
      } else {
        maybe = port == 0;
      }
    } else if ((addr & e->mask) == (e->addr & e->mask)) {
      sure = in_range;
      maybe = !sure && port == 0;
    }
    if (maybe) {
      if (e->action == EXIT_POLICY_REJECT)
        maybe_reject = true;
      else
        maybe_accept = true;
    }
    if (sure) {
      log_message(SEVERITY_DEBUG, "Address %s:%d matches exit policy '%s'", dotted(addr).c_str(), port,
                  e->string.c_str());
      if (e->action == EXIT_POLICY_ACCEPT) return maybe_reject ? EXIT_POLICY_MAYBE : EXIT_POLICY_ACCEPTED;
      return maybe_accept ? EXIT_POLICY_MAYBE : EXIT_POLICY_REJECTED;
    }
  }
  // Nothing covers this address and port: accepted.
  return maybe_reject ? EXIT_POLICY_MAYBE : EXIT_POLICY_ACCEPTED;
}

int exit_policy_blocks_everything(const exit_policy_entry_t *policy) {
  return exit_policy_check(0, 0, policy) == EXIT_POLICY_REJECTED;
}

bool exit_policy_decides_everything(const exit_policy_entry_t *policy) {
  for (const exit_policy_entry_t *e = policy; e; e = e->next.get())
    if (e->mask == 0 && e->port_min <= 1 && e->port_max == POLICY_PORT_MAX) return true;
  return false;
}

// ---- Who may connect to the node's own ports ----

bool client_policy_allows(client_policy_t *policy, uint32_t addr) {
  if (!policy->built) {
    policy->configure(&policy->entries);
    for (exit_policy_entry_t *e = policy->entries.get(); e; e = e->next.get()) {
      e->port_min = 1;
      e->port_max = static_cast<uint16_t>(POLICY_PORT_MAX);
    }
    policy->built = true;
  }
  // Every entry covers port 1, so only an unknown address could leave the
  // answer open.
  switch (exit_policy_check(addr, 1, policy->entries.get())) {
    case EXIT_POLICY_ACCEPTED:
      return true;
    case EXIT_POLICY_REJECTED:
      return false;
    default:
      log_message(SEVERITY_WARN, "Got unexpected 'maybe' answer from %s policy", policy->name);
      return false;
  }
}

void client_policy_forget(client_policy_t *policy) {
  exit_policy_release(&policy->entries);
  policy->built = false;
}

}  // namespace kiv
