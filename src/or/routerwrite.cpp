#include "routerwrite.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto_digest.h"
#include "crypto_pk.h"
#include "encoding.h"
#include "log.h"
#include "policies.h"
#include "routerparse.h"
#include "util.h"

namespace kiv {

namespace {

constexpr size_t PUBLISHED_TEXT_LEN = 32;  // room for "%Y-%m-%d %H:%M:%S"

// Text appended to a caller's buffer, which always stays NUL-terminated:
// an append that does not fit fails and changes nothing.
class text_out_t {
 public:
  explicit text_out_t(std::span<char> buf) : buf_(buf) {}
  size_t written() const { return len_; }
  // Everything written so far, NUL-terminated.
  const char *c_str() const { return buf_.data(); }
  // The unwritten rest of the buffer, the terminating NUL's byte included.
  std::span<char> rest() const { return buf_.subspan(len_); }
  bool append(std::string_view text) {
    if (text.size() + 1 > rest().size()) return false;
    std::memcpy(rest().data(), text.data(), text.size());
    len_ += text.size();
    buf_[len_] = '\0';
    return true;
  }
  // Counts n characters that were written into rest() directly.
  void advance(size_t n) {
    kiv_assert(n < rest().size());
    len_ += n;
  }

 private:
  std::span<char> buf_;
  size_t len_ = 0;
};

// The keys of router in PEM, each freed with the other.
struct descriptor_pems_t {
  std::unique_ptr<char, decltype(&std::free)> onion{nullptr, &std::free};
  std::unique_ptr<char, decltype(&std::free)> identity{nullptr, &std::free};
};

bool descriptor_keys_to_pem(const routerinfo_t *router, descriptor_pems_t *out) {
  char *pem = nullptr;
  size_t len = 0;
  if (crypto_pk_public_to_pem(router->onion_pkey, &pem, &len) < 0) {
    log_message(SEVERITY_WARN, "write onion_pkey to string failed!");
    return false;
  }
  out->onion.reset(pem);
  if (crypto_pk_public_to_pem(router->identity_pkey, &pem, &len) < 0) {
    log_message(SEVERITY_WARN, "write identity_pkey to string failed!");
    return false;
  }
  out->identity.reset(pem);
  return true;
}

// Appends the signature line and block: the digest of what out holds,
// signed with ident_key, base64-encoded. False when it does not fit or the
// signing fails.
bool descriptor_append_signature(text_out_t *out, crypto_pk_t *ident_key) {
  if (!out->append("router-signature\n")) return false;
  uint8_t digest[DIGEST_LEN];
  if (descriptor_digest(out->c_str(), digest) < 0) return false;
  uint8_t signature[DIR_SIGNATURE_LEN];
  if (crypto_pk_sign_raw(ident_key, digest, DIGEST_LEN, signature, sizeof(signature)) < 0) {
    log_message(SEVERITY_WARN, "Error signing digest");
    return false;
  }
  if (!out->append("-----BEGIN SIGNATURE-----\n")) return false;
  const std::span<char> room = out->rest();
  int b = b64_encode(room.data(), room.size(), signature, DIR_SIGNATURE_LEN);
  if (b < 0 || static_cast<size_t>(b) >= room.size()) {
    log_message(SEVERITY_WARN, "Couldn't base64-encode signature");
    return false;
  }
  out->advance(static_cast<size_t>(b));
  out->rest()[0] = '\0';
  if (!out->append("-----END SIGNATURE-----\n")) return false;
  if (out->rest().size() < 2) return false;
  return out->append("\n");
}

}  // namespace

int descriptor_write(char *buf, size_t size, const routerinfo_t *router, crypto_pk_t *ident_key) {
  kiv_assert(buf && router && ident_key);
  if (crypto_pk_compare(ident_key, router->identity_pkey) != 0) {
    log_message(SEVERITY_WARN, "Tried to sign a router with a private key that didn't match router's public key!");
    return -1;
  }
  descriptor_pems_t pems;
  if (!descriptor_keys_to_pem(router, &pems)) return -1;

  char published[PUBLISHED_TEXT_LEN];
  if (!published_time_format(router->published, published, sizeof(published))) return -1;

  int n = std::snprintf(buf, size, "router %s %s %d %d %d\nplatform %s\npublished %s\nbandwidth %u %u\nonion-key\n%ssigning-key\n%s",
                        router->nickname.c_str(), router->address.c_str(), router->or_port,
                        router->socks_port, router->dir_port, router->platform.c_str(), published,
                        router->bandwidthrate, router->bandwidthburst, pems.onion.get(), pems.identity.get());
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  text_out_t out(std::span<char>(buf, size));
  out.advance(static_cast<size_t>(n));
  if (router->has_onion_x25519) {
    // After the keys, inside the signed part; a 0.0.7 reader passes over
    // an "opt" line wherever it is.
    char b64[ONION_X25519_BASE64_LEN + 24];
    if (b64_encode(b64, sizeof b64, router->onion_x25519, ONION_X25519_PUBLIC_LEN) !=
        static_cast<int>(ONION_X25519_BASE64_LEN + 1))
      return -1;
    if (!out.append("opt ") || !out.append(ONION_X25519_DESCRIPTOR_KEYWORD) || !out.append(" ") ||
        !out.append(std::string_view(b64, ONION_X25519_BASE64_LEN + 1)))
      return -1;
  }

  for (const exit_policy_entry_t *e = router->exit_policy.get(); e; e = e->next.get()) {
    const std::span<char> room = out.rest();
    int m = exit_policy_entry_format(e, room.data(), room.size());
    if (m < 0) return -1;
    out.advance(static_cast<size_t>(m));
  }

  if (out.rest().size() < DESCRIPTOR_SIGNATURE_ROOM) return -1;
  if (!descriptor_append_signature(&out, ident_key)) return -1;

  // What we publish must be readable by everyone else, so read it back.
  std::string copy(buf, out.written());
  std::unique_ptr<routerinfo_t> check(descriptor_parse(copy.c_str(), nullptr));
  if (!check) {
    log_message(SEVERITY_ERR, "We just generated a router descriptor we can't parse: <<%s>>", buf);
    return -1;
  }
  return static_cast<int>(out.written());
}

}  // namespace kiv
