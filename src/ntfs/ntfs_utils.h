// Small conversions that go with the on-disk structures: update sequence
// fixups, names, size bits, NTFS times and attribute flags.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ntfs/on_disk.h"

namespace velmoran {

struct TNTFSVolumeRecord;

// Days since 1899-12-30 00:00, the time of day as fraction.
using TDateTime = double;

std::int64_t MFTRefNumber(MFT_REF ARef);
MFT_REF MakeMFTRef(std::int64_t ARecordNumber);
MFT_REF MakeMFTRef(std::int64_t ARecordNumber, std::uint16_t ASequenceNumber);
std::uint16_t MFTRefSequence(MFT_REF ARef);
// Whether a reference still names the record it was made for: its sequence
// number is the record's, or the record was freed since (freeing raises the
// number by one, skipping 0). A reference with sequence number 0 names
// whatever the record holds.
bool MFTRefNames(MFT_REF ARef, std::uint16_t ARecordSequence, bool ARecordInUse);

class NTFSUtils {
public:
  // Copies update sequence entry i over the last two bytes of each 512-byte
  // block i of the record, for as long as the entry lies inside the buffer.
  // The sector ends are not compared with the sequence number: a torn record
  // is used as read.
  static void FixupSectorEnds(std::span<std::byte> AData, std::uint16_t AUsaOffset,
                              std::uint16_t AUsaCount);

  // The name of a $FILE_NAME value as stored (UTF-16 code units, not
  // validated). A value cut short yields the units that are present.
  static std::u16string GetFileName(std::span<const std::byte> AFileNameValue);

  // Number of zero bits below the lowest set bit; 0 for 0.
  static std::uint8_t GetSizeBits(std::int64_t ASize);

  // An NTFS time (100 ns since 1601-01-01 UTC) as local date-time, by the
  // time-zone rules for that date.
  static TDateTime Int64TimeToDateTime(std::int64_t AFileTime);

  // "RO HI SYS ..." words for the attribute flags, each with a blank after.
  static std::string FileAttributesToString(std::uint32_t AAttributes);

  // Reads record N of the volume's $MFT into ADest (MFTRecordSize bytes) and
  // fixes it up; returns MFTRecordSize. A record past the end of the $MFT
  // reads as zeros.
  static std::uint32_t GetMFTRecord(TNTFSVolumeRecord* AVolume, MFT_REF AMFTNumber, std::span<std::byte> ADest);

  // MFT record size from the boot sector's clusters-per-record value: v
  // clusters below 128, else 2^((256 - v) mod 32) bytes.
  static std::uint64_t MFTRecordSizeFromBoot(std::uint32_t AClustersPerMFTRecord,
                                             std::uint64_t AClusterSize);
};

} // namespace velmoran
