// Feeds arbitrary bytes to the reading of a BEGIN cell's data, as an exit
// gets it (at most one relay payload): either it is refused with nothing
// set, or it yields a host (no NUL in it) and a port of 1 to 65535 that read
// back as the text before the first NUL, "host:port".
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "exit.h"
#include "or.h"
#include "util.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > RELAY_PAYLOAD_SIZE) size = RELAY_PAYLOAD_SIZE;
  std::string host = "untouched";
  uint16_t port = 7;
  const begin_parse_result_t r =
      exit_begin_parse(std::span<const uint8_t>(data, size), &host, &port);
  if (r != begin_parse_result_t::ok) {
    kiv_assert(host == "untouched" && port == 7);
    return 0;
  }
  kiv_assert(port >= 1);
  kiv_assert(host.find('\0') == std::string::npos);
  const void *nul = std::memchr(data, '\0', size);
  kiv_assert(nul);
  const std::string text(reinterpret_cast<const char *>(data),
                         static_cast<const uint8_t *>(nul) - data);
  // Leading zeros may differ ("080"), nothing else.
  kiv_assert(text.substr(0, host.size() + 1) == host + ":");
  kiv_assert(std::stoul(text.substr(host.size() + 1)) == port);
  return 0;
}
