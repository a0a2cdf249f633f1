// Test helper: cells captured instead of sent (capture_cell replaces the link
// layer's connection_or_send_seam), and a hop's ciphers and digests keyed from
// 72 bytes of key material as a handshake leaves them.
#pragma once

#include <memory>
#include <vector>

#include "connection.h"
#include "crypto_cipher.h"
#include "crypto_digest.h"
#include "or.h"

namespace kiv {

namespace fixture {

struct sent_cell_t {
  cell_t cell;
  connection_t *conn;
};
// Every captured cell, in sending order; each test clears it first.
inline std::vector<sent_cell_t> sent_cells;
inline void capture_cell(const cell_t *cell, connection_t *conn) {
  sent_cells.push_back({*cell, conn});
}

// The split of a hop's key material m: forward digest seed, backward digest
// seed, forward key, backward key.
inline void hop_keys_from_material(const uint8_t *m, crypto_digest_ptr *fd, crypto_digest_ptr *bd,
                                   crypto_cipher_ptr *fc, crypto_cipher_ptr *bc) {
  fd->reset(crypto_digest_new());
  crypto_digest_feed(fd->get(), m, DIGEST_LEN);
  bd->reset(crypto_digest_new());
  crypto_digest_feed(bd->get(), m + DIGEST_LEN, DIGEST_LEN);
  fc->reset(crypto_cipher_new_with_key(m + 2 * DIGEST_LEN, 1));
  bc->reset(crypto_cipher_new_with_key(m + 2 * DIGEST_LEN + CIPHER_KEY_LEN, 0));
}

}  // namespace fixture

}  // namespace kiv
