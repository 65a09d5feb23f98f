// The context's side of a scan: the volume opened and checked, then the
// stages one after the other, each handing the next its result: the walk of
// the $MFT, the overwritten shares, the browse tree.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/checked_math.h"
#include "common/path_macros.h"
#include "platform/exception.h"
#include "platform/scope_exit.h"
#include "progress/progress_ex.h"
#include "ntfs/boot_rebuild.h"
#include "ntfs/exceptions.h"
#include "ntfs/physical_file.h"
#include "ntfs/rescue_map.h"
#include "recovery/browse_tree.h"
#include "recovery/deep_scan.h"
#include "recovery/mft_scan.h"
#include "recovery/recovery_context.h"
#include "recovery/shares.h"

namespace velmoran {

void RequireReadable(PNTFSVolume AVolume, const std::string& ADrive) {
  if (!AVolume->Initialized)
    throw Exception("The boot sector of " + ADrive +
                    " could not be read (an I/O error, or the source is empty). Check that the disk is connected "
                    "and readable, or choose another source.");
}

void WarnIfShort(PNTFSVolume AVolume) {
  const std::int64_t have = AVolume->Device->Size();
  if (have < 0 || AVolume->ClusterSize == 0) return;
  // Compared in clusters: a damaged total-sectors field may describe a
  // volume whose size in bytes does not fit in 64 bits.
  const auto clusters = static_cast<std::uint64_t>(AVolume->NumberOfClusters);
  if (clusters <= static_cast<std::uint64_t>(have) / AVolume->ClusterSize) return;
  const auto want = checkedMul<std::int64_t>(AVolume->NumberOfClusters, AVolume->ClusterSize);
  const std::string size = want && *want > 0 ? std::to_string(*want) + " bytes"
                                             : std::to_string(clusters) + " clusters of " +
                                                   std::to_string(AVolume->ClusterSize) + " bytes";
  ProgressEx::Detail(pdsWarning, "The source holds " + std::to_string(have) +
                                     " bytes, but its boot sector describes a volume of " + size +
                                     " (a truncated image or a failing disk): files stored past the end "
                                     "cannot be read and are reported when recovered.");
}

void WarnOfCopiesUsed(PNTFSVolume AVolume) {
  if (AVolume->BootSectorCopyUsed)
    ProgressEx::Detail(pdsWarning, "The volume's boot sector is damaged; its copy in the volume's last sector was "
                                   "used (the disk itself was not changed).");
  if (AVolume->MFTMirrorUsed)
    ProgressEx::Detail(pdsWarning, "The first record of the volume's MFT is damaged; its copy in $MFTMirr was used "
                                   "(the disk itself was not changed).");
}

// The file that keeps a stopped deep search of a device: named by the
// device's size and a hash of its first MiB (its boot sector and serial
// number among them), so that the same disk finds it under any name.
std::string SearchStatePath(IStreamEx& ADevice) {
  std::vector<std::byte> head(1 << 20);
  const std::int64_t got = std::max<std::int64_t>(ADevice.Read(0, static_cast<std::int64_t>(head.size()), head.data()), 0);
  std::uint64_t hash = 14695981039346656037ull; // FNV-1a
  const auto add = [&](std::byte b) { hash = (hash ^ static_cast<std::uint8_t>(b)) * 1099511628211ull; };
  const std::int64_t size = ADevice.Size();
  for (int i = 0; i < 8; ++i) add(static_cast<std::byte>(static_cast<std::uint64_t>(size) >> (8 * i)));
  for (std::int64_t i = 0; i < got; ++i) add(head[static_cast<std::size_t>(i)]);
  char name[64];
  std::snprintf(name, sizeof name, "%lld-%016llx.txt", static_cast<long long>(size), static_cast<unsigned long long>(hash));
  return DataFolder() + "/deep scans/" + name;
}

PStreamEx TNTFSRecoveryContext::SourceDevice(const std::string& ADrive) const {
  PStreamEx device = std::make_shared<TPhysicalFile>(ADrive);
  return FRescueMap ? WithRescueMap(std::move(device), FRescueMap) : device;
}

PNTFSVolume TNTFSRecoveryContext::OpenVolume(const std::string& ADrive, bool AScan) {
  if (FWithoutMFT) return NTFSVolumeWithoutMFT(SourceDevice(ADrive), FClusterSize);
  if (!FRebuiltBoot.empty()) return NTFSVolumeInitFromStream(WithBootSector(SourceDevice(ADrive), FRebuiltBoot));
  try {
    return NTFSVolumeInitFromStream(SourceDevice(ADrive));
  } catch (const FSError&) {
    if (!AScan || !FDeepScan) throw;
    const auto device = SourceDevice(ADrive);
    // A drive searched in vain a moment ago (the scan that asked for the
    // cluster size) is not read once more for the same answer.
    auto boot = FSearchedInVain == FSourceDrive ? std::nullopt : RebuildBootSector(*device, FClusterSize);
    if (!boot) {
      if (ProgressEx::IsCanceled()) throw;
      if (FClusterSize == 0) FSearchedInVain = FSourceDrive;
      if (FClusterSize == 0)
        throw EClusterSizeNeeded("Neither the volume's boot sector, nor its copy, nor any copy of the first record of "
                                 "its MFT could be found, so the size of its clusters is not known.");
      FWithoutMFT = true;
      return NTFSVolumeWithoutMFT(device, FClusterSize);
    }
    PNTFSVolume volume = NTFSVolumeInitFromStream(WithBootSector(device, *boot));
    FRebuiltBoot = std::move(*boot);
    FSearchedInVain.clear();
    return volume;
  }
}

PNTFSVolume TNTFSRecoveryContext::OpenFoundVolume(PNTFSVolume AVolume) const {
  if (FScan.Found.empty()) return nullptr;
  return NTFSVolumeOverRecords(
      AVolume, std::make_shared<TFoundRecordsStream>(AVolume->Device, FScan.Found, AVolume->MFTRecordSize),
      FScan.FoundClusterSize);
}

std::unique_ptr<TItemReader> TNTFSRecoveryContext::OpenItemReader() {
  const std::string drive{GetSourceDriveLetter(), ':'};
  PNTFSVolume volume = OpenVolume(drive, false);
  TNTFSVolumeRef ref(volume);
  RequireReadable(volume, drive);
  PNTFSVolume found = OpenFoundVolume(volume);
  TNTFSVolumeRef foundRef(found ? found : volume);
  return std::make_unique<TItemReader>(volume, found, FScan);
}

void TNTFSRecoveryContext::ProcessScan() {
  TBusyScope busy(*this);
  DoClear();
  FRebuiltBoot.clear();
  FWithoutMFT = false;
  const char letter = GetSourceDriveLetter();
  const std::string drive{letter, ':'};
  PNTFSVolume volume = OpenVolume(drive, true);
  {
    TProgressLevel scanning("Scanning...", FDeepScan ? 4 : 3, "", 100);
    TNTFSVolumeRef ref(volume);
    try {
      RequireReadable(volume, drive);
      WarnIfShort(volume);
      WarnOfCopiesUsed(volume);
      if (FWithoutMFT)
        ProgressEx::Detail(pdsWarning, "Neither the volume's boot sector, nor its copy, nor its MFT could be found; it "
                                       "was read with clusters of " + std::to_string(volume->ClusterSize) +
                                       " bytes as given, and its files are those of the MFT records found on it. A "
                                       "wrong size shows as files whose contents are wrong.");
      if (!FRebuiltBoot.empty())
        ProgressEx::Detail(pdsWarning, "Neither the volume's boot sector nor its copy could be read; its clusters of " +
                                           std::to_string(volume->ClusterSize) + " bytes and the place of its MFT "
                                           "were taken from the MFT's first record (the disk itself was not changed).");
      std::int64_t step = 0;
      FScan = TMFTScan(volume, {static_cast<char16_t>(static_cast<unsigned char>(letter)), u':'}).Run();
      // What the rescue did not save is lost to every file that lies there,
      // as if a later file had taken it.
      if (FRescueMap) {
        constexpr std::int64_t unit = TClusterClaims::kUnit;
        for (const auto& [offset, length] : FRescueMap->Unrescued)
          FScan.Claims->Map.AddUsing(offset / unit, (offset + length - 1) / unit, TClusterClaims::kUnrescued,
                                     INT64_MAX);
      }
      ProgressEx::DoProgress(++step);
      std::optional<TProgressFinishing> finishing;
      PNTFSVolume found = FDeepScan && !ProgressEx::IsCanceled() ? RunDeepScan(volume, finishing) : nullptr;
      const TScopeExit releaseFound([found] {
        if (found) NTFSVolumeRelease(found);
      });
      if (FDeepScan) ProgressEx::DoProgress(++step);
      FScan.Recycled = MatchRecycleBin(volume, FScan.RecycleNames);
      if (found) FScan.Recycled.merge(MatchRecycleBin(found, FScan.FoundRecycleNames));
      MeasureOverwrittenShares(volume, *FScan.Claims, found, FKeepTaken ? &FScan.Taken : nullptr);
      // The shares are known: the cluster claims have done their work, and
      // their memory goes before the tree is built.
      FScan.Claims.reset();
      ProgressEx::DoProgress(++step);
      FTree.Build(FScan.Roots, FScan.Items, FMask, TreeFilter());
      ProgressEx::DoProgress(++step);
      if (finishing) {
        // The views cancel each level they see; without one, the scan
        // still ends as cancelled.
        finishing.reset();
        ProgressEx::Cancel();
      }
    } catch (const std::exception& e) {
      ShowMessage(e.what());
      DoClear();
    }
    if (!ProgressEx::IsCanceled()) ProgressEx::Detail(pdsInformation, "Scanning completed.");
  }
}

PNTFSVolume TNTFSRecoveryContext::RunDeepScan(PNTFSVolume AVolume, std::optional<TProgressFinishing>& AFinishing) {
  // A run of records in clusters that a file of the volume holds lies in
  // that file: any claim counts, whoever made it and whenever, but for the
  // system files' (a format made them anew over the former volume).
  const TDriveMap& claims = FScan.Claims->Map;
  const auto system = SystemFileBytes(AVolume);
  // A search stopped before on this disk goes on where it stopped.
  const std::string statePath = SearchStatePath(*AVolume->Device);
  TRecordSearch search{AVolume->MFTRecordSize, NTFS_FIXUP_STRIDE, 0, {}};
  std::error_code error;
  if (!FResumeDeepScan) {
    std::filesystem::remove(statePath, error);
  } else if (std::ifstream in(statePath, std::ios::binary); in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (const auto saved = ParseRecordSearch(text.str());
        saved && saved->RecordSize == search.RecordSize && saved->Align == search.Align) {
      search = *saved;
      ProgressEx::Detail(pdsInformation, "The deep scan goes on from byte " + std::to_string(search.Reached) +
                                             ", where it was stopped before; what it found until then is kept.");
    }
  }
  const TFormerRecords former = FindFormerRecords(AVolume, [&](std::int64_t AOffset, std::int64_t ABytes) {
    constexpr std::int64_t unit = TClusterClaims::kUnit;
    std::int64_t bySystem = 0;
    for (const auto& [at, bytes] : system)
      bySystem += std::max<std::int64_t>(std::min(AOffset + ABytes, at + bytes) - std::max(AOffset, at), 0) / unit;
    return claims.IsUsed(AOffset / unit, (AOffset + ABytes - 1) / unit, TClusterClaims::kNobody, INT64_MIN) >
           bySystem;
  }, &search);
  if (ProgressEx::IsCanceled()) {
    AFinishing.emplace();
    ProgressEx::Detail(pdsInformation, "The deep scan was cancelled: the files of the records it found until then "
                                       "are listed.");
    // Kept by a new name first: a stop half way through writing leaves the
    // state of before.
    std::filesystem::create_directories(std::filesystem::path(statePath).parent_path(), error);
    const std::string part = statePath + ".part";
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << RecordSearchText(search);
    out.close();
    if (out) std::filesystem::rename(part, statePath, error);
    if (out && !error)
      ProgressEx::Detail(pdsInformation, "The next deep scan of this drive goes on from byte " +
                                             std::to_string(search.Reached) + ", where this one stopped.");
    else
      std::filesystem::remove(part, error);
  } else {
    std::filesystem::remove(statePath, error);
  }
  if (former.Foreign > 0)
    ProgressEx::Detail(pdsInformation, std::to_string(former.Foreign) +
                                           " MFT records were found that belong to no MFT of this volume (a disk "
                                           "image stored as a file on it, perhaps); their files are not listed.");
  if (former.Found.empty()) {
    ProgressEx::Detail(pdsInformation, "The deep scan found no records of a former MFT on this volume.");
    return nullptr;
  }
  auto records = std::make_shared<TFoundRecordsStream>(AVolume->Device, former.Found, AVolume->MFTRecordSize);
  FScan.Found = records->Fragments();
  FScan.FoundClusterSize = FormerClusterSize(AVolume, FScan.Found);
  if (FScan.FoundClusterSize != AVolume->ClusterSize)
    ProgressEx::Detail(pdsInformation, "The records found were written with clusters of " +
                                           std::to_string(FScan.FoundClusterSize) + " bytes; the volume's are now " +
                                           std::to_string(AVolume->ClusterSize) +
                                           " bytes (it was formatted with another cluster size). Their files are read "
                                           "with the clusters they were written with.");
  PNTFSVolume found = NTFSVolumeOverRecords(AVolume, records, FScan.FoundClusterSize);
  TNTFSVolumeRef ref(found);
  TMFTScan(found, kDeepScanFolder, true).RunInto(FScan);
  NTFSVolumeAddRef(found); // the caller's reference
  return found;
}

void TNTFSRecoveryContext::Search() {
  TBusyScope busy(*this);
  FTree.Build(FScan.Roots, FScan.Items, FMask, TreeFilter());
}

} // namespace velmoran
