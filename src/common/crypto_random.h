// Random numbers: seeding, the strong generator for keys, and the general
// one for identifiers and choices, whose failure the main loop watches.
// Conventions as in crypto.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

// Adds 20 bytes from the operating system (getrandom) to the library's pool
// and lets it poll its own sources. Returns 0 or -1; start-up goes on either
// way, as the library seeds itself too.
int crypto_seed_entropy();
// n bytes from the strong generator; -1 on failure.
[[nodiscard]] int crypto_strong_random(size_t n, uint8_t *to);
// n bytes from the general generator (identifiers, choices: nothing
// secret). A generator that fails twice (the second time after drawing on
// the system's sources again) leaves zeros for the rest of the bytes, logs
// the failure once and sets crypto_random_failed: the node's loop then ends
// the process in order, after the pass that met it.
void crypto_fast_random(size_t n, uint8_t *to);
// Whether the general generator has failed; for tests, cleared by
// crypto_random_failed_clear.
bool crypto_random_failed();
void crypto_random_failed_clear();
// Uniform in [0, max); 0 < max < UINT_MAX.
unsigned int crypto_random_below(unsigned int max);

}  // namespace kiv
