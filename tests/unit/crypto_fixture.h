// Test helpers shared by the cryptography tests: hex and text as bytes, one
// RSA key pair for a whole run (generation is the slow part), and a public
// copy of a key made through its DER.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto_pk.h"

namespace kiv::crypto_fixture {

using bytes = std::vector<uint8_t>;

inline bytes unhex(const std::string &hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline bytes str_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// One key pair for the whole suite: generation is the slow part.
inline crypto_pk_t *test_key() {
  static crypto_pk_t *pk = [] {
    crypto_pk_t *k = crypto_pk_new();
    EXPECT_EQ(crypto_pk_generate(k), 0);
    return k;
  }();
  return pk;
}

inline crypto_pk_ptr public_copy(crypto_pk_t *pk) {
  uint8_t der[512];
  int len = crypto_pk_to_der(pk, der, sizeof der);
  EXPECT_GT(len, 0);
  return crypto_pk_ptr(crypto_pk_from_der(der, static_cast<size_t>(len)));
}

}  // namespace kiv::crypto_fixture
