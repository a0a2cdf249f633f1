// Test helper: keys, routers, descriptors and signed directories made the
// way Kiv makes them, for the router-document and router-list tests, the
// benchmark and the fuzz seed corpus.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "crypto_digest.h"
#include "crypto_pk.h"
#include "encoding.h"
#include "policies.h"
#include "routerparse.h"
#include "routerwrite.h"

namespace kiv::fixture {

// A process-wide pool of generated 1024-bit keys, made on first use (key
// generation is slow, so tests share them).
// The pool is never destroyed, so the keys stay reachable to the end.
inline crypto_pk_t *test_key(int i) {
  static auto *keys = new std::vector<crypto_pk_t *>;
  while (static_cast<int>(keys->size()) <= i) {
    crypto_pk_t *k = crypto_pk_new();
    if (crypto_pk_generate(k) < 0) std::abort();
    keys->push_back(k);
  }
  return (*keys)[static_cast<size_t>(i)];
}

// A public key's PEM text, as documents carry it.
inline std::string pem(crypto_pk_t *k) {
  char *text = nullptr;
  size_t len = 0;
  if (crypto_pk_public_to_pem(k, &text, &len) < 0) std::abort();
  std::string s(text, len);
  std::free(text);
  return s;
}

inline std::unique_ptr<routerinfo_t> make_router(const std::string &nickname, crypto_pk_t *identity,
                                                 crypto_pk_t *onion, time_t published,
                                                 const std::vector<std::string> &policy = {},
                                                 uint16_t dir_port = 0,
                                                 const std::string &address = "18.244.0.1") {
  auto r = std::make_unique<routerinfo_t>();
  r->nickname = nickname;
  r->address = address;
  r->or_port = 9001;
  r->socks_port = 0;
  r->dir_port = dir_port;
  r->published = published;
  r->identity_pkey = crypto_pk_ref(identity);
  r->onion_pkey = crypto_pk_ref(onion);
  r->platform = "Kiv 0.0.7 on Linux";
  r->bandwidthrate = 800000;
  r->bandwidthburst = 10000000;
  for (const std::string &p : policy) {
    auto e = exit_policy_entry_parse(p.c_str());
    if (!e) std::abort();
    exit_policy_append(&r->exit_policy, std::move(e));
  }
  return r;
}

inline std::string write_descriptor(const routerinfo_t &r, crypto_pk_t *identity) {
  std::vector<char> buf(8192);
  int n = descriptor_write(buf.data(), buf.size(), &r, identity);
  if (n < 0) return std::string();
  return std::string(buf.data(), static_cast<size_t>(n));
}

inline std::string signature_block(const uint8_t *digest, crypto_pk_t *key) {
  uint8_t sig[DIR_SIGNATURE_LEN];
  if (crypto_pk_sign_raw(key, digest, DIGEST_LEN, sig, sizeof(sig)) < 0) std::abort();
  char b64[512];
  int n = b64_encode(b64, sizeof(b64), sig, sizeof(sig));
  if (n < 0) std::abort();
  return "-----BEGIN SIGNATURE-----\n" + std::string(b64, static_cast<size_t>(n)) +
         "-----END SIGNATURE-----\n";
}

// Signs a hand-made descriptor body that ends with "router-signature\n" and
// appends the signature block and the empty line.
inline std::string sign_descriptor_text(const std::string &body, crypto_pk_t *identity) {
  uint8_t digest[DIGEST_LEN];
  if (descriptor_digest(body.c_str(), digest) < 0) std::abort();
  return body + signature_block(digest, identity) + "\n";
}

inline std::string format_time(time_t t) {
  char buf[32];
  if (!published_time_format(t, buf, sizeof(buf))) std::abort();
  return buf;
}

// A signed directory in the form the authority writes.
inline std::string compose_directory(const std::vector<std::string> &descriptors, const std::string &signer,
                                     crypto_pk_t *key, const std::string &running,
                                     const std::string &recommended = "0.0.6,0.0.7",
                                     time_t published = time(nullptr)) {
  std::string d = "signed-directory\npublished " + format_time(published) + "\nrecommended-software " +
                  recommended + "\nrunning-routers " + running + "\n\n";
  for (const std::string &desc : descriptors) d += desc;
  d += "directory-signature " + signer + "\n";
  uint8_t digest[DIGEST_LEN];
  if (directory_digest(d.c_str(), digest) < 0) std::abort();
  return d + signature_block(digest, key);
}

inline std::vector<std::string> policy10() {
  return {"reject 0.0.0.0/8",  "reject 169.254.0.0/16", "reject 127.0.0.0/8",
          "reject 192.168.0.0/16", "reject 10.0.0.0/8", "reject 172.16.0.0/12",
          "accept *:20-22",    "accept *:80",           "accept *:1024-65535",
          "reject *:*"};
}

}  // namespace kiv::fixture
