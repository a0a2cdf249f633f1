// General-purpose helpers: allocation that never fails, the assertion used
// throughout the program, bounded strings, hex, ordered lists, string maps.
#pragma once

#include <cstddef>

namespace kiv {

// Logs "%s:%d: %s: Assertion %s failed; aborting." at err and aborts.
[[noreturn]] void assert_failed(const char *file, int line, const char *fn, const char *expr);

#define kiv_assert(expr)                                                      \
  do {                                                                        \
    if (!(expr)) ::kiv::assert_failed(__FILE__, __LINE__, __func__, #expr);   \
  } while (0)

// Allocation helpers. On exhaustion they log err "Out of memory. Dying." and
// end the process with status 1; callers never test for failure. Blocks are
// released with std::free.
void *mem_alloc(size_t size);
void *mem_alloc_zero(size_t size);
void *mem_realloc(void *ptr, size_t size);
char *mem_strdup(const char *s);
char *mem_strndup(const char *s, size_t n);
[[noreturn]] void out_of_memory();
// Makes every failed C++ allocation (operator new) end the process the same way.
void install_out_of_memory_handler();

}  // namespace kiv
