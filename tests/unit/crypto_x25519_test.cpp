// X25519 key files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto.h"
#include "crypto_fixture.h"
#include "crypto_pk.h"
#include "crypto_x25519.h"
#include "log_capture.h"

namespace kiv {
namespace {

using crypto_fixture::test_key;

// An X25519 key pair goes to disk as PKCS#8 and comes back the same; a file
// holding any other key (the RSA onion key's, say) is refused and leaves the
// handle as it was.
TEST(CryptoX25519Test, PrivateKeyFileRoundTripAndOtherKeysRefused) {
  LogCapture log;
  char dir[] = "/tmp/kiv-crypto-keys-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/onion-x25519.key";
  crypto_x25519_t key;
  ASSERT_EQ(crypto_x25519_generate(&key), 0);
  ASSERT_EQ(crypto_x25519_private_to_file(&key, path.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  crypto_x25519_t loaded;
  ASSERT_EQ(crypto_x25519_load_private_file(&loaded, path.c_str()), 0);
  EXPECT_EQ(0, std::memcmp(loaded.public_key, key.public_key, X25519_KEY_LEN));
  crypto_secret_t<X25519_KEY_LEN> a, b;
  ASSERT_EQ(crypto_x25519_private_bytes(&key, &a), 0);
  ASSERT_EQ(crypto_x25519_private_bytes(&loaded, &b), 0);
  EXPECT_EQ(0, std::memcmp(a.b, b.b, X25519_KEY_LEN));

  ASSERT_EQ(crypto_pk_private_to_file(test_key(), path.c_str()), 0);
  EXPECT_EQ(crypto_x25519_load_private_file(&loaded, path.c_str()), -1);
  EXPECT_TRUE(log.contains("is not an X25519 private key"));
  EXPECT_EQ(0, std::memcmp(loaded.public_key, key.public_key, X25519_KEY_LEN));
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace kiv
