// The directory protocol's reading of requests and responses: arbitrary
// bytes framed with the directory's limits, then read as a request line
// (its URL) and as a response status line, as the server and the client
// read them.
#include <cstdint>
#include <string>

#include "buffers.h"
#include "directory.h"
#include "util.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  buf_ptr buf(buf_new());
  if (write_to_buf(data, size, buf.get()) < 0) return 0;
  std::string headers, body;
  std::string text(reinterpret_cast<const char *>(data), size);
  if (fetch_from_buf_http(buf.get(), &headers, DIR_MAX_HEADERS_LEN, &body, DIR_MAX_BODY_LEN) == 1)
    text = headers;

  std::string url;
  if (parse_http_url(text, &url) == 0) {
    kiv_assert(!url.empty());
    kiv_assert(url.find_first_of(" \t\r\n#") == std::string::npos);
    kiv_assert(text.find(url) != std::string::npos);
  }
  int code = 0;
  if (parse_http_status(text, &code) == 0) kiv_assert(code >= 100 && code < 600);
  return 0;
}
