// Fuzz target: the two halves of the onion-skin handshake that read bytes
// from a peer. The first byte picks the half:
//  - even: a router opens a CREATE's 186-byte skin (the rest of the input,
//    cut or zero-padded to size) with its onion key;
//  - odd: an origin finishes its handshake from a CREATED (or EXTENDED)
//    answer of 148 bytes, against a fixed handshake state of its own.
// Neither may crash, assert or read past the input; a refused skin or
// answer leaves its outputs zeroed. The onion key is the fixed fuzz-corpus
// key, so that seed skins sealed to it open.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto.h"
#include "crypto_dh.h"
#include "crypto_pk.h"
#include "onion.h"
#include "or.h"
#include "router_corpus_key.h"

using namespace kiv;

namespace {

struct keys_t {
  crypto_pk_t *onion = nullptr;
  crypto_pk_t *previous = nullptr;
  crypto_dh_t *client = nullptr;  // a handshake in flight, answered by the input
};

keys_t &keys() {
  static keys_t k = [] {
    keys_t n;
    crypto_startup();
    n.onion = crypto_pk_new();
    n.previous = crypto_pk_new();
    char path[] = "/tmp/kiv-fuzz-onion-key-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) abort();
    const size_t len = std::strlen(FUZZ_AUTHORITY_PRIVATE_PEM);
    if (write(fd, FUZZ_AUTHORITY_PRIVATE_PEM, len) != static_cast<ssize_t>(len)) abort();
    close(fd);
    const int loaded = crypto_pk_load_private_file(n.onion, path);
    unlink(path);
    if (loaded < 0 || crypto_pk_generate(n.previous) < 0) abort();
    uint8_t skin[ONIONSKIN_REQUEST_LEN];
    if (onion_skin_create(n.onion, &n.client, skin) < 0) abort();
    return n;
  }();
  return k;
}

bool all_zero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  keys_t &k = keys();
  if (size == 0) return 0;
  const bool answer_side = data[0] & 1;
  ++data;
  --size;
  uint8_t keys_out[CPATH_KEY_MATERIAL_LEN];
  if (!answer_side) {
    uint8_t skin[ONIONSKIN_REQUEST_LEN] = {};
    std::memcpy(skin, data, size < sizeof skin ? size : sizeof skin);
    uint8_t answer[ONIONSKIN_ANSWER_LEN];
    if (onion_skin_server_handshake(skin, k.onion, k.previous, answer, keys_out) < 0) {
      if (!all_zero(answer, sizeof answer) || !all_zero(keys_out, sizeof keys_out)) abort();
    }
  } else {
    uint8_t answer[ONIONSKIN_ANSWER_LEN] = {};
    std::memcpy(answer, data, size < sizeof answer ? size : sizeof answer);
    if (onion_skin_client_handshake(k.client, answer, keys_out) < 0) {
      if (!all_zero(keys_out, sizeof keys_out)) abort();
    }
  }
  return 0;
}
