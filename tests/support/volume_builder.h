// Test-only builders for small synthetic NTFS structures: mapping pairs, MFT
// records with attributes and fixups, attribute lists, and whole in-memory
// volumes. Damaged cases are made by building a sound structure and then
// corrupting one field.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ntfs/stream_ex.h"

namespace velmoran::test {

using Bytes = std::vector<std::byte>;

Bytes B(std::initializer_list<int> values);
void Put16(Bytes& b, std::size_t off, std::uint16_t v);
void Put32(Bytes& b, std::size_t off, std::uint32_t v);
void Put64(Bytes& b, std::size_t off, std::uint64_t v);

// Mapping pairs for runs of (length, LCN); LCN 0 is a sparse run. Ends with
// the terminating 0 byte.
Bytes EncodeRuns(const std::vector<std::pair<std::int64_t, std::int64_t>>& runs);

// A reference: record number and sequence number.
constexpr std::int64_t Ref(std::int64_t record, std::uint16_t sequence) {
  return record | static_cast<std::int64_t>(std::uint64_t{sequence} << 48);
}
// A $STANDARD_INFORMATION value whose change times are `changeTime`.
Bytes StandardInformation(std::int64_t changeTime, std::int64_t creationTime = 0);

Bytes FileNameValue(std::int64_t parentRef, const std::u16string& name, std::uint8_t nameType,
                    std::int64_t dataSize = 0);
Bytes AttributeListEntry(std::uint32_t type, std::int64_t startVcn, std::int64_t recordRef, std::uint16_t id,
                         const std::u16string& name = u"");

class RecordBuilder {
public:
  explicit RecordBuilder(std::uint32_t size = 1024);
  RecordBuilder& Flags(std::uint16_t flags);
  RecordBuilder& Base(std::int64_t baseRecord);
  RecordBuilder& Sequence(std::uint16_t sequence);
  // The record's own number, at 0x2C as NTFS 3.1 writes it.
  RecordBuilder& Number(std::uint32_t number);
  RecordBuilder& Resident(std::uint32_t type, const Bytes& value, std::uint16_t id, const std::u16string& name = u"");
  RecordBuilder& NonResident(std::uint32_t type, const Bytes& runs, std::int64_t lowVcn, std::int64_t highVcn,
                             std::int64_t dataSize, std::uint16_t id, const std::u16string& name = u"",
                             std::int64_t allocatedSize = -1);
  RecordBuilder& FileName(std::int64_t parentRef, const std::u16string& name, std::uint8_t nameType = 1);
  // Raw bytes appended as an attribute, for damaged cases.
  RecordBuilder& Raw(const Bytes& attribute);
  // The record as on disk: header, attributes, end marker, and the update
  // sequence array with every 512-byte tail stamped.
  Bytes Build() const;
  // Offset of the i-th attribute in the built record.
  std::size_t AttributeOffset(std::size_t i) const;

private:
  std::uint32_t size_;
  std::uint16_t flags_ = 0x0001;
  std::int64_t base_ = 0;
  std::uint16_t sequence_ = 1;
  std::uint32_t number_ = 0;
  std::vector<Bytes> attributes_;
};

// A volume of 512-byte sectors and clusters (by default), its $MFT at
// cluster 16 with `recordCount` records of 1024 bytes; records 0 ($MFT), 5
// (root) and 6 ($Bitmap) are filled in, others are zeros until set.
class VolumeBuilder {
public:
  explicit VolumeBuilder(std::int64_t recordCount = 32, std::uint32_t clusterSize = 512,
                         std::int64_t totalClusters = 4096);
  static constexpr std::int64_t MFTLcn = 16;
  std::uint32_t ClusterSize() const { return clusterSize_; }
  void SetRecord(std::int64_t n, const Bytes& record);
  void WriteClusters(std::int64_t lcn, const Bytes& data);
  // Patches the boot sector after Build's defaults.
  void PatchBoot(std::size_t offset, const Bytes& bytes);
  Bytes Build() const;
  PStreamEx Stream() const;

private:
  std::int64_t recordCount_;
  std::uint32_t clusterSize_;
  std::int64_t totalClusters_;
  std::map<std::int64_t, Bytes> records_;
  std::map<std::int64_t, Bytes> clusters_;
  std::map<std::size_t, Bytes> bootPatches_;
};

} // namespace velmoran::test
