// Test helper: records that the library never sends on its own (a
// handshake message after the handshake), sealed as one side of an open
// TLS 1.2 link would seal them: DHE-RSA-AES128-SHA, MAC then encrypt, with
// the side's write keys derived from the session. For peers that misbehave
// on purpose.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ossl_ptr.h"

namespace kiv::fixture {

class Tls12Records {
 public:
  // The records of the server's side of `ssl`'s link, or of its client's;
  // `ssl` may be either end, once its handshake is done and before the side
  // chosen has sent anything after its Finished.
  Tls12Records(const SSL *ssl, bool server_side) {
    uint8_t master[48], randoms[64];
    const size_t master_len = SSL_SESSION_get_master_key(SSL_get0_session(ssl), master, 48);
    EXPECT_EQ(SSL_get_server_random(ssl, randoms, 32), 32u);
    EXPECT_EQ(SSL_get_client_random(ssl, randoms + 32, 32), 32u);
    std::string seed = "key expansion" + std::string(reinterpret_cast<char *>(randoms), 64);
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(
        EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr), EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> kctx(EVP_KDF_CTX_new(kdf.get()),
                                                                   EVP_KDF_CTX_free);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end()};
    // Client MAC key, server MAC key, client key, server key.
    uint8_t block[20 + 20 + 16 + 16];
    EXPECT_EQ(EVP_KDF_derive(kctx.get(), block, sizeof block, params), 1);
    std::memcpy(mac_key_, block + (server_side ? 20 : 0), 20);
    std::memcpy(key_, block + (server_side ? 56 : 40), 16);
    OPENSSL_cleanse(master, sizeof master);
    OPENSSL_cleanse(block, sizeof block);
    // The last Finished `ssl` sent (a renegotiating client names its own).
    EXPECT_EQ(SSL_get_finished(ssl, finished_, sizeof finished_), sizeof finished_);
  }

  std::string finished() const {
    return std::string(reinterpret_cast<const char *>(finished_), 12);
  }

  // The record of `type` holding `plain` (at most a few hundred bytes).
  std::string seal(uint8_t type, const std::string &plain) {
    std::string mac_input(13, '\0');
    for (int i = 0; i < 8; ++i) mac_input[i] = static_cast<char>(seq_ >> (56 - 8 * i));
    mac_input[8] = static_cast<char>(type);
    mac_input[9] = 3;
    mac_input[10] = 3;
    mac_input[11] = static_cast<char>(plain.size() >> 8);
    mac_input[12] = static_cast<char>(plain.size());
    mac_input += plain;
    uint8_t mac[20];
    size_t mac_len = 0;
    EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, mac_key_, sizeof mac_key_,
                        reinterpret_cast<const uint8_t *>(mac_input.data()), mac_input.size(), mac,
                        sizeof mac, &mac_len),
              nullptr);
    std::string data = plain + std::string(reinterpret_cast<char *>(mac), mac_len);
    const size_t pad = 15 - data.size() % 16;
    data.append(pad + 1, static_cast<char>(pad));
    uint8_t iv[16];
    EXPECT_EQ(RAND_bytes(iv, sizeof iv), 1);
    std::string sealed(data.size(), '\0');
    ossl_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_cbc(), key_, iv, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<uint8_t *>(sealed.data()), &n,
                                reinterpret_cast<const uint8_t *>(data.data()),
                                static_cast<int>(data.size())),
              1);
    EXPECT_EQ(static_cast<size_t>(n), data.size());
    ++seq_;
    const size_t len = sizeof iv + sealed.size();
    return std::string{static_cast<char>(type), 3, 3, static_cast<char>(len >> 8),
                       static_cast<char>(len & 0xff)} +
           std::string(reinterpret_cast<char *>(iv), sizeof iv) + sealed;
  }

 private:
  uint8_t mac_key_[20];
  uint8_t key_[16];
  uint8_t finished_[12];
  uint64_t seq_ = 1;  // the side's Finished was record 0 under these keys
};

}  // namespace kiv::fixture
