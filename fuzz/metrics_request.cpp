// Judges arbitrary bytes as the start of a metrics request, whole and as
// every prefix a slow client could have sent so far: a prefix of a request
// that was judged is never judged differently from "need more" unless it is
// the whole head, and nothing is judged before the head is complete but an
// oversized one.
#include <cstdint>
#include <span>

#include "metrics.h"
#include "util.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const metrics_request_t whole = metrics_parse_request(in);
  if (size >= METRICS_REQUEST_MAX) kiv_assert(whole != metrics_request_t::need_more);
  // Every shorter prefix is either incomplete or already complete with the
  // same verdict once complete: judging grows monotonically with the bytes.
  bool complete = false;
  metrics_request_t first = metrics_request_t::need_more;
  for (size_t n = 0; n <= size && n <= METRICS_REQUEST_MAX + 1; ++n) {
    const metrics_request_t r = metrics_parse_request(in.first(n));
    if (!complete && r != metrics_request_t::need_more) {
      complete = true;
      first = r;
    }
    if (complete) kiv_assert(r == first);
  }
  return 0;
}
