// Compact storage for records that are read by the thousand (a directory
// brings a thousand routers with a dozen exit-policy entries each) and
// replaced wholesale when the next one arrives.
//
// block_pool_t recycles fixed-size blocks through a per-thread free list, so
// that building a record after freeing its predecessor costs a pointer pop
// instead of a trip through the general allocator. inline_string_t keeps a
// short text inside its record and only a longer one on the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "util.h"

namespace kiv {

// Blocks of BlockSize bytes. Every block is an ordinary heap block, so one
// may be released on any thread; released blocks wait on that thread's free
// list (at most MaxFree of them) and go back to the heap when the thread
// ends. Use it from a record's class-specific operator new and delete.
template <size_t BlockSize, size_t MaxFree>
class block_pool_t {
  static_assert(BlockSize >= sizeof(void *), "a free block holds the link to the next one");

 public:
  static void *allocate() {
    free_list_t &l = tl_free;
    if (node_t *n = l.head) {
      l.head = n->next;
      --l.count;
      // The next allocation reads the link in the next free block: records
      // come by the hundred, so start fetching it now.
      if (l.head) __builtin_prefetch(l.head);
      return n;
    }
    void *p = std::malloc(BlockSize);
    if (!p) out_of_memory();
    return p;
  }

  static void release(void *p) noexcept {
    if (!p) return;
    free_list_t &l = tl_free;
    if (l.closed || l.count >= MaxFree) {
      std::free(p);
      return;
    }
    if (!l.drain_registered) register_drain();
    auto *n = static_cast<node_t *>(p);
    n->next = l.head;
    l.head = n;
    ++l.count;
  }

 private:
  struct node_t {
    node_t *next;
  };
  // Plain data, so that it stays usable while other thread-local objects
  // are destroyed at thread exit; the drain below empties and closes it.
  struct free_list_t {
    node_t *head;
    size_t count;
    bool drain_registered;
    bool closed;
  };
  struct drain_t {
    ~drain_t() {
      free_list_t &l = tl_free;
      while (node_t *n = l.head) {
        l.head = n->next;
        std::free(n);
      }
      l.count = 0;
      l.closed = true;
    }
  };
  static void register_drain() {
    thread_local drain_t drain;
    (void)drain;
    tl_free.drain_registered = true;
  }
  static inline thread_local free_list_t tl_free{};
};

// A NUL-terminated string of up to N characters kept inline; a longer one
// lives on the heap. Reads like a std::string_view.
template <size_t N>
class inline_string_t {
 public:
  inline_string_t() { inline_[0] = '\0'; }
  inline_string_t(std::string_view s) { assign(s); }  // NOLINT: converts like std::string
  inline_string_t(const inline_string_t &o) { assign(o.view()); }
  inline_string_t &operator=(const inline_string_t &o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  inline_string_t &operator=(std::string_view s) {
    assign(s);
    return *this;
  }

  // The concatenation of a and b.
  void assign(std::string_view a, std::string_view b = {}) {
    if (overlaps(a) || overlaps(b)) {
      const std::string copy = std::string(a).append(b);
      assign(copy);
      return;
    }
    const size_t n = a.size() + b.size();
    char *to = inline_;
    if (n > N) {
      heap_ = std::make_unique_for_overwrite<char[]>(n + 1);
      to = heap_.get();
    } else {
      heap_.reset();
    }
    // An empty view may carry a null pointer, which memcpy must not see.
    if (!a.empty()) std::memcpy(to, a.data(), a.size());
    if (!b.empty()) std::memcpy(to + a.size(), b.data(), b.size());
    to[n] = '\0';
    len_ = n;
  }

  const char *c_str() const { return heap_ ? heap_.get() : inline_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::string_view view() const { return {c_str(), len_}; }
  operator std::string_view() const { return view(); }  // NOLINT: reads like a string
  std::string str() const { return std::string(view()); }

  friend bool operator==(const inline_string_t &a, std::string_view b) { return a.view() == b; }
  template <class Stream>
  friend Stream &operator<<(Stream &os, const inline_string_t &s) {
    return os << s.view();
  }

 private:
  bool overlaps(std::string_view s) const {
    const auto own = reinterpret_cast<uintptr_t>(c_str());
    const auto from = reinterpret_cast<uintptr_t>(s.data());
    return !s.empty() && from < own + len_ + 1 && own < from + s.size();
  }

  std::unique_ptr<char[]> heap_;
  size_t len_ = 0;
  char inline_[N + 1];
};

}  // namespace kiv
