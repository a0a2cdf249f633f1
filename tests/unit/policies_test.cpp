// Exit-policy entries: reading them (from their text, from descriptor
// tokens and from configured lines), writing them back, and matching
// addresses and ports against a policy.
#include "policies.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "log_capture.h"
#include "platform.h"

namespace kiv {
namespace {

// Local and private ranges are refused, a list of ports is accepted and everything else is
// refused; the check table uses it as def.
const char *const DEFAULT_POLICY[] = {
    "reject 0.0.0.0/8",   "reject 169.254.0.0/16", "reject 127.0.0.0/8", "reject 192.168.0.0/16",
    "reject 10.0.0.0/8",  "reject 172.16.0.0/12",  "accept *:20-22",     "accept *:53",
    "accept *:79-81",     "accept *:110",          "accept *:143",       "accept *:443",
    "accept *:873",       "accept *:993",          "accept *:995",       "accept *:1024-65535",
    "reject *:*"};

// Entries are appended in order. A line that fails to parse fails the test and is left out, so the
// remaining lines still form a policy.
exit_policy_t policy_of(const std::vector<const char *> &lines) {
  exit_policy_t p;
  for (const char *l : lines) {
    auto e = exit_policy_entry_parse(l);
    EXPECT_TRUE(e) << l;
    if (e) exit_policy_append(&p, std::move(e));
  }
  return p;
}

// The first octet is the highest byte: ip(18,1,2,3) is 0x12010203, the host-order form that
// entries store in addr.
uint32_t ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

TEST(ExitPolicy, CheckTableOfCases) {
  exit_policy_t def = policy_of(std::vector<const char *>(std::begin(DEFAULT_POLICY), std::end(DEFAULT_POLICY)));
  exit_policy_t reject_all = policy_of({"reject *:*"});
  exit_policy_t accept_web = policy_of({"accept 18.0.0.0/8:80", "reject *:*"});
  exit_policy_t reject_one = policy_of({"reject 18.1.2.3:25"});
  struct Case {
    const exit_policy_entry_t *policy;
    uint32_t addr;
    uint16_t port;
    int expect;
  } cases[] = {
      {def.get(), 0, 0, EXIT_POLICY_MAYBE},
      {def.get(), ip(10, 1, 2, 3), 80, EXIT_POLICY_REJECTED},
      {def.get(), ip(18, 1, 2, 3), 80, EXIT_POLICY_ACCEPTED},
      {def.get(), ip(18, 1, 2, 3), 25, EXIT_POLICY_REJECTED},
      {def.get(), 0, 6667, EXIT_POLICY_MAYBE},
      {def.get(), ip(18, 1, 2, 3), 0, EXIT_POLICY_MAYBE},
      {def.get(), ip(127, 0, 0, 1), 0, EXIT_POLICY_REJECTED},
      {nullptr, ip(1, 2, 3, 4), 80, EXIT_POLICY_ACCEPTED},
      {nullptr, 0, 0, EXIT_POLICY_ACCEPTED},
      {reject_all.get(), 0, 0, EXIT_POLICY_REJECTED},
      {reject_all.get(), ip(1, 2, 3, 4), 443, EXIT_POLICY_REJECTED},
      {accept_web.get(), ip(18, 9, 9, 9), 80, EXIT_POLICY_ACCEPTED},
      {accept_web.get(), ip(19, 9, 9, 9), 80, EXIT_POLICY_REJECTED},
      {accept_web.get(), 0, 80, EXIT_POLICY_MAYBE},
      {accept_web.get(), 0, 443, EXIT_POLICY_REJECTED},
      {reject_one.get(), ip(18, 1, 2, 3), 25, EXIT_POLICY_REJECTED},
      {reject_one.get(), ip(18, 1, 2, 3), 26, EXIT_POLICY_ACCEPTED},
      {reject_one.get(), 0, 25, EXIT_POLICY_MAYBE},
  };
  int i = 0;
  for (const Case &c : cases) EXPECT_EQ(exit_policy_check(c.addr, c.port, c.policy), c.expect) << "case " << i++;

  // Only reject_all gives 1; a null policy and policies with an accept entry before reject *:*
  // give 0.
  EXPECT_EQ(exit_policy_blocks_everything(nullptr), 0);
  EXPECT_EQ(exit_policy_blocks_everything(reject_all.get()), 1);
  EXPECT_EQ(exit_policy_blocks_everything(accept_web.get()), 0);
  EXPECT_EQ(exit_policy_blocks_everything(policy_of({"accept *:80", "reject *:*"}).get()), 0);

  // Whether an entry covers every address and every port from 1 up, so that
  // the default policy appended after a configured one could decide nothing.
  EXPECT_FALSE(exit_policy_decides_everything(nullptr));
  EXPECT_TRUE(exit_policy_decides_everything(def.get()));
  EXPECT_TRUE(exit_policy_decides_everything(policy_of({"accept 1.2.3.4:80", "accept *:1-65535"}).get()));
  EXPECT_TRUE(exit_policy_decides_everything(accept_web.get()));
  // Leaving out port 1, port 65535, or half of the address space each leaves something undecided.
  EXPECT_FALSE(exit_policy_decides_everything(policy_of({"reject *:2-65535"}).get()));
  EXPECT_FALSE(exit_policy_decides_everything(policy_of({"reject *:1-65534"}).get()));
  EXPECT_FALSE(exit_policy_decides_everything(policy_of({"reject 0.0.0.0/1:*"}).get()));
}

// e->string keeps the text as given, except that the action is lower-cased, while formatting
// normalizes it: a bit mask becomes dotted, a missing or empty port list becomes *, and a /0 mask
// becomes *, although addr still holds 1.2.3.4.
TEST(ExitPolicy, Entries) {
  struct Case {
    const char *text;
    const char *string;  // null: refused
    uint8_t action;
    uint32_t addr, mask;
    uint16_t lo, hi;
    const char *written;
  } cases[] = {
      {"accept *:80", "accept *:80", EXIT_POLICY_ACCEPT, 0, 0, 80, 80, "accept *:80\n"},
      {"reject 18.0.0.0/8", "reject 18.0.0.0/8", EXIT_POLICY_REJECT, 0x12000000, 0xFF000000, 0, 65535,
       "reject 18.0.0.0/255.0.0.0:*\n"},
      {"accept 1.2.3.4", "accept 1.2.3.4", EXIT_POLICY_ACCEPT, 0x01020304, 0xFFFFFFFF, 0, 65535,
       "accept 1.2.3.4:*\n"},
      {"ACCEPT *:20-22", "accept *:20-22", EXIT_POLICY_ACCEPT, 0, 0, 20, 22, "accept *:20-22\n"},
      {"reject 10.0.0.0/255.255.0.0:*", "reject 10.0.0.0/255.255.0.0:*", EXIT_POLICY_REJECT, 0x0A000000,
       0xFFFF0000, 0, 65535, "reject 10.0.0.0/255.255.0.0:*\n"},
      {"reject 1.2.3.4/0:1-2", "reject 1.2.3.4/0:1-2", EXIT_POLICY_REJECT, 0x01020304, 0, 1, 2, "reject *:1-2\n"},
      {"accept 255.255.255.255/32:65535", "accept 255.255.255.255/32:65535", EXIT_POLICY_ACCEPT, 0xFFFFFFFF,
       0xFFFFFFFF, 65535, 65535, "accept 255.255.255.255:65535\n"},
      {"accept *:", "accept *:", EXIT_POLICY_ACCEPT, 0, 0, 0, 65535, "accept *:*\n"},
      {"accept *:8x", nullptr, 0, 0, 0, 0, 0, nullptr},
      {"accept *:20-2x", nullptr, 0, 0, 0, 0, 0, nullptr},
      {"accept *:70000", nullptr, 0, 0, 0, 0, 0, nullptr},
      // High-to-low: an entry whose range holds no port (warned about).
      {"accept *:80-20", "accept *:80-20", EXIT_POLICY_ACCEPT, 0, 0, 80, 20, "accept *:80-20\n"},
      {"accept *:-5", nullptr, 0, 0, 0, 0, 0, nullptr},
      {"accept 1.2.3.4/33", nullptr, 0, 0, 0, 0, 0, nullptr},
      {"accept 1.2.3.4/", nullptr, 0, 0, 0, 0, 0, nullptr},
      {"accept 1.2.3.4/x:80", nullptr, 0, 0, 0, 0, 0, nullptr},
      {"accept 1.2.3:80", nullptr, 0, 0, 0, 0, 0, nullptr},
      {"accept 1.2.3.4 *:80", nullptr, 0, 0, 0, 0, 0, nullptr},
      {"", nullptr, 0, 0, 0, 0, 0, nullptr},
      {"router x", nullptr, 0, 0, 0, 0, 0, nullptr},
      {"running-routers x", nullptr, 0, 0, 0, 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    LogCapture log;
    auto e = exit_policy_entry_parse(c.text);
    if (!c.string) {
      EXPECT_FALSE(e) << c.text;
      continue;
    }
    ASSERT_TRUE(e) << c.text << "\n" << log.text();
    EXPECT_EQ(e->string, c.string);
    EXPECT_EQ(e->action, c.action);
    EXPECT_EQ(e->addr, c.addr) << c.text;
    EXPECT_EQ(e->mask, c.mask) << c.text;
    EXPECT_EQ(e->port_min, c.lo) << c.text;
    EXPECT_EQ(e->port_max, c.hi) << c.text;
    char buf[64];
    EXPECT_EQ(exit_policy_entry_format(e.get(), buf, sizeof(buf)), static_cast<int>(std::strlen(c.written)));
    EXPECT_STREQ(buf, c.written);
    // A buffer exactly as long as the text leaves no room for the NUL, so formatting must fail
    // with -1.
    EXPECT_EQ(exit_policy_entry_format(e.get(), buf, std::strlen(c.written)), -1);
  }
  // Addresses and dotted masks are read exactly as the platform's conversion
  // reads them, whichever way the reader takes.
  {
    LogCapture quiet;
    const char *quads[] = {"0.0.0.0",   "255.255.255.255", "1.2.3.4",   "18.244.0.1", "01.2.3.4",
                           "1.2.3.04",  "256.1.1.1",       "1.2.3.255", "1.2.3.256",  "1.2.3",
                           "1.2.3.4.5", "1..2.3",          ".1.2.3",    "1.2.3.",     "1.2.3.4a",
                           "1000.1.1.1", "00.0.0.0",       "-1.2.3.4",  "1.2.3.+4",   "1.2.3.4 "};
    for (const char *q : quads) {
      uint32_t net = 0;
      // Each quad goes into both the address slot and the mask slot; the entry must be accepted
      // exactly when parse_ipv4 accepts the quad, and must hold its host-order value.
      const bool ok = parse_ipv4(q, &net) == 1;
      auto e = exit_policy_entry_parse((std::string("accept ") + q + ":80").c_str());
      EXPECT_EQ(static_cast<bool>(e), ok) << q;
      if (e && ok) {
        EXPECT_EQ(e->addr, ntohl(net)) << q;
      }
      auto m = exit_policy_entry_parse((std::string("accept 1.2.3.4/") + q + ":80").c_str());
      EXPECT_EQ(static_cast<bool>(m), ok) << q;
      if (m && ok) {
        EXPECT_EQ(m->mask, ntohl(net)) << q;
      }
    }
  }
  // The messages of the refusals.
  LogCapture log;
  EXPECT_FALSE(exit_policy_entry_parse("accept *:20-2x"));
  // A bad port logs both its specific warning and the general line-dropping message.
  EXPECT_TRUE(log.contains("Malformed port 2x on exit policy; rejecting."));
  EXPECT_TRUE(log.contains("Couldn't parse line 'accept *:20-2x'. Dropping"));
  EXPECT_FALSE(exit_policy_entry_parse("accept 1.2.3:80"));
  EXPECT_TRUE(log.contains("Malformed IP 1.2.3 in exit policy; rejecting."));
  EXPECT_FALSE(exit_policy_entry_parse("accept 1.2.3.4/33"));
  EXPECT_TRUE(log.contains("Malformed mask 33 on exit policy; rejecting."));
  EXPECT_FALSE(exit_policy_entry_parse(""));
  EXPECT_TRUE(log.contains("Expected 'accept' or 'reject'."));
  EXPECT_FALSE(exit_policy_entry_parse("running-routers x"));
  EXPECT_TRUE(log.contains("Error reading exit policy: Found a directory-only token in a router descriptor"));
}

// The rule for "address[/mask][:ports]", written out plainly: the reader
// takes quicker ways for the usual forms and answers repeated arguments
// from memory, and on every text it must give what this gives.
std::optional<std::array<uint32_t, 4>> policy_rule(const std::string &arg) {
  constexpr size_t npos = std::string::npos;
  auto quad = [](const std::string &t, uint32_t *out) {
    uint32_t net = 0;
    if (parse_ipv4(t.c_str(), &net) != 1) return false;
    *out = ntohl(net);
    return true;
  };
  // Accepts only digits, up to max, with leading zeros allowed (08 is 8); checking after every
  // digit keeps long digit strings from overflowing v.
  auto number = [](const std::string &t, uint32_t max, uint32_t *out) {
    if (t.empty() || t.find_first_not_of("0123456789") != npos) return false;
    uint64_t v = 0;
    for (char c : t)
      if ((v = v * 10 + static_cast<uint64_t>(c - '0')) > max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  };
  const size_t slash = arg.find('/');
  const size_t colon = arg.find(':', slash == npos ? 0 : slash);
  const std::string address = arg.substr(0, std::min(slash, colon));
  uint32_t addr = 0, mask = 0, lo = 0, hi = 65535;
  if (address != "*" && !quad(address, &addr)) return std::nullopt;
  if (slash != npos) {
    const std::string m = arg.substr(slash + 1, colon == npos ? npos : colon - slash - 1);
    uint32_t bits = 0;
    // An all-digit mask is a bit count from 0 to 32, so 8 gives 0xFF000000; 0 is handled apart
    // because shifting a 32-bit value by 32 is undefined. Any other mask text must be a dotted
    // quad.
    if (!m.empty() && m.find_first_not_of("0123456789") == npos) {
      if (!number(m, 32, &bits)) return std::nullopt;
      mask = bits == 0 ? 0 : ~0u << (32 - bits);
    } else if (!quad(m, &mask)) {
      return std::nullopt;
    }
  } else {
    // Without a slash, * matches every address and a quad matches only itself.
    mask = address == "*" ? 0 : ~0u;
  }
  const std::string ports = colon == npos ? "" : arg.substr(colon + 1);
  // An empty port list or * keeps the full range 0 to 65535.
  if (!ports.empty() && ports != "*") {
    const size_t dash = ports.find('-');
    // With no dash, substr(0, npos) is the whole text; -1 has an empty first part and is refused.
    if (!number(ports.substr(0, dash), 65535, &lo)) return std::nullopt;
    hi = lo;
    // A high-to-low range is read as written (it holds no port).
    if (dash != npos && !number(ports.substr(dash + 1), 65535, &hi)) return std::nullopt;
  }
  return std::array<uint32_t, 4>{addr, mask, lo, hi};
}

TEST(ExitPolicy, ArgumentsFollowTheRuleEveryTime) {
  // 3000 random arguments from seed 5 mix *, three- or four-octet addresses with octets up to 299,
  // bit-count or dotted masks, assorted port texts and sometimes one stray character. Each is
  // parsed twice and must match policy_rule both times, and the entry's string must keep the
  // argument.
  std::mt19937 rng(5);
  auto pick = [&](std::initializer_list<const char *> l) { return std::string(l.begin()[rng() % l.size()]); };
  auto octet = [&] { return std::to_string(rng() % 2 ? rng() % 10 : rng() % 300); };
  LogCapture quiet;
  for (int round = 0; round < 3000; ++round) {
    std::string arg = rng() % 3 ? "*" : octet() + "." + octet() + "." + octet() + (rng() % 8 ? "." + octet() : "");
    if (rng() % 2) arg += "/" + (rng() % 2 ? std::to_string(rng() % 40) : octet() + ".255.0." + octet());
    if (rng() % 3) arg += ":" + pick({"", "*", "80", "20-22", "1024-65535", "0", "65536", "22-20", "08", "8x", "-1", "*x"});
    if (rng() % 10 == 0) arg.insert(rng() % (arg.size() + 1), pick({"0", ".", "/", ":", "-", "x", "*"}));
    const std::optional<std::array<uint32_t, 4>> want = policy_rule(arg);
    for (int again = 0; again < 2; ++again) {  // the second reading may come from memory
      auto e = exit_policy_entry_parse(("reject " + arg).c_str());
      ASSERT_EQ(static_cast<bool>(e), want.has_value()) << arg;
      if (!e) continue;
      EXPECT_EQ((std::array<uint32_t, 4>{e->addr, e->mask, e->port_min, e->port_max}), *want) << arg;
      EXPECT_EQ(e->string, "reject " + arg);
    }
  }
  // A refused argument is refused, with its warning, every time.
  LogCapture log;
  EXPECT_FALSE(exit_policy_entry_parse("accept *:8x"));
  EXPECT_FALSE(exit_policy_entry_parse("accept *:8x"));
  // A count of 2 shows the warning is logged again on the repeat, not only the first time.
  EXPECT_EQ(log.count("Malformed port 8x on exit policy; rejecting."), 2u);
}

// Each configured value is a comma-separated list appended after the entry already in policy; a
// malformed item is skipped with a warning, and the items on either side are still kept.
TEST(ExitPolicy, LinesFromConfiguration) {
  char k[] = "ExitPolicy", v1[] = "accept *:80,accept *:8x,reject 10.0.0.0/8", v2[] = "reject *:*";
  // second is declared first so that first can point to it as next.
  option_line_t second{k, v2, nullptr};
  option_line_t first{k, v1, &second};
  exit_policy_t policy = exit_policy_entry_parse("accept *:443");
  LogCapture log;
  exit_policy_parse_lines(&first, &policy);
  EXPECT_EQ(log.count("Malformed exit policy accept *:8x; skipping."), 1u);
  std::vector<std::string> got;
  for (const exit_policy_entry_t *e = policy.get(); e; e = e->next.get()) got.push_back(e->string.str());
  EXPECT_EQ(got, (std::vector<std::string>{"accept *:443", "accept *:80", "reject 10.0.0.0/8", "reject *:*"}));
  exit_policy_release(&policy);
  // Releasing empties the policy and leaves the head null.
  EXPECT_EQ(policy, nullptr);
  // A long policy frees without deep recursion.
  for (int i = 0; i < 200000; ++i) {
    // Each new entry takes the existing chain as its next and becomes the head, so the chain grows
    // at the front.
    auto e = std::make_unique<exit_policy_entry_t>();
    e->next = std::move(policy);
    policy = std::move(e);
  }
  exit_policy_release(&policy);
}

}  // namespace
}  // namespace kiv
