#include "buffers.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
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
  if (need > BUF_MAX_LEN) return -1;
  if (buf->len >= need) return 0;
  size_t new_len = static_cast<size_t>(buf->len) * 2;
  while (new_len < need) new_len *= 2;
  log_message(SEVERITY_DEBUG, "Growing buffer from %d to %d bytes.", static_cast<int>(buf->len),
              static_cast<int>(new_len));
  buf_resize(buf, new_len);
  return 0;
}

// Gives memory back once a large buffer has mostly drained, so that one
// burst does not pin memory for the life of a connection.
void buf_shrink_if_underused(buf_t *buf) {
  if (buf->datalen >= buf->len / 4 || buf->len < BUF_SHRINK_MIN_LEN) return;
  uint32_t new_len = buf->len / 2;
  while (buf->datalen < new_len / 4 && new_len / 2 > BUF_SHRINK_FLOOR) new_len /= 2;
  log_message(SEVERITY_DEBUG, "Shrinking buffer from %d to %d bytes.", static_cast<int>(buf->len),
              static_cast<int>(new_len));
  buf_resize(buf, new_len);
}

bool errno_would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

void buf_assert_ok(const buf_t *buf) {
  kiv_assert(buf);
  kiv_assert(buf->magic == BUFFER_MAGIC);
  kiv_assert(buf->mem);
  kiv_assert(buf->datalen <= buf->len);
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
  buf_remove_from_front(buf, static_cast<size_t>(n));
  log_message(SEVERITY_DEBUG, "%d: flushed %d bytes, %d ready to flush, %d remain.", s,
              static_cast<int>(n), *buf_flushlen, static_cast<int>(buf->datalen));
  return static_cast<int>(n);
}

int write_to_buf(const void *string, size_t string_len, buf_t *buf) {
  buf_assert_ok(buf);
  kiv_assert(string);
  size_t need = static_cast<size_t>(buf->datalen) + string_len;
  if (buf_ensure_capacity(buf, need) < 0) {
    log_message(SEVERITY_WARN, "buflen too small, can't hold %d bytes.",
                need > INT32_MAX ? INT32_MAX : static_cast<int>(need));
    return -1;
  }
  if (string_len) std::memcpy(buf->mem + buf->datalen, string, string_len);
  buf->datalen += static_cast<uint32_t>(string_len);
  log_message(SEVERITY_DEBUG, "added %d bytes to buf (now %d total).",
              static_cast<int>(string_len), static_cast<int>(buf->datalen));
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

void buf_remove_from_front(buf_t *buf, size_t n) {
  buf_assert_ok(buf);
  kiv_assert(n <= buf->datalen);
  buf->datalen -= static_cast<uint32_t>(n);
  if (buf->datalen) std::memmove(buf->mem, buf->mem + n, buf->datalen);
  buf_shrink_if_underused(buf);
}

int buf_nul_terminate(buf_t *buf) {
  buf_assert_ok(buf);
  if (buf_ensure_capacity(buf, static_cast<size_t>(buf->datalen) + 1) < 0) return -1;
  buf->mem[buf->datalen] = 0;
  return 0;
}

}  // namespace kiv
