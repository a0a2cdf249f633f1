// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "log.h"

namespace kiv {

// Collects every log line of the given severities in a temporary file for
// the life of the object. Dropping it removes every log destination.
class LogCapture {
 public:
  explicit LogCapture(int min_severity = SEVERITY_DEBUG, int max_severity = SEVERITY_ERR)
      : file_(std::tmpfile()) {
    log_add_stream(min_severity, max_severity, "<capture>", file_);
  }
  ~LogCapture() {
    log_free_all();
    std::fclose(file_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::string text() const {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) out.append(chunk, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }

 private:
  FILE *file_;
};

}  // namespace kiv

// A fatal assertion of our own code: the process logs the assertion line at
// err and aborts. The statement runs in a child with its log going to stderr.
#define EXPECT_KIV_ASSERT(statement, regex)                                          \
  EXPECT_DEATH(                                                                       \
      {                                                                               \
        ::kiv::log_add_stream(::kiv::SEVERITY_ERR, ::kiv::SEVERITY_ERR, "<stderr>", stderr); \
        statement;                                                                    \
      },                                                                              \
      regex)
