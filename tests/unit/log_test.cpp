#include <gtest/gtest.h>

#include "log.h"

namespace kiv {
namespace {

TEST(LogTest, ParseSeverity) {
  EXPECT_EQ(log_parse_severity("WARN"), SEVERITY_WARN);
  EXPECT_EQ(log_parse_severity("warning"), -1);
  EXPECT_STREQ(log_severity_name(7), "UNKNOWN");
}

}  // namespace
}  // namespace kiv
