#include "util.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "log.h"

namespace kiv {

void assert_failed(const char *file, int line, const char *fn, const char *expr) {
  log_message(SEVERITY_ERR, "%s:%d: %s: Assertion %s failed; aborting.", file, line,
              fn ? fn : "???", expr);
  std::abort();
}

void out_of_memory() {
  log_message(SEVERITY_ERR, "Out of memory. Dying.");
  std::exit(1);
}

void install_out_of_memory_handler() { std::set_new_handler(out_of_memory); }

void *mem_alloc(size_t size) {
  void *p = std::malloc(size ? size : 1);
  if (!p) out_of_memory();
  return p;
}

void *mem_alloc_zero(size_t size) {
  void *p = mem_alloc(size);
  std::memset(p, 0, size ? size : 1);
  return p;
}

void *mem_realloc(void *ptr, size_t size) {
  void *p = std::realloc(ptr, size ? size : 1);
  if (!p) out_of_memory();
  return p;
}

char *mem_strdup(const char *s) {
  kiv_assert(s);
  char *p = ::strdup(s);
  if (!p) out_of_memory();
  return p;
}

char *mem_strndup(const char *s, size_t n) {
  kiv_assert(s);
  char *p = static_cast<char *>(mem_alloc_zero(n + 1));
  std::strncpy(p, s, n);
  return p;
}

}  // namespace kiv
