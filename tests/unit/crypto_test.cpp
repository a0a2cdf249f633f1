// What the cryptographic modules share: reporting the library's errors.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "crypto.h"
#include "log.h"
#include "log_capture.h"

namespace kiv {
namespace {

TEST(CryptoStartupTest, ReportErrorsDrainsTheQueue) {
  crypto_startup();
  LogCapture log;
  ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
  crypto_report_errors(SEVERITY_WARN, "testing");
  ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
  crypto_report_errors(SEVERITY_WARN, nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_TRUE(log.contains("crypto error while testing: data too large for key size (in rsa routines:"));
  EXPECT_TRUE(log.contains("crypto error: data too large for key size (in rsa routines:"));
}

}  // namespace
}  // namespace kiv
