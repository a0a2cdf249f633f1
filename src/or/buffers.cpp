#include "buffers.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "bytes.h"
#include "kivtls.h"
#include "log.h"
#include "or.h"
#include "util.h"

namespace kiv {

namespace {

// Reallocates the storage to exactly new_len bytes.
void buf_resize(buf_t *buf, size_t new_len) {
  kiv_assert(new_len && new_len >= buf->datalen);
  buf->mem = static_cast<uint8_t *>(mem_realloc(buf->mem, new_len));
  buf->len = static_cast<uint32_t>(new_len);
}

// Makes the capacity at least need, doubling from the current one. Returns
// -1 (buffer unchanged) when need is more than any buffer may hold.
int buf_ensure_capacity(buf_t *buf, size_t need) {
  // The limit is on what is asked for, not on the capacity (which doubling
  // can take above it): test it first, so that a buffer that already grew
  // past the limit cannot be filled beyond it.
  if (need > buf->max_len) return -1;
  if (buf->len >= need) return 0;
  size_t new_len = static_cast<size_t>(buf->len) * 2;
  while (new_len < need) new_len *= 2;
  log_message(SEVERITY_DEBUG, "Growing buffer from %d to %d bytes.", static_cast<int>(buf->len),
              static_cast<int>(new_len));
  buf_resize(buf, new_len);
  return 0;
}

bool errno_would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

void buf_set_max_len(buf_t *buf, size_t max_len) {
  buf_assert_ok(buf);
  kiv_assert(max_len >= BUF_INITIAL_CAPACITY && max_len <= BUF_MAX_LEN_RAISED);
  buf->max_len = static_cast<uint32_t>(max_len);
}

buf_t *buf_new_with_capacity(size_t capacity) {
  kiv_assert(capacity > 0 && capacity <= BUF_MAX_LEN);
  auto *buf = new buf_t;
  buf->mem = static_cast<uint8_t *>(mem_alloc(capacity));
  buf->len = static_cast<uint32_t>(capacity);
  return buf;
}

buf_t *buf_new() { return buf_new_with_capacity(BUF_INITIAL_CAPACITY); }

void buf_free(buf_t *buf) {
  buf_assert_ok(buf);
  buf->magic = BUFFER_MAGIC_FREED;
  std::free(buf->mem);
  delete buf;
}

void buf_clear(buf_t *buf) { buf->datalen = 0; }

size_t buf_datalen(const buf_t *buf) { return buf->datalen; }

std::span<const uint8_t> buf_data(const buf_t *buf) {
  buf_assert_ok(buf);
  return {buf->mem, buf->datalen};
}

int read_to_buf(int s, size_t at_most, buf_t *buf, int *reached_eof) {
  buf_assert_ok(buf);
  kiv_assert(reached_eof && (s>=0));
  if (buf_ensure_capacity(buf, static_cast<size_t>(buf->datalen) + at_most) < 0) return -1;
  size_t room = buf->len - buf->datalen;
  if (at_most > room) at_most = room;
  if (at_most == 0) return 0;

  ssize_t n = recv(s, buf->mem + buf->datalen, at_most, 0);
  if (n < 0) return errno_would_block(errno) ? 0 : -1;
  if (n == 0) {
    log_message(SEVERITY_DEBUG, "Encountered eof");
    *reached_eof = 1;
    return 0;
  }
  buf->datalen += static_cast<uint32_t>(n);
  log_message(SEVERITY_DEBUG, "Read %d bytes. %d on inbuf.", static_cast<int>(n),
              static_cast<int>(buf->datalen));
  return static_cast<int>(n);
}

int flush_buf(int s, buf_t *buf, int *buf_flushlen) {
  buf_assert_ok(buf);
  kiv_assert(buf_flushlen && (s>=0) && ((unsigned)*buf_flushlen <= buf->datalen));
  if (*buf_flushlen == 0) return 0;

  // MSG_NOSIGNAL: a peer that has gone is reported as EPIPE, never by a
  // signal that would end the process.
  ssize_t n = send(s, buf->mem, static_cast<size_t>(*buf_flushlen), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno_would_block(errno)) {
      log_message(SEVERITY_DEBUG, "write() would block, returning.");
      return 0;
    }
    return -1;
  }
  *buf_flushlen -= static_cast<int>(n);
  buf_consume(buf, static_cast<size_t>(n));
  log_message(SEVERITY_DEBUG, "%d: flushed %d bytes, %d ready to flush, %d remain.", s,
              static_cast<int>(n), *buf_flushlen, static_cast<int>(buf->datalen));
  return static_cast<int>(n);
}

int read_to_buf_tls(kiv_tls_t *tls, size_t at_most, buf_t *buf) {
  kiv_assert(tls);
  buf_assert_ok(buf);
  const bool debug = log_enabled(SEVERITY_DEBUG);
  if (debug)
    log_message(SEVERITY_DEBUG, "start: %d on buf, %d pending, at_most %d.",
                static_cast<int>(buf->datalen), kiv_tls_pending_input(tls),
                static_cast<int>(at_most));
  if (buf_ensure_capacity(buf, static_cast<size_t>(buf->datalen) + at_most) < 0) {
    return KIV_TLS_FAILED;
  }
  size_t room = buf->len - buf->datalen;
  if (at_most > room) at_most = room;
  if (at_most == 0) return 0;
  if (debug)
    log_message(SEVERITY_DEBUG, "before: %d on buf, %d pending, at_most %d.",
                static_cast<int>(buf->datalen), kiv_tls_pending_input(tls),
                static_cast<int>(at_most));

  // A read returns at most one record: keep reading while records come, so
  // that everything one read from the socket brought in is taken in one go.
  // What stops the loop after some bytes (no more data, the peer's close, an
  // error) is reported by the next call, which meets it again.
  kiv_tls_assert_no_errors(__FILE__, __LINE__);
  int total = 0;
  while (at_most > 0) {
    const int r = kiv_tls_recv(tls, reinterpret_cast<char *>(buf->mem + buf->datalen), at_most);
    if (r < 0) {
      if (total == 0) return r;
      break;
    }
    buf->datalen += static_cast<uint32_t>(r);
    at_most -= static_cast<size_t>(r);
    total += r;
  }
  if (debug)
    log_message(SEVERITY_DEBUG, "Read %d bytes. %d on inbuf; %d pending", total,
                static_cast<int>(buf->datalen), kiv_tls_pending_input(tls));
  return total;
}

int flush_buf_tls(kiv_tls_t *tls, buf_t *buf, int *buf_flushlen) {
  kiv_assert(tls && buf_flushlen);
  buf_assert_ok(buf);
  kiv_assert(*buf_flushlen >= 0 && static_cast<unsigned>(*buf_flushlen) <= buf->datalen);
  int r = kiv_tls_send(tls, reinterpret_cast<const char *>(buf->mem),
                       static_cast<size_t>(*buf_flushlen));
  if (r < 0) return r;
  *buf_flushlen -= r;
  buf_consume(buf, static_cast<size_t>(r));
  log_message(SEVERITY_DEBUG, "flushed %d bytes, %d ready to flush, %d remain.", r, *buf_flushlen,
              static_cast<int>(buf->datalen));
  return r;
}

uint8_t *buf_append_space(size_t string_len, buf_t *buf) {
  buf_assert_ok(buf);
  size_t need = static_cast<size_t>(buf->datalen) + string_len;
  if (buf_ensure_capacity(buf, need) < 0) {
    log_message(SEVERITY_WARN, "buflen too small, can't hold %d bytes.",
                need > INT32_MAX ? INT32_MAX : static_cast<int>(need));
    return nullptr;
  }
  uint8_t *space = buf->mem + buf->datalen;
  buf->datalen += static_cast<uint32_t>(string_len);
  log_message(SEVERITY_DEBUG, "added %d bytes to buf (now %d total).",
              static_cast<int>(string_len), static_cast<int>(buf->datalen));
  return space;
}

int write_to_buf(const void *string, size_t string_len, buf_t *buf) {
  kiv_assert(string);
  uint8_t *space = buf_append_space(string_len, buf);
  if (!space) return -1;
  if (string_len) std::memcpy(space, string, string_len);
  return static_cast<int>(buf->datalen);
}

int fetch_from_buf(void *string, size_t string_len, buf_t *buf) {
  buf_peek(string, string_len, buf);
  buf_remove_from_front(buf, string_len);
  return static_cast<int>(buf->datalen);
}

void buf_peek(void *string, size_t string_len, const buf_t *buf) {
  buf_assert_ok(buf);
  kiv_assert(string_len <= buf->datalen);
  if (string_len) std::memcpy(string, buf->mem, string_len);
}

int buf_find(const buf_t *buf, const void *needle, size_t needle_len) {
  buf_assert_ok(buf);
  kiv_assert(needle && needle_len > 0);
  if (needle_len > buf->datalen) return -1;
  const auto *n = static_cast<const uint8_t *>(needle);
  size_t last = buf->datalen - needle_len;
  for (size_t i = 0; i <= last; ++i) {
    const void *hit = std::memchr(buf->mem + i, n[0], last - i + 1);
    if (!hit) return -1;
    i = static_cast<size_t>(static_cast<const uint8_t *>(hit) - buf->mem);
    if (std::memcmp(buf->mem + i, n, needle_len) == 0) return static_cast<int>(i);
  }
  return -1;
}

void buf_shrink_if_underused(buf_t *buf) {
  buf_assert_ok(buf);
  if (buf->datalen >= buf->len / 4 || buf->len < BUF_SHRINK_MIN_LEN) return;
  uint32_t new_len = buf->len / 2;
  while (buf->datalen < new_len / 4 && new_len / 2 > BUF_SHRINK_FLOOR) new_len /= 2;
  log_message(SEVERITY_DEBUG, "Shrinking buffer from %d to %d bytes.", static_cast<int>(buf->len),
              static_cast<int>(new_len));
  buf_resize(buf, new_len);
}

void buf_consume(buf_t *buf, size_t n) {
  buf_assert_ok(buf);
  kiv_assert(n <= buf->datalen);
  buf->datalen -= static_cast<uint32_t>(n);
  if (buf->datalen) std::memmove(buf->mem, buf->mem + n, buf->datalen);
}

void buf_remove_from_front(buf_t *buf, size_t n) {
  buf_consume(buf, n);
  buf_shrink_if_underused(buf);
}

int buf_nul_terminate(buf_t *buf) {
  buf_assert_ok(buf);
  if (buf_ensure_capacity(buf, static_cast<size_t>(buf->datalen) + 1) < 0) return -1;
  buf->mem[buf->datalen] = 0;
  return 0;
}

// ---- SOCKS framing ----------------------------------------------------------

// Lines of the refusal page end in CR LF up to the empty line that ends the
// headers, and in LF alone in the body. The body has to stay longer than 512
// bytes, or some browsers show an error page of their own instead of it.
#define SOCKS_HTTP_REFUSAL_INSTRUCTIONS "README.md#configuring-a-node"
const char SOCKS_HTTP_REFUSAL_PAGE[] =
    "HTTP/1.0 501 Kiv is not an HTTP Proxy\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n"
    "\r\n"
    "<html>\n"
    "<head>\n"
    "<title>Kiv is not an HTTP Proxy</title>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Kiv is not an HTTP Proxy</h1>\n"
    "<p>\n"
    "It appears you have configured your web browser to use Kiv as an HTTP Proxy.\n"
    "This is not correct: Kiv provides a SOCKS proxy. Please configure your\n"
    "client accordingly.\n"
    "</p>\n"
    "<p>\n"
    "See <a href=\"" SOCKS_HTTP_REFUSAL_INSTRUCTIONS "\">" SOCKS_HTTP_REFUSAL_INSTRUCTIONS
    "</a> for more information.\n"
    "<!-- Plus this comment, to make the body response more than 512 bytes, so IE will be "
    "willing to display it. Comment comment comment comment comment comment comment comment "
    "comment comment comment comment.-->\n"
    "</p>\n"
    "</body>\n"
    "</html>\n";
#undef SOCKS_HTTP_REFUSAL_INSTRUCTIONS
// The page and the zero byte sent after it must fit in a prepared reply.
static_assert(sizeof SOCKS_HTTP_REFUSAL_PAGE <= SOCKS_REPLY_MAX);

namespace {

// Where the first NUL is within the first `limit` bytes of data, if any.
bool find_nul(std::span<const uint8_t> data, size_t limit, size_t *out_offset) {
  data = data.first(std::min(limit, data.size()));
  auto it = std::find(data.begin(), data.end(), uint8_t{0});
  if (it == data.end()) return false;
  *out_offset = static_cast<size_t>(it - data.begin());
  return true;
}

void format_dotted_quad(uint32_t host_order_addr, char *out, size_t out_len) {
  std::snprintf(out, out_len, "%u.%u.%u.%u", (host_order_addr >> 24) & 0xFF,
                (host_order_addr >> 16) & 0xFF, (host_order_addr >> 8) & 0xFF,
                host_order_addr & 0xFF);
}

void prepare_reply(socks_request_t *req, const void *bytes, size_t len) {
  kiv_assert(len <= SOCKS_REPLY_MAX);
  std::memcpy(req->reply, bytes, len);
  req->reply_len = static_cast<int>(len);
}

int fetch_socks4(buf_t *buf, socks_request_t *req) {
  req->socks_version = SOCKS4_VERSION;
  byte_reader_t r(buf_data(buf));
  uint8_t version, command;
  uint16_t port;
  uint32_t destip;
  if (!r.get_u8(&version) || !r.get_u8(&command) || !r.get_u16(&port) || !r.get_u32(&destip))
    return 0;
  if (command != SOCKS_COMMAND_CONNECT) {
    log_message(SEVERITY_WARN, "socks4: command %d not '1'. Rejecting.", command);
    return -1;
  }
  if (!port || !destip) {
    log_message(SEVERITY_WARN, "socks4: Port or DestIP is zero. Rejecting.");
    return -1;
  }
  // 0.0.0.x with x non-zero means SOCKS 4a: the host name follows the user ID.
  const bool is_4a = (destip >> 8) == 0;
  char dotted[SOCKS_ADDRESS_MAX];
  if (!is_4a) {
    log_message(SEVERITY_DEBUG, "socks4: destip not in form 0.0.0.x.");
    format_dotted_quad(destip, dotted, sizeof dotted);
    log_message(SEVERITY_DEBUG, "socks4: successfully read destip (%s)", dotted);
  }

  size_t userid_len;
  if (!find_nul(r.rest(), SOCKS4_USERID_MAX + 1, &userid_len)) {
    if (r.remaining() > SOCKS4_USERID_MAX) {
      log_message(SEVERITY_WARN, "socks4: Username too long. Rejecting.");
      return -1;
    }
    log_message(SEVERITY_DEBUG, "socks4: Username not here yet.");
    return 0;
  }
  if (!r.skip(userid_len + 1)) return 0;  // cannot fail: the NUL is buffered

  std::span<const uint8_t> hostname;
  if (is_4a) {
    // A name of SOCKS_ADDRESS_MAX characters or more is refused whether or
    // not its NUL has arrived, so there is no point waiting for more.
    size_t name_len;
    bool complete = find_nul(r.rest(), SOCKS_ADDRESS_MAX, &name_len);
    if (!complete && r.remaining() < SOCKS_ADDRESS_MAX) {
      log_message(SEVERITY_DEBUG, "socks4: Destaddr not here yet.");
      return 0;
    }
    if (!complete) {
      log_message(SEVERITY_WARN, "socks4: Destaddr too long. Rejecting.");
      return -1;
    }
    if (!r.get_span(name_len, &hostname) || !r.skip(1)) return 0;
  }

  log_message(SEVERITY_DEBUG, "socks4: Everything is here. Success.");
  if (is_4a) {
    std::memcpy(req->address, hostname.data(), hostname.size());
    req->address[hostname.size()] = '\0';
  } else {
    strlcpy(req->address, dotted, sizeof req->address);
  }
  req->port = port;
  buf_remove_from_front(buf, r.consumed());
  return 1;
}

int fetch_socks5_method(buf_t *buf, socks_request_t *req) {
  byte_reader_t r(buf_data(buf));
  uint8_t version, nmethods;
  std::span<const uint8_t> methods;
  if (!r.get_u8(&version) || !r.get_u8(&nmethods) || !r.get_span(nmethods, &methods)) return 0;
  if (std::find(methods.begin(), methods.end(), SOCKS5_METHOD_NO_AUTH) == methods.end()) {
    log_message(SEVERITY_WARN, "socks5: offered methods don't include 'no auth'. Rejecting.");
    const uint8_t refusal[2] = {SOCKS5_VERSION, SOCKS5_METHOD_NONE_ACCEPTABLE};
    prepare_reply(req, refusal, sizeof refusal);
    return -1;
  }
  buf_remove_from_front(buf, r.consumed());
  const uint8_t accept[2] = {SOCKS5_VERSION, SOCKS5_METHOD_NO_AUTH};
  prepare_reply(req, accept, sizeof accept);
  req->socks_version = SOCKS5_VERSION;
  log_message(SEVERITY_DEBUG, "socks5: accepted method 0");
  return 0;
}

// The 1 / 0 / -1 of the SOCKS parsers from what their reader came to.
int socks_parse_result(const byte_reader_t &r) {
  switch (r.status()) {
    case read_status_t::ok:
      return 1;
    case read_status_t::need_more:
      return 0;
    default:
      return -1;
  }
}

int fetch_socks5_request(buf_t *buf, socks_request_t *req) {
  log_message(SEVERITY_DEBUG, "socks5: checking request");
  if (buf_datalen(buf) < SOCKS5_REQUEST_MIN_LEN) return 0;
  byte_reader_t r(buf_data(buf));
  uint8_t version = 0, command = 0, reserved = 0, atype = 0;
  uint16_t port = 0;
  if (r.get_u8(&version) && r.get_u8(&command) && r.get_u8(&reserved) && r.get_u8(&atype)) {
    if (command != SOCKS_COMMAND_CONNECT) {
      log_message(SEVERITY_WARN, "socks5: command %d not '1'. Rejecting.", command);
      r.refuse();
    } else if (atype == SOCKS5_ATYPE_IPV4) {
      log_message(SEVERITY_DEBUG, "socks5: ipv4 address type");
      uint32_t destip;
      // A dotted quad always fits in the address field.
      if (r.get_u32(&destip) && r.get_u16(&port))
        format_dotted_quad(destip, req->address, sizeof req->address);
    } else if (atype == SOCKS5_ATYPE_HOSTNAME) {
      log_message(SEVERITY_DEBUG, "socks5: fqdn address type");
      uint8_t name_len;
      std::span<const uint8_t> name;
      static_assert(UINT8_MAX + 1 <= SOCKS_ADDRESS_MAX, "a one-byte length always fits");
      if (r.get_u8(&name_len) && r.get_span(name_len, &name) && r.get_u16(&port)) {
        std::memcpy(req->address, name.data(), name.size());
        req->address[name.size()] = '\0';
      }
    } else {
      log_message(SEVERITY_WARN, "socks5: unsupported address type %d. Rejecting.", atype);
      r.refuse();
    }
  }
  const int result = socks_parse_result(r);
  if (result == 1) {
    req->port = port;
    buf_remove_from_front(buf, r.consumed());
  }
  return result;
}

}  // namespace

int fetch_from_buf_socks(buf_t *buf, socks_request_t *req) {
  buf_assert_ok(buf);
  kiv_assert(req);
  if (buf_datalen(buf) < 2) return 0;
  const uint8_t first = buf_data(buf)[0];
  switch (first) {
    case SOCKS4_VERSION:
      return fetch_socks4(buf, req);
    case SOCKS5_VERSION:
      if (req->socks_version != SOCKS5_VERSION) {
        // A request's first byte only changes when a whole message has been
        // taken, and only the SOCKS 5 method selection is taken without
        // ending the handshake.
        kiv_assert(!req->socks_version);
        return fetch_socks5_method(buf, req);
      }
      return fetch_socks5_request(buf, req);
    case 'C':  // CONNECT
    case 'G':  // GET
    case 'H':  // HEAD
    case 'P':  // POST, PUT
      // The zero byte after the page goes out with it.
      prepare_reply(req, SOCKS_HTTP_REFUSAL_PAGE, sizeof SOCKS_HTTP_REFUSAL_PAGE);
      [[fallthrough]];
    default:
      log_message(SEVERITY_WARN, "Socks version %d not recognized. (Kiv is not an http proxy.)",
                  first);
      return -1;
  }
}

// ---- HTTP framing -----------------------------------------------------------

namespace {

constexpr std::string_view HTTP_HEADERS_END = "\r\n\r\n";
constexpr std::string_view HTTP_CONTENT_LENGTH = "\r\nContent-Length: ";

// Reads the decimal number at the front of text into *out_len: ok; not a
// number (no digit there); or a number no buffer could ever hold.
enum class content_length_t { ok, not_a_number, too_large };
content_length_t parse_content_length(std::string_view text, size_t *out_len) {
  size_t value = 0, i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<size_t>(text[i] - '0');
    if (value > BUF_MAX_LEN_RAISED) return content_length_t::too_large;
  }
  if (i == 0) return content_length_t::not_a_number;
  *out_len = value;
  return content_length_t::ok;
}

}  // namespace

int fetch_from_buf_http(buf_t *buf, std::string *headers_out, size_t max_headerlen,
                        std::string *body_out, size_t max_bodylen) {
  buf_assert_ok(buf);
  const auto data = buf_data(buf);
  const std::string_view text(reinterpret_cast<const char *>(data.data()), data.size());

  const size_t headers_end = text.find(HTTP_HEADERS_END);
  if (headers_end == std::string_view::npos) {
    // Whatever comes, the header block will be longer than what is already
    // here: refuse now instead of buffering up to the limit of the buffer.
    if (headers_out && text.size() >= max_headerlen) {
      log_message(SEVERITY_WARN, "headerlen %d larger than %d. Failing.",
                  static_cast<int>(text.size()), static_cast<int>(max_headerlen) - 1);
      return -1;
    }
    log_message(SEVERITY_DEBUG, "headers not all here yet.");
    return 0;
  }
  const size_t headerlen = headers_end + HTTP_HEADERS_END.size();
  size_t bodylen = text.size() - headerlen;
  log_message(SEVERITY_DEBUG, "headerlen %d, bodylen %d.", static_cast<int>(headerlen),
              static_cast<int>(bodylen));
  if (headers_out && headerlen >= max_headerlen) {
    log_message(SEVERITY_WARN, "headerlen %d larger than %d. Failing.", static_cast<int>(headerlen),
                static_cast<int>(max_headerlen) - 1);
    return -1;
  }
  if (body_out && bodylen >= max_bodylen) {
    log_message(SEVERITY_WARN, "bodylen %d larger than %d. Failing.", static_cast<int>(bodylen),
                static_cast<int>(max_bodylen) - 1);
    return -1;
  }

  // Only the header block can declare the length: the same text inside a
  // body is data.
  const std::string_view headers = text.substr(0, headerlen);
  const size_t cl = headers.find(HTTP_CONTENT_LENGTH);
  if (cl != std::string_view::npos) {
    size_t contentlen = 0;
    switch (parse_content_length(headers.substr(cl + HTTP_CONTENT_LENGTH.size()), &contentlen)) {
      case content_length_t::not_a_number:
        log_message(SEVERITY_WARN, "Bad Content-Length. Failing.");
        return HTTP_MALFORMED;
      case content_length_t::too_large:
        log_message(SEVERITY_WARN, "Content-Length beyond %d. Failing.",
                    static_cast<int>(BUF_MAX_LEN));
        return HTTP_TOO_LARGE;
      case content_length_t::ok:
        break;
    }
    log_message(SEVERITY_DEBUG, "Got a contentlen of %d.", static_cast<int>(contentlen));
    // A body that will be too long once complete is refused before it is
    // buffered.
    if (body_out && contentlen >= max_bodylen) {
      log_message(SEVERITY_WARN, "bodylen %d larger than %d. Failing.",
                  static_cast<int>(contentlen), static_cast<int>(max_bodylen) - 1);
      return -1;
    }
    if (bodylen < contentlen) {
      log_message(SEVERITY_DEBUG, "body not all here yet.");
      return 0;
    }
    if (bodylen > contentlen) {
      bodylen = contentlen;
      log_message(SEVERITY_DEBUG, "bodylen reduced to %d.", static_cast<int>(bodylen));
    }
  }

  if (headers_out) headers_out->assign(headers);
  if (body_out) body_out->assign(text.substr(headerlen, bodylen));
  buf_remove_from_front(buf, headerlen + bodylen);
  return 1;
}

}  // namespace kiv
