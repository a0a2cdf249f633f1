// The key cache: two generations of open-addressed tables, their texts kept
// in arenas in reading order.
#include "keycache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "crypto_pk.h"
#include "crypto_random.h"
#include "textscan.h"

namespace kiv {

namespace {

// A directory looks up two keys per descriptor, so each generation is an
// open-addressed table of compact slots probed by a seeded hash: a lookup
// reads one or two slots and compares the text of the one match in full.
// The seed keeps hostile documents from choosing colliding texts, and the
// probe is bounded, so even colliding texts cost no more than a decode.
class dir_key_cache_t {
 public:
  dir_key_cache_t() {
    if (crypto_strong_random(sizeof(seed_), reinterpret_cast<uint8_t *>(&seed_)) < 0) seed_ = 0x5eed;
  }

  crypto_pk_t *lookup(std::string_view pem) {
    const uint64_t h = text_hash(pem);
    if (crypto_pk_t *key = current_.find(pem, h)) return crypto_pk_ref(key);
    crypto_pk_t *key = previous_.find(pem, h);
    if (!key) return nullptr;
    insert_hashed(pem, h, crypto_pk_ref(key));
    return crypto_pk_ref(key);
  }
  // Keeps its own reference to key.
  void insert(std::string_view pem, crypto_pk_t *key_ref) { insert_hashed(pem, text_hash(pem), key_ref); }
  void clear() {
    cap_ = DIR_KEY_CACHE_GENERATION;
    current_.clear(cap_);
    previous_.clear(cap_);
  }
  void directory_read(size_t keys) {
    size_t want = DIR_KEY_CACHE_GENERATION;
    while (want < keys && want < DIR_KEY_CACHE_GENERATION_MAX) want *= 2;
    cap_ = std::max(cap_, want);
    previous_ = std::move(current_);
    current_.clear(cap_);
  }
  size_t capacity() const { return cap_; }

 private:
  // Slots per generation: twice the entries it holds (a power of two), so
  // probes stay short.
  static_assert((DIR_KEY_CACHE_GENERATION & (DIR_KEY_CACHE_GENERATION - 1)) == 0 &&
                    (DIR_KEY_CACHE_GENERATION_MAX & (DIR_KEY_CACHE_GENERATION_MAX - 1)) == 0,
                "generation sizes must be powers of two");
  // Slots a lookup or insertion examines before giving up.
  static constexpr size_t MAX_PROBE = 16;

  // A slot points at its text in the generation's arena: texts are stored
  // one after another in the order they were first read, which is the
  // order the next directory asks for them again.
  struct slot_t {
    uint64_t hash = 0;
    crypto_pk_ptr key;  // null: the slot is free
    const char *text = nullptr;
    size_t len = 0;
  };
  static constexpr size_t ARENA_CHUNK = 64 * 1024;

  class table_t {
   public:
    crypto_pk_t *find(std::string_view pem, uint64_t h) const {
      if (slots_.empty()) return nullptr;
      const size_t mask = slots_.size() - 1;
      for (size_t i = 0; i < MAX_PROBE; ++i) {
        const slot_t &s = slots_[(h + i) & mask];
        if (!s.key) return nullptr;
        if (holds(s, pem, h)) return s.key.get();
      }
      return nullptr;
    }
    // Keeps key_ref unless the table is full or the probe finds no free
    // slot (a run of colliding texts); it is then dropped.
    void put(std::string_view pem, uint64_t h, crypto_pk_t *key_ref) {
      crypto_pk_ptr key(key_ref);
      if (used_ >= cap_) return;
      if (slots_.empty()) slots_.resize(2 * cap_);
      const size_t mask = slots_.size() - 1;
      for (size_t i = 0; i < MAX_PROBE; ++i) {
        slot_t &s = slots_[(h + i) & mask];
        if (s.key) {
          if (holds(s, pem, h)) {
            s.key = std::move(key);
            return;
          }
          continue;
        }
        s.hash = h;
        s.key = std::move(key);
        s.text = store(pem);
        s.len = pem.size();
        ++used_;
        return;
      }
    }
    bool full() const { return used_ >= cap_; }
    void clear(size_t cap) {
      slots_.clear();
      chunks_.clear();
      chunk_left_ = 0;
      used_ = 0;
      cap_ = cap;
    }

   private:
    static bool holds(const slot_t &s, std::string_view pem, uint64_t h) {
      return s.hash == h && s.len == pem.size() && std::memcmp(s.text, pem.data(), pem.size()) == 0;
    }
    const char *store(std::string_view pem) {
      if (pem.size() > chunk_left_) {
        const size_t size = std::max(pem.size(), ARENA_CHUNK);
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        chunk_next_ = chunks_.back().get();
        chunk_left_ = size;
      }
      char *at = chunk_next_;
      std::memcpy(at, pem.data(), pem.size());
      chunk_next_ += pem.size();
      chunk_left_ -= pem.size();
      return at;
    }

    size_t cap_ = DIR_KEY_CACHE_GENERATION;
    std::vector<slot_t> slots_;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char *chunk_next_ = nullptr;
    size_t chunk_left_ = 0;
    size_t used_ = 0;
  };

  void insert_hashed(std::string_view pem, uint64_t h, crypto_pk_t *key_ref) {
    if (current_.full()) {
      previous_ = std::move(current_);
      current_.clear(cap_);
    }
    current_.put(pem, h, key_ref);
  }

  uint64_t text_hash(std::string_view s) const { return seeded_text_hash(s, seed_); }

  uint64_t seed_ = 0;
  size_t cap_ = DIR_KEY_CACHE_GENERATION;
  table_t current_, previous_;
};

dir_key_cache_t &key_cache() {
  static dir_key_cache_t *cache = new dir_key_cache_t;  // lives as long as the process
  return *cache;
}

}  // namespace

crypto_pk_t *dir_key_cache_lookup(std::string_view pem) { return key_cache().lookup(pem); }

void dir_key_cache_insert(std::string_view pem, crypto_pk_t *key_ref) { key_cache().insert(pem, key_ref); }

void dir_key_cache_directory_read(size_t keys) { key_cache().directory_read(keys); }

size_t dir_key_cache_capacity() { return key_cache().capacity(); }

void dir_key_cache_clear() { key_cache().clear(); }

}  // namespace kiv
