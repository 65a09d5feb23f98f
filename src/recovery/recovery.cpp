// The context's side of a recovery: the checks and the question before a
// run, and the run itself (recovery_run.cpp) over the ticked files.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/checked_math.h"
#include "platform/exception.h"
#include "common/text.h"
#include "ntfs/attribute.h"
#include "platform/drive_table.h"
#include "platform/paths.h"
#include "platform/scope_exit.h"
#include "platform/target_files.h"
#include "progress/progress_ex.h"
#include "recovery/recovery_context.h"
#include "recovery/recovery_run.h"

namespace velmoran {
namespace {

constexpr std::int64_t kFreeSpaceMargin = 1000000;

} // namespace

std::string TNTFSRecoveryContext::SourcePath() const {
  const std::string drive{GetSourceDriveLetter(), ':'};
  const auto path = platform::DriveTable::Instance().PathOf(drive);
  return path ? *path : drive;
}

std::vector<platform::TFileId> TNTFSRecoveryContext::SourceFiles() const {
  const auto path = platform::DriveTable::Instance().PathOf(std::string{GetSourceDriveLetter(), ':'});
  return path ? platform::FilesBehind(*path) : std::vector<platform::TFileId>{};
}

bool TNTFSRecoveryContext::HasFreeSpace(const std::string& ADir, std::int64_t ASize) {
  const std::int64_t free = platform::FreeBytesAvailable(ADir);
  if (free < 0 || ASize < 0) return false;
  const auto needed = checkedAdd<std::int64_t>(ASize, kFreeSpaceMargin);
  return needed && *needed < free;
}

void TNTFSRecoveryContext::ProcessRecover() {
  TBusyScope busy(*this);
  // Whatever the caller checked: never write into the volume being read.
  if (!TargetDirIsValid(FTargetDir)) {
    ShowMessage("The folder " + FTargetDir + " is on the drive being recovered. Choose a folder on another drive.");
    return;
  }
  std::int64_t size = 0;
  const PExList list = GetCheckedList(size);
  if (!HasFreeSpace(FTargetDir, size)) {
    // Both figures, and the margin that made the difference: "100 bytes
    // required" alone reads as a refusal when far more is free.
    const std::int64_t free = platform::FreeBytesAvailable(FTargetDir);
    const std::string question =
        "Insufficient free space on target drive. " + std::to_string(size) + " bytes required. The files need " +
        GroupedNumber(size) + " bytes and a margin of " + GroupedNumber(kFreeSpaceMargin) + "; " +
        (free < 0 ? std::string("the free space of the target cannot be read")
                  : GroupedNumber(free) + " bytes are free") +
        ". Files that do not fit are reported and the others written. Do you want to continue?";
    if (!(FMessages ? FMessages->AskYesNo(question) : false)) return;
  }
  const std::string drive{GetSourceDriveLetter(), ':'};
  PNTFSVolume volume = OpenVolume(drive, false);
  std::vector<platform::TFileId> sourceFiles = SourceFiles();
  TRecoveryRun run({FTargetDir, FRestoreMode, FResolveConflictMode, FKeepTimes, FKernelCopy, &FScan.Recycled, FHash, FStreams, &FScan.Taken}, FObserver,
                   std::move(sourceFiles));
  {
    TProgressLevel recovering("Recovering...", list->Count(), "objects", 100);
    TNTFSVolumeRef ref(volume);
    try {
      RequireReadable(volume, drive);
      // The deep scan's records, where it found them.
      PNTFSVolume found = OpenFoundVolume(volume);
      TNTFSVolumeRef foundRef(found ? found : volume);
      run.Run(volume, list, found);
    } catch (const std::exception& e) {
      ShowMessage(e.what());
    }
    if (!ProgressEx::IsCanceled()) ProgressEx::Detail(pdsInformation, "Recovering completed.");
  }
}

} // namespace velmoran
