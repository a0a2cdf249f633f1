// Router descriptors written and signed (what they say is checked by
// reading them back, in routerparse_test).
#include "routerwrite.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "log_capture.h"
#include "router_fixture.h"

namespace kiv {
namespace {

using fixture::make_router;
using fixture::test_key;

constexpr time_t T0 = 1086091200;  // 2004-06-01 12:00:00

TEST(RouterWriteTest, DescriptorWriteRefusesWrongKeyAndSmallBuffers) {
  auto r = make_router("Alice", test_key(0), test_key(1), T0, fixture::policy10());
  char buf[8192];
  {
    LogCapture log;
    EXPECT_EQ(descriptor_write(buf, sizeof(buf), r.get(), test_key(2)), -1);
    EXPECT_TRUE(log.contains("Tried to sign a router with a private key that didn't match router's public key!"));
  }
  const int full = descriptor_write(buf, sizeof(buf), r.get(), test_key(0));
  ASSERT_GT(full, 0);
  // Every buffer too small for the text, its NUL and the room kept for the
  // signature fails cleanly; heap buffers of exactly each size let the
  // sanitizers see any overrun.
  int smallest_ok = 0;
  for (int size = 1; size <= full + static_cast<int>(DESCRIPTOR_SIGNATURE_ROOM); ++size) {
    std::vector<char> small(static_cast<size_t>(size));
    const int n = descriptor_write(small.data(), small.size(), r.get(), test_key(0));
    if (n != -1) {
      EXPECT_EQ(n, full) << size;
      if (!smallest_ok) smallest_ok = size;
    } else {
      EXPECT_EQ(smallest_ok, 0) << size;  // once it fits it keeps fitting
    }
  }
  EXPECT_GT(smallest_ok, full);
}

}  // namespace
}  // namespace kiv
