/*
 * Opens an NTFS volume from a stream of its bytes and caches its loaded MFT records as nodes.
 * Opening checks the geometry of the boot sector (or of its copy) and reads the $MFT's own record
 * (or $MFTMirr's copy). It then switches record reads to the $MFT's $DATA stream. NodeList finds
 * nodes by record number and NodeCache keeps them oldest first. NTFSNodeGet loads a missing node
 * and takes a node reference and a volume reference, which NTFSNodeRelease gives back. Nodes
 * nobody holds are dropped by periodic trims and when attribute lists would pass their byte limit;
 * all nodes are dropped when the volume is freed.
 */
#include "ntfs/volume.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "common/byte_reader.h"
#include "common/checked_math.h"
#include "platform/exception.h"
#include "platform/scope_exit.h"
#include "ntfs/attribute.h"
#include "ntfs/exceptions.h"
#include "ntfs/physical_file.h"
#include "ntfs/record_search.h"
#include "ntfs/run_list.h"

namespace velmoran {
namespace {

// Used twice: the number of nodes kept after a trim, and the number of cache accesses between
// trims.
constexpr std::int32_t kNodeCacheKeep = 10000;
constexpr std::int32_t kNodeKeySize = 6; // the record number: low 6 bytes of a reference
// Node loads nested deeper than this (an attribute list pointing to a record
// whose attribute list points on, and so on) skip the attribute list when
// looking for the node's sizes, so crafted chains cannot exhaust the stack.
constexpr std::int32_t kMaxNestedLoads = 4;

// Limits of what NTFS ever writes. A boot sector beyond them comes from a
// damaged or crafted volume and is refused before any record is read.
constexpr std::uint32_t kMinSectorSize = 256;
constexpr std::uint32_t kMaxSectorSize = 4096;
// 2 MiB for a cluster; a record may be 256 bytes to 64 KiB.
constexpr std::uint64_t kMaxClusterSize = 2u << 20;
constexpr std::uint64_t kMinRecordSize = 256;
constexpr std::uint64_t kMaxRecordSize = 64u << 10;

bool IsPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The key is the first 6 bytes in memory of the number that MFTRefNumber gives, so references with
// the same number share one node.
void NodeKey(MFT_REF ARef, std::byte (&AKey)[kNodeKeySize]) {
  const std::int64_t number = MFTRefNumber(ARef);
  std::memcpy(AKey, &number, kNodeKeySize);
}

// Takes the node's attribute-list bytes off the volume's total before freeing both blocks.
void NTFSNodeFree(PNTFSNode ANode) {
  ANode->Volume->AttributeListBytes -= ANode->AttributeList.Size;
  MemoryEx::FreeMem(ANode->MFTRecord);
  MemoryEx::FreeMem(ANode->AttributeList);
  delete ANode;
}

// Walks the cache oldest first. Unforced, it removes nodes with RefCount 0 or less until the cache
// holds AKeep or fewer, and leaves held nodes in place. Forced, it frees every node, held or not.
// Each removal takes the node out of both NodeList and NodeCache before freeing it.
void DropNodes(PNTFSVolume AVolume, bool AForce, std::int64_t AKeep) {
  auto items = AVolume->NodeCache->GetItems();
  while (items->MoveNext()) {
    if (!AForce && AVolume->NodeCache->Count() <= AKeep) break;
    PNTFSNode node = nullptr;
    items->ReadData(&node);
    if (AForce || node->RefCount <= 0) {
      std::byte key[kNodeKeySize];
      NodeKey(node->MFTNumber, key);
      AVolume->NodeList->Delete(key);
      AVolume->NodeCache->Delete(items->GetBookmark());
      NTFSNodeFree(node);
    }
  }
}

// Unforced, a trim runs only on every 10,001st call. The count rises to 10,001, passes
// kNodeCacheKeep and is reset to 0, and unused nodes are then dropped until 10,000 remain.
void NTFSVolumeTrimNodeCache(PNTFSVolume AVolume, bool AForce) {
  ++AVolume->NodeCacheAccessCount;
  if (!AForce && AVolume->NodeCacheAccessCount <= kNodeCacheKeep) return;
  AVolume->NodeCacheAccessCount = 0;
  DropNodes(AVolume, AForce, kNodeCacheKeep);
}

PNTFSNode NTFSNodeCreate(PNTFSVolume AVolume, MFT_REF AMFTNumber) {
  // Trimming before the new node is added keeps the new node out of reach of this trim.
  NTFSVolumeTrimNodeCache(AVolume, false);
  auto node = std::make_unique<TNTFSNodeRecord>();
  node->Volume = AVolume;
  node->MFTNumber = AMFTNumber;
  node->MFTRecord = MemoryEx::AllocMem(static_cast<std::int32_t>(AVolume->MFTRecordSize));
  // Until this line, the unique_ptr frees the node if allocating the record buffer throws.
  PNTFSNode raw = node.release();
  std::byte key[kNodeKeySize];
  NodeKey(AMFTNumber, key);
  // The node enters both containers with RefCount 0, so the caller must take a reference before
  // anything can trim the cache.
  AVolume->NodeList->Add(key, &raw);
  AVolume->NodeCache->Add(&raw);
  return raw;
}

void FreeVolume(PNTFSVolume AVolume) {
  // A forced trim frees every node, held or not. The check covers a volume whose construction
  // failed before its containers existed.
  if (AVolume->NodeCache) NTFSVolumeTrimNodeCache(AVolume, true);
  delete AVolume; // releases the streams and containers with it
}

// Reads the node's record and the values taken from its attributes.
void LoadNode(PNTFSNode ANode) {
  PNTFSVolume volume = ANode->Volume;
  NTFSUtils::GetMFTRecord(volume, ANode->MFTNumber, ANode->Record());
  // When readAs gives nothing, the header is zeroed, and IsFileRecord then rejects it.
  ANode->MFTRecordHeader = readAs<TMFTRecord>(ANode->Record(), 0).value_or(TMFTRecord{});
  ANode->IsDeleted = (ANode->MFTRecordHeader.Flags & MFT_RECORD_IN_USE) == 0;
  // A record that is not a FILE record keeps only IsDeleted; its times, attributes and sizes stay
  // 0.
  if (!ANode->IsFileRecord()) return;

  PMFTAttributeRecord si;
  if (NTFSAttribute::FindInternal(true, ANode->Record(), ATTR_STANDARD_INFORMATION, 0, si)) {
    const auto value = NTFSAttribute::GetResidentData(si);
    ANode->CreationTime = readOr0<std::int64_t>(value, SI_CREATION_TIME);
    ANode->ChangeTime = readOr0<std::int64_t>(value, SI_CHANGE_TIME);
    ANode->LastWriteTime = readOr0<std::int64_t>(value, SI_LAST_WRITE_TIME);
    ANode->LastAccessTime = readOr0<std::int64_t>(value, SI_LAST_ACCESS_TIME);
    ANode->FileAttributes = readOr0<std::uint32_t>(value, SI_FILE_ATTRIBUTES);
  }

  TAttributeSearch search(ANode);
  bool found;
  if (volume->LoadDepth > kMaxNestedLoads) {
    PMFTAttributeRecord data;
    found = NTFSAttribute::FindInternal(true, ANode->Record(), ATTR_DATA, 0, data);
    // The record is set by hand so that the code below reads the found attribute the same way on
    // both paths.
    search.Rec().AttributeRecord = data;
  } else {
    found = search.FindFirst(ATTR_DATA, 0);
  }
  if (found) {
    const auto h = NTFSAttribute::Header(search.Rec().AttributeRecord);
    // A non-resident $DATA gives both sizes. A resident one gives only its content length and
    // leaves AllocatedSize at 0.
    if (h.NonResident != 0) {
      ANode->AllocatedSize = h.NonResidentPart.AllocatedSize;
      ANode->DataSize = h.NonResidentPart.DataSize;
    } else {
      ANode->DataSize = h.Resident.ContentLength;
    }
  }
}

// The $DATA stream of a record, or nullptr when it has none.
PStreamEx FirstDataStream(PNTFSVolume AVolume, std::int64_t ARecord) {
  // The node reference is released when this returns. The stream is built from the attribute found
  // while the node was held.
  TNTFSNodeRef node(AVolume, MakeMFTRef(ARecord));
  TAttributeSearch search(node.Get());
  if (!search.FindFirst(ATTR_DATA, 0)) return nullptr;
  return NTFSAttribute::GetDataStream(search.Rec());
}

void ReadGeometry(PNTFSVolume AVolume, std::span<const std::byte> ABoot) {
  const auto boot = readAs<TNTFSBootSector>(ABoot, 0).value();
  const std::uint32_t sectorSize = boot.BytesPerSector;
  const std::uint32_t sectorsPerCluster = boot.SectorsPerCluster;
  // A count of 0 passes this test, since 0 & (0 - 1) is 0. It is refused below as a cluster size
  // of 0.
  if ((sectorsPerCluster & (sectorsPerCluster - 1)) != 0)
    throw FSError("Error: It is not a valid NTFS partition! sectors_per_cluster is not a power of 2.");
  if (!IsPowerOfTwo(sectorSize) || sectorSize < kMinSectorSize || sectorSize > kMaxSectorSize)
    throw FSError("Error: It is not a valid NTFS partition! The sector size of " + std::to_string(sectorSize) +
                  " bytes is not supported.");
  // Computed in 64 bits: 512-byte sectors at 8 per cluster make 4096, which is then checked
  // against 2 MiB.
  const std::uint64_t clusterSize = std::uint64_t{sectorSize} * sectorsPerCluster;
  if (clusterSize == 0 || clusterSize > kMaxClusterSize)
    throw FSError("Error: It is not a valid NTFS partition! The cluster size of " + std::to_string(clusterSize) +
                  " bytes is not supported.");

  AVolume->SectorSize = static_cast<std::uint16_t>(sectorSize);
  AVolume->SectorSizeBits = NTFSUtils::GetSizeBits(sectorSize);
  // Sectors become clusters by a shift of sectorsPerCluster's bits: 1,000,000 sectors at 8 per
  // cluster give 125,000 clusters.
  AVolume->NumberOfClusters = boot.TotalSectors >> NTFSUtils::GetSizeBits(sectorsPerCluster);
  AVolume->MFTLcn = boot.MFTLcn;
  AVolume->MFTMirrLcn = boot.MFTMirrLcn;
  AVolume->ClusterSize = static_cast<std::uint32_t>(clusterSize);
  AVolume->ClusterSizeBits = NTFSUtils::GetSizeBits(static_cast<std::int64_t>(clusterSize));

  AVolume->ClustersPerMFTRecord = boot.ClustersPerMFTRecord;
  const std::uint64_t recordSize = NTFSUtils::MFTRecordSizeFromBoot(boot.ClustersPerMFTRecord, clusterSize);
  // The size MFTRecordSizeFromBoot derives is checked in the same way as the sector size: a power
  // of two within fixed limits.
  if (!IsPowerOfTwo(recordSize) || recordSize < kMinRecordSize || recordSize > kMaxRecordSize)
    throw FSError("Error: It is not a valid NTFS partition! The MFT record size of " + std::to_string(recordSize) +
                  " bytes is not supported.");
  AVolume->MFTRecordSize = static_cast<std::uint32_t>(recordSize);
  AVolume->MFTRecordSizeBits = NTFSUtils::GetSizeBits(static_cast<std::int64_t>(recordSize));
}

// Takes the geometry from the boot sector, or from its copy when the boot
// sector is not an NTFS one or its geometry is refused; the boot sector's
// own error when the copy does not help either.
void ReadBootSector(PNTFSVolume AVolume, std::span<const std::byte> ABoot) {
  // damage stays empty when the boot sector has no signature. Its fields are then checked last,
  // after the copy.
  std::exception_ptr damage;
  if (HasNtfsSignature(ABoot)) {
    try {
      ReadGeometry(AVolume, ABoot);
      return;
    } catch (const FSError&) {
      damage = std::current_exception();
    }
  }
  // A copy whose geometry is refused as well is passed over without an error.
  if (const auto copy = ReadBootSectorCopy(*AVolume->Device)) {
    try {
      ReadGeometry(AVolume, *copy);
      AVolume->BootSectorCopyUsed = true;
      return;
    } catch (const FSError&) {
    }
  }
  if (damage) std::rethrow_exception(damage);
  // Reached only when the boot sector had no signature and no copy was usable. Its fields are then
  // checked on their own, and any refusal is the error thrown.
  ReadGeometry(AVolume, ABoot); // without the signature, as far as its fields go
}

} // namespace

bool HasNtfsSignature(std::span<const std::byte> ABoot) {
  const auto boot = readAs<TNTFSBootSector>(ABoot, 0);
  return boot && std::memcmp(boot->OemId, "NTFS    ", 8) == 0 && readOr0<std::uint16_t>(ABoot, 510) == 0xAA55;
}

std::optional<TBootGeometry> ParseBootSector(std::span<const std::byte> ASector) {
  if (!HasNtfsSignature(ASector)) return std::nullopt;
  // A scratch record takes ReadGeometry's checks and derived sizes without touching a real volume.
  TNTFSVolumeRecord scratch;
  try {
    ReadGeometry(&scratch, ASector);
  } catch (const FSError&) {
    return std::nullopt;
  }
  const auto boot = readAs<TNTFSBootSector>(ASector, 0).value();
  // On top of the checked geometry, the boot sector must name a positive sector total and a
  // positive $MFT cluster.
  if (boot.TotalSectors <= 0 || boot.MFTLcn <= 0) return std::nullopt;
  TBootGeometry g;
  g.SectorSize = scratch.SectorSize;
  g.ClusterSize = scratch.ClusterSize;
  g.RecordSize = scratch.MFTRecordSize;
  g.TotalSectors = boot.TotalSectors;
  g.MFTLcn = boot.MFTLcn;
  g.MFTMirrLcn = boot.MFTMirrLcn;
  g.Serial = readOr0<std::uint64_t>(ASector, 0x48);
  return g;
}

std::optional<std::vector<std::byte>> ReadBootSectorCopy(IStreamEx& ADevice) {
  const std::int64_t size = ADevice.Size();
  // Tries sector sizes 512, 1024, 2048 and 4096, in that order.
  for (std::uint32_t sector = kMinSectorSize * 2; sector <= kMaxSectorSize; sector *= 2) {
    // Gives the start of the last whole sector. For a device of 1,000,700 bytes with 512-byte
    // sectors, the size rounds down to 1,000,448 and the read starts at 999,936.
    const std::int64_t last = size / sector * sector - sector;
    // A device that holds fewer than two sectors of this size has no room for a copy besides the
    // boot sector.
    if (last < static_cast<std::int64_t>(sector)) break;
    std::vector<std::byte> copy(NTFS_BOOT_READ_SIZE);
    const std::int64_t got = ADevice.Read(last, static_cast<std::int64_t>(copy.size()), copy.data());
    // Fewer than 512 delivered bytes cannot hold a boot sector with its end mark, so the next size
    // is tried.
    if (got < static_cast<std::int64_t>(kMinSectorSize * 2)) continue;
    // The copy counts only when the sector size it states at 0x0B matches the size it was found
    // with.
    if (HasNtfsSignature(copy) && readOr0<std::uint16_t>(copy, 0x0B) == sector) return copy;
  }
  return std::nullopt;
}

std::optional<std::int64_t> FirstDataLcn(std::span<std::byte> ARecord, std::int64_t ANumber) {
  // Records of NTFS 3.1 carry their own number: it must be ANumber.
  std::int64_t number = -1;
  // A number left negative is accepted; only a stated number that differs from ANumber is refused.
  if (!IsWholeFileRecord(ARecord, number) || (number >= 0 && number != ANumber)) return std::nullopt;
  const auto header = readAs<TMFTRecord>(ARecord, 0).value();
  // The sector ends are fixed up in the caller's buffer before the attributes are parsed.
  NTFSUtils::FixupSectorEnds(ARecord, header.UsaOffset, header.UsaCount);
  PMFTAttributeRecord data;
  if (!NTFSAttribute::FindInternal(true, ARecord, ATTR_DATA, 0, data) || NTFSAttribute::IsResident(data))
    return std::nullopt;
  MFTRunList runs;
  NTFSAttribute::RunListAddNonResidentPart(data, runs);
  // An empty run list, or a first run that is not on disk, gives nullopt.
  if (runs.ItemCount() == 0 || !runs.Item(0).OnDisk()) return std::nullopt;
  return runs.Item(0).LCN;
}

bool IsMFTOwnRecord(std::span<std::byte> ARecord, std::int64_t AMFTLcn) {
  // Its data begin where the $MFT lies.
  return FirstDataLcn(ARecord, 0) == AMFTLcn;
}

PNTFSVolume NTFSVolumeWithoutMFT(PStreamEx ADevice, std::uint32_t AClusterSize, std::uint32_t ARecordSize) {
  // Clusters under 512 bytes are refused here, because the sector size is set to 512 below.
  if (!IsPowerOfTwo(AClusterSize) || AClusterSize < 512 || AClusterSize > kMaxClusterSize ||
      !IsPowerOfTwo(ARecordSize) || ARecordSize < kMinRecordSize || ARecordSize > kMaxRecordSize)
    throw FSError("Error: The cluster size of " + std::to_string(AClusterSize) + " bytes is not supported.");
  auto* volume = new TNTFSVolumeRecord();
  volume->NodeList = ExListBuilder::CreateDictionary(kNodeKeySize, sizeof(PNTFSNode));
  volume->NodeCache = ExListBuilder::CreateList(sizeof(PNTFSNode));
  volume->Device = std::move(ADevice);
  volume->SectorSize = 512;
  volume->SectorSizeBits = 9;
  volume->ClusterSize = AClusterSize;
  volume->ClusterSizeBits = NTFSUtils::GetSizeBits(AClusterSize);
  // A negative device size counts as 0 clusters.
  volume->NumberOfClusters = std::max<std::int64_t>(volume->Device->Size(), 0) / AClusterSize;
  volume->MFTRecordSize = ARecordSize;
  volume->MFTRecordSizeBits = NTFSUtils::GetSizeBits(ARecordSize);
  // A record smaller than a cluster gives 0 clusters per record.
  volume->ClustersPerMFTRecord = ARecordSize >= AClusterSize ? ARecordSize / AClusterSize : 0;
  volume->MFTLcn = -1;
  volume->MFTMirrLcn = -1;
  volume->RootDirRef = MakeMFTRef(5);
  // With the Null stream as its MFT, every record read through GetMFTRecord comes back as zeros.
  volume->MFTDataStream = StreamEx::Null();
  volume->MFTRecordCount = 0;
  // Returned with RefCount 0, as from NTFSVolumeInit.
  volume->Initialized = true;
  return volume;
}

std::uint32_t NTFSUtils::GetMFTRecord(TNTFSVolumeRecord* AVolume, MFT_REF AMFTNumber, std::span<std::byte> ADest) {
  const std::uint32_t size = AVolume->MFTRecordSize;
  // The destination is clipped to one record and zeroed, so a failed or short read leaves zeros
  // rather than old bytes.
  const auto dest = ADest.first(std::min<std::size_t>(ADest.size(), size));
  std::fill(dest.begin(), dest.end(), std::byte{0});
  const std::int64_t number = MFTRefNumber(AMFTNumber);
  std::int64_t got = 0;
  // Guards the shift by MFTRecordSizeBits against overflow. With 1024-byte records (10 bits),
  // numbers above INT64_MAX >> 10 are not read.
  if (number <= (INT64_MAX >> AVolume->MFTRecordSizeBits)) // else far past any $MFT: zeros
    got = AVolume->MFTDataStream->Read(number << AVolume->MFTRecordSizeBits, static_cast<std::int64_t>(dest.size()),
                                       dest.data());
  if (got > 0 && static_cast<std::size_t>(got) < dest.size())
    std::fill(dest.begin() + got, dest.end(), std::byte{0});
  // The update sequence offset and count come from the record's own header; in a record left
  // zeroed, both are 0.
  const auto usaOffset = readOr0<std::uint16_t>(dest, 4);
  const auto usaCount = readOr0<std::uint16_t>(dest, 6);
  FixupSectorEnds(dest, usaOffset, usaCount);
  // Returns the record size, whatever the read delivered.
  return size;
}

PNTFSVolume NTFSVolumeInit(const std::string& ADrive) {
  return NTFSVolumeInitFromStream(std::make_shared<TPhysicalFile>(ADrive));
}

PNTFSVolume NTFSVolumeInitFromStream(PStreamEx ADevice) {
  auto* volume = new TNTFSVolumeRecord();
  // Constructing keeps NTFSVolumeRelease from freeing this record while the node loads below take
  // and drop volume references.
  volume->Constructing = true;
  try {
    volume->NodeList = ExListBuilder::CreateDictionary(kNodeKeySize, sizeof(PNTFSNode));
    volume->NodeCache = ExListBuilder::CreateList(sizeof(PNTFSNode));
    volume->Device = std::move(ADevice);

    std::byte boot[NTFS_BOOT_READ_SIZE] = {};
    const std::int64_t got = volume->Device->Read(0, sizeof boot, boot);
    // An empty source gives a volume with no geometry and Initialized false, not an error.
    if (got <= 0) {
      volume->Constructing = false;
      return volume;
    }
    if (got < static_cast<std::int64_t>(kMinSectorSize))
      throw FSError("Error: It is not a valid NTFS partition! The source holds only " + std::to_string(got) +
                    " bytes, too few for a boot sector.");
    ReadBootSector(volume, std::span(boot).first(static_cast<std::size_t>(got)));

    // checkedMul gives nothing on overflow, and that is refused like a non-positive MFTLcn.
    auto mftOffset = checkedMul<std::int64_t>(volume->MFTLcn, volume->ClusterSize);
    if (volume->MFTLcn <= 0 || !mftOffset)
      throw FSError("Error: It is not a valid NTFS partition! The position of the MFT is not valid.");

    // The root directory is the parent named in $MFT's own $FILE_NAME. A
    // damaged record 0 is read from $MFTMirr, whose first record is its
    // copy; its runs still say where the whole $MFT lies.
    {
      TMemBlock record0(static_cast<std::int32_t>(volume->MFTRecordSize));
      volume->Device->Read(*mftOffset, record0.Size(), record0.Ptr());
      if (!IsMFTOwnRecord(record0.Bytes(), volume->MFTLcn)) {
        TMemBlock copy(static_cast<std::int32_t>(volume->MFTRecordSize));
        const auto mirrorOffset = checkedMul<std::int64_t>(volume->MFTMirrLcn, volume->ClusterSize);
        // The copy is used only when it is read whole and is itself the $MFT's own record pointing
        // at MFTLcn. Otherwise the damaged record 0 stays and is parsed as it is.
        if (volume->MFTMirrLcn > 0 && mirrorOffset &&
            volume->Device->Read(*mirrorOffset, copy.Size(), copy.Ptr()) == copy.Size() &&
            IsMFTOwnRecord(copy.Bytes(), volume->MFTLcn)) {
          // mftOffset now points at $MFTMirr, so the view built below reads record 0 from the
          // copy.
          mftOffset = mirrorOffset;
          record0 = std::move(copy);
          volume->MFTMirrorUsed = true;
        }
      }
      PMFTAttributeRecord name;
      // The first 8 bytes of the $FILE_NAME value are read as the root's reference. Without that
      // attribute, RootDirRef stays 0, and the record-5 fallback below takes over.
      if (NTFSAttribute::FindInternal(true, record0.Bytes(), ATTR_FILE_NAME, 0, name)) {
        const auto value = NTFSAttribute::GetResidentData(name);
        volume->RootDirRef = readAs<MFT_REF>(value, 0).value_or(MFT_REF{0});
      }
    }

    // Record 0 is read through a view that starts at the $MFT's first
    // cluster; every later record through $MFT's own data.
    volume->MFTDataStream = StreamEx::GetProxyStream(volume->Device, *mftOffset);
    // FirstDataStream loads node 0 through the view above. Its $DATA stream then replaces the
    // view, so every later record is read through the $MFT's runs, while node 0 stays cached as it
    // was read through the view.
    volume->MFTDataStream = FirstDataStream(volume, 0);
    if (!volume->MFTDataStream)
      throw FSError("Error: It is not a valid NTFS partition! The MFT has no data attribute.");
    // The record count comes from $MFT's data size, bounded by the clusters
    // its runs map and by the volume itself: one damaged size field must not
    // turn into billions of records of zeros.
    std::int64_t mftBytes = volume->MFTDataStream->Size();
    // Only a run-list stream can say how many bytes its runs map; any other stream keeps its Size.
    if (const auto* runs = dynamic_cast<const TMFTRunListStream*>(volume->MFTDataStream.get()))
      mftBytes = std::min(mftBytes, runs->MappedSize());
    if (const auto volumeBytes = checkedMul<std::int64_t>(volume->NumberOfClusters, volume->ClusterSize))
      mftBytes = std::min(mftBytes, *volumeBytes);
    // With 1024-byte records (10 bits), 1,048,576 bytes give 1024 records.
    volume->MFTRecordCount = std::max<std::int64_t>(mftBytes, 0) >> volume->MFTRecordSizeBits;
    if (volume->RootDirRef.Value == 0 && volume->MFTRecordCount > 5) {
      // A grown, fragmented $MFT keeps its runs in record 0 and moves its
      // name to an extension record: the root is then record 5, as on every
      // NTFS volume, with the sequence number it carries.
      TMemBlock root(static_cast<std::int32_t>(volume->MFTRecordSize));
      // A short read leaves zeros here, so a record 5 that cannot be read gives sequence number 0.
      volume->MFTDataStream->Read(5 * std::int64_t{volume->MFTRecordSize}, root.Size(), root.Ptr());
      volume->RootDirRef = MakeMFTRef(5, readOr0<std::uint16_t>(root.Bytes(), offsetof(TMFTRecord, SequenceNumber)));
    }
    volume->Initialized = true;
    volume->Constructing = false;
    return volume;
  } catch (...) {
    // Any throw frees the half-built volume, its cached nodes included, and then passes the error
    // on.
    FreeVolume(volume);
    throw;
  }
}

PNTFSVolume NTFSVolumeOverRecords(PNTFSVolume AVolume, PStreamEx ARecords, std::uint32_t AClusterSize) {
  auto* volume = new TNTFSVolumeRecord();
  volume->NodeList = ExListBuilder::CreateDictionary(kNodeKeySize, sizeof(PNTFSNode));
  volume->NodeCache = ExListBuilder::CreateList(sizeof(PNTFSNode));
  volume->Device = AVolume->Device;
  volume->Name = AVolume->Name;
  volume->SectorSize = AVolume->SectorSize;
  volume->SectorSizeBits = AVolume->SectorSizeBits;
  volume->ClusterSize = AVolume->ClusterSize;
  volume->ClusterSizeBits = AVolume->ClusterSizeBits;
  volume->NumberOfClusters = AVolume->NumberOfClusters;
  // A different cluster size keeps the volume's byte size: 1000 clusters of 4096 bytes, counted in
  // 512-byte clusters, become 8000. On overflow, the old count stays.
  if (AClusterSize != 0 && AClusterSize != AVolume->ClusterSize && IsPowerOfTwo(AClusterSize)) {
    const auto bytes = checkedMul<std::int64_t>(AVolume->NumberOfClusters, AVolume->ClusterSize);
    volume->ClusterSize = AClusterSize;
    volume->ClusterSizeBits = NTFSUtils::GetSizeBits(AClusterSize);
    volume->NumberOfClusters = bytes ? *bytes / AClusterSize : AVolume->NumberOfClusters;
  }
  volume->MFTRecordSize = AVolume->MFTRecordSize;
  volume->MFTRecordSizeBits = AVolume->MFTRecordSizeBits;
  volume->ClustersPerMFTRecord = AVolume->ClustersPerMFTRecord;
  volume->MFTLcn = AVolume->MFTLcn;
  volume->MFTMirrLcn = AVolume->MFTMirrLcn;
  volume->RootDirRef = MakeMFTRef(5);
  volume->MFTDataStream = std::move(ARecords);
  // The record count follows the given stream's size alone, with no bound from runs or from the
  // volume.
  volume->MFTRecordCount = volume->MFTDataStream->Size() >> volume->MFTRecordSizeBits;
  volume->Initialized = true;
  // Shares AVolume's device but takes no reference on AVolume, and is returned with RefCount 0.
  return volume;
}

void NTFSVolumeAddRef(PNTFSVolume AVolume) {
  if (!AVolume) throw Exception("Volume is null. Call NTFSVolumeInit first!.");
  ++AVolume->RefCount;
}

void NTFSVolumeRelease(PNTFSVolume AVolume) {
  if (!AVolume) throw Exception("Volume is null. Call NTFSVolumeInit first!.");
  // While NTFSVolumeInitFromStream is still building the volume, a count falling to 0 frees
  // nothing.
  if (--AVolume->RefCount <= 0 && !AVolume->Constructing) FreeVolume(AVolume);
}

PNTFSNode NTFSNodeGet(PNTFSVolume AVolume, MFT_REF AMFTNumber) {
  std::byte key[kNodeKeySize];
  NodeKey(AMFTNumber, key);
  PNTFSNode node = nullptr;
  // A cached node is returned as it is, without its record being read again.
  if (!AVolume->NodeList->ReadItem(key, &node)) {
    node = NTFSNodeCreate(AVolume, AMFTNumber);
    // The node is in the cache while it loads; hold it so that no trim
    // started by a nested load can take it.
    ++node->RefCount;
    ++AVolume->LoadDepth;
    // The scope exit undoes the hold and the depth even when LoadNode throws. A throw then leaves
    // before any reference is taken.
    TScopeExit done([node] {
      --node->RefCount;
      --node->Volume->LoadDepth;
    });
    LoadNode(node);
  }
  // Each successful get takes one volume reference and one node reference, and one NTFSNodeRelease
  // gives both back.
  NTFSVolumeAddRef(AVolume);
  ++node->RefCount;
  return node;
}

void NTFSNodeRelease(PNTFSNode ANode) {
  PNTFSVolume volume = ANode->Volume;
  // The node is not freed here; it stays cached until a trim finds its count at 0. The volume
  // release may free the volume, and every node with it.
  --ANode->RefCount;
  NTFSVolumeRelease(volume);
}

// A keep of 0 lets the unforced drop walk the whole cache.
void NTFSVolumeTrimUnusedNodes(PNTFSVolume AVolume) { DropNodes(AVolume, false, 0); }

TMemPtr NTFSNodeAllocAttributeList(PNTFSNode ANode, std::int32_t ASize) {
  if (ANode->AttributeList.Ptr != nullptr) throw Exception("AttributeList already allocated.");
  PNTFSVolume volume = ANode->Volume;
  // When the new list would take the total past 64 MiB, nodes nobody holds are dropped first to
  // give back their lists' bytes.
  if (volume->AttributeListBytes + ASize > MaxCachedAttributeListBytes) NTFSVolumeTrimUnusedNodes(volume);
  ANode->AttributeList = MemoryEx::AllocMem(ASize);
  // NTFSNodeFree subtracts the same Size when the node is freed.
  volume->AttributeListBytes += ANode->AttributeList.Size;
  return ANode->AttributeList.Ptr;
}

} // namespace velmoran
