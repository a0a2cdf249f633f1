#include "crypto_random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "crypto.h"
#include "log.h"
#include "util.h"

namespace kiv {

namespace {

// Longest input handed to the library's int-sized interfaces in one call.
constexpr size_t OSSL_MAX_CHUNK = size_t{1} << 30;
// The entropy taken from the operating system at seeding.
constexpr size_t SEED_ENTROPY_LEN = 20;

}  // namespace

int crypto_seed_entropy() {
  crypto_secret_t<SEED_ENTROPY_LEN> buf;
  size_t got = 0;
  // getrandom blocks only until the kernel pool is first initialised;
  // interrupted calls are retried a bounded number of times.
  for (int tries = 0; got < sizeof buf.b && tries < 16; ++tries) {
    ssize_t r = getrandom(buf.b + got, sizeof buf.b - got, 0);
    if (r > 0)
      got += static_cast<size_t>(r);
    else if (r < 0 && errno != EINTR)
      break;
  }
  if (got != sizeof buf.b) {
    log_message(SEVERITY_ERR, "Can't get entropy from the operating system.");
    return -1;
  }
  RAND_add(buf.b, sizeof buf.b, static_cast<double>(sizeof buf.b));
  // And let the library draw on its own sources as well.
  if (RAND_poll() != 1) crypto_report_errors(SEVERITY_WARN, "seeding random generator");
  return 0;
}

int crypto_strong_random(size_t n, uint8_t *to) {
  kiv_assert(to || n == 0);
  while (n > 0) {
    size_t chunk = std::min(n, OSSL_MAX_CHUNK);
    if (RAND_priv_bytes(to, static_cast<int>(chunk)) != 1) {
      crypto_report_errors(SEVERITY_WARN, "generating random data");
      return -1;
    }
    to += chunk;
    n -= chunk;
  }
  return 0;
}

namespace {
// Set by any thread whose draw failed; read by the main loop.
std::atomic<bool> fast_random_failed{false};
}  // namespace

bool crypto_random_failed() { return fast_random_failed.load(); }
void crypto_random_failed_clear() { fast_random_failed.store(false); }

void crypto_fast_random(size_t n, uint8_t *to) {
  kiv_assert(to || n == 0);
  while (n > 0) {
    size_t chunk = std::min(n, OSSL_MAX_CHUNK);
    // A generator that could not reseed may do so once the system's
    // sources have been drawn on again.
    if (RAND_bytes(to, static_cast<int>(chunk)) != 1 &&
        (RAND_poll() != 1 || RAND_bytes(to, static_cast<int>(chunk)) != 1)) {
      // Callers cannot fail, and what they draw is never secret: they get
      // zeros (an identifier, a choice) until the loop ends the process
      // after this pass, rather than an exit in the middle of it.
      std::memset(to, 0, n);
      if (!fast_random_failed.exchange(true)) {
        log_message(SEVERITY_ERR, "RAND_pseudo_bytes failed unexpectedly.");
        crypto_report_errors(SEVERITY_ERR, "generating random data");
      }
      return;
    }
    to += chunk;
    n -= chunk;
  }
}

unsigned int crypto_random_below(unsigned int max) {
  kiv_assert(max > 0);
  kiv_assert(max < UINT_MAX);
  // Values at or above the cutoff would favour the low residues.
  const unsigned int cutoff = UINT_MAX - (UINT_MAX % max);
  for (;;) {
    unsigned int val;
    crypto_fast_random(sizeof val, reinterpret_cast<uint8_t *>(&val));
    if (val < cutoff) return val % max;
  }
}

}  // namespace kiv
