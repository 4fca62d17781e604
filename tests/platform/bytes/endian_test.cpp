#include "platform/bytes/endian.h"

#include <gtest/gtest.h>

#include <cstring>

namespace platform {
namespace {

// The value of `width` bytes at `p`, least significant first, byte by byte.
uint64_t ByteWise(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Every stored structure depends on these: reads give the little-endian value, high bits (and
// so signs) included, at any alignment; writes put the bytes back as they were read.
TEST(EndianTest, ReadsAndWritesLittleEndianAtAnyAlignment) {
  const uint8_t patterns[][8] = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {1, 2, 3, 4, 5, 6, 7, 8},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80},
      {0xFE, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0xC0},
  };
  for (const auto& pattern : patterns) {
    for (size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(::testing::Message()
                   << "pattern " << (&pattern - patterns) << ", offset " << offset);
      uint8_t bytes[16] = {};
      std::memcpy(bytes + offset, pattern, 8);
      const uint8_t* p = bytes + offset;
      EXPECT_EQ(getU16(p), ByteWise(p, 2));
      EXPECT_EQ(getU32(p), ByteWise(p, 4));
      EXPECT_EQ(getI32(p), static_cast<int32_t>(ByteWise(p, 4)));
      EXPECT_EQ(getU64(p), ByteWise(p, 8));
      EXPECT_EQ(getI64(p), static_cast<int64_t>(ByteWise(p, 8)));

      // Written back at the same alignment: the same bytes, and nothing beside them.
      for (const int width : {4, 8}) {
        uint8_t written[16];
        std::memset(written, 0xAA, sizeof written);
        if (width == 4) {
          putU32(written + offset, getU32(p));
        } else {
          putU64(written + offset, getU64(p));
        }
        EXPECT_EQ(std::memcmp(written + offset, p, width), 0) << width << " bytes";
        for (size_t i = 0; i < sizeof written; ++i) {
          if (i < offset || i >= offset + width) {
            EXPECT_EQ(written[i], 0xAA) << "byte " << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform
