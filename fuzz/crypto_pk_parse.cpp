// Public keys and base64 arrive from the network inside descriptors and
// directories: every input must be refused or read back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto_pk.h"
#include "encoding.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace kiv;
  if (crypto_pk_t *pk = crypto_pk_from_der(data, size)) {
    // A key that decodes must encode to exactly the same bytes.
    std::vector<uint8_t> der(size + 16);
    int len = crypto_pk_to_der(pk, der.data(), der.size());
    kiv_assert(len == static_cast<int>(size) && std::memcmp(der.data(), data, size) == 0);
    crypto_pk_free(pk);
  }

  crypto_pk_t *pk = crypto_pk_new();
  if (crypto_pk_public_from_pem(pk, reinterpret_cast<const char *>(data), size) == 0) {
    char *pem = nullptr;
    size_t pem_len = 0;
    kiv_assert(crypto_pk_public_to_pem(pk, &pem, &pem_len) == 0);
    crypto_pk_t *again = crypto_pk_new();
    kiv_assert(crypto_pk_public_from_pem(again, pem, pem_len) == 0);
    kiv_assert(crypto_pk_compare(pk, again) == 0);
    crypto_pk_free(again);
    std::free(pem);
  }
  crypto_pk_free(pk);

  std::vector<uint8_t> decoded((size / 64 + 1) * 49);
  int n = b64_decode(decoded.data(), decoded.size(), reinterpret_cast<const char *>(data), size);
  if (n >= 0) {
    std::vector<char> text((static_cast<size_t>(n) / 48 + 1) * 66);
    int m = b64_encode(text.data(), text.size(), decoded.data(), static_cast<size_t>(n));
    kiv_assert(m >= 0);
    std::vector<uint8_t> back((static_cast<size_t>(m) / 64 + 1) * 49);
    kiv_assert(b64_decode(back.data(), back.size(), text.data(), static_cast<size_t>(m)) == n);
    kiv_assert(std::memcmp(back.data(), decoded.data(), static_cast<size_t>(n)) == 0);
  }
  return 0;
}
