// An opened NTFS volume and its loaded MFT records (nodes). Both are plain
// records with explicit reference counts: a node in use holds its volume, the
// volume owns its streams and a cache of nodes, and the release that brings
// the volume's count to 0 frees it all.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ntfs/memory_ex.h"
#include "ntfs/ntfs_utils.h"
#include "ntfs/on_disk.h"
#include "ntfs/stream_ex.h"
#include "common/ex_list.h"

namespace velmoran {

struct TNTFSNodeRecord;
using PNTFSNode = TNTFSNodeRecord*;

struct TNTFSVolumeRecord {
  bool Initialized = false;
  PStreamEx Device;
  PStreamEx MFTDataStream;
  std::string Name;
  std::uint16_t SectorSize = 0;
  std::uint8_t SectorSizeBits = 0;
  std::uint32_t ClusterSize = 0;
  std::uint8_t ClusterSizeBits = 0;
  std::int64_t NumberOfClusters = 0;
  std::uint32_t MFTRecordSize = 0;
  std::uint8_t MFTRecordSizeBits = 0;
  std::int64_t MFTRecordCount = 0;
  NTFS_LCN MFTLcn = 0;
  NTFS_LCN MFTMirrLcn = 0;
  // Which copies stood in for damaged originals: the boot sector's copy in
  // the volume's last sector, and $MFTMirr's copy of the $MFT's own record.
  bool BootSectorCopyUsed = false;
  bool MFTMirrorUsed = false;
  std::uint32_t ClustersPerMFTRecord = 0;
  MFT_REF RootDirRef{0};
  PExDictionary NodeList; // record number (6 bytes) -> node
  PExList NodeCache;      // nodes, oldest first
  std::int32_t NodeCacheAccessCount = 0;
  std::int64_t RefCount = 0;

  // Set while NTFSVolumeInit runs: the count rises and falls with its node
  // loads and must not free the record under construction.
  bool Constructing = false;
  // Depth of node loads that started inside another node load.
  std::int32_t LoadDepth = 0;
  // Bytes of attribute lists held by cached nodes, kept under
  // MaxCachedAttributeListBytes.
  std::int64_t AttributeListBytes = 0;
};
using PNTFSVolume = TNTFSVolumeRecord*;

struct TNTFSNodeRecord {
  MFT_REF MFTNumber{0};
  PNTFSVolume Volume = nullptr;
  TMem MFTRecord;
  TMFTRecord MFTRecordHeader{}; // a copy of the record's header
  std::int32_t RefCount = 0;
  TMem AttributeList;
  std::int64_t CreationTime = 0;
  std::int64_t ChangeTime = 0;
  std::int64_t LastWriteTime = 0;
  std::int64_t LastAccessTime = 0;
  std::int64_t AllocatedSize = 0;
  std::int64_t DataSize = 0;
  std::uint32_t FileAttributes = 0;
  bool IsDeleted = false;
  bool HasNoAttributeList = false; // looked for once, not there

  std::span<std::byte> Record() const { return {MFTRecord.Ptr, static_cast<std::size_t>(MFTRecord.Size)}; }
  std::span<const std::byte> AttributeListBytes() const {
    return {AttributeList.Ptr, static_cast<std::size_t>(AttributeList.Size)};
  }
  bool IsFileRecord() const { return std::memcmp(MFTRecordHeader.Identifier, "FILE", 4) == 0; }
};

// Opens the drive named "X:" read-only. The record comes back with RefCount
// 0; the caller takes the first reference with NTFSVolumeAddRef.
PNTFSVolume NTFSVolumeInit(const std::string& ADrive);

// What an NTFS boot sector says of its volume.
struct TBootGeometry {
  std::uint32_t SectorSize = 0, ClusterSize = 0, RecordSize = 0;
  std::int64_t TotalSectors = 0; // one less than the sectors of the partition: the last holds the copy
  std::int64_t MFTLcn = 0, MFTMirrLcn = 0;
  std::uint64_t Serial = 0;
};
// Whether the sector has the marks of an NTFS boot sector ("NTFS    " and 0xAA55).
bool HasNtfsSignature(std::span<const std::byte> ABoot);
// The geometry of an NTFS boot sector whose fields NTFS could have written;
// nullopt for any other sector.
std::optional<TBootGeometry> ParseBootSector(std::span<const std::byte> ASector);
// The copy of the boot sector in the volume's last sector, as read: for a
// bare volume (an image, a partition) the device's last whole sector (an
// image may end in a part of one), whichever sector size the copy says it
// has; nullopt when none is there.
std::optional<std::vector<std::byte>> ReadBootSectorCopy(IStreamEx& ADevice);
// Whether a record as read from the disk (fixed up in place when it is
// whole) is the $MFT's own: a whole FILE record numbered 0 whose data begin
// at AMFTLcn.
bool IsMFTOwnRecord(std::span<std::byte> ARecord, std::int64_t AMFTLcn);
// The first cluster of the data of a record as read (fixed up in place when
// it is whole): a whole FILE record numbered ANumber (or carrying no number)
// whose $DATA lies in clusters; nullopt for any other.
std::optional<std::int64_t> FirstDataLcn(std::span<std::byte> ARecord, std::int64_t ANumber);
// The same over any stream that delivers the volume's bytes from offset 0.
PNTFSVolume NTFSVolumeInitFromStream(PStreamEx ADevice);
// The volume of AVolume (its device and geometry) with ARecords as its
// MFT: records found elsewhere on the disk, read and followed like the
// $MFT's own (attribute lists, data runs, compressed data).
// AClusterSize (0: AVolume's): the clusters the records' runs count in.
PNTFSVolume NTFSVolumeOverRecords(PNTFSVolume AVolume, PStreamEx ARecords, std::uint32_t AClusterSize = 0);
// A volume of ADevice's size with clusters and records of the sizes given
// and no MFT (MFTLcn -1): what is left to read when neither boot sector nor
// any copy of the $MFT's own record survived, for the deep scan to find the
// records in.
PNTFSVolume NTFSVolumeWithoutMFT(PStreamEx ADevice, std::uint32_t AClusterSize, std::uint32_t ARecordSize = 1024);

void NTFSVolumeAddRef(PNTFSVolume AVolume);
void NTFSVolumeRelease(PNTFSVolume AVolume);

PNTFSNode NTFSNodeGet(PNTFSVolume AVolume, MFT_REF AMFTNumber);
void NTFSNodeRelease(PNTFSNode ANode);
TMemPtr NTFSNodeAllocAttributeList(PNTFSNode ANode, std::int32_t ASize);

// Largest attribute list the engine loads. Real lists stay far below; a
// larger size comes from a damaged record and is not turned into memory.
constexpr std::int64_t MaxAttributeListSize = 16 << 20;
// Largest total of attribute lists that the node cache holds at once; past it
// the nodes nobody holds are dropped before another list is loaded.
constexpr std::int64_t MaxCachedAttributeListBytes = 64 << 20;
// Drops every cached node that nobody holds.
void NTFSVolumeTrimUnusedNodes(PNTFSVolume AVolume);

// Holds one volume reference for a scope.
class TNTFSVolumeRef {
public:
  explicit TNTFSVolumeRef(PNTFSVolume AVolume) : FVolume(AVolume) { NTFSVolumeAddRef(FVolume); }
  ~TNTFSVolumeRef() { NTFSVolumeRelease(FVolume); }
  TNTFSVolumeRef(const TNTFSVolumeRef&) = delete;
  TNTFSVolumeRef& operator=(const TNTFSVolumeRef&) = delete;
  PNTFSVolume Get() const { return FVolume; }
  PNTFSVolume operator->() const { return FVolume; }

private:
  PNTFSVolume FVolume;
};

// Holds one node (and the volume reference that comes with it) for a scope.
class TNTFSNodeRef {
public:
  TNTFSNodeRef(PNTFSVolume AVolume, MFT_REF ARef) : FNode(NTFSNodeGet(AVolume, ARef)) {}
  ~TNTFSNodeRef() { NTFSNodeRelease(FNode); }
  TNTFSNodeRef(const TNTFSNodeRef&) = delete;
  TNTFSNodeRef& operator=(const TNTFSNodeRef&) = delete;
  PNTFSNode Get() const { return FNode; }
  PNTFSNode operator->() const { return FNode; }

private:
  PNTFSNode FNode;
};

} // namespace velmoran
