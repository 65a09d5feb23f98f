/*
 * Finds NTFS volumes on a raw disk by looking for boot sectors, either at every 512-byte sector or
 * at a few likely places, and reads a volume's label by opening it as a file system. Every sector
 * seen goes to TSightings, which treats a parsed boot sector both as a volume's start and as the
 * copy at its end. It hands each new start to Confirm once per serial. Confirm rereads both boot
 * sector places and the $MFT's first record through the same stream, and the map that holds the
 * confirmed volumes returns them ordered by offset.
 */
#include "ntfs/volume_search.h"

#include <algorithm>
#include <map>
#include <cstring>
#include <optional>
#include <set>

#include "common/byte_reader.h"
#include "common/checked_math.h"
#include "ntfs/attribute.h"
#include "ntfs/volume.h"
#include "progress/progress_ex.h"

namespace velmoran {
namespace {

constexpr std::int64_t kSector = 512;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// A track is 63 sectors of 512 bytes, 32256 bytes. A cylinder of 255 tracks is 8225280 bytes, the
// step of the second search loop.
constexpr std::int64_t kTrack = 63 * kSector;
constexpr std::int64_t kCylinder = 255 * kTrack;
constexpr ATTRIBUTE_TYPE_CODE kVolumeName = 0x60;

std::optional<TBootGeometry> BootSectorAt(IStreamEx& ADisk, std::int64_t APosition) {
  if (APosition < 0) return std::nullopt;
  std::byte sector[kSector];
  if (ADisk.Read(APosition, kSector, sector) != kSector) return std::nullopt;
  return ParseBootSector(sector);
}

bool Agree(const TBootGeometry& A, const TBootGeometry& B) {
  return A.Serial == B.Serial && A.TotalSectors == B.TotalSectors && A.SectorSize == B.SectorSize &&
         A.ClusterSize == B.ClusterSize && A.MFTLcn == B.MFTLcn;
}

// Everything about a volume that would start at AStart with the geometry
// that a boot sector (or its copy) gave; nullopt when it is not confirmed.
std::optional<TFoundVolume> Confirm(IStreamEx& ADisk, std::int64_t AStart, const TBootGeometry& AGeometry) {
  if (AStart < 0) return std::nullopt;
  // The copy sits just after the counted sectors. With 2047 sectors of 512 bytes it is at AStart +
  // 1048064, and the volume spans 1048576 bytes, one MiB. If either product overflows, or the
  // copy's offset would pass INT64_MAX, the start is rejected.
  const auto copyAt = checkedMul<std::int64_t>(AGeometry.TotalSectors, AGeometry.SectorSize);
  const auto size = checkedMul<std::int64_t>(AGeometry.TotalSectors + 1, AGeometry.SectorSize);
  if (!copyAt || !size || *copyAt > INT64_MAX - AStart) return std::nullopt;
  const auto boot = BootSectorAt(ADisk, AStart);
  const auto copy = BootSectorAt(ADisk, AStart + *copyAt);
  TFoundVolume found;
  found.Offset = AStart;
  found.Size = *size;
  found.Serial = AGeometry.Serial;
  found.SectorSize = AGeometry.SectorSize;
  found.ClusterSize = AGeometry.ClusterSize;
  found.BootSector = boot && Agree(*boot, AGeometry);
  found.BootSectorCopy = copy && Agree(*copy, AGeometry);
  if (const auto mft = checkedMul<std::int64_t>(AGeometry.MFTLcn, AGeometry.ClusterSize);
      mft && *mft <= INT64_MAX - AStart) {
    std::vector<std::byte> record(AGeometry.RecordSize);
    if (ADisk.Read(AStart + *mft, static_cast<std::int64_t>(record.size()), record.data()) ==
        static_cast<std::int64_t>(record.size()))
      found.MFTFound = IsMFTOwnRecord(record, AGeometry.MFTLcn);
  }
  // A volume is kept only with its $MFT record, or with both boot sector and copy agreeing; one
  // boot sector alone is not enough.
  if (!found.MFTFound && !(found.BootSector && found.BootSectorCopy)) return std::nullopt;
  return found;
}

// The found volumes by their start; a sighting of a boot sector may be the
// volume's own (it starts there) or its copy (it ends there).
class TSightings {
public:
  explicit TSightings(IStreamEx& ADisk) : FDisk(ADisk) {}
  // Each parsed boot sector yields two guesses: a volume starting here, and, as if this were the
  // copy, one starting TotalSectors * SectorSize bytes earlier. Candidate drops a guess that lies
  // before the disk's start.
  void Sector(std::int64_t APosition, std::span<const std::byte> ASector) {
    const auto g = ParseBootSector(ASector);
    if (!g) return;
    Candidate(APosition, *g);
    if (const auto back = checkedMul<std::int64_t>(g->TotalSectors, g->SectorSize)) Candidate(APosition - *back, *g);
  }
  void At(std::int64_t APosition) {
    if (APosition < 0) return;
    std::byte sector[kSector];
    if (FDisk.Read(APosition, kSector, sector) == kSector) Sector(APosition, sector);
  }
  std::vector<TFoundVolume> Found() const {
    std::vector<TFoundVolume> out;
    for (const auto& [start, v] : FFound) out.push_back(v);
    return out;
  }

private:
  // A start already found is never tried again, and each pair of start and serial is tried once,
  // so a volume seen by both its boot sector and its copy costs one Confirm. A different serial at
  // an unconfirmed start is still tried.
  void Candidate(std::int64_t AStart, const TBootGeometry& AGeometry) {
    if (AStart < 0 || FFound.contains(AStart) || !FChecked.insert({AStart, AGeometry.Serial}).second) return;
    if (auto v = Confirm(FDisk, AStart, AGeometry)) FFound.emplace(AStart, *v);
  }
  IStreamEx& FDisk;
  std::set<std::pair<std::int64_t, std::uint64_t>> FChecked;
  std::map<std::int64_t, TFoundVolume> FFound;
};

} // namespace

std::vector<TFoundVolume> FindNtfsVolumes(const PStreamEx& ADisk, bool AEverySector) {
  IStreamEx& disk = *ADisk;
  const std::int64_t size = std::max<std::int64_t>(disk.Size(), 0);
  TSightings sightings(disk);
  TProgressLevel level("Searching for volumes...", std::max<std::int64_t>(size, 1), "bytes", 100);
  if (AEverySector) {
    std::vector<std::byte> block(static_cast<std::size_t>(kMiB));
    for (std::int64_t at = 0; at < size; at += kMiB) {
      const std::int64_t got = disk.Read(at, kMiB, block.data());
      if (got <= 0) break;
      for (std::int64_t s = 0; s + kSector <= got; s += kSector)
        sightings.Sector(at + s, std::span(block).subspan(static_cast<std::size_t>(s), kSector));
      if (!ProgressEx::DoProgress(at + got)) break;
    }
    return sightings.Found();
  }
  // A boot sector at a boundary, its copy in the sector before one (512 or
  // 4096 bytes long); the disk's own last sectors too.
  for (std::int64_t at = 0; at < size; at += kMiB) {
    sightings.At(at);
    sightings.At(at - kSector);
    sightings.At(at - 8 * kSector);
    // The MiB pass reports the first half of the progress range and the cylinder pass the second:
    // at offset c of a disk of size bytes the bar stands at size/2 + c/2.
    if (!ProgressEx::DoProgress(at / 2)) return sightings.Found();
  }
  for (std::int64_t c = 0; c < size; c += kCylinder) {
    sightings.At(c + kTrack);
    sightings.At(c);
    sightings.At(c - kSector);
    if (!ProgressEx::DoProgress(size / 2 + c / 2)) return sightings.Found();
  }
  // These are the last whole 512-byte and 4096-byte sectors: for a disk of 1000000 bytes they are
  // at 999424 and 995328.
  sightings.At(size / kSector * kSector - kSector);
  sightings.At(size / (8 * kSector) * (8 * kSector) - 8 * kSector);
  return sightings.Found();
}

std::u16string VolumeLabelAt(const PStreamEx& ADisk, std::int64_t AOffset, std::int64_t ASize) {
  try {
    // Any std::exception thrown while opening or reading gives an empty label, as does a volume
    // that does not initialize.
    TNTFSVolumeRef volume(NTFSVolumeInitFromStream(StreamEx::GetProxyStream(ADisk, AOffset, ASize)));
    if (!volume->Initialized) return {};
    TNTFSNodeRef node(volume.Get(), MakeMFTRef(3));
    PMFTAttributeRecord name;
    if (!node->IsFileRecord() || !NTFSAttribute::FindInternal(true, node->Record(), kVolumeName, 0, name)) return {};
    const auto value = NTFSAttribute::GetResidentData(name);
    // The resident value is taken as UTF-16 code units in host byte order; an odd trailing byte is
    // dropped.
    std::u16string label(value.size() / 2, u'\0');
    if (!label.empty()) std::memcpy(label.data(), value.data(), label.size() * 2);
    return label;
  } catch (const std::exception&) {
    return {};
  }
}

} // namespace velmoran
