// Text encodings of bytes: base64 in the PEM line layout (keys, signatures,
// descriptor lines) and base32 (hidden-service names).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

// Base64 in 64-character lines, each ended by "\n" (the last one too). Needs
// dest_len >= (src_len / 48 + 1) * 66; returns the characters written (no
// NUL is added) or -1.
[[nodiscard]] int b64_encode(char *dest, size_t dest_len, const uint8_t *src, size_t src_len);
// Decodes base64, skipping line ends. Needs dest_len >= (src_len / 64 + 1) *
// 49; returns the bytes written, or -1 for malformed input.
[[nodiscard]] int b64_decode(uint8_t *dest, size_t dest_len, const char *src, size_t src_len);
// Base32 ("abcdefghijklmnopqrstuvwxyz234567", no padding) of src_len bytes,
// src_len a multiple of 5, NUL-terminated. Needs dest_len >= src_len * 8 / 5
// + 1; returns the characters written (without the NUL) or -1.
[[nodiscard]] int b32_encode(char *dest, size_t dest_len, const uint8_t *src, size_t src_len);

}  // namespace kiv
