// The FAKETIME setting from the environment, read for its speed factor, and
// the poll timeout rounded for it: no setting may crash the reader, give a
// factor that is not finite and at least 1, or a wait that is shorter than
// asked or not positive.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string setting(reinterpret_cast<const char *>(data), size);
  const double speed = kiv::clock_speed_factor_parse(setting.c_str());
  if (!std::isfinite(speed) || speed < 1) std::abort();
  for (int timeout : {1, 37, 999, 1000}) {
    const int wait = kiv::poll_timeout_for_clock_speed(timeout, speed);
    if (wait < timeout) std::abort();
  }
  return 0;
}
