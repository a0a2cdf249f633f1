// Frames arbitrary bytes as a stream of HTTP messages, in pieces. The first
// two input bytes choose the header and body limits (and whether each part
// is wanted), so small limits and the unlimited paths are both reached.
#include <cstdint>
#include <string>

#include "buffers.h"
#include "util.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const size_t header_limit = (data[0] & 0x7F) * 8 + 1;
  const size_t body_limit = (data[1] & 0x7F) * 8 + 1;
  const bool want_headers = data[0] & 0x80;
  const bool want_body = data[1] & 0x80;
  const size_t piece = data[2] % 64 + 1;
  data += 3;
  size -= 3;

  buf_ptr buf(buf_new());
  size_t fed = 0;
  while (fed < size) {
    const size_t n = size - fed < piece ? size - fed : piece;
    if (write_to_buf(data + fed, n, buf.get()) < 0) return 0;
    fed += n;
    for (;;) {
      std::string headers, body;
      const size_t before = buf_datalen(buf.get());
      const int r = fetch_from_buf_http(buf.get(), want_headers ? &headers : nullptr, header_limit,
                                        want_body ? &body : nullptr, body_limit);
      if (r == HTTP_TOO_LARGE || r == HTTP_MALFORMED) {
        kiv_assert(buf_datalen(buf.get()) == before);
        return 0;
      }
      if (r == 0) {
        kiv_assert(buf_datalen(buf.get()) == before);
        break;
      }
      kiv_assert(r == 1);
      const size_t taken = before - buf_datalen(buf.get());
      if (want_headers) {
        kiv_assert(headers.size() < header_limit);
        kiv_assert(headers.size() >= 4 && headers.compare(headers.size() - 4, 4, "\r\n\r\n") == 0);
      }
      if (want_body) kiv_assert(body.size() < body_limit);
      if (want_headers && want_body) kiv_assert(taken == headers.size() + body.size());
    }
  }
  return 0;
}
