// SOCKS and HTTP framing: every request form, every truncation, the limits
// and the refusals, and that a refusal leaves the buffer as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffers.h"
#include "log_capture.h"

namespace kiv {
namespace {

using bytes_t = std::vector<uint8_t>;

// Takes the left operand by value, so the copy is extended and returned; the tests use it to build
// requests from a header and its trailing pieces.
bytes_t operator+(bytes_t a, const bytes_t &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// with_nul appends the zero byte that ends a SOCKS 4 user ID or a SOCKS 4a host name; without it
// the string stays unterminated, which the refusal cases rely on.
bytes_t str_bytes(const std::string &s, bool with_nul = false) {
  bytes_t b(s.begin(), s.end());
  if (with_nul) b.push_back(0);
  return b;
}

// The write is skipped for empty input, so the zero-length prefix in the truncation tests gives an
// empty buffer; any write result below zero fails the calling test.
buf_ptr buf_with(const bytes_t &b) {
  buf_ptr buf(buf_new());
  if (!b.empty()) {
    EXPECT_GE(write_to_buf(b.data(), b.size(), buf.get()), 0);
  }
  return buf;
}
// Copies what is still in the buffer, so a test can compare it byte for byte with what was written
// and see exactly what a call consumed.
bytes_t contents(const buf_t *buf) {
  auto d = buf_data(buf);
  return bytes_t(d.begin(), d.end());
}

// SOCKS 4 request header for port 80 and the given address.
bytes_t socks4(uint8_t command, uint16_t port, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Version 4, command, port big-endian, then four address bytes; port 8080 gives 0x1F, 0x90. The
  // 4a cases use 0.0.0.x with a nonzero last byte.
  return {4, command, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), a, b, c, d};
}
// Version 5, command, a reserved zero, the address type, the address, then the port big-endian;
// the cases use type 1 for IPv4, 3 for a name and 4 or 0 for refused types.
bytes_t socks5_request(uint8_t command, uint8_t atype, const bytes_t &addr, uint16_t port) {
  return bytes_t{5, command, 0, atype} + addr +
         bytes_t{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}
// The name is prefixed by its length in one byte, so 255 is the longest name this can describe.
bytes_t socks5_hostname(const std::string &name, uint16_t port) {
  return socks5_request(1, 3, bytes_t{static_cast<uint8_t>(name.size())} + str_bytes(name),
                        port);
}

struct GoodRequest {
  const char *name;
  bytes_t bytes;
  // SOCKS 5 requests are fed with the version already 5, as after a method selection; SOCKS 4
  // requests start from 0.
  uint8_t version_before;  // 5 once the method selection is done
  // Null marks the 255-byte names, which expect_taken checks by length instead of by text.
  const char *address;
  uint16_t port;
};

// The 4a and hostname entries include 255-byte names, the longest each form accepts in these
// tests.
std::vector<GoodRequest> good_requests() {
  return {
      {"socks4", socks4(1, 80, 10, 0, 0, 1) + str_bytes("u", true), 0, "10.0.0.1", 80},
      {"socks4_empty_userid", socks4(1, 443, 192, 168, 1, 2) + bytes_t{0}, 0, "192.168.1.2", 443},
      {"socks4a", socks4(1, 80, 0, 0, 0, 1) + str_bytes("u", true) +
                      str_bytes("example.com", true),
       0, "example.com", 80},
      {"socks4a_255", socks4(1, 8080, 0, 0, 0, 9) + bytes_t{0} + str_bytes(std::string(255, 'h'), true),
       0, nullptr, 8080},
      {"socks5_ipv4", socks5_request(1, 1, {127, 0, 0, 1}, 9001), 5, "127.0.0.1", 9001},
      {"socks5_hostname", socks5_hostname("www.example.org", 443), 5, "www.example.org", 443},
      {"socks5_hostname_255", socks5_hostname(std::string(255, 'n'), 1), 5, nullptr, 1},
  };
}

// A successful parse leaves reply_len at 0, and socks_version always ends equal to the request's
// first byte.
void expect_taken(const GoodRequest &g, const socks_request_t &req) {
  if (g.address) {
    EXPECT_STREQ(req.address, g.address) << g.name;
  } else {
    EXPECT_EQ(std::strlen(req.address), 255u) << g.name;
  }
  EXPECT_EQ(req.port, g.port) << g.name;
  EXPECT_EQ(req.reply_len, 0) << g.name;
  EXPECT_EQ(req.socks_version, g.bytes[0]) << g.name;
}

TEST(SocksFraming, EveryFormIsTakenWholeAndLeavesWhatFollows) {
  for (const auto &g : good_requests()) {
    // The two trailing bytes must survive, showing that only the request itself is consumed.
    buf_ptr buf = buf_with(g.bytes + bytes_t{0xEE, 0xFF});
    socks_request_t req;
    req.socks_version = g.version_before;
    ASSERT_EQ(fetch_from_buf_socks(buf.get(), &req), 1) << g.name;
    expect_taken(g, req);
    EXPECT_EQ(contents(buf.get()), (bytes_t{0xEE, 0xFF})) << g.name;
  }
}

TEST(SocksFraming, EveryTruncationWaitsWithoutConsuming) {
  for (const auto &g : good_requests()) {
    // n runs from 0 to one short of the whole request, so the empty buffer and every strict prefix
    // must return 0, keep every byte and write no reply.
    for (size_t n = 0; n < g.bytes.size(); ++n) {
      bytes_t prefix(g.bytes.begin(), g.bytes.begin() + static_cast<long>(n));
      buf_ptr buf = buf_with(prefix);
      socks_request_t req;
      req.socks_version = g.version_before;
      ASSERT_EQ(fetch_from_buf_socks(buf.get(), &req), 0) << g.name << " cut at " << n;
      EXPECT_EQ(contents(buf.get()), prefix) << g.name << " cut at " << n;
      EXPECT_EQ(req.reply_len, 0) << g.name << " cut at " << n;
    }
  }
}

TEST(SocksFraming, OneByteAtATime) {
  for (const auto &g : good_requests()) {
    buf_ptr buf(buf_new());
    socks_request_t req;
    req.socks_version = g.version_before;
    int r = 0;
    for (size_t i = 0; i < g.bytes.size(); ++i) {
      // Checked before each write, so a result of 1 is accepted only after the very last byte.
      ASSERT_EQ(r, 0) << g.name << " finished early at " << i;
      ASSERT_GE(write_to_buf(&g.bytes[i], 1, buf.get()), 0);
      r = fetch_from_buf_socks(buf.get(), &req);
    }
    ASSERT_EQ(r, 1) << g.name;
    expect_taken(g, req);
    EXPECT_EQ(buf_datalen(buf.get()), 0u);
  }
}

TEST(SocksFraming, Socks5MethodSelection) {
  struct Case {
    bytes_t offer;
    int result;
    bytes_t reply;
    size_t left;
  };
  // An offer is version, method count, methods. Offering method 0 succeeds with reply 5,0 and
  // consumes the offer; otherwise -1, reply 5,0xFF and nothing consumed. In the third case four
  // bytes are taken and 5,1 are left for the request; {5,0} offers no method at all.
  const Case cases[] = {
      {{5, 1, 0}, 0, {5, 0}, 0},
      {{5, 2, 2, 0}, 0, {5, 0}, 0},
      {{5, 2, 0, 2, 5, 1}, 0, {5, 0}, 2},  // the request may follow at once
      {{5, 1, 2}, -1, {5, 0xFF}, 3},
      {{5, 0}, -1, {5, 0xFF}, 2},
      {{5, 3, 1, 2, 3}, -1, {5, 0xFF}, 5},
  };
  for (const auto &c : cases) {
    buf_ptr buf = buf_with(c.offer);
    socks_request_t req;
    EXPECT_EQ(fetch_from_buf_socks(buf.get(), &req), c.result);
    EXPECT_EQ(bytes_t(req.reply, req.reply + req.reply_len), c.reply);
    EXPECT_EQ(buf_datalen(buf.get()), c.left);
    // The version is recorded as 5 only when a method was accepted; a refused offer leaves it 0.
    EXPECT_EQ(req.socks_version, c.result == 0 ? 5 : 0);
  }
  // Every truncation of a selection waits.
  buf_ptr buf = buf_with({5, 3, 2, 1});
  socks_request_t req;
  // The offer claims three methods but only two are present, so it waits with no reply and all
  // four bytes kept.
  EXPECT_EQ(fetch_from_buf_socks(buf.get(), &req), 0);
  EXPECT_EQ(req.reply_len, 0);
  EXPECT_EQ(buf_datalen(buf.get()), 4u);
}

TEST(SocksFraming, RefusalsLeaveTheBufferAlone) {
  struct Case {
    const char *name;
    bytes_t bytes;
    uint8_t version_before;
    const char *warning;
    uint8_t version_after;
  };
  // version_after shows that SOCKS 4 refusals record version 4, SOCKS 5 ones keep 5, and an
  // unknown first byte leaves 0.
  const Case cases[] = {
      {"socks4 bind", socks4(2, 80, 10, 0, 0, 1) + bytes_t{0}, 0,
       "socks4: command 2 not '1'. Rejecting.", 4},
      {"socks4 port 0", socks4(1, 0, 10, 0, 0, 1) + bytes_t{0}, 0,
       "socks4: Port or DestIP is zero. Rejecting.", 4},
      {"socks4 ip 0", socks4(1, 80, 0, 0, 0, 0) + bytes_t{0}, 0,
       "socks4: Port or DestIP is zero. Rejecting.", 4},
      {"socks4a 256", socks4(1, 80, 0, 0, 0, 1) + bytes_t{0} + str_bytes(std::string(256, 'h'), true),
       0, "socks4: Destaddr too long. Rejecting.", 4},
      // Refused as soon as the name cannot fit, without waiting for its end.
      {"socks4a unterminated", socks4(1, 80, 0, 0, 0, 1) + bytes_t{0} + str_bytes(std::string(256, 'h')),
       0, "socks4: Destaddr too long. Rejecting.", 4},
      {"socks4 endless userid", socks4(1, 80, 10, 0, 0, 1) + str_bytes(std::string(1025, 'u')), 0,
       "socks4: Username too long. Rejecting.", 4},
      {"socks5 bind", socks5_request(2, 1, {10, 0, 0, 1}, 80), 5,
       "socks5: command 2 not '1'. Rejecting.", 5},
      {"socks5 ipv6", socks5_request(1, 4, bytes_t(16, 1), 80), 5,
       "socks5: unsupported address type 4. Rejecting.", 5},
      {"socks5 atype 0", socks5_request(1, 0, {1, 2, 3, 4}, 80), 5,
       "socks5: unsupported address type 0. Rejecting.", 5},
      {"version 6", {6, 1, 0, 80}, 0, "Socks version 6 not recognized. (Kiv is not an http proxy.)", 0},
      {"version 0", {0, 0}, 0, "Socks version 0 not recognized. (Kiv is not an http proxy.)", 0},
  };
  for (const auto &c : cases) {
    // A fresh capture per case, so each expected warning must come from that case's own parse.
    LogCapture log(SEVERITY_WARN);
    buf_ptr buf = buf_with(c.bytes);
    socks_request_t req;
    req.socks_version = c.version_before;
    EXPECT_EQ(fetch_from_buf_socks(buf.get(), &req), -1) << c.name;
    // The full log text is printed on failure to show which warning appeared instead.
    EXPECT_TRUE(log.contains(std::string("[warn] ") + c.warning + "\n")) << c.name << log.text();
    EXPECT_EQ(contents(buf.get()), c.bytes) << c.name;
    EXPECT_EQ(req.reply_len, 0) << c.name;
    EXPECT_EQ(req.socks_version, c.version_after) << c.name;
  }
}

TEST(SocksFraming, LongUseridIsWaitedForUpToItsCap) {
  bytes_t head = socks4(1, 80, 10, 0, 0, 1);
  // 1024 user ID bytes with no terminator still wait, while the 1025 of "socks4 endless userid"
  // are refused, so the cap falls between them.
  buf_ptr buf = buf_with(head + str_bytes(std::string(1024, 'u')));
  socks_request_t req;
  EXPECT_EQ(fetch_from_buf_socks(buf.get(), &req), 0);
  ASSERT_GE(write_to_buf("\0", 1, buf.get()), 0);
  EXPECT_EQ(fetch_from_buf_socks(buf.get(), &req), 1);
  EXPECT_STREQ(req.address, "10.0.0.1");
}

TEST(SocksFraming, HttpMethodsGetTheRefusalPage) {
  for (const char *first : {"GET / HTTP/1.1\r\n", "CONNECT example.com:443 HTTP/1.1\r\n",
                            "HEAD / HTTP/1.0\r\n", "POST / HTTP/1.0\r\n", "PUT / HTTP/1.0\r\n"}) {
    LogCapture log(SEVERITY_WARN);
    buf_ptr buf = buf_with(str_bytes(first));
    socks_request_t req;
    EXPECT_EQ(fetch_from_buf_socks(buf.get(), &req), -1) << first;
    // The version in the warning is the first character's code, so "GET" is reported as version
    // 71.
    EXPECT_TRUE(log.contains("Socks version " + std::to_string(first[0]) +
                             " not recognized. (Kiv is not an http proxy.)"));
    // The page, then one zero byte.
    ASSERT_EQ(req.reply_len, static_cast<int>(std::strlen(SOCKS_HTTP_REFUSAL_PAGE)) + 1);
    EXPECT_EQ(std::memcmp(req.reply, SOCKS_HTTP_REFUSAL_PAGE, req.reply_len), 0);
    EXPECT_EQ(req.reply[req.reply_len - 1], 0);
    // Even with a reply prepared, the buffer keeps the request.
    EXPECT_EQ(contents(buf.get()), str_bytes(first));
  }
  // One byte is not enough to decide anything.
  buf_ptr buf = buf_with(str_bytes("G"));
  socks_request_t req;
  EXPECT_EQ(fetch_from_buf_socks(buf.get(), &req), 0);
  EXPECT_EQ(req.reply_len, 0);
}

TEST(SocksFraming, RefusalPageLayout) {
  const std::string page = SOCKS_HTTP_REFUSAL_PAGE;
  const size_t headers_end = page.find("\r\n\r\n");
  ASSERT_NE(headers_end, std::string::npos);
  // The header block, blank line included, ends 86 bytes in; the body starts there.
  EXPECT_EQ(headers_end + 4, 86u);
  EXPECT_EQ(page.substr(0, 39), "HTTP/1.0 501 Kiv is not an HTTP Proxy\r\n");
  const std::string body = page.substr(86);
  EXPECT_GT(body.size(), 512u);
  EXPECT_EQ(body.find('\r'), std::string::npos);
  EXPECT_NE(body.find("See <a href=\"README.md#configuring-a-node\">README.md#configuring-a-node</a>"
                      " for more information.\n"),
            std::string::npos);
  // The page plus its zero byte must fit in the fixed reply space.
  EXPECT_LT(page.size() + 1, static_cast<size_t>(SOCKS_REPLY_MAX));
}

// ---- HTTP ----

constexpr size_t HEADER_LIMIT = 50000;
// Defaults passed by fetch_http unless a test gives its own limits.
constexpr size_t BODY_LIMIT = 500000;

struct HttpResult {
  int r;
  std::string headers, body;
  // What remains in the buffer after the call, used to check what was consumed.
  std::string left;
};

HttpResult fetch_http(const std::string &in, bool want_headers = true, bool want_body = true,
                      size_t header_limit = HEADER_LIMIT, size_t body_limit = BODY_LIMIT) {
  buf_ptr buf = buf_with(str_bytes(in));
  HttpResult res;
  // Passing null for an unwanted part also lifts its limit, as HeaderAndBodyLimits shows.
  res.r = fetch_from_buf_http(buf.get(), want_headers ? &res.headers : nullptr, header_limit,
                              want_body ? &res.body : nullptr, body_limit);
  auto d = buf_data(buf.get());
  res.left.assign(d.begin(), d.end());
  return res;
}

TEST(HttpFraming, ContentLengthFramesTheBody) {
  const std::string head = "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n";
  // Only 4 of the 10 declared body bytes are present, so the call waits and consumes nothing.
  auto r = fetch_http(head + "abcd");
  EXPECT_EQ(r.r, 0);
  EXPECT_EQ(r.left, head + "abcd");

  r = fetch_http(head + "0123456789ABCDE");
  EXPECT_EQ(r.r, 1);
  // The headers come back with their closing blank line; of 15 body bytes exactly 10 are taken and
  // 5 stay in the buffer.
  EXPECT_EQ(r.headers, head);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.left, "ABCDE");

  // Without a Content-Length, everything after the headers is the body.
  r = fetch_http("HTTP/1.0 200 OK\r\n\r\nall of it");
  EXPECT_EQ(r.r, 1);
  EXPECT_EQ(r.body, "all of it");
  EXPECT_EQ(r.left, "");

  // A length named inside a body is data, not framing.
  r = fetch_http("GET / HTTP/1.0\r\n\r\nx\r\nContent-Length: 99\r\n");
  EXPECT_EQ(r.r, 1);
  EXPECT_EQ(r.body, "x\r\nContent-Length: 99\r\n");

  // Bodies may hold any byte.
  std::string binary = head + std::string("\0\1\2\3\4\5\6\7\10\11", 10);
  r = fetch_http(binary);
  EXPECT_EQ(r.r, 1);
  EXPECT_EQ(r.body, std::string("\0\1\2\3\4\5\6\7\10\11", 10));
}

TEST(HttpFraming, EveryTruncationWaits) {
  const std::string msg = "POST /rendezvous/publish HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello";
  // n starts at 0, so even an empty buffer must wait and stay untouched.
  for (size_t n = 0; n < msg.size(); ++n) {
    auto r = fetch_http(msg.substr(0, n));
    EXPECT_EQ(r.r, 0) << n;
    EXPECT_EQ(r.left, msg.substr(0, n)) << n;
  }
  EXPECT_EQ(fetch_http(msg).r, 1);
}

TEST(HttpFraming, HeaderAndBodyLimits) {
  auto header_block = [](size_t len) {
    // The prefix is 19 bytes and the terminator 4, so header_block(len) is exactly len bytes long;
    // 49999 is the longest block accepted under a limit of 50000.
    std::string h = "GET / HTTP/1.0\r\nX: ";
    h += std::string(len - h.size() - 4, 'a');
    return h + "\r\n\r\n";
  };
  LogCapture log(SEVERITY_WARN);
  EXPECT_EQ(fetch_http(header_block(49999)).r, 1);
  auto r = fetch_http(header_block(50000));
  EXPECT_EQ(r.r, -1);
  EXPECT_EQ(r.left, header_block(50000));
  EXPECT_TRUE(log.contains("headerlen 50000 larger than 49999. Failing."));
  // Not wanted, not limited.
  EXPECT_EQ(fetch_http(header_block(50000), false).r, 1);
  // An unterminated header block is refused once it cannot fit any more.
  EXPECT_EQ(fetch_http(std::string(49999, 'a')).r, 0);
  EXPECT_EQ(fetch_http(std::string(50000, 'a')).r, -1);

  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  // With a body limit of 100, a 99-byte body is taken and a 100-byte one refused, as the logged
  // "larger than 99" shows.
  EXPECT_EQ(fetch_http(head + std::string(99, 'b'), true, true, HEADER_LIMIT, 100).r, 1);
  EXPECT_EQ(fetch_http(head + std::string(100, 'b'), true, true, HEADER_LIMIT, 100).r, -1);
  EXPECT_TRUE(log.contains("bodylen 100 larger than 99. Failing."));
  EXPECT_EQ(fetch_http(head + std::string(100, 'b'), true, false, HEADER_LIMIT, 100).r, 1);
  // A declared length that cannot fit is refused before the body arrives.
  r = fetch_http("POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\n", true, true, HEADER_LIMIT, 100);
  EXPECT_EQ(r.r, -1);
  // A declared length of 99 fits, so the call just waits for the body.
  EXPECT_EQ(fetch_http("POST / HTTP/1.0\r\nContent-Length: 99\r\n\r\n", true, true, HEADER_LIMIT,
                       100)
                .r,
            0);
}

TEST(HttpFraming, BadContentLengthIsRefused) {
  // No number is malformed; a number no buffer could hold is too large.
  const struct {
    const char *value;
    int r;
  } cases[] = {{"-5", HTTP_MALFORMED},
               {"abc", HTTP_MALFORMED},
               {"", HTTP_MALFORMED},
               {"99999999999999999999999", HTTP_TOO_LARGE},
               {"10485761", HTTP_TOO_LARGE}};
  for (const auto &c : cases) {
    const std::string msg = std::string("POST / HTTP/1.0\r\nContent-Length: ") + c.value +
                            "\r\n\r\nbody";
    auto r = fetch_http(msg);
    EXPECT_EQ(r.r, c.r) << c.value;
    // Neither refusal consumes anything.
    EXPECT_EQ(r.left, msg) << c.value;
  }
  // Trailing text after the digits is ignored, as a number reader would.
  auto r = fetch_http("POST / HTTP/1.0\r\nContent-Length: 4 \r\n\r\nbody");
  EXPECT_EQ(r.r, 1);
  EXPECT_EQ(r.body, "body");
}

}  // namespace
}  // namespace kiv
