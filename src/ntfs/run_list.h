// Run lists: the map from the clusters of an attribute's value (VCNs) to the
// clusters of the volume (LCNs), decoded from the mapping pairs of one or more
// attribute records, and the stream that reads a value through that map.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/checked_math.h"
#include "ntfs/on_disk.h"
#include "ntfs/stream_ex.h"

namespace velmoran {

struct RunListElement {
  NTFS_VCN VCN = 0;
  NTFS_LCN LCN = 0; // 0: sparse, no clusters on disk
  std::int64_t Length = 0;
  bool operator==(const RunListElement&) const = default;
  // Whether the run holds clusters on the disk (not sparse, not empty).
  bool OnDisk() const { return LCN != 0 && Length > 0; }
};

// Why decoding ended. Decoding never raises: damaged mapping pairs end it
// quietly and the runs before the damage stay.
enum class TRunListStop {
  rlsEnd,            // a 0 header byte, or the buffer ended before a header
  rlsHeaderAtEnd,    // a header byte was the last byte of the buffer
  rlsLengthTooWide,  // length field of more than 8 bytes
  rlsLengthPastEnd,  // length field reaches the end of the buffer
  rlsOffsetTooWide,  // offset field of more than 8 bytes
  rlsOffsetPastEnd,  // offset field reaches the end of the buffer
  rlsNegativeLCN,    // the LCN would be negative
  rlsOverflow,       // VCN or LCN arithmetic would overflow 64 bits
};

// Decodes one attribute record's mapping pairs, the first run at AVcn, the
// list holding AVcnCount clusters before them; AEmit(vcn, lcn, length) for
// each run in order (lcn 0: sparse). Returns why decoding ended.
template <class TEmit>
TRunListStop DecodeMappingPairs(std::span<const std::byte> AData, NTFS_VCN AVcn, std::int64_t AVcnCount,
                                TEmit&& AEmit) {
  NTFS_LCN base = 0; // every attribute record's mapping pairs start from LCN 0
  const std::size_t size = AData.size();
  std::size_t pos = 0;
  auto byteAt = [&](std::size_t i) { return std::to_integer<std::uint8_t>(AData[i]); };
  while (pos < size && byteAt(pos) != 0) {
    const std::uint8_t header = byteAt(pos++);
    if (pos >= size) return TRunListStop::rlsHeaderAtEnd;
    const unsigned L = header & 0x0F;
    const unsigned F = header >> 4;
    if (L > 8) return TRunListStop::rlsLengthTooWide;
    if (pos + L >= size) return TRunListStop::rlsLengthPastEnd;
    std::uint64_t length = 0;
    for (unsigned i = 0; i < L; ++i) length |= std::uint64_t{byteAt(pos + i)} << (8 * i);
    pos += L;
    if (F > 8) return TRunListStop::rlsOffsetTooWide;
    if (pos + F >= size) return TRunListStop::rlsOffsetPastEnd;
    NTFS_LCN lcn = 0;
    if (F > 0) {
      std::uint64_t raw = 0;
      for (unsigned i = 0; i < F; ++i) raw |= std::uint64_t{byteAt(pos + i)} << (8 * i);
      if (F < 8 && (raw >> (8 * F - 1)) & 1) raw |= ~std::uint64_t{0} << (8 * F); // sign-extend
      pos += F;
      const auto next = checkedAdd<std::int64_t>(base, static_cast<std::int64_t>(raw));
      if (!next) return TRunListStop::rlsOverflow;
      base = lcn = *next;
    }
    if (lcn < 0) return TRunListStop::rlsNegativeLCN;
    // A length beyond 2^63, or one that would carry the VCN past 64 bits,
    // cannot describe any volume.
    if (length > static_cast<std::uint64_t>(INT64_MAX) ||
        !checkedAdd<std::int64_t>(AVcn, static_cast<std::int64_t>(length)) ||
        !checkedAdd<std::int64_t>(AVcnCount, static_cast<std::int64_t>(length)) ||
        (lcn != 0 && !checkedAdd<std::int64_t>(lcn, static_cast<std::int64_t>(length))))
      return TRunListStop::rlsOverflow;
    AEmit(AVcn, lcn, static_cast<std::int64_t>(length));
    AVcn += static_cast<std::int64_t>(length);
    AVcnCount += static_cast<std::int64_t>(length);
  }
  return TRunListStop::rlsEnd;
}

class IMFTRunList {
public:
  virtual ~IMFTRunList() = default;
  virtual NTFS_LCN VCN2LCN(NTFS_VCN AVCN) const = 0;
  // Decodes one attribute record's mapping pairs and appends their runs
  // after the runs already held; returns the number appended.
  virtual std::int32_t Decompress(std::span<const std::byte> AData) = 0;
  virtual std::int32_t ItemCount() const = 0;
  virtual RunListElement Item(std::int32_t i) const = 0;
  virtual std::int64_t VCNCount() const = 0;
  virtual void Clear() = 0;
  // Why the last Decompress ended.
  virtual TRunListStop LastStop() const = 0;
  // The LCN of a VCN (0 when sparse or unmapped) and how many clusters from
  // it on follow contiguously in the same state (at least 1).
  virtual NTFS_LCN LookUp(NTFS_VCN AVCN, std::int64_t& AContiguous) const = 0;
};
using PMFTRunList = std::shared_ptr<IMFTRunList>;

class MFTRunList final : public IMFTRunList {
public:
  static PMFTRunList New() { return std::make_shared<MFTRunList>(); }

  NTFS_LCN VCN2LCN(NTFS_VCN AVCN) const override;
  std::int32_t Decompress(std::span<const std::byte> AData) override;
  std::int32_t ItemCount() const override { return static_cast<std::int32_t>(FItems.size()); }
  RunListElement Item(std::int32_t i) const override { return FItems[static_cast<std::size_t>(i)]; }
  std::int64_t VCNCount() const override { return FVCNCount; }
  void Clear() override {
    FItems.clear();
    FVCNCount = 0;
  }
  TRunListStop LastStop() const override { return FLastStop; }
  NTFS_LCN LookUp(NTFS_VCN AVCN, std::int64_t& AContiguous) const override;

private:
  std::int64_t FVCNCount = 0;
  std::vector<RunListElement> FItems; // sorted by VCN
  TRunListStop FLastStop = TRunListStop::rlsEnd;
};

// Reads an attribute's value through its run list from the volume. Bytes
// past the initialised size read as zeros, as NTFS defines them (the disk
// holds stale bytes of other files there). A compressed value is decoded
// per compression unit: a unit whose clusters are all allocated is stored
// raw, one that ends in sparse clusters holds LZNT1 chunks, and a wholly
// sparse unit reads as zeros.
class TMFTRunListStream final : public IStreamEx {
public:
  TMFTRunListStream(PStreamEx AVolumeStream, std::uint32_t AClusterSize, PMFTRunList ARunList,
                    std::int64_t ADataSize, std::int64_t AInitializedSize = -1,
                    std::uint32_t ACompressionUnitClusters = 0);
  std::int64_t Read(std::int64_t APos, std::int64_t ASize, void* ADest) override;
  std::int64_t Size() override { return FDataSize; }
  std::int64_t DamagedAt() const override { return FDamagedAt; }
  std::int64_t UnreadAt() const override { return FUnreadAt; }
  void ClearUnread() override { FUnreadAt = -1; }
  std::int64_t ReadableSize() override { return FMappedSize; }
  // Plain, allocated, initialised stretches of an uncompressed value go
  // from the device to the file in the kernel.
  std::int64_t CopyToFile(std::int64_t APos, std::int64_t ASize, int AFd) override;
  // Bytes of the value that the runs map: the end of any read.
  std::int64_t MappedSize() const { return FMappedSize; }
  const PMFTRunList& RunList() const { return FRunList; }

private:
  // Reads cluster `vcn` (or zeros for a sparse or unmapped one) into dest;
  // bytes the device did not deliver are zeros, never stale memory.
  void ReadCluster(NTFS_VCN vcn, std::uint32_t offset, std::uint32_t count, std::byte* dest);
  void NoteUnread(std::int64_t APos) {
    if (FUnreadAt < 0 || APos < FUnreadAt) FUnreadAt = APos;
  }
  std::int64_t ReadPlain(std::int64_t APos, std::int64_t ASize, std::byte* ADest);
  std::int64_t ReadCompressed(std::int64_t APos, std::int64_t ASize, std::byte* ADest);
  void DecodeUnit(std::int64_t AUnit);

  std::int64_t FDataSize;
  std::int64_t FInitializedSize;
  PMFTRunList FRunList;
  PStreamEx FVolumeStream;
  std::uint32_t FClusterSize;
  std::uint8_t FClusterSizeBits;
  std::uint32_t FUnitClusters;     // 0: not compressed
  std::vector<std::byte> FUnit;    // the last decoded unit
  std::int64_t FUnitIndex = -1;
  std::int64_t FDamagedAt = -1;
  std::int64_t FUnreadAt = -1;
  std::int64_t FMappedSize = 0; // min(data size, clusters mapped x cluster size)
};

} // namespace velmoran
