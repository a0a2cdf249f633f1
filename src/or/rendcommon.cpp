// Hidden-service descriptors, service IDs and the descriptor cache.
#include "rendcommon.h"

#include <strings.h>

#include <cstring>

#include "bytes.h"
#include "encoding.h"
#include "log.h"
#include "util.h"

namespace kiv {

namespace {

constexpr char BASE32_CHARS[] = "abcdefghijklmnopqrstuvwxyz234567";
// Bytes of the key digest that make up a service ID.
constexpr size_t REND_SERVICE_ID_DIGEST_BYTES = 10;
// Room for a DER public key: twice the modulus is far more than any
// RSAPublicKey of that modulus needs.
constexpr size_t REND_DER_BUF_LEN = 2 * 512;

// Maps each computed service ID to an owned rend_cache_item_t; null until rend_cache_create, and
// each entry is deleted through free_cache_item when the map is freed.
string_map_t *rend_cache = nullptr;

void free_cache_item(void *p) { delete static_cast<rend_cache_item_t *>(p); }

}  // namespace

// ---- Encoding ----------------------------------------------------------------

int rend_descriptor_encode(const rend_descriptor_t *desc, crypto_pk_t *private_key,
                           std::vector<uint8_t> *out) {
  kiv_assert(desc && private_key && out);
  if (!desc->public_key) return -1;
  if (desc->intro_count() > REND_MAX_INTRO_POINTS) {
    log_message(SEVERITY_WARN, "Too many introduction points (%d) for a service descriptor",
                desc->intro_count());
    return -1;
  }
  for (const std::string &n : desc->intro_nicknames) {
    if (!rend_nickname_is_valid(n.data(), n.size())) {
      log_message(SEVERITY_WARN, "Introduction point nickname '%s' is not a router nickname",
                  n.c_str());
      return -1;
    }
  }
  uint8_t der[REND_DER_BUF_LEN];
  int kl = crypto_pk_to_der(desc->public_key.get(), der, sizeof der);
  // The key length travels as a two-byte prefix, so a DER encoding longer than UINT16_MAX cannot
  // be represented and is refused.
  if (kl < 0 || kl > UINT16_MAX) return -1;
  const int sig_len = crypto_pk_size(private_key);
  if (sig_len <= 0) return -1;

  // Layout: two-byte key length, DER key, four-byte timestamp, two-byte count, each nickname with
  // its NUL, then a signature as long as the modulus; e.g. a 140-byte key, three 5-letter
  // nicknames and a 128-byte signature give 2+140+4+2+18+128 = 294.
  size_t total = 2 + static_cast<size_t>(kl) + 4 + 2;
  for (const std::string &n : desc->intro_nicknames) total += n.size() + 1;
  total += static_cast<size_t>(sig_len);

  std::vector<uint8_t> buf;
  buf.reserve(total);
  byte_writer_t w(&buf);
  w.put_u16(static_cast<uint16_t>(kl));
  w.put_bytes(der, static_cast<size_t>(kl));
  w.put_u32(desc->published_at);
  w.put_u16(static_cast<uint16_t>(desc->intro_count()));
  for (const std::string &n : desc->intro_nicknames) {
    w.put_bytes(n.data(), n.size());
    w.put_u8(0);
  }
  // The signature covers every byte written so far and is placed straight after them; on a signing
  // failure *out is left untouched.
  const size_t signed_len = buf.size();
  buf.resize(signed_len + static_cast<size_t>(sig_len));
  if (crypto_pk_sign_digest(private_key, buf.data(), signed_len, buf.data() + signed_len,
                            static_cast<size_t>(sig_len)) != sig_len) {
    return -1;
  }
  // Checks that the bytes written match the size precomputed at the top.
  kiv_assert(buf.size() == total);
  *out = std::move(buf);
  return 0;
}

// ---- Decoding ----------------------------------------------------------------

rend_descriptor_ptr rend_descriptor_decode(const uint8_t *data, size_t len) {
  static const char truncated[] = "Truncated service descriptor";
  // Capping the length before reading bounds every later offset and allocation.
  if (len > REND_DESC_MAX_LEN) {
    log_message(SEVERITY_WARN, "Service descriptor too long (%zu bytes)", len);
    return nullptr;
  }
  byte_reader_t r(data, len);
  uint16_t kl = 0;
  std::span<const uint8_t> der;
  if (!r.get_u16(&kl) || !r.get_span(kl, &der)) {
    log_message(SEVERITY_WARN, "%s", truncated);
    return nullptr;
  }
  auto desc = std::make_unique<rend_descriptor_t>();
  desc->public_key.reset(crypto_pk_from_der(der.data(), der.size()));
  uint16_t ni = 0;
  // An unparsable key, or bytes ending before the timestamp or count, count as truncation.
  if (!desc->public_key || !r.get_u32(&desc->published_at) || !r.get_u16(&ni)) {
    log_message(SEVERITY_WARN, "%s", truncated);
    return nullptr;
  }
  // The count comes from the peer: refuse it before it sizes anything.
  if (ni > REND_MAX_INTRO_POINTS) {
    log_message(SEVERITY_WARN, "Too many introduction points (%d) in service descriptor", ni);
    return nullptr;
  }
  desc->intro_nicknames.reserve(ni);
  for (int i = 0; i < ni; ++i) {
    std::span<const uint8_t> rest = r.rest();
    // Fewer than two bytes cannot hold even a one-letter name plus its NUL; an empty name (NUL
    // first) is caught by the nickname check, whose minimum length is 1.
    const void *nul = rest.size() >= 2 ? std::memchr(rest.data(), 0, rest.size()) : nullptr;
    if (!nul) {
      log_message(SEVERITY_WARN, "%s", truncated);
      return nullptr;
    }
    size_t n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - rest.data());
    const char *name = reinterpret_cast<const char *>(rest.data());
    if (!rend_nickname_is_valid(name, n)) {
      log_message(SEVERITY_WARN, "Malformed introduction point nickname in service descriptor");
      return nullptr;
    }
    desc->intro_nicknames.emplace_back(name, n);
    (void)r.skip(n + 1);
  }
  // After the nicknames exactly one modulus-sized signature must remain: fewer bytes is
  // truncation, more is refused outright.
  const size_t k = static_cast<size_t>(crypto_pk_size(desc->public_key.get()));
  if (r.remaining() < k) {
    log_message(SEVERITY_WARN, "%s", truncated);
    return nullptr;
  }
  if (r.remaining() > k) {
    log_message(SEVERITY_WARN, "Signature too long on service descriptor");
    return nullptr;
  }
  // The signed part is everything consumed, mirroring the layout rend_descriptor_encode signs.
  const size_t signed_len = r.consumed();
  if (crypto_pk_verify_digest(desc->public_key.get(), data, signed_len, data + signed_len, k) < 0) {
    log_message(SEVERITY_WARN, "Bad signature on service descriptor");
    return nullptr;
  }
  return desc;
}

// ---- Service IDs and onion addresses --------------------------------------------

int rend_service_id_from_digest(const uint8_t *digest, char *out) {
  kiv_assert(digest && out);
  // Ten digest bytes are 80 bits, which base32 writes as exactly 16 five-bit characters; any other
  // length returned counts as failure.
  return b32_encode(out, REND_SERVICE_ID_LEN + 1, digest, REND_SERVICE_ID_DIGEST_BYTES) ==
                 static_cast<int>(REND_SERVICE_ID_LEN)
             ? 0
             : -1;
}

int rend_service_id_compute(const crypto_pk_t *pk, char *out) {
  kiv_assert(pk);
  kiv_assert(out);
  uint8_t digest[DIGEST_LEN];
  if (crypto_pk_key_digest(pk, digest) < 0) return -1;
  return rend_service_id_from_digest(digest, out);
}

int rend_service_id_is_valid(const char *text) {
  // The length check guarantees no NUL among the 16 characters, so strchr never matches the
  // alphabet's terminator.
  if (!text || std::strlen(text) != REND_SERVICE_ID_LEN) return 0;
  for (size_t i = 0; i < REND_SERVICE_ID_LEN; ++i) {
    if (!std::strchr(BASE32_CHARS, text[i])) return 0;
  }
  return 1;
}

// The cache itself is keyed by the lower-case ID, so this equality is looser than a cache lookup.
int rend_cmp_service_ids(const char *a, const char *b) { return strcasecmp(a, b); }

int rend_onion_address_parse(char *address) {
  kiv_assert(address);
  // The last dot is used, so "a.b.onion" leaves "a.b" as the candidate, which fails on length or
  // on the dot not being in the alphabet.
  char *dot = std::strrchr(address, '.');
  if (!dot || strcasecmp(dot + 1, "onion") != 0) return -1;
  const size_t id_len = static_cast<size_t>(dot - address);
  if (id_len != REND_SERVICE_ID_LEN) return -1;
  char lowered[REND_SERVICE_ID_LEN + 1];
  std::memcpy(lowered, address, id_len);
  lowered[id_len] = '\0';
  str_lower(lowered);
  if (!rend_service_id_is_valid(lowered)) return -1;
  // The address is rewritten only after the lowered copy validated; e.g. "ABCDEFGHIJKLMNOP.onion"
  // becomes "abcdefghijklmnop", while any failure leaves it as it was.
  std::memcpy(address, lowered, id_len + 1);
  return 0;
}

int rend_nickname_is_valid(const char *text, size_t len) {
  if (!text || len < 1 || len > REND_NICKNAME_MAX_LEN) return 0;
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return 0;
  }
  return 1;
}

// ---- The cache -----------------------------------------------------------------

void rend_cache_create() {
  // Freeing first lets a second call replace the cache without leaking its entries.
  rend_cache_free_all();
  rend_cache = string_map_new();
}

void rend_cache_free_all() {
  if (rend_cache) string_map_free(rend_cache, free_cache_item);
  rend_cache = nullptr;
}

int rend_cache_find(const char *service_id, rend_cache_item_t **out) {
  kiv_assert(rend_cache);
  // Upper-case IDs fail validation here, so callers must lower them first (as
  // rend_onion_address_parse does).
  if (!rend_service_id_is_valid(service_id)) return -1;
  auto *item = static_cast<rend_cache_item_t *>(string_map_get(rend_cache, service_id));
  if (!item) return 0;
  if (out) *out = item;
  return 1;
}

int rend_cache_fetch_encoded(const char *service_id, const uint8_t **out, size_t *len_out) {
  rend_cache_item_t *item = nullptr;
  int r = rend_cache_find(service_id, &item);
  // *out and *len_out are written only when an entry was found.
  if (r != 1) return r;
  *out = item->encoded.data();
  *len_out = item->encoded.size();
  return 1;
}

int rend_cache_add(const uint8_t *data, size_t len, time_t now) {
  kiv_assert(rend_cache);
  // Decoding checks the signature, and the ID below is derived from the signed key, so a
  // descriptor can only ever be stored under its own service's ID.
  rend_descriptor_ptr desc = rend_descriptor_decode(data, len);
  if (!desc) {
    log_message(SEVERITY_WARN, "Couldn't parse service descriptor");
    return -1;
  }
  char id[REND_SERVICE_ID_LEN + 1];
  if (rend_service_id_compute(desc->public_key.get(), id) < 0) {
    log_message(SEVERITY_WARN, "Couldn't compute service ID");
    return -1;
  }
  const time_t published = static_cast<time_t>(desc->published_at);
  // E.g. with now = 100000 anything published before 13600 is too old, and anything after 105400
  // is too far ahead.
  if (published < now - REND_CACHE_MAX_AGE) {
    log_message(SEVERITY_WARN, "Service descriptor %s is too old", id);
    return -1;
  }
  if (published > now + REND_CACHE_MAX_SKEW) {
    log_message(SEVERITY_WARN, "Service descriptor %s is too far in the future", id);
    return -1;
  }
  auto *item = static_cast<rend_cache_item_t *>(string_map_get(rend_cache, id));
  // Only a strictly newer stored descriptor wins; an equal timestamp with different bytes falls
  // through and replaces it.
  if (item && item->decoded->published_at > desc->published_at) {
    log_message(SEVERITY_INFO, "We already have a newer service descriptor %s with the same ID",
                id);
    return 0;
  }
  // Identical bytes only refresh the receive time and forget recorded introduction-point failures,
  // keeping the decoded object.
  if (item && item->encoded.size() == len && std::memcmp(item->encoded.data(), data, len) == 0) {
    log_message(SEVERITY_INFO, "We already have this service descriptor %s", id);
    item->received_at = now;
    item->intro_failures.clear();
    return 0;
  }
  if (!item) {
    item = new rend_cache_item_t;
    string_map_set(rend_cache, id, item);
  }
  item->received_at = now;
  // Replacing decoded invalidates pointers into the previous descriptor that callers of
  // rend_cache_find may hold.
  item->decoded = std::move(desc);
  item->encoded.assign(data, data + len);
  item->intro_failures.clear();
  log_message(SEVERITY_INFO, "Successfully stored rend desc '%s', len %d", id,
              static_cast<int>(len));
  return 0;
}

void rend_cache_expire(time_t now) {
  if (!rend_cache) return;
  const time_t cutoff = now - REND_CACHE_MAX_AGE;
  string_map_iter_t *it = string_map_iter_init(rend_cache);
  while (!string_map_iter_done(it)) {
    const char *key = nullptr;
    void *val = nullptr;
    string_map_iter_get(it, &key, &val);
    auto *item = static_cast<rend_cache_item_t *>(val);
    // Expiry goes by the descriptor's own timestamp, not by when it was received, so refetching
    // the same descriptor does not extend its life.
    if (static_cast<time_t>(item->decoded->published_at) < cutoff) {
      delete item;
      // The item is deleted before the iterator removes its slot and returns the next position.
      it = string_map_iter_next_remove(rend_cache, it);
    } else {
      it = string_map_iter_next(rend_cache, it);
    }
  }
}

// Counts by walking the map, so the cost grows with the number of entries.
int rend_cache_size() {
  if (!rend_cache) return 0;
  int n = 0;
  for (string_map_iter_t *it = string_map_iter_init(rend_cache); !string_map_iter_done(it);
       it = string_map_iter_next(rend_cache, it)) {
    ++n;
  }
  return n;
}

}  // namespace kiv
