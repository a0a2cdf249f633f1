// Byte queues behind every connection's input and output. Bytes arrive at
// the back (from a socket, a TLS link or the program) and leave from the
// front (to a socket, a TLS link or a parser). The data is always
// contiguous from the start of the storage: removing from the front moves
// the rest down, so parsers can look at it as one span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util.h"

namespace kiv {

constexpr uint32_t BUFFER_MAGIC = 0xB0FFF312u;
constexpr uint32_t BUFFER_MAGIC_FREED = 0xDEADBEEFu;
// Capacity of a new connection buffer.
constexpr uint32_t BUF_INITIAL_CAPACITY = 4096;
// No request may make a buffer need more than this many bytes, unless its
// owner raised the buffer's own limit (buf_set_max_len)...
constexpr uint32_t BUF_MAX_LEN = 10485760;
// ...which is never above this: a directory of thousands of routers and its
// HTTP headers.
constexpr uint32_t BUF_MAX_LEN_RAISED = 32 * 1024 * 1024;
// Buffers smaller than this never shrink; larger ones shrink in steps that
// never take them below half of it.
constexpr uint32_t BUF_SHRINK_MIN_LEN = 32768;
constexpr uint32_t BUF_SHRINK_FLOOR = 16384;

struct buf_t {
  uint32_t magic = BUFFER_MAGIC;
  uint8_t *mem = nullptr;  // owned; the data starts here
  uint32_t len = 0;        // capacity of mem
  uint32_t datalen = 0;    // bytes held at the front of mem
  uint32_t max_len = BUF_MAX_LEN;  // the most it may ever need to hold

  buf_t() = default;
  buf_t(const buf_t &) = delete;
  buf_t &operator=(const buf_t &) = delete;
};

// The buffer check: non-null, live magic, storage present, datalen <= len.
// Any violation is a fatal assertion. Inline: every buffer operation runs
// it, several times per cell on a busy link.
inline void buf_assert_ok(const buf_t *buf) {
  kiv_assert(buf);
  kiv_assert(buf->magic == BUFFER_MAGIC);
  kiv_assert(buf->mem);
  kiv_assert(buf->datalen <= buf->len);
}

buf_t *buf_new_with_capacity(size_t capacity);
buf_t *buf_new();
// Checks the buffer, stamps its magic as freed and releases it.
void buf_free(buf_t *buf);
struct buf_deleter {
  void operator()(buf_t *buf) const { buf_free(buf); }
};
using buf_ptr = std::unique_ptr<buf_t, buf_deleter>;

// Lets the buffer hold up to max_len bytes (BUF_MAX_LEN for every new
// buffer; at most BUF_MAX_LEN_RAISED): for the few connections whose
// messages are larger than what a link or a stream ever queues.
void buf_set_max_len(buf_t *buf, size_t max_len);

void buf_clear(buf_t *buf);
size_t buf_datalen(const buf_t *buf);
// The data held, valid until the buffer next changes.
std::span<const uint8_t> buf_data(const buf_t *buf);

// Reads at most at_most bytes from socket s to the back of the buffer.
// Returns the count read; 0 when nothing could be read (the socket would
// block, at_most was 0, or the peer closed its side, in which case
// *reached_eof is set to 1); -1 on a socket error or when the buffer may
// not grow to hold at_most more bytes.
[[nodiscard]] int read_to_buf(int s, size_t at_most, buf_t *buf, int *reached_eof);

// Writes up to *buf_flushlen bytes from the front of the buffer to socket s
// and removes what was written, lowering *buf_flushlen by as much. Returns
// the count written, 0 when the socket would block or nothing was to be
// written, -1 on a socket error (a peer that has gone is an error, never a
// signal).
[[nodiscard]] int flush_buf(int s, buf_t *buf, int *buf_flushlen);

struct kiv_tls_t;

// Reads at most at_most decrypted bytes from a TLS link to the back of the
// buffer, record after record until the link has no more or at_most is
// reached. Returns the count read, 0 when at_most was 0 or the buffer has
// no room, or a negative KIV_TLS_ result (KIV_TLS_FAILED when the buffer may
// not grow) for the caller to interpret when nothing was read.
[[nodiscard]] int read_to_buf_tls(kiv_tls_t *tls, size_t at_most, buf_t *buf);

// Writes the first *buf_flushlen bytes through a TLS link in one call, so
// that many queued cells share each TLS record, and removes what was
// written. Returns the count written or a negative KIV_TLS_ result; a
// retried write passes the same front bytes again, as the TLS layer needs.
[[nodiscard]] int flush_buf_tls(kiv_tls_t *tls, buf_t *buf, int *buf_flushlen);

// Appends the bytes. Returns the new data length, or -1 (with a warning,
// buffer unchanged) if the buffer would need more than its limit (BUF_MAX_LEN
// unless raised).
[[nodiscard]] int write_to_buf(const void *string, size_t string_len, buf_t *buf);
// Appends string_len bytes for the caller to fill at once, and returns where
// they start: for a wire form written straight into the buffer rather than
// built elsewhere and copied. Null (with the same warning, buffer
// unchanged) where write_to_buf would return -1.
[[nodiscard]] uint8_t *buf_append_space(size_t string_len, buf_t *buf);

// Copies the first string_len bytes out and removes them; string_len must
// not exceed the data held. Returns the data length left.
int fetch_from_buf(void *string, size_t string_len, buf_t *buf);

// Copies the first string_len bytes out without removing them; string_len
// must not exceed the data held.
void buf_peek(void *string, size_t string_len, const buf_t *buf);

// The offset of the first occurrence of needle in the data, or -1.
[[nodiscard]] int buf_find(const buf_t *buf, const void *needle, size_t needle_len);

// Removes the first n bytes (n must not exceed the data held), shrinking a
// large buffer that has mostly emptied.
void buf_remove_from_front(buf_t *buf, size_t n);
// The same without shrinking, for the paths every busy connection takes
// each pass (reading cells, packaging a stream, flushing): a buffer shrunk
// after one read would only grow again for the next, copying itself both
// ways. Connections shrink their buffers once a second instead
// (buf_shrink_if_underused).
void buf_consume(buf_t *buf, size_t n);
// Gives memory back once a large buffer has mostly drained, so that one
// burst does not pin memory for the life of a connection: a buffer of at
// least BUF_SHRINK_MIN_LEN holding less than a quarter of its capacity
// halves, as often as that still holds, but not below BUF_SHRINK_FLOOR.
void buf_shrink_if_underused(buf_t *buf);

// Stores a NUL just past the data, not counted in datalen, so that string
// functions can scan it. Returns 0, or -1 if the buffer may not grow.
[[nodiscard]] int buf_nul_terminate(buf_t *buf);

// A SOCKS request parsed from an application connection's input, with the
// reply prepared for it. One per application connection, created zeroed
// with it.
constexpr int SOCKS_REPLY_MAX = 1024;
constexpr int SOCKS_ADDRESS_MAX = 256;
struct socks_request_t {
  uint8_t socks_version = 0;  // 0 until known, then 4 or 5
  int reply_len = 0;          // bytes of reply to send before anything else
  uint8_t reply[SOCKS_REPLY_MAX] = {};
  int has_finished = 0;  // the final SOCKS reply has been sent
  char address[SOCKS_ADDRESS_MAX] = {};
  uint16_t port = 0;  // host byte order
};

// Takes one SOCKS 4, 4a or 5 request off the front of buf. Returns 1 when a
// whole request has been read and removed (req->address and req->port are
// set); 0 when more bytes are needed, or when a reply has been prepared in
// req->reply/reply_len that must reach the client before it goes on (the
// SOCKS 5 method selection, which is removed); -1 when the request is
// refused, leaving buf as it was (a reply, such as the page for a browser
// that took the SOCKS port for an HTTP proxy, may have been prepared for the
// caller to send before closing). Nothing the client sends can make it wait
// for more than a few hundred bytes.
[[nodiscard]] int fetch_from_buf_socks(buf_t *buf, socks_request_t *req);

// Takes one HTTP/1.0 message (headers ending in an empty line, then a body
// of Content-Length bytes, or of everything buffered when there is no
// Content-Length) off the front of buf. Returns 1 with the header block
// (through its empty line) in *headers_out and the body in *body_out, each
// when wanted (non-null), and the message removed from buf; 0 when the
// message is not complete yet; a negative refusal, with buf unchanged:
// HTTP_TOO_LARGE for a header block of max_headerlen bytes or more, or a
// body of max_bodylen bytes or more, when that part is wanted (a limit is
// not applied to a part that is not wanted); HTTP_MALFORMED for a
// Content-Length that is not a number (logged).
constexpr int HTTP_TOO_LARGE = -1;
constexpr int HTTP_MALFORMED = -2;
[[nodiscard]] int fetch_from_buf_http(buf_t *buf, std::string *headers_out, size_t max_headerlen,
                                      std::string *body_out, size_t max_bodylen);

// The page a browser gets when it uses the SOCKS port as an HTTP proxy.
extern const char SOCKS_HTTP_REFUSAL_PAGE[];

}  // namespace kiv
