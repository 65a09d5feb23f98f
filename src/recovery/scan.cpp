// The context's side of a scan: the volume opened and checked, then the
// stages one after the other, each handing the next its result: the walk of
// the $MFT, the overwritten shares, the browse tree.
#include <string>

#include "common/checked_math.h"
#include "platform/exception.h"
#include "progress/progress_ex.h"
#include "recovery/browse_tree.h"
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

void TNTFSRecoveryContext::ProcessScan() {
  TBusyScope busy(*this);
  DoClear();
  const char letter = GetSourceDriveLetter();
  const std::string drive{letter, ':'};
  PNTFSVolume volume = NTFSVolumeInit(drive);
  {
    TProgressLevel scanning("Scanning...", 3, "", 100);
    TNTFSVolumeRef ref(volume);
    try {
      RequireReadable(volume, drive);
      WarnIfShort(volume);
      WarnOfCopiesUsed(volume);
      FScan = TMFTScan(volume, {static_cast<char16_t>(static_cast<unsigned char>(letter)), u':'}).Run();
      ProgressEx::DoProgress(1);
      MeasureOverwrittenShares(volume, *FScan.Claims);
      // The shares are known: the cluster claims have done their work, and
      // their memory goes before the tree is built.
      FScan.Claims.reset();
      ProgressEx::DoProgress(2);
      FTree.Build(FScan.Roots, FScan.Items, FMask);
      ProgressEx::DoProgress(3);
    } catch (const std::exception& e) {
      ShowMessage(e.what());
      DoClear();
    }
    if (!ProgressEx::IsCanceled()) ProgressEx::Detail(pdsInformation, "Scanning completed.");
  }
}

void TNTFSRecoveryContext::Search() {
  TBusyScope busy(*this);
  FTree.Build(FScan.Roots, FScan.Items, FMask);
}

} // namespace velmoran
