#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "bytes.h"

namespace kiv {
namespace {

TEST(ByteReaderTest, ReadsBigEndianAndNeverAdvancesOnFailure) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  byte_reader_t r(data);
  uint8_t a;
  uint16_t b;
  uint32_t c;
  ASSERT_TRUE(r.get_u8(&a));
  ASSERT_TRUE(r.get_u16(&b));
  ASSERT_TRUE(r.get_u32(&c));
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x04050607u);
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(r.consumed(), 7u);

  // Too short for each getter: false, position and output untouched.
  c = 0xdeadbeef;
  EXPECT_FALSE(r.get_u32(&c));
  EXPECT_EQ(c, 0xdeadbeefu);
  std::array<uint8_t, 3> three{};
  EXPECT_FALSE(r.get_bytes(three));
  std::span<const uint8_t> view;
  EXPECT_FALSE(r.get_span(3, &view));
  EXPECT_FALSE(r.skip(3));
  EXPECT_EQ(r.remaining(), 2u);
  ASSERT_TRUE(r.get_u16(&b));
  EXPECT_EQ(b, 0x0809);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.get_u8(&a));
  EXPECT_TRUE(r.skip(0));
}

TEST(ByteReaderTest, SpansAndCopies) {
  const uint8_t data[] = {'a', 'b', 'c', 'd', 'e', 0xff};
  byte_reader_t r(data, sizeof data);
  std::span<const uint8_t> view;
  ASSERT_TRUE(r.get_span(2, &view));
  EXPECT_EQ(view.data(), data);
  EXPECT_EQ(view.size(), 2u);
  uint8_t out[2];
  ASSERT_TRUE(r.get_bytes(out, 2));
  EXPECT_EQ(out[0], 'c');
  EXPECT_EQ(out[1], 'd');
  ASSERT_TRUE(r.skip(1));
  EXPECT_EQ(r.rest().size(), 1u);
  EXPECT_EQ(r.rest()[0], 0xff);
  EXPECT_EQ(r.remaining(), 1u);  // rest() does not consume
}

// A parser of a stream must tell "not all here yet" from "wrong": the
// first waits for more bytes, the second closes the connection.
TEST(ByteReaderTest, StatusTellsShortInputFromMalformed) {
  const uint8_t data[3] = {1, 2, 3};
  {
    byte_reader_t r(data, sizeof data);
    uint16_t v;
    EXPECT_TRUE(r.get_u16(&v));
    EXPECT_EQ(r.status(), read_status_t::ok);
    uint32_t w;
    EXPECT_FALSE(r.get_u32(&w));  // one byte left
    EXPECT_EQ(r.status(), read_status_t::need_more);
    uint8_t b;
    EXPECT_TRUE(r.get_u8(&b));  // running short once is remembered
    EXPECT_EQ(r.status(), read_status_t::need_more);
  }
  {
    byte_reader_t r(data, sizeof data);
    uint8_t b;
    EXPECT_TRUE(r.get_u8(&b));
    r.refuse();
    EXPECT_EQ(r.status(), read_status_t::malformed);
    uint32_t w;
    EXPECT_FALSE(r.get_u32(&w));  // and wrong stays wrong, short or not
    EXPECT_EQ(r.status(), read_status_t::malformed);
  }
}

TEST(ByteWriterTest, FixedRegionOverflowsOnceAndStaysOverflowed) {
  std::array<uint8_t, 8> out{};
  out.fill(0xee);
  byte_writer_t w(out);
  w.put_u8(0x01);
  w.put_u16(0x0203);
  w.put_u32(0x04050607);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.written(), 7u);
  w.put_u16(0x0809);  // one byte of room: nothing is written
  EXPECT_TRUE(w.overflowed());
  EXPECT_EQ(out[7], 0xee);
  w.put_u8(0x0a);  // fits, but the writer has already failed
  EXPECT_EQ(out[7], 0xee);
  EXPECT_EQ(w.written(), 7u);
  EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 7)),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));

  uint8_t exact[4];
  byte_writer_t e(exact, sizeof exact);
  e.put_zeros(2);
  e.put_bytes(std::array<uint8_t, 2>{9, 8});
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.room(), 0u);
  EXPECT_EQ(exact[0], 0);
  EXPECT_EQ(exact[3], 8);
}

TEST(ByteWriterTest, VectorGrowsAndRoundTrips) {
  std::vector<uint8_t> v = {0xaa};
  byte_writer_t w(&v);
  w.put_u32(0xcafef00d);
  w.put_u16(7);
  w.put_zeros(3);
  const uint8_t tail[] = {1, 2};
  w.put_bytes(tail, sizeof tail);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.written(), 11u);
  ASSERT_EQ(v.size(), 12u);

  byte_reader_t r(v);
  uint8_t a;
  uint32_t b;
  uint16_t c;
  ASSERT_TRUE(r.get_u8(&a) && r.get_u32(&b) && r.get_u16(&c) && r.skip(3));
  EXPECT_EQ(a, 0xaa);
  EXPECT_EQ(b, 0xcafef00du);
  EXPECT_EQ(c, 7);
  EXPECT_EQ(r.remaining(), 2u);
}

}  // namespace
}  // namespace kiv
