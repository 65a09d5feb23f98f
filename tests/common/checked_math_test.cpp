/*
 * Checks that checked addition and multiplication report int64 overflow instead of wrapping, that
 * fitsIn rejects ranges past the end without wrapping, and that byte reads outside the buffer
 * fail.
 */
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

#include "common/byte_reader.h"
#include "common/checked_math.h"

namespace velmoran {
namespace {

TEST(CheckedMath, OverflowIsReportedNotWrapped) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(checkedAdd<std::int64_t>(max - 1, 1), max);
  EXPECT_FALSE(checkedAdd<std::int64_t>(max, 1));
  EXPECT_FALSE(checkedMul<std::int64_t>(max / 2 + 1, 2));
  // 4096 times 2^20 is 2^32, far inside int64, so the exact product comes back.
  EXPECT_EQ(checkedMul<std::int64_t>(4096, 1 << 20), std::int64_t{4096} << 20);
}

TEST(CheckedMath, FitsInNeverWraps) {
  constexpr auto huge = std::numeric_limits<std::size_t>::max();
  EXPECT_TRUE(fitsIn(10, 0, 10));
  EXPECT_TRUE(fitsIn(10, 10, 0));
  EXPECT_FALSE(fitsIn(10, 9, 2));
  EXPECT_FALSE(fitsIn(10, 11, 0));
  EXPECT_FALSE(fitsIn(10, 2, huge)); // 2 + huge wraps to 1 in the sum form
}

TEST(ByteReader, ReadsOnlyInsideTheBuffer) {
  const std::byte buf[6] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}, std::byte{6}};
  // A four-byte read at offset 2 ends exactly at the sixth byte; at offset 3 it would pass the
  // end.
  EXPECT_EQ(readAs<std::uint32_t>(buf, 2), 0x06050403u);
  EXPECT_FALSE(readAs<std::uint32_t>(buf, 3));
  EXPECT_EQ(readOr0<std::uint16_t>(buf, 5), 0);
}

} // namespace
} // namespace velmoran
