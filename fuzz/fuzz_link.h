// Shared set-up for the fuzz targets that drive open OR links without a
// network: a link whose socket is one end of a socket pair and whose TLS
// object never handshakes (an open link only needs one to exist), and the
// relay-cell keys of a circuit taken from fixed key material.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "circuitbuild.h"
#include "circuitlist.h"
#include "connection.h"
#include "connection_or.h"
#include "crypto_pk.h"
#include "kivtls.h"
#include "main.h"

namespace kiv {

// An open OR link at addr:port, added to the connection table. The other
// end of its socket pair goes to *peer_fd. With an identity, the link's
// peer counts as a proven router.
inline connection_t *fuzz_open_link(int *peer_fd, uint32_t addr, uint16_t port, const char *nickname,
                                    crypto_pk_t *identity = nullptr) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) abort();
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  connection_ptr owner = connection_create(CONN_TYPE_OR);
  connection_t *c = owner.get();
  c->s = fds[0];
  c->addr = addr;
  c->port = port;
  c->address = "127.0.0.1";
  c->nickname = nickname;
  if (identity) c->identity_pkey.reset(crypto_pk_ref(identity));
  c->state = OR_CONN_STATE_OPEN;
  c->tls.reset(kiv_tls_new(fds[0], 0));
  c->bandwidth = c->receiver_bucket = CLIENT_LINK_BANDWIDTH;
  if (!c->tls || !connection_add(&owner)) abort();
  *peer_fd = fds[1];
  return c;
}

// Keys a relayed circuit's two directions from key material derived from
// seed, as a router does once its CREATE is answered.
inline void fuzz_key_relayed_circuit(circuit_t *circ, uint8_t seed) {
  uint8_t keys[CPATH_KEY_MATERIAL_LEN];
  for (size_t i = 0; i < sizeof keys; ++i) keys[i] = static_cast<uint8_t>(seed + i);
  cpath_hop_t tmp;
  if (cpath_hop_init_keys(&tmp, keys, 0) < 0) abort();
  circ->n_digest = std::move(tmp.f_digest);
  circ->n_crypto = std::move(tmp.f_crypto);
  circ->p_digest = std::move(tmp.b_digest);
  circ->p_crypto = std::move(tmp.b_crypto);
}

}  // namespace kiv
