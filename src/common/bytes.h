// The one bounds-checked reader and writer for binary wire formats (cells,
// relay headers, onion skins, SOCKS, worker messages). Multi-byte numbers on
// the wire are big-endian; conversion happens here and nowhere else, and no
// other code does pointer arithmetic on wire data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kiv {

// What reading a message came to: whole and well-formed, not all here yet
// (a getter ran out of bytes: try again with more), or refused (the bytes
// that are here are wrong, and more will not help).
enum class read_status_t { ok, need_more, malformed };

// Reads from the front of a byte span. Every getter returns false and
// leaves the position unchanged when fewer bytes remain than it needs, and
// remembers that it ran short; a parser that finds a value it refuses calls
// refuse(). status() then tells "not enough yet" from "malformed", which a
// parser of a stream (SOCKS, HTTP) must keep apart: the first waits, the
// second closes.
class byte_reader_t {
 public:
  explicit byte_reader_t(std::span<const uint8_t> data) : data_(data) {}
  byte_reader_t(const void *data, size_t len)
      : data_(static_cast<const uint8_t *>(data), len) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  // Bytes consumed so far.
  size_t consumed() const { return pos_; }
  // The unread bytes, without consuming them.
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  // The bytes read so far are wrong: status() is malformed from now on.
  void refuse() { malformed_ = true; }
  read_status_t status() const {
    if (malformed_) return read_status_t::malformed;
    return ran_short_ ? read_status_t::need_more : read_status_t::ok;
  }

  [[nodiscard]] bool get_u8(uint8_t *out) {
    if (!have(1)) return false;
    *out = data_[pos_++];
    return true;
  }
  [[nodiscard]] bool get_u16(uint16_t *out) {
    if (!have(2)) return false;
    *out = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  [[nodiscard]] bool get_u32(uint32_t *out) {
    if (!have(4)) return false;
    *out = (static_cast<uint32_t>(data_[pos_]) << 24) |
           (static_cast<uint32_t>(data_[pos_ + 1]) << 16) |
           (static_cast<uint32_t>(data_[pos_ + 2]) << 8) | static_cast<uint32_t>(data_[pos_ + 3]);
    pos_ += 4;
    return true;
  }
  // Copies exactly out.size() bytes.
  [[nodiscard]] bool get_bytes(std::span<uint8_t> out) {
    if (!have(out.size())) return false;
    if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }
  [[nodiscard]] bool get_bytes(void *out, size_t n) {
    return get_bytes(std::span<uint8_t>(static_cast<uint8_t *>(out), n));
  }
  // Takes a view of the next n bytes, valid as long as the underlying data.
  [[nodiscard]] bool get_span(size_t n, std::span<const uint8_t> *out) {
    if (!have(n)) return false;
    *out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool skip(size_t n) {
    if (!have(n)) return false;
    pos_ += n;
    return true;
  }

 private:
  bool have(size_t n) {
    if (remaining() >= n) return true;
    ran_short_ = true;
    return false;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ran_short_ = false;
  bool malformed_ = false;
};

// Appends to a fixed-size region (a 512-byte cell, a worker message) or to
// a growing vector. Writing past the end of a fixed region writes nothing,
// and sets the overflow flag, which stays set: a builder checks ok() once at
// the end instead of after every put.
class byte_writer_t {
 public:
  explicit byte_writer_t(std::span<uint8_t> out) : fixed_(out) {}
  byte_writer_t(void *out, size_t len) : fixed_(static_cast<uint8_t *>(out), len) {}
  // Appends after whatever the vector already holds.
  explicit byte_writer_t(std::vector<uint8_t> *out) : vec_(out) {}

  byte_writer_t(const byte_writer_t &) = delete;
  byte_writer_t &operator=(const byte_writer_t &) = delete;

  bool ok() const { return !overflow_; }
  bool overflowed() const { return overflow_; }
  // Bytes written through this writer.
  size_t written() const { return written_; }
  // Room left in a fixed region (unlimited for a vector).
  size_t room() const { return vec_ ? SIZE_MAX : fixed_.size() - written_; }

  void put_u8(uint8_t v) { put_bytes(&v, 1); }
  void put_u16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    put_bytes(b, sizeof b);
  }
  void put_u32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    put_bytes(b, sizeof b);
  }
  void put_bytes(std::span<const uint8_t> b) { put_bytes(b.data(), b.size()); }
  void put_bytes(const void *b, size_t n) {
    if (overflow_) return;
    if (n > room()) {
      overflow_ = true;
      return;
    }
    if (n == 0) return;
    const auto *p = static_cast<const uint8_t *>(b);
    if (vec_) {
      vec_->insert(vec_->end(), p, p + n);
    } else {
      std::memcpy(fixed_.data() + written_, p, n);
    }
    written_ += n;
  }
  void put_zeros(size_t n) {
    if (overflow_) return;
    if (n > room()) {
      overflow_ = true;
      return;
    }
    if (vec_) {
      vec_->insert(vec_->end(), n, 0);
    } else if (n) {
      std::memset(fixed_.data() + written_, 0, n);
    }
    written_ += n;
  }

 private:
  std::span<uint8_t> fixed_;
  std::vector<uint8_t> *vec_ = nullptr;
  size_t written_ = 0;
  bool overflow_ = false;
};

}  // namespace kiv
