// Router descriptors written from a router record and signed: what a router
// publishes about itself, read back before it is handed out.
//
// No I/O; main thread only.
#pragma once

#include <cstddef>

#include "routerinfo.h"

namespace kiv {

struct crypto_pk_t;

// Room descriptor_write insists on before the signature block.
constexpr size_t DESCRIPTOR_SIGNATURE_ROOM = 256;

// Writes and signs the descriptor of router into buf (size bytes, NUL
// included). Returns the number of characters written or -1.
[[nodiscard]] int descriptor_write(char *buf, size_t size, const routerinfo_t *router,
                                   crypto_pk_t *ident_key);

}  // namespace kiv
