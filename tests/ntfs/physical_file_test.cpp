/*
 * Checks that TPhysicalFile reads a drive through a cache window of 65536 bytes. The opener hands
 * it a MemoryDevice over the fixture's 200000 bytes, and every device read is logged in DeviceLog,
 * so each test can assert where the window was filled and how often. Same compares what a read
 * returned with the fixture's bytes at that position.
 */
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "ntfs/exceptions.h"
#include "ntfs/physical_file.h"

namespace velmoran {
namespace {

// A device over memory that counts and records its reads.
struct DeviceLog {
  // One entry of position and requested size is added per ReadAt, failed calls included, because
  // the entry is added before any check.
  std::vector<std::pair<std::int64_t, std::size_t>> reads;
  // Counts calls to the opener, including those that return no device.
  int opens = 0;
  bool failReads = false;
};

class MemoryDevice final : public platform::RawDevice {
public:
  MemoryDevice(const std::vector<std::byte>& bytes, DeviceLog& log) : bytes_(bytes), log_(log) {}
  // Returns -1 when failing or for a negative position, and 0 at or past the end. Otherwise it
  // returns the bytes copied, so a request of 65536 at 199500 gives 500.
  std::int64_t ReadAt(std::int64_t pos, std::span<std::byte> dest) override {
    log_.reads.emplace_back(pos, dest.size());
    if (log_.failReads || pos < 0) return -1;
    const auto size = static_cast<std::int64_t>(bytes_.size());
    if (pos >= size) return 0;
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(dest.size()), size - pos);
    std::memcpy(dest.data(), bytes_.data() + pos, static_cast<std::size_t>(n));
    return n;
  }
  std::int64_t SizeBytes() override { return static_cast<std::int64_t>(bytes_.size()); }

private:
  const std::vector<std::byte>& bytes_;
  DeviceLog& log_;
};

class PhysicalFileTest : public ::testing::Test {
protected:
  // The i / 251 term keeps the pattern from repeating every 256 bytes, so a read served from a
  // wrong offset fails Same.
  PhysicalFileTest() : bytes_(200000) {
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = std::byte((i * 7 + i / 251) & 0xFF);
  }
  // The opener runs on every open attempt. With available false it returns null, which the reads
  // turn into a NoDriveException.
  std::unique_ptr<TPhysicalFile> Make(bool available = true) {
    return std::make_unique<TPhysicalFile>("V:", [this, available](const std::string&) -> std::unique_ptr<platform::RawDevice> {
      ++log_.opens;
      if (!available) return nullptr;
      return std::make_unique<MemoryDevice>(bytes_, log_);
    });
  }
  bool Same(const std::vector<std::byte>& got, std::int64_t pos) const {
    return std::equal(got.begin(), got.end(), bytes_.begin() + pos);
  }

  std::vector<std::byte> bytes_;
  DeviceLog log_;
};

TEST_F(PhysicalFileTest, OneDeviceReadServesNearbyRequests) {
  auto dev = Make();
  std::vector<std::byte> boot(556);
  EXPECT_EQ(dev->Read(0, 556, boot.data()), 556);
  ASSERT_EQ(log_.reads.size(), 1u);
  EXPECT_EQ(log_.reads[0], (std::pair<std::int64_t, std::size_t>{0, 65536}));
  std::vector<std::byte> rec(1024);
  EXPECT_EQ(dev->Read(1024, 1024, rec.data()), 1024);
  EXPECT_EQ(log_.reads.size(), 1u);
  EXPECT_TRUE(Same(boot, 0));
  EXPECT_TRUE(Same(rec, 1024));
}

// The first read puts the window at 1000..66536. The long read uses its last 6536 bytes, then
// refills at 66536, 132072 and 197608, and the last refill holds only 2392 bytes.
TEST_F(PhysicalFileTest, ReadAcrossTheWindowRefillsAtTheNextByte) {
  auto dev = Make();
  std::vector<std::byte> a(10);
  dev->Read(1000, 10, a.data());
  std::vector<std::byte> b(140000);
  EXPECT_EQ(dev->Read(60000, 140000, b.data()), 140000);
  ASSERT_EQ(log_.reads.size(), 4u);
  EXPECT_EQ(log_.reads[1].first, 1000 + 65536); // window refilled exactly where it ran out
  EXPECT_EQ(log_.reads[2].first, 1000 + 2 * 65536);
  EXPECT_EQ(log_.reads[3].first, 1000 + 3 * 65536);
  EXPECT_TRUE(Same(b, 60000));
  // A read before the window refills at the requested position, unaligned.
  dev->Read(333, 10, a.data());
  EXPECT_EQ(log_.reads.back().first, 333);
  EXPECT_TRUE(Same(a, 333));
}

// This request starts outside the window and is longer than it, so it becomes one device read of
// the exact size.
TEST_F(PhysicalFileTest, LargeReadsOutsideTheWindowGoStraightToTheDestination) {
  auto dev = Make();
  std::vector<std::byte> small(10);
  dev->Read(0, 10, small.data());
  std::vector<std::byte> big(100000);
  EXPECT_EQ(dev->Read(90000, 100000, big.data()), 100000);
  ASSERT_EQ(log_.reads.size(), 2u);
  EXPECT_EQ(log_.reads[1], (std::pair<std::int64_t, std::size_t>{90000, 100000}));
  EXPECT_TRUE(Same(big, 90000));
  // The window is untouched by it.
  EXPECT_EQ(dev->Read(5, 10, small.data()), 10);
  EXPECT_EQ(log_.reads.size(), 2u);
  // Near the end of the device the count is short.
  EXPECT_EQ(dev->Read(150000, 100000, big.data()), 50000);
}

// Only 500 bytes remain at 199500, so the count is short, and at least one more device read is
// made for the rest.
TEST_F(PhysicalFileTest, EndOfDeviceGivesShortCounts) {
  auto dev = Make();
  std::vector<std::byte> buf(1000);
  EXPECT_EQ(dev->Read(199500, 1000, buf.data()), 500);
  // The window starts at the requested byte and holds only what the device had.
  ASSERT_GE(log_.reads.size(), 2u);
  EXPECT_EQ(log_.reads[0], (std::pair<std::int64_t, std::size_t>{199500, 65536}));
  EXPECT_TRUE(Same({buf.begin(), buf.begin() + 500}, 199500));
  EXPECT_EQ(dev->Read(200000, 10, buf.data()), 0);
  EXPECT_EQ(dev->Read(-5, 10, buf.data()), 0);
  EXPECT_EQ(dev->Size(), 200000);
}

// With reads failing, the refill at 100000 yields nothing. The window filled at 0 still serves
// bytes 50..150.
TEST_F(PhysicalFileTest, FailedRefillKeepsThePreviousWindow) {
  auto dev = Make();
  std::vector<std::byte> buf(100);
  dev->Read(0, 100, buf.data());
  log_.failReads = true;
  EXPECT_EQ(dev->Read(100000, 100, buf.data()), 0); // no exception, a short count
  EXPECT_EQ(dev->Read(50, 100, buf.data()), 100);   // still served from the window
  EXPECT_TRUE(Same(buf, 50));
}

// A failed open is not remembered: each Read calls the opener again, which gives two opens for two
// attempts.
TEST_F(PhysicalFileTest, UnavailableDriveRaisesAndTriesAgainNextTime) {
  auto dev = Make(false);
  std::byte b{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      dev->Read(0, 1, &b);
      FAIL() << "no exception";
    } catch (const NoDriveException& e) {
      EXPECT_EQ(e.Message(), "Drive is not available.");
    }
  }
  EXPECT_EQ(log_.opens, 2);
  EXPECT_THROW(dev->Size(), CustomDriveException);
}

// The constructor without an opener uses the real drive lookup, in which Q: counts as not
// available.
TEST(PhysicalFile, UnknownDriveNameIsNotAvailable) {
  EXPECT_FALSE(TPhysicalFile::Exists("Q:"));
  TPhysicalFile dev("Q:");
  EXPECT_THROW(dev.Size(), NoDriveException);
}

} // namespace
} // namespace velmoran
