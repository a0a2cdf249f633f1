// AES in counter mode: the keystream of every relay-cell cipher, onion-skin
// tail and hidden-service payload.
//
// The block cipher itself is OpenSSL's (constant-time and hardware-assisted
// where the processor allows): a table-driven AES leaks its key through the
// cache. What Kiv fixes is the keystream layout: counter block n is eight zero
// bytes followed by n as a big-endian 64-bit number, starting at 0, and byte
// k of the stream is byte k mod 16 of AES(key, block k / 16). The 64-bit
// counter wraps to 0 without touching the upper half of the block.
//
// Keystream is computed a run of blocks ahead into the state (no call
// allocates), and each call XORs its bytes against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ossl_ptr.h"

namespace kiv {

constexpr int AES_BLOCK_LEN = 16;
// Keystream blocks computed ahead per library call: four cells' worth (2 KiB
// per state). One call over many blocks runs the hardware cipher at full
// pipeline width and spreads the call's overhead; computing one block when a
// cell ends mid-block costs more in call overhead and latency than the AES.
constexpr int AES_KEYSTREAM_BLOCKS = 128;

struct aes_ctr_state_t {
  // The expanded key and the library's counter-mode position, which stands
  // at refill_block unless `restart` is set. Freeing it wipes the key
  // schedule.
  ossl_ptr<EVP_CIPHER_CTX> ctx;
  // Number of rounds of the keyed cipher (10, 12 or 14); 0 until keyed.
  int rounds = 0;
  // Index of the current counter block (upper and lower halves).
  uint32_t counter_high = 0;
  uint32_t counter_low = 0;
  // Index of the next unused byte of the current block's keystream, 0 to 15.
  uint8_t offset = 0;
  // Keystream computed ahead: keystream[ks_next] is the keystream byte for
  // the current position (block counter, byte offset), up to ks_end, and
  // the next refill starts at block refill_block. The cache always ends at
  // a block boundary.
  uint16_t ks_next = 0;
  uint16_t ks_end = 0;
  // How much of `keystream` has been written since it was last wiped (a
  // seek leaves keystream behind ks_end): what a wipe must cover.
  uint16_t ks_written = 0;
  uint64_t refill_block = 0;
  // The library's position must be set again before the next refill (after
  // a seek, or after the 64-bit counter wrapped).
  bool restart = false;
  alignas(32) uint8_t keystream[AES_KEYSTREAM_BLOCKS * AES_BLOCK_LEN] = {};
};

// A zero-filled state, usable only after aes_ctr_set_key. Never fails (an
// allocation failure ends the process).
aes_ctr_state_t *aes_ctr_new();

// Expands key (key_bits 128, 192 or 256; anything else is an internal error)
// and resets the stream to counter block 0, offset 0. Returns 0, or -1 if the
// library refuses (the state is then unkeyed).
[[nodiscard]] int aes_ctr_set_key(aes_ctr_state_t *state, const uint8_t *key, int key_bits);

// XORs len bytes of input with the keystream into output, continuing where
// the previous call stopped. input and output may be the same buffer (but
// must not otherwise overlap). len 0 changes nothing.
void aes_ctr_crypt(aes_ctr_state_t *state, const uint8_t *input, size_t len, uint8_t *output);

// Moves the stream to the first byte of counter block (high << 32 | low).
// Counter mode needs no seeking on the wire; this lets tests reach the
// counter's wrap-around.
void aes_ctr_set_counter(aes_ctr_state_t *state, uint32_t high, uint32_t low);

// Wipes the whole state and frees it, or keeps it, wiped (its library
// context keyed with an all-zero key), for the thread's next aes_ctr_new.
// A null state is an internal error.
void aes_ctr_free(aes_ctr_state_t *state);

struct aes_ctr_deleter {
  void operator()(aes_ctr_state_t *p) const noexcept { aes_ctr_free(p); }
};
using aes_ctr_ptr = std::unique_ptr<aes_ctr_state_t, aes_ctr_deleter>;

}  // namespace kiv
