// Configuration text through the line reader and the keyword table: no input
// may crash, leak, or leave the options record inconsistent.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> text(data, data + size);
  FILE *f = fmemopen(text.data(), text.size(), "r");
  if (!f) return 0;
  kiv::option_line_t *lines = kiv::option_lines_read_file(f);
  fclose(f);
  kiv::options_t opts;
  kiv::options_reset(&opts);
  (void)kiv::options_apply_lines(&opts, lines);
  kiv::option_lines_release(lines);
  kiv::options_release(&opts);
  return 0;
}
