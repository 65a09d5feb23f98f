#include "ntfs/ntfs_utils.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>

#include "common/byte_reader.h"

namespace velmoran {

std::int64_t MFTRefNumber(MFT_REF ARef) { return ARef.Value & 0x0000FFFFFFFFFFFFLL; }

MFT_REF MakeMFTRef(std::int64_t ARecordNumber) { return {ARecordNumber & 0x0000FFFFFFFFFFFFLL}; }

void NTFSUtils::FixupSectorEnds(std::span<std::byte> AData, std::uint16_t AUsaOffset,
                                std::uint16_t /*AUsaCount*/) {
  const std::size_t blocks = AData.size() / NTFS_FIXUP_STRIDE;
  for (std::size_t i = 1; i <= blocks; ++i) {
    const std::size_t entry = std::size_t{AUsaOffset} + 2 * i;
    if (!fitsIn(AData.size(), entry, 2)) break;
    std::memcpy(AData.data() + i * NTFS_FIXUP_STRIDE - 2, AData.data() + entry, 2);
  }
}

std::u16string NTFSUtils::GetFileName(std::span<const std::byte> AFileNameValue) {
  const auto header = readAs<TMFTFilenameAttribute>(AFileNameValue, 0);
  if (!header) return {};
  const std::size_t available = (AFileNameValue.size() - sizeof(TMFTFilenameAttribute)) / 2;
  const std::size_t units = std::min<std::size_t>(header->NameLength, available);
  std::u16string name(units, u'\0');
  std::memcpy(name.data(), AFileNameValue.data() + sizeof(TMFTFilenameAttribute), units * 2);
  return name;
}

std::uint8_t NTFSUtils::GetSizeBits(std::int64_t ASize) {
  if (ASize == 0) return 0;
  return static_cast<std::uint8_t>(std::countr_zero(static_cast<std::uint64_t>(ASize)));
}

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kUnixEpochAsFileTimeSeconds = 11644473600LL;
constexpr std::int64_t kDelphiEpochToUnixDays = 25569; // 1899-12-30 .. 1970-01-01

} // namespace

TDateTime NTFSUtils::Int64TimeToDateTime(std::int64_t AFileTime) {
  // Whole milliseconds, as a broken-down system time carries them.
  const std::int64_t ticks = AFileTime < 0 ? 0 : AFileTime;
  const std::int64_t unixSeconds = ticks / 10000000 - kUnixEpochAsFileTimeSeconds;
  const double millis = static_cast<double>((ticks / 10000) % 1000);

  std::tm local{};
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::int64_t days;
  std::int64_t secondsOfDay;
  if (localtime_r(&t, &local) != nullptr) {
    days = daysFromCivil(std::int64_t{local.tm_year} + 1900, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday));
    secondsOfDay = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  } else {
    // Out of the C library's range: keep the UTC wall-clock time.
    days = unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
    secondsOfDay = unixSeconds - days * 86400;
  }
  return static_cast<double>(days + kDelphiEpochToUnixDays) +
         (static_cast<double>(secondsOfDay) * 1000.0 + millis) / 86400000.0;
}

std::string NTFSUtils::FileAttributesToString(std::uint32_t AAttributes) {
  static constexpr struct {
    std::uint32_t bit;
    const char* word;
  } kWords[] = {{0x0001, "RO "},  {0x0002, "HI "},  {0x0004, "SYS "},  {0x0010, "DIR "},
                {0x0020, "ARC "}, {0x0040, "DEV "}, {0x0080, "NORM "}, {0x0100, "TMP "},
                {0x0200, "SPS "}, {0x0400, "RPS "}, {0x0800, "COMP "}, {0x1000, "OFF "},
                {0x2000, "NIDX "}, {0x4000, "ENC "}};
  std::string result;
  for (const auto& w : kWords)
    if (AAttributes & w.bit) result += w.word;
  return result;
}

std::uint64_t NTFSUtils::MFTRecordSizeFromBoot(std::uint32_t AClustersPerMFTRecord,
                                               std::uint64_t AClusterSize) {
  if (AClustersPerMFTRecord < 128) return std::uint64_t{AClustersPerMFTRecord} * AClusterSize;
  return std::uint64_t{1} << ((256 - std::int64_t{AClustersPerMFTRecord}) & 31);
}

} // namespace velmoran
