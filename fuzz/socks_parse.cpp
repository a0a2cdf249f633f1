// Feeds arbitrary bytes to the SOCKS parser the way the application side
// does: in pieces, sending (here: dropping) any prepared reply, until the
// parser takes a request or refuses. The first input byte sets the piece
// size, so one-byte-at-a-time delivery is covered too.
#include <cstdint>
#include <cstring>

#include "buffers.h"
#include "util.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = (data[0] % 16) + 1;
  ++data;
  --size;

  buf_ptr buf(buf_new());
  socks_request_t req;
  size_t fed = 0;
  while (fed < size) {
    const size_t n = size - fed < piece ? size - fed : piece;
    if (write_to_buf(data + fed, n, buf.get()) < 0) return 0;
    fed += n;

    const size_t before = buf_datalen(buf.get());
    const int r = fetch_from_buf_socks(buf.get(), &req);
    kiv_assert(req.reply_len >= 0 && req.reply_len <= SOCKS_REPLY_MAX);
    if (r == 1) {
      // A request: a terminated address, and something was taken.
      kiv_assert(std::memchr(req.address, 0, sizeof req.address) != nullptr);
      kiv_assert(buf_datalen(buf.get()) < before);
      return 0;
    }
    if (r == -1) {
      // Refused with the buffer as it was.
      kiv_assert(buf_datalen(buf.get()) == before);
      return 0;
    }
    kiv_assert(r == 0);
    req.reply_len = 0;  // the prepared reply has been sent
  }
  return 0;
}
