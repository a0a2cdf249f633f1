// Test helper: collects every log line written while it lives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log.h"

namespace kiv {

class LogCapture {
 public:
  explicit LogCapture(int min_severity = SEVERITY_DEBUG) {
    stream_ = open_memstream(&buf_, &len_);
    log_add_stream(min_severity, SEVERITY_ERR, "<capture>", stream_);
    // Messages held back by a rate limit in an earlier test come out again.
    log_ratelim_reset_all();
  }
  ~LogCapture() {
    log_free_all();
    std::fclose(stream_);
    std::free(buf_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::string text() {
    std::fflush(stream_);
    return std::string(buf_, len_);
  }
  bool contains(const std::string &needle) { return text().find(needle) != std::string::npos; }
  size_t count(const std::string &needle) {
    std::string t = text();
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  char *buf_ = nullptr;
  size_t len_ = 0;
  FILE *stream_ = nullptr;
};

}  // namespace kiv
