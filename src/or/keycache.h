// The public keys read from router documents, kept by the exact text of
// their PEM block, so that a key seen in every directory is decoded once.
//
// Every directory fetch brings the same identity keys again (and the same
// onion keys for two hours), and reading a key and preparing it for its
// first signature check costs more than the check itself; handing out
// another reference to the key read last time makes a re-read directory
// cost little more than its signature checks. Only keys that were read
// successfully are kept, so a bad block is refused the same way every time.
// Main thread only.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv {

struct crypto_pk_t;

// Public keys kept from earlier documents, per generation of the cache: two
// generations bound the memory (when the current one is full it becomes the
// old one and the previous old one is dropped). A generation holds at least
// DIR_KEY_CACHE_GENERATION keys, more when a document brings more (two per
// router: a directory of 5,000 routers has 10,000), up to
// DIR_KEY_CACHE_GENERATION_MAX (a directory at the 16 MiB body limit has
// fewer than 30,000).
constexpr size_t DIR_KEY_CACHE_GENERATION = 2048;
constexpr size_t DIR_KEY_CACHE_GENERATION_MAX = 32768;

// A new reference to the key read earlier from exactly this PEM text, or
// null when there is none. A key found in the old generation moves back
// into the current one.
crypto_pk_t *dir_key_cache_lookup(std::string_view pem);
// Keeps key_ref (one reference, which the cache takes over) as the key of
// this PEM text. A full probe sequence (a run of colliding texts) drops it.
void dir_key_cache_insert(std::string_view pem, crypto_pk_t *key_ref);
// A signed directory holding `keys` keys has just been read. A generation
// grows to hold them all (within DIR_KEY_CACHE_GENERATION_MAX), so that the
// next directory finds every key instead of cycling through a cache smaller
// than the directory, and a new generation begins: keys the next directory
// brings again move back into it, and those it no longer brings (onion keys
// replaced every two hours, routers gone) are dropped once it has been
// read, so that a node running for weeks does not keep every key it saw.
void dir_key_cache_directory_read(size_t keys);
// The number of keys a generation holds at most now.
[[nodiscard]] size_t dir_key_cache_capacity();
// Forgets every key kept (a re-read key is then decoded afresh) and the
// capacity it grew to.
void dir_key_cache_clear();

}  // namespace kiv
