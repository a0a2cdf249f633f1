// Hidden-service descriptors, service IDs, onion addresses and the
// descriptor cache shared by directory servers and clients.
//
// A descriptor is a small signed byte string: the service's public key, the
// time it was built and the nicknames of its introduction points. Its exact
// bytes are what is uploaded, stored and served; the decoded form is only
// ever produced after the signature has been checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "crypto_pk.h"
#include "or.h"

namespace kiv {

// ---- Limits ------------------------------------------------------------------

// A descriptor is kept for a day after its timestamp, and one stamped more
// than an hour and a half ahead of our clock is refused.
constexpr time_t REND_CACHE_MAX_AGE = 24 * 60 * 60;
constexpr time_t REND_CACHE_MAX_SKEW = 90 * 60;
// A client fetches again when its copy is older than this.
constexpr time_t REND_CACHE_REFETCH_AGE = 15 * 60;
// A service lists a handful of introduction points (three in practice);
// anything far beyond that is junk or an attempt to make us allocate.
constexpr int REND_MAX_INTRO_POINTS = 16;
// Longest encoded descriptor taken in: a 1024-bit key, the largest number of
// introduction points with the longest nicknames, and the signature fit well
// inside it.
constexpr size_t REND_DESC_MAX_LEN = 2048;
// Longest nickname an introduction point may have.
constexpr size_t REND_NICKNAME_MAX_LEN = 19;

// ---- Descriptors ---------------------------------------------------------------

struct rend_descriptor_t {
  crypto_pk_ptr public_key;
  uint32_t published_at = 0;
  std::vector<std::string> intro_nicknames;

  int intro_count() const { return static_cast<int>(intro_nicknames.size()); }
};
using rend_descriptor_ptr = std::unique_ptr<rend_descriptor_t>;

// Encodes and signs desc with the service's private key. On success *out
// holds exactly the bytes to upload; 0, or -1 (logged) when the key cannot
// be encoded or signed with, or the descriptor breaks the limits above.
[[nodiscard]] int rend_descriptor_encode(const rend_descriptor_t *desc, crypto_pk_t *private_key,
                                         std::vector<uint8_t> *out);

// A new, signature-checked descriptor from len bytes, or null after a
// warning ("Truncated service descriptor", "Signature too long on service
// descriptor", "Bad signature on service descriptor", or one naming the
// limit that was broken). Never returns a partly read record.
rend_descriptor_ptr rend_descriptor_decode(const uint8_t *data, size_t len);

// ---- Service IDs and onion addresses ----------------------------------------

// Writes the 16-character service ID of pk (and its NUL) into out[17]: the
// base32 of the first 10 bytes of the key's digest. 0 or -1.
[[nodiscard]] int rend_service_id_compute(const crypto_pk_t *pk, char *out);
// The service ID of a 20-byte key digest, into out[17]. 0 or -1.
[[nodiscard]] int rend_service_id_from_digest(const uint8_t *digest, char *out);
// 1 when text is exactly 16 characters of the lower-case base32 alphabet.
int rend_service_id_is_valid(const char *text);
// Compares two service IDs ignoring case: 0 when they name the same service.
int rend_cmp_service_ids(const char *a, const char *b);
// When address is "<service ID>.onion" (any case), rewrites it in place to
// the lower-case service ID and returns 0; otherwise returns -1 and leaves it
// unchanged.
int rend_onion_address_parse(char *address);
// 1 when text is a router nickname: 1 to 19 ASCII letters and digits.
int rend_nickname_is_valid(const char *text, size_t len);

// ---- The descriptor cache ------------------------------------------------------

// An introduction point that failed a client, by nickname, and when.
struct rend_intro_failure_t {
  std::string nickname;
  time_t failed_at = 0;
};
// A failed introduction point is not tried again for this long, unless the
// descriptor is fetched again first.
constexpr time_t REND_INTRO_FAILURE_TTL = REND_CACHE_REFETCH_AGE;

struct rend_cache_item_t {
  time_t received_at = 0;
  std::vector<uint8_t> encoded;
  rend_descriptor_ptr decoded;
  // The client's record of introduction points that failed it, kept beside
  // the descriptor (which stays as its service signed it). Storing the
  // descriptor again, even the same bytes, forgets them.
  std::vector<rend_intro_failure_t> intro_failures;
};

// Creates the empty cache (dropping any earlier one). Called at start-up
// before anything looks a descriptor up.
void rend_cache_create();
// Drops the cache and every entry (for tests and a process about to exit).
void rend_cache_free_all();
// -1 when service_id is not a well-formed ID, 0 when nothing is cached for
// it, 1 with *out set to the entry (valid until the cache next changes).
int rend_cache_find(const char *service_id, rend_cache_item_t **out);
// As rend_cache_find, giving the stored bytes (valid until the cache next
// changes) and their length.
int rend_cache_fetch_encoded(const char *service_id, const uint8_t **out, size_t *len_out);
// Decodes, checks and stores a descriptor. 0 when it is stored or an equal
// or newer one is already there (an equal one counts as received again: its
// introduction points are all worth trying again), -1 when it is refused
// (logged). `now` is the time its age and skew are judged against.
[[nodiscard]] int rend_cache_add(const uint8_t *data, size_t len, time_t now = time(nullptr));
// Drops every entry whose descriptor is more than a day old at `now`.
void rend_cache_expire(time_t now = time(nullptr));
// Number of cached descriptors.
int rend_cache_size();

}  // namespace kiv
