// Feeds arbitrary bytes (at most one relay payload) to the reading of a
// CONNECTED cell's data, as a client gets it from an exit or a hidden
// service of any version: the address is the first four bytes when there
// are four, the flags the fifth when there is one, and whatever follows is
// ignored. What the writer makes reads back the same, in every form.
#include <cstdint>
#include <span>

#include "connection_edge.h"
#include "or.h"
#include "util.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > RELAY_PAYLOAD_SIZE) size = RELAY_PAYLOAD_SIZE;
  uint32_t addr = 1;
  uint8_t flags = 1;
  edge_connected_payload_read(std::span<const uint8_t>(data, size), &addr, &flags);
  if (size < CONNECTED_ADDR_LEN) {
    kiv_assert(addr == 0 && flags == 0);
  } else {
    const uint32_t expected = static_cast<uint32_t>(data[0]) << 24 |
                              static_cast<uint32_t>(data[1]) << 16 |
                              static_cast<uint32_t>(data[2]) << 8 | data[3];
    kiv_assert(addr == expected);
    kiv_assert(flags == (size > CONNECTED_ADDR_LEN ? data[CONNECTED_ADDR_LEN] : 0));
  }

  // Round trip of what this version writes, from the address just read.
  for (const bool rend : {false, true}) {
    for (const bool half_close : {false, true}) {
      uint8_t out[CONNECTED_PAYLOAD_LEN];
      const size_t n = edge_connected_payload_write(addr, rend, half_close, out);
      uint32_t back_addr = 1;
      uint8_t back_flags = 1;
      edge_connected_payload_read(std::span<const uint8_t>(out, n), &back_addr, &back_flags);
      kiv_assert(back_addr == (rend ? 0 : addr));
      kiv_assert(back_flags == (half_close ? CONNECTED_FLAG_HALF_CLOSE : 0));
      // Without the extension, exactly what version 0.0.7 sends.
      if (!half_close) kiv_assert(n == (rend ? 0 : CONNECTED_ADDR_LEN));
    }
  }
  return 0;
}
