#include "aes.h"

#include <endian.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "util.h"

namespace kiv {

namespace {

// Fetching the cipher once and reusing it spares the implicit fetch that
// every EVP_aes_*() initialisation would otherwise perform. Kept for the life
// of the process.
const EVP_CIPHER *fetch_ctr_cipher(int key_bits) {
  static std::once_flag once;
  static EVP_CIPHER *ciphers[3];
  std::call_once(once, [] {
    ciphers[0] = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    ciphers[1] = EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr);
    ciphers[2] = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  });
  switch (key_bits) {
    case 128:
      return ciphers[0];
    case 192:
      return ciphers[1];
    case 256:
      return ciphers[2];
    default:
      kiv_assert(key_bits == 128 || key_bits == 192 || key_bits == 256);
      return nullptr;
  }
}

uint64_t counter_of(const aes_ctr_state_t *state) {
  return (uint64_t{state->counter_high} << 32) | state->counter_low;
}

void set_counter(aes_ctr_state_t *state, uint64_t ctr) {
  state->counter_high = static_cast<uint32_t>(ctr >> 32);
  state->counter_low = static_cast<uint32_t>(ctr);
}

// The 16-byte counter block of block index ctr.
void counter_block(uint64_t ctr, uint8_t out[AES_BLOCK_LEN]) {
  std::memset(out, 0, 8);
  uint64_t be = htobe64(ctr);
  std::memcpy(out + 8, &be, 8);
}

// Refills the keystream cache from the current block, which is where the
// cache ran out. The library's counter-mode routine builds the counter
// blocks in registers and pipelines the blocks; its counter is a full
// 128-bit number, identical to ours until the low 64 bits wrap, where it
// would carry into the upper half. So a refill stops at the wrap and the
// next one restarts the library at block 0.
void refill_keystream(aes_ctr_state_t *state) {
  static const uint8_t zeros[AES_KEYSTREAM_BLOCKS * AES_BLOCK_LEN] = {};
  const uint64_t ctr = state->refill_block;
  uint64_t nblocks = AES_KEYSTREAM_BLOCKS;
  const uint64_t to_wrap = 0 - ctr;  // 2^64 - ctr, or 0 for ctr 0
  if (ctr != 0 && to_wrap < nblocks) nblocks = to_wrap;
  if (state->restart) {
    uint8_t block[AES_BLOCK_LEN];
    counter_block(ctr, block);
    // Re-initialising with only an IV keeps the key schedule.
    int ok = EVP_EncryptInit_ex2(state->ctx.get(), nullptr, nullptr, block, nullptr);
    kiv_assert(ok == 1);
    state->restart = false;
  }
  int n = static_cast<int>(nblocks * AES_BLOCK_LEN), outl = 0;
  int ok = EVP_EncryptUpdate(state->ctx.get(), state->keystream, &outl, zeros, n);
  kiv_assert(ok == 1 && outl == n);
  state->refill_block = ctr + nblocks;  // wraps to 0 at the end of the range
  if (state->refill_block == 0) state->restart = true;
  state->ks_next = 0;
  state->ks_end = static_cast<uint16_t>(n);
  state->ks_written = std::max(state->ks_written, state->ks_end);
}

// Wipes the keystream computed so far; a state never used, the common case
// for circuits that end unused, has none.
void wipe_keystream(aes_ctr_state_t *state) {
  if (state->ks_written) OPENSSL_cleanse(state->keystream, state->ks_written);
  state->ks_written = 0;
}

// out = in XOR ks over n bytes, in the widest steps the processor offers.
// (The clones are picked by a resolver that runs while the program is being
// loaded, before ThreadSanitizer's runtime is up, and its instrumented code
// would crash there: the ThreadSanitizer build has the default one only.)
#if defined(__SANITIZE_THREAD__)
#define KIV_XOR_CLONES
#else
#define KIV_XOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
KIV_XOR_CLONES
void xor_bytes(uint8_t *out, const uint8_t *in, const uint8_t *ks, size_t n) {
  typedef uint8_t v32 __attribute__((vector_size(32)));
  typedef uint8_t v16 __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    v32 a, k;
    std::memcpy(&a, in + i, 32);
    std::memcpy(&k, ks + i, 32);
    a ^= k;
    std::memcpy(out + i, &a, 32);
  }
  if (i + 16 <= n) {
    v16 a, k;
    std::memcpy(&a, in + i, 16);
    std::memcpy(&k, ks + i, 16);
    a ^= k;
    std::memcpy(out + i, &a, 16);
    i += 16;
  }
  if (i + 8 <= n) {
    uint64_t a, k;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&k, ks + i, 8);
    a ^= k;
    std::memcpy(out + i, &a, 8);
    i += 8;
  }
  for (; i < n; ++i) out[i] = in[i] ^ ks[i];
}

// Freed states, wiped, kept by the thread that freed them for its next
// ones: a relay keys two states for every circuit it carries and frees them
// when the circuit ends, and allocating and freeing a state with its
// library context (three allocations, one of them over 2 KiB and aligned)
// was a visible part of the main thread's work per CREATE.
class aes_ctr_spares_t {
 public:
  aes_ctr_spares_t() = default;
  aes_ctr_spares_t(const aes_ctr_spares_t &) = delete;
  aes_ctr_spares_t &operator=(const aes_ctr_spares_t &) = delete;
  ~aes_ctr_spares_t() {
    while (n_ > 0) delete kept_[--n_];
  }
  bool has_room() const { return n_ < AES_CTR_SPARES_MAX; }
  void put(aes_ctr_state_t *state) {
    kiv_assert(has_room());
    kept_[n_++] = state;
  }
  aes_ctr_state_t *take() { return n_ > 0 ? kept_[--n_] : nullptr; }

 private:
  // Enough for the circuits that end in one pass of a busy relay; beyond
  // that, states are freed as before.
  static constexpr int AES_CTR_SPARES_MAX = 64;
  aes_ctr_state_t *kept_[AES_CTR_SPARES_MAX] = {};
  int n_ = 0;
};
thread_local aes_ctr_spares_t spares;

// Overwrites the key schedule in the library's context with that of an
// all-zero key, keeping the context for reuse. The context's counter is
// no secret (a block number), and its buffer for a partial block never
// holds keystream: refills ask for whole blocks only. Returns false for a
// context that holds no cipher or refuses (free it instead).
bool wipe_key_schedule(EVP_CIPHER_CTX *ctx) {
  static const uint8_t zero_key[32] = {};
  static const uint8_t zero_block[AES_BLOCK_LEN] = {};
  // (Every AES key is at most 32 bytes; the library reads as many as its
  // cipher takes.)
  if (!ctx || !EVP_CIPHER_CTX_get0_cipher(ctx)) return false;
  return EVP_EncryptInit_ex2(ctx, nullptr, zero_key, zero_block, nullptr) == 1;
}

}  // namespace

aes_ctr_state_t *aes_ctr_new() {
  if (aes_ctr_state_t *spare = spares.take()) return spare;
  auto *state = new aes_ctr_state_t;
  state->ctx.reset(EVP_CIPHER_CTX_new());
  if (!state->ctx) out_of_memory();
  return state;
}

int aes_ctr_set_key(aes_ctr_state_t *state, const uint8_t *key, int key_bits) {
  kiv_assert(state && key);
  const EVP_CIPHER *cipher = fetch_ctr_cipher(key_bits);
  state->rounds = 0;
  set_counter(state, 0);
  state->offset = 0;
  state->ks_next = state->ks_end = 0;
  wipe_keystream(state);
  state->refill_block = 0;
  state->restart = false;
  uint8_t block0[AES_BLOCK_LEN];
  counter_block(0, block0);
  if (!cipher) return -1;
  // A context that already runs this cipher (a reused state) takes the new
  // key in place; naming the cipher again would free the library's
  // context and allocate another.
  const EVP_CIPHER *same = EVP_CIPHER_CTX_get0_cipher(state->ctx.get()) == cipher ? nullptr : cipher;
  if (EVP_EncryptInit_ex2(state->ctx.get(), same, key, block0, nullptr) != 1) return -1;
  state->rounds = key_bits / 32 + 6;
  return 0;
}

void aes_ctr_crypt(aes_ctr_state_t *state, const uint8_t *input, size_t len, uint8_t *output) {
  kiv_assert(state && state->rounds);
  if (len == 0) return;
  kiv_assert(input && output);
  // The position advances by len whatever the split below.
  const size_t pos = state->offset + len;
  set_counter(state, counter_of(state) + pos / AES_BLOCK_LEN);
  state->offset = static_cast<uint8_t>(pos % AES_BLOCK_LEN);
  for (;;) {
    size_t avail = size_t{state->ks_end} - state->ks_next;
    if (len <= avail) {
      xor_bytes(output, input, state->keystream + state->ks_next, len);
      state->ks_next = static_cast<uint16_t>(state->ks_next + len);
      return;
    }
    xor_bytes(output, input, state->keystream + state->ks_next, avail);
    input += avail;
    output += avail;
    len -= avail;
    refill_keystream(state);
  }
}

void aes_ctr_set_counter(aes_ctr_state_t *state, uint32_t high, uint32_t low) {
  kiv_assert(state && state->rounds);
  state->counter_high = high;
  state->counter_low = low;
  state->offset = 0;
  state->ks_next = state->ks_end = 0;
  state->refill_block = (uint64_t{high} << 32) | low;
  state->restart = true;
}

void aes_ctr_free(aes_ctr_state_t *cipher) {
  kiv_assert(cipher);
  // The library wipes its key schedule when the context is freed, or, for
  // a state kept for reuse, when it is overwritten with that of a zero
  // key; the rest of the state is wiped here.
  const bool keep = spares.has_room() && wipe_key_schedule(cipher->ctx.get());
  if (!keep) cipher->ctx.reset();
  wipe_keystream(cipher);
  OPENSSL_cleanse(&cipher->rounds, sizeof cipher->rounds);
  OPENSSL_cleanse(&cipher->counter_high, sizeof cipher->counter_high);
  OPENSSL_cleanse(&cipher->counter_low, sizeof cipher->counter_low);
  OPENSSL_cleanse(&cipher->offset, sizeof cipher->offset);
  OPENSSL_cleanse(&cipher->ks_next, sizeof cipher->ks_next);
  OPENSSL_cleanse(&cipher->ks_end, sizeof cipher->ks_end);
  OPENSSL_cleanse(&cipher->restart, sizeof cipher->restart);
  OPENSSL_cleanse(&cipher->refill_block, sizeof cipher->refill_block);
  if (keep)
    spares.put(cipher);
  else
    delete cipher;
}

}  // namespace kiv
