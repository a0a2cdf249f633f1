/*
 * Diffie-Hellman over a fixed 1024-bit group, using the library's DH implementation. The group's
 * parameters are built once and shared by every handle. crypto_dh_make_public replaces a handle's
 * shared parameters with its own key pair, and crypto_dh_export_public creates that pair on
 * demand. crypto_dh_derive_keys combines the pair with the peer's public value and stretches the
 * shared secret with SHA-1 under a one-byte counter.
 */
#include "crypto_dh.h"

#include <openssl/core_names.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "crypto_digest.h"
#include "log.h"
#include "util.h"

namespace kiv {

namespace {

// The 1024-bit group and its parameter set, built once from the hex text.
struct dh_group_t {
  ossl_ptr<BIGNUM> p;
  ossl_ptr<BIGNUM> g;
  ossl_ptr<EVP_PKEY> params;
};

const dh_group_t &dh_group() {
  static dh_group_t group;
  static std::once_flag once;
  std::call_once(once, [] {
    BIGNUM *p = nullptr;
    // Every failure returns from the lambda normally, so call_once counts it as done. params then
    // stays null for good, and every later crypto_dh_create and crypto_dh_derive_keys fails.
    if (!BN_hex2bn(&p, DH_GROUP_2_PRIME_HEX)) return;
    ossl_ptr<BIGNUM> pp(p);
    ossl_ptr<BIGNUM> g(BN_new());
    if (!g || !BN_set_word(g.get(), DH_GENERATOR)) return;
    ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, pp.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()))
      return;
    ossl_ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY *key = nullptr;
    // No subgroup order is given: with q present the library would insist on
    // generating exponents below it, which this group does not publish.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEY_PARAMETERS, params.get()) <= 0)
      return;
    group.p = std::move(pp);
    group.g = std::move(g);
    group.params.reset(key);
  });
  return group;
}

}  // namespace

const char DH_GROUP_2_PRIME_HEX[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

crypto_dh_t *crypto_dh_create() {
  const dh_group_t &group = dh_group();
  if (!group.params) {
    crypto_report_errors(SEVERITY_WARN, "creating DH object");
    return nullptr;
  }
  auto *dh = new crypto_dh_t;
  // The parameters never change once built: each handle shares them until
  // it generates its own key pair.
  EVP_PKEY_up_ref(group.params.get());
  // The handle holds its own reference, so freeing it or replacing its key drops only that
  // reference.
  dh->key.reset(group.params.get());
  return dh;
}

int crypto_dh_get_bytes(const crypto_dh_t *dh) {
  kiv_assert(dh && dh->key);
  // The size comes from the group parameters, so it is known before any key pair exists.
  return EVP_PKEY_get_size(dh->key.get());
}

int crypto_dh_make_public(crypto_dh_t *dh) {
  kiv_assert(dh && dh->key);
  ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, dh->key.get(), nullptr));
  // DH_PRIVATE_BITS bounds the length of the generated private exponent.
  int priv_bits = DH_PRIVATE_BITS;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &priv_bits),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY *key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0) {
    crypto_report_errors(SEVERITY_WARN, "generating DH key");
    return -1;
  }
  // reset drops the handle's reference to the shared parameters; the generated key carries the
  // same group.
  dh->key.reset(key);
  dh->has_keypair = true;
  return 0;
}

int crypto_dh_export_public(crypto_dh_t *dh, uint8_t *out, size_t out_len) {
  kiv_assert(dh && out);
  if (!dh->has_keypair && crypto_dh_make_public(dh) < 0) return -1;
  BIGNUM *pub = nullptr;
  if (EVP_PKEY_get_bn_param(dh->key.get(), OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) {
    crypto_report_errors(SEVERITY_WARN, "exporting DH public value");
    return -1;
  }
  ossl_ptr<BIGNUM> owned(pub);
  // A value longer than out_len is refused. BN_bn2binpad fills all out_len bytes, padding a short
  // value with leading zeros: a 127-byte value in a 128-byte buffer starts with one zero byte.
  if (out_len > INT_MAX || static_cast<size_t>(BN_num_bytes(pub)) > out_len) return -1;
  if (BN_bn2binpad(pub, out, static_cast<int>(out_len)) < 0) return -1;
  return 0;
}

int crypto_dh_derive_keys(crypto_dh_t *dh, const uint8_t *peer_public, size_t peer_len,
                          uint8_t *out, size_t secret_bytes_out) {
  kiv_assert(dh && peer_public && out);
  // Keeps the block counter, i / DIGEST_LEN, within one byte.
  kiv_assert(secret_bytes_out/DIGEST_LEN <= 255);
  const dh_group_t &group = dh_group();
  if (!dh->has_keypair || !group.params || peer_len > INT_MAX) {
    log_message(SEVERITY_WARN, "Cannot complete DH handshake: no key pair or bad peer value.");
    return -1;
  }
  int result = -1;
  ossl_ptr<BIGNUM> peer_bn(BN_bin2bn(peer_public, static_cast<int>(peer_len), nullptr));
  ossl_ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  ossl_ptr<OSSL_PARAM> params;
  if (peer_bn && bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, group.p.get()) &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, group.g.get()) &&
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, peer_bn.get()))
    params.reset(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl_ptr<EVP_PKEY_CTX> peer_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY *peer_raw = nullptr;
  if (params && peer_ctx && EVP_PKEY_fromdata_init(peer_ctx.get()) > 0)
    (void)EVP_PKEY_fromdata(peer_ctx.get(), &peer_raw, EVP_PKEY_PUBLIC_KEY, params.get());
  // Any failure while building the peer's key leaves peer null. The derive condition below then
  // fails and result stays -1.
  ossl_ptr<EVP_PKEY> peer(peer_raw);

  // derive_set_peer validates the peer's value: 0, 1, p-1, p and above are
  // refused, since each yields a secret an attacker can predict. Never skip
  // that check.
  ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, dh->key.get(), nullptr));
  // One byte longer than the largest secret, so the counter byte can follow it; the secret_len
  // check below keeps that byte in bounds.
  crypto_secret_t<DH_KEY_LEN + 1> secret;
  size_t secret_len = DH_KEY_LEN;
  // Leading zero bytes of the shared value are dropped (no padding): the key
  // expansion hashes the value's minimal big-endian form.
  if (peer && ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
      EVP_PKEY_CTX_set_dh_pad(ctx.get(), 0) > 0 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) > 0 &&
      EVP_PKEY_derive(ctx.get(), secret.b, &secret_len) > 0 && secret_len <= DH_KEY_LEN) {
    result = static_cast<int>(secret_bytes_out);
    crypto_secret_t<DIGEST_LEN> block;
    // Each block is SHA-1 of the secret followed by the counter byte. For secret_bytes_out 72 and
    // a 20-byte DIGEST_LEN, counters 0 to 3 give 20, 20, 20 and 12 bytes.
    for (size_t i = 0; i < secret_bytes_out; i += DIGEST_LEN) {
      secret.b[secret_len] = static_cast<uint8_t>(i / DIGEST_LEN);
      if (crypto_sha1(secret.b, secret_len + 1, block.b) < 0) {
        result = -1;
        break;
      }
      std::memcpy(out + i, block.b, std::min<size_t>(DIGEST_LEN, secret_bytes_out - i));
    }
  }
  // Runs on success too, logging and clearing whatever the derivation left queued.
  crypto_report_errors(SEVERITY_WARN, "completing DH handshake");
  // A failure midway wipes the whole output, so the caller never gets a partial key.
  if (result < 0) OPENSSL_cleanse(out, secret_bytes_out);
  return result;
}

void crypto_dh_release(crypto_dh_t *dh) { delete dh; }

}  // namespace kiv
