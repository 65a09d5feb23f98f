#include <array>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <vector>

#include "ntfs/ntfs_utils.h"

namespace velmoran {
namespace {

TEST(NTFSUtils, FileAttributesToString) {
  EXPECT_EQ(NTFSUtils::FileAttributesToString(0), "");
  EXPECT_EQ(NTFSUtils::FileAttributesToString(0x0021), "RO ARC ");
  EXPECT_EQ(NTFSUtils::FileAttributesToString(0x0008), "");
  EXPECT_EQ(NTFSUtils::FileAttributesToString(0xFFFF8000), "");
  EXPECT_EQ(NTFSUtils::FileAttributesToString(0x7FFF),
            "RO HI SYS DIR ARC DEV NORM TMP SPS RPS COMP OFF NIDX ENC ");
}

TEST(NTFSUtils, SizeBits) {
  const std::pair<std::int64_t, int> cases[] = {{0, 0}, {1, 0}, {512, 9}, {4096, 12}, {12, 2},
                                                {std::int64_t{1} << 40, 40}, {-1, 0}, {INT64_MIN, 63}};
  for (auto [size, bits] : cases) EXPECT_EQ(NTFSUtils::GetSizeBits(size), bits) << size;
}

TEST(NTFSUtils, MFTRecordSizeFromBoot) {
  const struct {
    std::uint32_t v;
    std::uint64_t cluster;
    std::uint64_t size;
  } cases[] = {{0xF6, 4096, 1024}, {0xF4, 512, 4096}, {0x01, 4096, 4096}, {0x02, 4096, 8192},
               {0x80, 4096, 1}, {0xE1, 4096, std::uint64_t{1} << 31}, {0x00, 4096, 0}};
  for (const auto& c : cases) EXPECT_EQ(NTFSUtils::MFTRecordSizeFromBoot(c.v, c.cluster), c.size) << c.v;
}

TEST(NTFSUtils, ReferencesCompareByRecordNumber) {
  const MFT_REF a{(std::int64_t{3} << 48) | 42};
  const MFT_REF b{(std::int64_t{7} << 48) | 42};
  EXPECT_EQ(MFTRefNumber(a), 42);
  EXPECT_EQ(MFTRefNumber(a), MFTRefNumber(b));
  EXPECT_EQ(MakeMFTRef(6).Value, 6);
}

// A record of `size` bytes whose update sequence array sits at 48, with
// sequence number 0xABCD stamped on every 512-byte tail and the original
// tail bytes 0x1100 + i in the array.
std::vector<std::byte> stampedRecord(std::size_t size) {
  std::vector<std::byte> rec(size, std::byte{0x5A});
  const std::size_t blocks = size / 512;
  auto put16 = [&](std::size_t off, std::uint16_t v) {
    rec[off] = std::byte(v & 0xFF);
    rec[off + 1] = std::byte(v >> 8);
  };
  put16(48, 0xABCD);
  for (std::size_t i = 1; i <= blocks; ++i) {
    put16(48 + 2 * i, static_cast<std::uint16_t>(0x1100 + i));
    put16(i * 512 - 2, 0xABCD);
  }
  return rec;
}

std::uint16_t get16(const std::vector<std::byte>& rec, std::size_t off) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(rec[off]) | std::to_integer<unsigned>(rec[off + 1]) << 8);
}

TEST(NTFSUtils, FixupRepairsEvery512BytesWhateverTheSectorSize) {
  for (std::size_t size : {1024u, 4096u}) {
    auto rec = stampedRecord(size);
    NTFSUtils::FixupSectorEnds(rec, 48, static_cast<std::uint16_t>(size / 512 + 1));
    for (std::size_t i = 1; i <= size / 512; ++i) EXPECT_EQ(get16(rec, i * 512 - 2), 0x1100 + i) << size;
  }
}

TEST(NTFSUtils, FixupStopsAtTheLastEntryInsideTheBuffer) {
  // A 2048-byte record with its array at 2040: entries 1 to 3 lie inside the
  // buffer, entry 4 would start at its end. Blocks 1-3 are repaired, nothing
  // past the buffer is read (the sanitizer build checks that).
  std::vector<std::byte> rec(2048, std::byte{0});
  for (int i = 1; i <= 3; ++i) {
    rec[2040 + 2 * i] = std::byte(0x10 + i);
    rec[2041 + 2 * i] = std::byte{0x22};
  }
  NTFSUtils::FixupSectorEnds(rec, 2040, 5);
  EXPECT_EQ(get16(rec, 510), 0x2211);
  EXPECT_EQ(get16(rec, 1022), 0x2212);
  EXPECT_EQ(get16(rec, 1534), 0x2213);

  // An array wholly past the buffer, or a buffer below one block, is left as read.
  auto untouched = stampedRecord(1024);
  const auto copy = untouched;
  NTFSUtils::FixupSectorEnds(untouched, 0xFFF0, 3);
  EXPECT_EQ(untouched, copy);
  std::vector<std::byte> tiny(100, std::byte{1});
  NTFSUtils::FixupSectorEnds(tiny, 0, 2);
  EXPECT_EQ(tiny, std::vector<std::byte>(100, std::byte{1}));
}

TEST(NTFSUtils, FixupOfATornRecordStillApplies) {
  // Sector ends that do not carry the sequence number are not compared.
  auto rec = stampedRecord(1024);
  rec[510] = std::byte{0x00};
  NTFSUtils::FixupSectorEnds(rec, 48, 3);
  EXPECT_EQ(get16(rec, 510), 0x1101);
  EXPECT_EQ(get16(rec, 1022), 0x1102);
}

std::vector<std::byte> fileNameValue(std::uint8_t nameLength, std::u16string units) {
  std::vector<std::byte> v(66 + units.size() * 2);
  v[64] = std::byte{nameLength};
  std::memcpy(v.data() + 66, units.data(), units.size() * 2);
  return v;
}

TEST(NTFSUtils, GetFileNameCopiesWhatIsStoredAndStopsAtTheValue) {
  EXPECT_EQ(NTFSUtils::GetFileName(fileNameValue(0, u"")), u"");
  EXPECT_EQ(NTFSUtils::GetFileName(fileNameValue(3, u"a:b")), u"a:b");
  const std::u16string lone{u'x', char16_t{0xD800}};
  EXPECT_EQ(NTFSUtils::GetFileName(fileNameValue(2, lone)), lone); // unpaired surrogate kept
  EXPECT_EQ(NTFSUtils::GetFileName(fileNameValue(200, u"abc")), u"abc"); // length past the value
  EXPECT_EQ(NTFSUtils::GetFileName(std::vector<std::byte>(40)), u"");     // header cut short
}

class TimeZone {
public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (old_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", old_.c_str(), 1);
    tzset();
  }

private:
  std::string old_;
};

TEST(NTFSUtils, TimesBecomeLocalDateTimesByTheRulesOfTheirDate) {
  // 2024-01-15 12:00:00.250 UTC and 2024-07-15 12:00:00 UTC.
  constexpr std::int64_t winter = 133497936002500000;
  constexpr std::int64_t summer = 133655184000000000;
  constexpr double winterDays = 45306.5 + 0.25 / 86400;
  constexpr double summerDays = 45488.5;
  {
    TimeZone utc("UTC0");
    EXPECT_NEAR(NTFSUtils::Int64TimeToDateTime(winter), winterDays, 1e-9);
    EXPECT_NEAR(NTFSUtils::Int64TimeToDateTime(summer), summerDays, 1e-9);
  }
  {
    TimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_NEAR(NTFSUtils::Int64TimeToDateTime(winter), winterDays + 1.0 / 24, 1e-9);
    EXPECT_NEAR(NTFSUtils::Int64TimeToDateTime(summer), summerDays + 2.0 / 24, 1e-9);
  }
}

} // namespace
} // namespace velmoran
