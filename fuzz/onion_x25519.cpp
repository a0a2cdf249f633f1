// Fuzz target: the two halves of the X25519 circuit handshake that read
// bytes from a peer. The first byte picks the half:
//  - even: a router answers a CREATE's 186-byte skin (the rest of the input,
//    cut or zero-padded to size) with its current and previous X25519 onion
//    keys, as a CPU worker does (a skin without the X25519 magic goes to the
//    0.0.7 handshake, which has no RSA key here and refuses it);
//  - odd: an origin finishes a handshake it began with a fixed ephemeral key
//    from a 148-byte CREATED (or EXTENDED) answer.
// The keys are those of the published test vector (router static key 32
// bytes of 0x01, previous key 0x04, origin ephemeral 0x02, identity digest
// 0x00 ... 0x13), so that seed skins and answers made for them verify.
// Neither half may crash, assert or read past the input; a refused message
// leaves every output zeroed, and an accepted answer has zero padding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto.h"
#include "crypto_digest.h"
#include "crypto_noise.h"
#include "crypto_x25519.h"
#include "onion.h"
#include "or.h"

using namespace kiv;

namespace {

crypto_x25519_t key_of(uint8_t fill) {
  uint8_t priv[X25519_KEY_LEN];
  std::memset(priv, fill, sizeof priv);
  crypto_x25519_t k;
  if (crypto_x25519_from_private(&k, priv) < 0) abort();
  return k;
}

struct fixed_t {
  onion_server_keys_t router;
};

fixed_t &fixed() {
  static fixed_t f = [] {
    crypto_startup();
    fixed_t n;
    n.router.x25519 = std::make_shared<crypto_x25519_t>(key_of(0x01));
    n.router.previous_x25519 = std::make_shared<crypto_x25519_t>(key_of(0x04));
    for (int i = 0; i < DIGEST_LEN; ++i) n.router.identity_digest[i] = static_cast<uint8_t>(i);
    return n;
  }();
  return f;
}

bool all_zero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fixed_t &f = fixed();
  if (size == 0) return 0;
  const bool answer_side = data[0] & 1;
  ++data;
  --size;
  uint8_t keys[CPATH_KEY_MATERIAL_LEN], key_hash[ONION_HANDSHAKE_DIGEST_LEN];
  if (!answer_side) {
    uint8_t skin[ONIONSKIN_REQUEST_LEN] = {};
    std::memcpy(skin, data, size < sizeof skin ? size : sizeof skin);
    uint8_t answer[ONIONSKIN_ANSWER_LEN];
    onion_prepared_t prepared;
    if (onion_skin_answer(skin, f.router, &prepared, answer, keys, key_hash) < 0) {
      if (!all_zero(answer, sizeof answer) || !all_zero(keys, sizeof keys) ||
          !all_zero(key_hash, sizeof key_hash))
        abort();
    } else if (onion_skin_kind(skin) != ONION_KIND_X25519 ||
               !all_zero(answer + ONION_X25519_ANSWER_USED_LEN,
                         ONIONSKIN_ANSWER_LEN - ONION_X25519_ANSWER_USED_LEN)) {
      abort();
    }
  } else {
    // A fresh handshake state for every input: finishing one uses it up.
    crypto_noise_handshake_ptr state;
    uint8_t skin[ONIONSKIN_REQUEST_LEN];
    if (onion_x25519_skin_create_with(key_of(0x02), f.router.identity_digest,
                                      f.router.x25519->public_key, &state, skin) < 0)
      abort();
    uint8_t answer[ONIONSKIN_ANSWER_LEN] = {};
    std::memcpy(answer, data, size < sizeof answer ? size : sizeof answer);
    if (onion_x25519_client_handshake(state.get(), answer, keys, key_hash) < 0) {
      if (!all_zero(keys, sizeof keys) || !all_zero(key_hash, sizeof key_hash)) abort();
    } else if (!all_zero(answer + ONION_X25519_ANSWER_USED_LEN,
                         ONIONSKIN_ANSWER_LEN - ONION_X25519_ANSWER_USED_LEN)) {
      abort();
    }
  }
  return 0;
}
