/*
 * Packs and unpacks file references (48-bit record numbers with 16-bit sequence numbers) and
 * applies update-sequence fixups in place. It also extracts $FILE_NAME names and converts NTFS
 * timestamps to local TDateTime values. The functions are independent of each other. Only the time
 * conversion keeps state, in a per-thread cache of UTC offsets that is cleared whenever the C
 * library's zone settings change.
 */
#include "ntfs/ntfs_utils.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <time.h>

#include "common/byte_reader.h"

namespace velmoran {

// Masks off the sequence number held in the top 16 bits.
std::int64_t MFTRefNumber(MFT_REF ARef) { return ARef.Value & 0x0000FFFFFFFFFFFFLL; }

MFT_REF MakeMFTRef(std::int64_t ARecordNumber) { return {ARecordNumber & 0x0000FFFFFFFFFFFFLL}; }

MFT_REF MakeMFTRef(std::int64_t ARecordNumber, std::uint16_t ASequenceNumber) {
  // For example, record 5 with sequence 3 gives 0x0003000000000005.
  return {(ARecordNumber & 0x0000FFFFFFFFFFFFLL) | static_cast<std::int64_t>(std::uint64_t{ASequenceNumber} << 48)};
}

std::uint16_t MFTRefSequence(MFT_REF ARef) { return static_cast<std::uint16_t>(static_cast<std::uint64_t>(ARef.Value) >> 48); }

bool MFTRefNames(MFT_REF ARef, std::uint16_t ARecordSequence, bool ARecordInUse) {
  const std::uint16_t seq = MFTRefSequence(ARef);
  if (seq == 0 || seq == ARecordSequence) return true;
  if (ARecordInUse) return false;
  // A freed record's sequence rises by one, skipping 0. Reference sequence 7 matches a free record
  // now at 8, and 0xFFFF wraps past 0 to match sequence 1.
  const auto bumped = static_cast<std::uint16_t>(seq + 1);
  return ARecordSequence == (bumped == 0 ? 1 : bumped);
}

void NTFSUtils::FixupSectorEnds(std::span<std::byte> AData, std::uint16_t AUsaOffset,
                                std::uint16_t /*AUsaCount*/) {
  // The block count comes from the buffer size, not from AUsaCount. A 1024-byte record has two
  // blocks: entries at AUsaOffset + 2 and AUsaOffset + 4 replace bytes 510-511 and 1022-1023,
  // because entry 0 is the sequence value.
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
  // This counts the code units present after the 66-byte header, and NameLength is capped to them.
  // An odd leftover byte is dropped.
  const std::size_t available = (AFileNameValue.size() - sizeof(TMFTFilenameAttribute)) / 2;
  const std::size_t units = std::min<std::size_t>(header->NameLength, available);
  std::u16string name(units, u'\0');
  std::memcpy(name.data(), AFileNameValue.data() + sizeof(TMFTFilenameAttribute), units * 2);
  return name;
}

std::uint8_t NTFSUtils::GetSizeBits(std::int64_t ASize) {
  if (ASize == 0) return 0;
  // For a power of two this is its base-2 logarithm, so 4096 gives 12.
  return static_cast<std::uint8_t>(std::countr_zero(static_cast<std::uint64_t>(ASize)));
}

namespace {

// The offset of local time from UTC at a moment, by the C library's rules for
// that date. A scan converts hundreds of thousands of times, mostly close
// together: offsets are kept per minute (time zones change on whole minutes
// since 1970) for as long as the zone settings stay the same.
std::optional<std::int64_t> LocalOffsetSeconds(std::int64_t AUnixSeconds) {
  struct Entry {
    std::int64_t minute = INT64_MIN;
    long offset = 0;
  };
  thread_local Entry cache[256];
  thread_local const char* zone0 = nullptr;
  thread_local const char* zone1 = nullptr;
  thread_local long zoneOffset = 0;
  // A change in the C library's zone names or base offset invalidates every cached minute.
  if (zone0 != tzname[0] || zone1 != tzname[1] || zoneOffset != timezone) {
    for (auto& e : cache) e.minute = INT64_MIN;
    zone0 = tzname[0];
    zone1 = tzname[1];
    zoneOffset = timezone;
  }
  // Negative times are never cached. They all map to one sentinel minute and skip both the lookup
  // and the store.
  const std::int64_t minute = AUnixSeconds >= 0 ? AUnixSeconds / 60 : INT64_MIN + 1;
  // Slots are indexed by minute mod 256, so 256 consecutive minutes land in distinct slots.
  Entry& e = cache[static_cast<std::uint64_t>(minute) & 255];
  if (AUnixSeconds >= 0 && e.minute == minute) return e.offset;
  std::tm local{};
  const std::time_t t = static_cast<std::time_t>(AUnixSeconds);
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  // tm_gmtoff is the offset in seconds east of UTC in effect at that moment.
  if (AUnixSeconds >= 0) e = {minute, local.tm_gmtoff};
  return local.tm_gmtoff;
}

constexpr std::int64_t kUnixEpochAsFileTimeSeconds = 11644473600LL;
constexpr std::int64_t kDelphiEpochToUnixDays = 25569; // 1899-12-30 .. 1970-01-01

} // namespace

TDateTime NTFSUtils::Int64TimeToDateTime(std::int64_t AFileTime) {
  // Whole milliseconds, as a broken-down system time carries them.
  const std::int64_t ticks = AFileTime < 0 ? 0 : AFileTime;
  // Ticks are 100 ns, so there are 10,000,000 per second. Subtracting the seconds from 1601 to
  // 1970 gives Unix seconds.
  const std::int64_t unixSeconds = ticks / 10000000 - kUnixEpochAsFileTimeSeconds;
  // ticks / 10000 is whole milliseconds, and mod 1000 keeps the milliseconds within the second.
  const double millis = static_cast<double>((ticks / 10000) % 1000);

  std::int64_t days;
  std::int64_t secondsOfDay;
  if (const auto offset = LocalOffsetSeconds(unixSeconds)) {
    const std::int64_t local = unixSeconds + *offset;
    // This is floor division for negative values. For example, local = -1 gives days = -1 and
    // secondsOfDay = 86399.
    days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    secondsOfDay = local - days * 86400;
  } else {
    // Out of the C library's range: keep the UTC wall-clock time.
    days = unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
    secondsOfDay = unixSeconds - days * 86400;
  }
  // For example, Unix time 0 at offset 0 gives 25569.0, and noon adds 0.5.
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
  // The words follow the table's order, so flags 0x11 give "RO DIR ".
  for (const auto& w : kWords)
    if (AAttributes & w.bit) result += w.word;
  return result;
}

std::uint64_t NTFSUtils::MFTRecordSizeFromBoot(std::uint32_t AClustersPerMFTRecord,
                                               std::uint64_t AClusterSize) {
  // Values below 128 count clusters. Otherwise the value is a negative exponent: 0xF6 (246) gives
  // 2^10 = 1024 bytes.
  if (AClustersPerMFTRecord < 128) return std::uint64_t{AClustersPerMFTRecord} * AClusterSize;
  return std::uint64_t{1} << ((256 - std::int64_t{AClustersPerMFTRecord}) & 31);
}

} // namespace velmoran
