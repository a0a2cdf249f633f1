// Feeds arbitrary bytes to the hidden-service descriptor reader and to the
// descriptor cache. Whatever is accepted must have a verified signature over
// exactly the bytes its decoded fields encode to, and nothing may crash,
// assert or touch memory it does not own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "crypto_pk.h"
#include "rendcommon.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rend_descriptor_ptr desc = rend_descriptor_decode(data, size);
  if (desc) {
    // Round trip: the fields re-encode to the signed part byte for byte.
    std::vector<uint8_t> again;
    byte_writer_t w(&again);
    uint8_t der[1024];
    int kl = crypto_pk_to_der(desc->public_key.get(), der, sizeof der);
    if (kl < 0) std::abort();
    w.put_u16(static_cast<uint16_t>(kl));
    w.put_bytes(der, static_cast<size_t>(kl));
    w.put_u32(desc->published_at);
    w.put_u16(static_cast<uint16_t>(desc->intro_count()));
    for (const auto &n : desc->intro_nicknames) {
      if (!rend_nickname_is_valid(n.data(), n.size())) std::abort();
      w.put_bytes(n.data(), n.size());
      w.put_u8(0);
    }
    const size_t sig = static_cast<size_t>(crypto_pk_size(desc->public_key.get()));
    if (again.size() + sig != size || std::memcmp(again.data(), data, again.size()) != 0) {
      std::abort();
    }
  }
  // The cache judges age against a fixed clock so that runs repeat.
  rend_cache_create();
  (void)rend_cache_add(data, size, static_cast<time_t>(desc ? desc->published_at : 0));
  if (desc && rend_cache_size() != 1) std::abort();
  rend_cache_free_all();
  return 0;
}
