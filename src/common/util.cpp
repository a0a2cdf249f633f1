/*
 * Provides allocation wrappers that end the process instead of returning null, bounded string
 * copying, text scanning and hex helpers, unordered pointer lists, and maps from C strings to
 * non-null values. The lists grow by doubling and mostly delete by moving the last element into
 * the hole, so their order is not kept unless a *_keep_order or insert call is used. The maps are
 * top-down splay trees: every lookup, even a get, moves the found or nearest entry to the root, so
 * the map is changed by reads. Iteration walks entries in ascending strcmp order by re-splaying
 * the current entry and taking the leftmost node of its right subtree.
 */
#include "util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto_random.h"
#include "log.h"

namespace kiv {

void assert_failed(const char *file, int line, const char *fn, const char *expr) {
  log_message(SEVERITY_ERR, "%s:%d: %s: Assertion %s failed; aborting.", file, line,
              fn ? fn : "???", expr);
  std::abort();
}

void out_of_memory() {
  log_message(SEVERITY_ERR, "Out of memory. Dying.");
  // Exits with status 1 rather than aborting, so allocation failure ends the process without a
  // core dump.
  std::exit(1);
}

// Routes operator new failures here as well; out_of_memory never returns, so new never throws
// bad_alloc afterwards.
void install_out_of_memory_handler() { std::set_new_handler(out_of_memory); }

void *mem_alloc(size_t size) {
  // A zero size asks for one byte so that a null result can only mean failure.
  void *p = std::malloc(size ? size : 1);
  if (!p) out_of_memory();
  return p;
}

void *mem_alloc_zero(size_t size) {
  void *p = mem_alloc(size);
  // Clears the same one byte that mem_alloc reserved for a zero size.
  std::memset(p, 0, size ? size : 1);
  return p;
}

void *mem_realloc(void *ptr, size_t size) {
  // Asking for one byte instead of zero keeps realloc from freeing ptr and returning null.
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
  // The buffer is zeroed, so the copy is always terminated: s = "abc", n = 5 gives "abc" followed
  // by NULs, and n = 2 gives "ab".
  char *p = static_cast<char *>(mem_alloc_zero(n + 1));
  std::strncpy(p, s, n);
  return p;
}


// ---------------------------------------------------------------------------
// Strings

size_t strlcpy(char *dst, const char *src, size_t size) {
  // Returns the full source length so callers detect truncation as result >= size: size 4 and
  // "hello" store "hel" and return 5. Size 0 writes nothing.
  size_t srclen = std::strlen(src);
  if (size) {
    size_t n = srclen < size - 1 ? srclen : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return srclen;
}

size_t strlcat(char *dst, const char *src, size_t size) {
  size_t dlen = ::strnlen(dst, size);
  size_t srclen = std::strlen(src);
  // No NUL within size: there is no room at all, and nothing may be written.
  if (dlen == size) return size + srclen;
  // One byte is kept for the NUL: size 8, dst "abc" and src "hello" leave room 4, store "abchell"
  // and return 8.
  size_t room = size - dlen - 1;
  size_t n = srclen < room ? srclen : room;
  std::memcpy(dst + dlen, src, n);
  dst[dlen + n] = '\0';
  return dlen + srclen;
}

void str_lower(char *s) {
  for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

const char *skip_space_and_comments(const char *s) {
  for (;;) {
    // A comment is skipped up to its line feed, which the next pass consumes as space; the NUL
    // stops the loop because it is neither space nor "#".
    if (std::isspace(static_cast<unsigned char>(*s))) {
      ++s;
    } else if (*s == '#') {
      while (*s && *s != '\n') ++s;
    } else {
      return s;
    }
  }
}

const char *skip_blanks(const char *s) {
  while (*s == ' ' || *s == '\t') ++s;
  return s;
}

const char *find_space_or_comment(const char *s) {
  while (*s && *s != '#' && !std::isspace(static_cast<unsigned char>(*s))) ++s;
  return s;
}

// ---------------------------------------------------------------------------
// Hexadecimal

void hex_encode(const void *from, int n, char *to) {
  // `to` must hold 2n + 1 bytes: two lowercase digits per byte and the NUL.
  kiv_assert(from && to && n >= 0);
  static const char digits[] = "0123456789abcdef";
  const auto *p = static_cast<const unsigned char *>(from);
  for (int i = 0; i < n; ++i) {
    *to++ = digits[p[i] >> 4];
    *to++ = digits[p[i] & 0xf];
  }
  *to = '\0';
}

const char *hex_str(const void *from, int n) {
  // One static buffer serves every call, so each call overwrites the previous result; inputs
  // longer than HEX_STR_MAX_BYTES are cut to that many bytes.
  static char buf[HEX_STR_MAX_BYTES * 2 + 1];
  hex_encode(from, n > HEX_STR_MAX_BYTES ? HEX_STR_MAX_BYTES : n, buf);
  return buf;
}

// ---------------------------------------------------------------------------
// Ordered lists

namespace {

void slist_grow_if_full(slist_t *sl) {
  if (sl->num_used < sl->capacity) return;
  // A list whose capacity was set to 0 must still be able to grow.
  kiv_assert(sl->capacity < (1 << 29));
  // Capacity 0 becomes 1, otherwise it doubles (4 to 8); the assertion keeps the doubled count and
  // byte size from overflowing.
  int n = sl->capacity ? sl->capacity * 2 : 1;
  sl->items = static_cast<void **>(mem_realloc(sl->items, sizeof(void *) * n));
  sl->capacity = n;
}

}  // namespace

slist_t *slist_new() {
  auto *sl = new slist_t;
  sl->capacity = SLIST_INITIAL_CAPACITY;
  sl->items = static_cast<void **>(mem_alloc(sizeof(void *) * sl->capacity));
  return sl;
}

void slist_free(slist_t *sl) {
  if (!sl) return;
  std::free(sl->items);
  delete sl;
}

void slist_set_capacity(slist_t *sl, int n) {
  kiv_assert(sl);
  // The capacity never drops below the number of elements held.
  if (n < sl->num_used) n = sl->num_used;
  if (n == sl->capacity) return;
  sl->items = static_cast<void **>(mem_realloc(sl->items, sizeof(void *) * n));
  sl->capacity = n;
}

// Keeps the array and capacity; the elements themselves are not freed.
void slist_clear(slist_t *sl) { sl->num_used = 0; }

int slist_len(const slist_t *sl) { return sl->num_used; }

void slist_add(slist_t *sl, void *element) {
  slist_grow_if_full(sl);
  sl->items[sl->num_used++] = element;
}

void slist_add_all(slist_t *sl, const slist_t *s2) {
  for (int i = 0; i < s2->num_used; ++i) slist_add(sl, s2->items[i]);
}

void slist_insert(slist_t *sl, int idx, void *element) {
  kiv_assert(sl && idx >= 0 && idx <= sl->num_used);
  if (idx == sl->num_used) {
    slist_add(sl, element);
    return;
  }
  slist_grow_if_full(sl);
  // Shifts the tail up by one so that every element after idx keeps its relative order.
  std::memmove(sl->items + idx + 1, sl->items + idx, sizeof(void *) * (sl->num_used - idx));
  sl->items[idx] = element;
  ++sl->num_used;
}

void *slist_get(const slist_t *sl, int idx) {
  kiv_assert(sl && idx>=0 && idx < sl->num_used);
  return sl->items[idx];
}

void *slist_set(slist_t *sl, int idx, void *element) {
  kiv_assert(sl && idx>=0 && idx < sl->num_used);
  void *old = sl->items[idx];
  sl->items[idx] = element;
  return old;
}

void *slist_del(slist_t *sl, int idx) {
  kiv_assert(sl && idx>=0 && idx < sl->num_used);
  void *old = sl->items[idx];
  // Constant time: [a,b,c,d] with idx 1 becomes [a,d,c].
  sl->items[idx] = sl->items[--sl->num_used];
  return old;
}

void *slist_del_keep_order(slist_t *sl, int idx) {
  kiv_assert(sl && idx>=0 && idx < sl->num_used);
  void *old = sl->items[idx];
  --sl->num_used;
  // Shifts the tail down by one, costing time linear in the elements after idx.
  std::memmove(sl->items + idx, sl->items + idx + 1, sizeof(void *) * (sl->num_used - idx));
  return old;
}

bool slist_contains(const slist_t *sl, const void *element) {
  for (int i = 0; i < sl->num_used; ++i)
    if (sl->items[i] == element) return true;
  return false;
}

void slist_remove(slist_t *sl, const void *element) {
  // A null element is ignored; every occurrence of a non-null one is removed.
  if (!element) return;
  for (int i = 0; i < sl->num_used; ++i) {
    if (sl->items[i] == element) {
      sl->items[i] = sl->items[--sl->num_used];
      --i;  // look again at the element that moved into the hole
    }
  }
}

bool slist_overlaps(const slist_t *sl1, const slist_t *sl2) {
  for (int i = 0; i < sl2->num_used; ++i)
    if (slist_contains(sl1, sl2->items[i])) return true;
  return false;
}

// Quadratic: each element of sl1 is searched for in sl2, and the survivors' order may change.
void slist_keep_common(slist_t *sl1, const slist_t *sl2) {
  for (int i = 0; i < sl1->num_used; ++i) {
    if (!slist_contains(sl2, sl1->items[i])) {
      sl1->items[i] = sl1->items[--sl1->num_used];
      --i;
    }
  }
}

void slist_remove_all_of(slist_t *sl1, const slist_t *sl2) {
  for (int i = 0; i < sl2->num_used; ++i) slist_remove(sl1, sl2->items[i]);
}

void *slist_choose(const slist_t *sl) {
  if (sl->num_used == 0) return nullptr;
  // Returns null for an empty list, otherwise an element at an index drawn by crypto_random_below
  // over the count.
  return sl->items[crypto_random_below(static_cast<unsigned>(sl->num_used))];
}

// ---------------------------------------------------------------------------
// String maps

namespace {

// Top-down splay (Sleator and Tarjan): brings the entry for key, or the last
// entry on the search path for it, to the root of the tree t.
string_map_entry_t *splay(string_map_entry_t *t, const char *key) {
  if (!t) return t;
  // The header's right pointer collects the tree of smaller keys and its left pointer the tree of
  // larger ones; both are attached under the new root at the end.
  string_map_entry_t header;
  string_map_entry_t *l = &header, *r = &header;
  for (;;) {
    int c = std::strcmp(key, t->key);
    if (c < 0) {
      if (!t->left) break;
      // Zig-zig case: rotating first halves the depth of long left paths.
      if (std::strcmp(key, t->left->key) < 0) {  // rotate right
        string_map_entry_t *y = t->left;
        t->left = y->right;
        y->right = t;
        t = y;
        if (!t->left) break;
      }
      r->left = t;  // link right
      r = t;
      t = t->left;
    } else if (c > 0) {
      if (!t->right) break;
      if (std::strcmp(key, t->right->key) > 0) {  // rotate left
        string_map_entry_t *y = t->right;
        t->right = y->left;
        y->left = t;
        t = y;
        if (!t->right) break;
      }
      l->right = t;  // link left
      l = t;
      t = t->right;
    } else {
      break;
    }
  }
  // Hangs the remaining subtrees of the new root onto the collected trees, then those trees under
  // the root.
  l->right = t->left;
  r->left = t->right;
  t->left = header.right;
  t->right = header.left;
  return t;
}

// Unlinks the root, which the caller has just splayed to the top, and frees
// it and its key copy. Returns its value.
void *remove_root(string_map_t *map) {
  string_map_entry_t *old = map->root;
  if (!old->left) {
    map->root = old->right;
  } else {
    // Every key on the left is smaller, so this brings the largest of them up,
    // leaving its right side free for the old right subtree.
    string_map_entry_t *x = splay(old->left, old->key);
    x->right = old->right;
    map->root = x;
  }
  void *val = old->value;
  // Keys are heap copies made by string_map_set.
  std::free(old->key);
  delete old;
  return val;
}

string_map_entry_t *leftmost(string_map_entry_t *t) {
  if (t)
    while (t->left) t = t->left;
  return t;
}

// The key lower-cased into a heap copy that the caller frees.
char *lower_copy(const char *key) {
  char *lc = mem_strdup(key);
  str_lower(lc);
  return lc;
}

}  // namespace

string_map_t *string_map_new() { return new string_map_t; }

void string_map_free(string_map_t *map, void (*free_val)(void *)) {
  if (!map) return;
  while (map->root) {
    void *val = remove_root(map);
    if (free_val) free_val(val);
  }
  delete map;
}

void *string_map_set(string_map_t *map, const char *key, void *val) {
  // Values must be non-null because get and remove use null to mean absent.
  kiv_assert(map && key && val);
  map->root = splay(map->root, key);
  string_map_entry_t *t = map->root;
  int c = t ? std::strcmp(key, t->key) : 0;
  if (t && c == 0) {
    void *old = t->value;
    t->value = val;
    return old;
  }
  auto *n = new string_map_entry_t;
  n->key = mem_strdup(key);
  n->value = val;
  if (t) {
    // After the splay, t is the nearest key: if the new key is smaller, t with its right subtree
    // goes right of n and t's left subtree goes left of n.
    if (c < 0) {
      n->left = t->left;
      n->right = t;
      t->left = nullptr;
    } else {
      n->right = t->right;
      n->left = t;
      t->right = nullptr;
    }
  }
  map->root = n;
  return nullptr;
}

void *string_map_get(string_map_t *map, const char *key) {
  kiv_assert(map && key);
  // Even a lookup restructures the tree, bringing the key or its nearest neighbour to the root.
  map->root = splay(map->root, key);
  if (map->root && std::strcmp(key, map->root->key) == 0) return map->root->value;
  return nullptr;
}

void *string_map_remove(string_map_t *map, const char *key) {
  kiv_assert(map && key);
  map->root = splay(map->root, key);
  if (!map->root || std::strcmp(key, map->root->key) != 0) return nullptr;
  return remove_root(map);
}

void *string_map_set_lc(string_map_t *map, const char *key, void *val) {
  kiv_assert(map && key && val);
  // Stores under a lowercase copy; lookups are case-insensitive only when every access goes
  // through the *_lc calls.
  char *lc = lower_copy(key);
  void *old = string_map_set(map, lc, val);
  std::free(lc);
  return old;
}

void *string_map_get_lc(string_map_t *map, const char *key) {
  kiv_assert(map && key);
  char *lc = lower_copy(key);
  void *val = string_map_get(map, lc);
  std::free(lc);
  return val;
}

void *string_map_remove_lc(string_map_t *map, const char *key) {
  kiv_assert(map && key);
  char *lc = lower_copy(key);
  void *val = string_map_remove(map, lc);
  std::free(lc);
  return val;
}

void string_map_foreach(string_map_t *map, void *(*fn)(const char *key, void *val, void *data),
                        void *data) {
  kiv_assert(map && fn);
  string_map_entry_t *cur = string_map_iter_init(map);
  while (cur) {
    // Find the successor first: removing cur reshapes the tree.
    map->root = splay(map->root, cur->key);
    string_map_entry_t *next = leftmost(map->root->right);
    // A non-null return replaces the value; null removes the entry.
    void *keep = fn(cur->key, cur->value, data);
    if (keep) {
      cur->value = keep;
    } else {
      // fn may have reached the map through data and reshaped it, and remove_root unlinks only the
      // root, so cur is splayed up again.
      map->root = splay(map->root, cur->key);
      (void)remove_root(map);
    }
    // next stays valid because removing cur frees only cur.
    cur = next;
  }
}

string_map_iter_t *string_map_iter_init(string_map_t *map) {
  kiv_assert(map);
  string_map_entry_t *first = leftmost(map->root);
  // The iterator is the entry itself, splayed to the root so that the first iter_next finds it
  // there cheaply.
  if (first) map->root = splay(map->root, first->key);
  return first;
}

string_map_iter_t *string_map_iter_next(string_map_t *map, string_map_iter_t *iter) {
  kiv_assert(map && iter);
  // With iter at the root, its successor is the leftmost entry of the right subtree; null ends the
  // walk.
  map->root = splay(map->root, iter->key);
  return leftmost(map->root->right);
}

string_map_iter_t *string_map_iter_next_remove(string_map_t *map, string_map_iter_t *iter) {
  kiv_assert(map && iter);
  string_map_entry_t *next = string_map_iter_next(map, iter);
  // iter is the root now.
  (void)remove_root(map);
  return next;
}

void string_map_iter_get(string_map_iter_t *iter, const char **keyp, void **valp) {
  kiv_assert(iter && keyp && valp);
  *keyp = iter->key;
  *valp = iter->value;
}

// The walk ends when the iterator is null.
bool string_map_iter_done(const string_map_iter_t *iter) { return iter == nullptr; }

}  // namespace kiv
