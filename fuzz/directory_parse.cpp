// Signed directories as fetched from directory servers: the reader with the
// key that signed the seeds (so that unmodified seeds are read to the end)
// and with a router list that knows the seeds' signer as a trusted directory
// server and one other name as an untrusted router, and the
// recommended-version check: no input may crash, assert, read out of bounds
// or leak.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "crypto_pk.h"
#include "dirparse.h"
#include "keycache.h"
#include "router_corpus_key.h"
#include "routerinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static kiv::crypto_pk_t *key = [] {
    kiv::crypto_pk_t *k = kiv::crypto_pk_new();
    if (kiv::crypto_pk_public_from_pem(k, kiv::FUZZ_AUTHORITY_PUBLIC_PEM,
                                       std::strlen(kiv::FUZZ_AUTHORITY_PUBLIC_PEM)) < 0)
      std::abort();
    return k;
  }();
  static const kiv::routerlist_t *known = [] {
    auto *l = new kiv::routerlist_t;
    auto signer = std::make_unique<kiv::routerinfo_t>();
    signer->nickname = kiv::FUZZ_AUTHORITY_NICKNAME;
    signer->identity_pkey = kiv::crypto_pk_ref(key);
    signer->trusted_directory = 1;
    l->routers.push_back(std::move(signer));
    auto other = std::make_unique<kiv::routerinfo_t>();
    other->nickname = "bob";
    l->routers.push_back(std::move(other));
    return l;
  }();
  const std::string text(reinterpret_cast<const char *>(data), size);
  kiv::routerlist_t *list = nullptr;
  if (kiv::directory_parse(text.c_str(), &list, key, nullptr) == 0 && !list) std::abort();
  delete list;
  list = nullptr;
  if (kiv::directory_parse(text.c_str(), &list, nullptr, known) == 0 && !list) std::abort();
  delete list;
  (void)kiv::software_version_check(text.c_str(), 1);
  // Forget the keys read: each input decodes afresh and frees all it made.
  kiv::dir_key_cache_clear();
  return 0;
}
