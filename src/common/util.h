// General-purpose helpers: allocation that never fails, the assertion used
// throughout the program, bounded strings, hex, ordered lists, string maps.
// Nothing here knows about the network and nothing here locks: a list or a
// map belongs to whoever created it.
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
// A block of n+1 bytes: the first n bytes of s (fewer if s is shorter, the
// rest zero) and a NUL at offset n.
char *mem_strndup(const char *s, size_t n);
[[noreturn]] void out_of_memory();
// Makes every failed C++ allocation (operator new) end the process the same way.
void install_out_of_memory_handler();

// ---------------------------------------------------------------------------
// Strings

// BSD semantics: copy or append into a buffer of total size `size`, always
// NUL-terminating when size is non-zero. They return the length the whole
// result would have had, so result >= size means it was cut.
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);

// Lower-cases s in place, byte by byte.
void str_lower(char *s);

// The first position that is neither white space nor inside a "#" comment
// (which runs to the next newline); stops at the terminating NUL.
const char *skip_space_and_comments(const char *s);
// The first position that is neither a blank nor a tab.
const char *skip_blanks(const char *s);
// The first position holding white space, "#" or the terminating NUL.
const char *find_space_or_comment(const char *s);
inline char *skip_space_and_comments(char *s) {
  return const_cast<char *>(skip_space_and_comments(static_cast<const char *>(s)));
}
inline char *skip_blanks(char *s) {
  return const_cast<char *>(skip_blanks(static_cast<const char *>(s)));
}
inline char *find_space_or_comment(char *s) {
  return const_cast<char *>(find_space_or_comment(static_cast<const char *>(s)));
}

// ---------------------------------------------------------------------------
// Hexadecimal

// Writes two lower-case digits per byte of from[0..n) into `to`, which must
// hold at least 2n+1 bytes, and a terminating NUL.
void hex_encode(const void *from, int n, char *to);
// The hex of at most the first HEX_STR_MAX_BYTES bytes, in a static buffer
// that the next call overwrites. For log messages on the main thread only.
constexpr int HEX_STR_MAX_BYTES = 32;
const char *hex_str(const void *from, int n);

// ---------------------------------------------------------------------------
// Ordered lists of borrowed pointers. Null elements may be stored. Indices
// outside the valid range are fatal assertions.

constexpr int SLIST_INITIAL_CAPACITY = 32;

struct slist_t {
  void **items = nullptr;
  int num_used = 0;
  int capacity = 0;

  slist_t() = default;
  slist_t(const slist_t &) = delete;
  slist_t &operator=(const slist_t &) = delete;
};

slist_t *slist_new();
// Frees the slot array and the list, never the elements.
void slist_free(slist_t *sl);
// Never goes below num_used; reallocates only when the capacity changes.
void slist_set_capacity(slist_t *sl, int n);
void slist_clear(slist_t *sl);
int slist_len(const slist_t *sl);
void slist_add(slist_t *sl, void *element);
void slist_add_all(slist_t *sl, const slist_t *s2);
void slist_insert(slist_t *sl, int idx, void *element);
void *slist_get(const slist_t *sl, int idx);
// Returns the element replaced.
void *slist_set(slist_t *sl, int idx, void *element);
// Removes and returns; the last element fills the hole.
void *slist_del(slist_t *sl, int idx);
// Removes and returns; later elements shift down.
void *slist_del_keep_order(slist_t *sl, int idx);
bool slist_contains(const slist_t *sl, const void *element);
// Removes every occurrence (holes filled from the end); null removes nothing.
void slist_remove(slist_t *sl, const void *element);
bool slist_overlaps(const slist_t *sl1, const slist_t *sl2);
// Keeps in sl1 only the elements that are also in sl2.
void slist_keep_common(slist_t *sl1, const slist_t *sl2);
// Removes from sl1 every element of sl2.
void slist_remove_all_of(slist_t *sl1, const slist_t *sl2);
// A uniformly random element, or null for an empty list.
void *slist_choose(const slist_t *sl);

// ---------------------------------------------------------------------------
// String maps: keys are copied and owned by the map, values are borrowed and
// never null, so a null lookup result always means "absent". Kept as a
// top-down splay tree ordered by strcmp: every operation brings the key it
// touches to the root, so recently used keys are the cheapest to find.

struct string_map_entry_t {
  string_map_entry_t *left = nullptr;
  string_map_entry_t *right = nullptr;
  char *key = nullptr;
  void *value = nullptr;
};

struct string_map_t {
  string_map_entry_t *root = nullptr;

  string_map_t() = default;
  string_map_t(const string_map_t &) = delete;
  string_map_t &operator=(const string_map_t &) = delete;
};

// An iterator is a pointer to the current entry, null once past the end.
using string_map_iter_t = string_map_entry_t;

string_map_t *string_map_new();
// Frees the map, its entries and key copies; values are the caller's. If
// free_val is given it is called on every value first.
void string_map_free(string_map_t *map, void (*free_val)(void *));
// Returns the old value when the key was present, else null.
void *string_map_set(string_map_t *map, const char *key, void *val);
void *string_map_get(string_map_t *map, const char *key);
// Returns the old value (now the caller's), or null if absent.
void *string_map_remove(string_map_t *map, const char *key);
// As above on a lower-cased copy of the key.
void *string_map_set_lc(string_map_t *map, const char *key, void *val);
void *string_map_get_lc(string_map_t *map, const char *key);
void *string_map_remove_lc(string_map_t *map, const char *key);
// Calls fn on every entry in ascending key order; fn returns the value to
// keep, or null to have the entry removed (the old value is fn's concern).
void string_map_foreach(string_map_t *map, void *(*fn)(const char *key, void *val, void *data),
                        void *data);
string_map_iter_t *string_map_iter_init(string_map_t *map);
string_map_iter_t *string_map_iter_next(string_map_t *map, string_map_iter_t *iter);
// Advances and removes the entry left behind (its value is not freed).
string_map_iter_t *string_map_iter_next_remove(string_map_t *map, string_map_iter_t *iter);
// The key is the map's own copy: do not free or change it.
void string_map_iter_get(string_map_iter_t *iter, const char **keyp, void **valp);
bool string_map_iter_done(const string_map_iter_t *iter);

}  // namespace kiv
