// The recovery context: everything known about the current job, and the
// front the pages and the command line work through. It holds the source
// drive, the target directory and the restore options, and runs the stages:
// the walk of the $MFT (mft_scan.h), the overwritten shares (shares.h), the
// browse tree with the user's ticks (browse_tree.h) and the recovery run
// (recovery_run.h). There is one per program run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ntfs/exceptions.h"
#include "ntfs/rescue_map.h"
#include "platform/exception.h"
#include "platform/file_id.h"
#include "platform/private_profile.h"
#include "progress/progress_ex.h"
#include "recovery/browse_tree.h"
#include "recovery/file_story.h"
#include "recovery/items.h"
#include "recovery/mft_scan.h"
#include "recovery/recovery_run.h"
#include "recovery/selection.h"
#include "recovery/user_messages.h"

namespace velmoran {

// The target directory page sees the context through this view only.
class ISupportTargetDir {
public:
  virtual void SetTargetDir(const std::string& Value) = 0;
  virtual std::string GetTargetDir() const = 0;
  virtual bool TargetDirIsValid(const std::string& Value) const = 0;
  virtual TRestoreMode GetRestoreMode() const = 0;
  virtual void SetRestoreMode(TRestoreMode Value) = 0;
  virtual TResolveConflictMode GetResolveConflictMode() const = 0;
  virtual void SetResolveConflictMode(TResolveConflictMode Value) = 0;
  // Whether recovered files and folders get their dates back (on by default).
  virtual void SetKeepTimes(bool AValue) = 0;
  virtual bool KeepTimes() const = 0;
  // Where named data streams go.
  virtual void SetStreams(TStreamsMode AValue) = 0;
  virtual TStreamsMode Streams() const = 0;

protected:
  ~ISupportTargetDir() = default; // a view: never frees the context
};

// The restore page sees the context through this view only.
class ISupportRecover {
public:
  virtual void ProcessRecover() = 0;
  // Who hears of each file's end (null: nobody), and where they go.
  virtual void SetRecoveryObserver(IRecoveryObserver* AObserver) = 0;
  virtual std::string GetTargetDir() const = 0;
  // Whether each file's SHA-256 and source runs are told (for a report).
  virtual void SetHash(bool AValue) = 0;
  // What the files are read from (a device or an image file), and the files
  // that no report may replace.
  virtual std::string SourcePath() const = 0;
  virtual std::vector<platform::TFileId> SourceFiles() const = 0;
  // Whether a folder is off the drive being recovered.
  virtual bool TargetDirIsValid(const std::string& Value) const = 0;

protected:
  ~ISupportRecover() = default;
};

// The source drive page sees the context through this view only.
class ISupportSourceDrive {
public:
  virtual char GetSourceDriveLetter() const = 0;
  virtual void SetSourceDrive(const std::string& Value) = 0;
  // Whether the scan also searches the whole drive for lost files.
  virtual void SetDeepScan(bool AValue) = 0;
  virtual bool DeepScan() const = 0;
  // The job's settings, kept from one run of the program to the next.
  virtual void StoreState(platform::TIniFile& AIniFile) const = 0;
  virtual void RestoreState(const platform::TIniFile& AIniFile) = 0;

protected:
  ~ISupportSourceDrive() = default;
};

// The deleted-files page sees the context through this view only: the
// scan, the mask, the browse tree and its ticks.
class ISupportBrowse : public ISelector {
public:
  virtual void ProcessScan() = 0;
  // The size of the volume's clusters when nothing on the volume tells it
  // (0: unknown, and the scan raises EClusterSizeNeeded); a deep scan only.
  virtual void SetClusterSize(std::uint32_t ABytes) = 0;
  virtual std::uint32_t ClusterSize() const = 0;
  virtual void Search() = 0;
  virtual const std::u16string& Mask() const = 0;
  virtual void SetMask(const std::u16string& Value) = 0;
  // The filter beside the mask (kind, size, dates, good only); Search and
  // the scan apply both.
  virtual void SetFilter(const TItemFilter& AFilter) = 0;
  virtual const TItemFilter& Filter() const = 0;
  // The top level of the browse tree.
  virtual const PExList& TreeItems() const = 0;
  virtual void CheckAll(const PExList& ATreeItems, bool AChecked) = 0;
  virtual void SmartCheck(const PExList& ATreeItems) = 0;
  virtual bool HasChecked() const = 0;
  virtual void CountChecked(std::int64_t& AFiles, std::int64_t& ABytes) const = 0;
  // What the Recycle Bin says of a file it held (its original path and
  // deletion time), or null.
  virtual const TRecycleInfo* RecycledOf(PItemInfo AItem) const = 0;
  // A reader of the scanned files' bytes and stories over a volume of its
  // own, for a viewer on another thread; it must be gone before the next
  // scan or clear. Raises when the source cannot be opened.
  virtual std::unique_ptr<TItemReader> OpenItemReader() = 0;
  // The kind a file's contents showed (when a viewer read them): the kind
  // filter goes by it from the next Search on.
  virtual void NoteContentKind(const TItemInfo* AItem, TFileKind AKind) = 0;

protected:
  ~ISupportBrowse() = default;
};

// Raised when a scan, a recovery or a clear is asked for while a scan or a
// recovery runs.
// A deep scan of a volume of which neither boot sector nor any copy of the
// $MFT's own record survived: the size of its clusters must be given
// (SetClusterSize) before its records can be followed.
class EClusterSizeNeeded : public FSError {
public:
  using FSError::FSError;
};

class EBusy : public Exception {
public:
  using Exception::Exception;
};

class TNTFSRecoveryContext : public ISupportSourceDrive,
                             public ISupportBrowse,
                             public ISupportTargetDir,
                             public ISupportRecover {
public:
  TNTFSRecoveryContext();
  virtual ~TNTFSRecoveryContext();
  TNTFSRecoveryContext(const TNTFSRecoveryContext&) = delete;
  TNTFSRecoveryContext& operator=(const TNTFSRecoveryContext&) = delete;

  // Disposes the browse tree and every item. Refused (EBusy) while a scan or
  // recovery runs.
  void Clear();
  // Whether a scan or recovery is running: the program keeps processing
  // events meanwhile, and none of them may start another one or free what
  // the running one walks.
  bool Busy() const { return FBusy; }

  // Settings.
  const std::string& SourceDrive() const { return FSourceDrive; }
  void SetSourceDrive(const std::string& Value) override {
    if (Value != FSourceDrive) FSearchedInVain.clear();
    FSourceDrive = Value;
  }
  // The first character of the source drive, or NUL.
  char GetSourceDriveLetter() const override { return FSourceDrive.empty() ? '\0' : FSourceDrive[0]; }
  void SetTargetDir(const std::string& Value) override;
  std::string GetTargetDir() const override { return FTargetDir; }
  bool TargetDirIsValid(const std::string& Value) const override;
  TRestoreMode GetRestoreMode() const override { return FRestoreMode; }
  void SetRestoreMode(TRestoreMode Value) override { FRestoreMode = Value; }
  TResolveConflictMode GetResolveConflictMode() const override { return FResolveConflictMode; }
  void SetResolveConflictMode(TResolveConflictMode Value) override { FResolveConflictMode = Value; }
  const std::u16string& Mask() const override { return FMask; }
  void SetMask(const std::u16string& Value) override { FMask = Value.empty() ? u"*.*" : Value; }
  void SetFilter(const TItemFilter& AFilter) override { FFilter = AFilter; }
  const TItemFilter& Filter() const override { return FFilter; }

  void StoreState(platform::TIniFile& AIniFile) const override;
  void RestoreState(const platform::TIniFile& AIniFile) override;

  // The program's way of showing errors and asking questions.
  void SetMessages(IUserMessages* AMessages) { FMessages = AMessages; }
  // Who hears of each file's outcome (the command line's summary).
  void SetRecoveryObserver(IRecoveryObserver* AObserver) override { FObserver = AObserver; }
  // Whether recovered files get the modification and access times of their
  // $STANDARD_INFORMATION (off: contents only).
  void SetKeepTimes(bool AValue) override { FKeepTimes = AValue; }
  bool KeepTimes() const override { return FKeepTimes; }
  // Whether each recovered file's SHA-256 and source runs are told to the
  // observer (for a report); its bytes then pass through the program.
  void SetHash(bool AValue) override { FHash = AValue; }
  void SetStreams(TStreamsMode AValue) override { FStreams = AValue; }
  TStreamsMode Streams() const override { return FStreams; }
  // Whether plain data are copied inside the kernel (on by default; off
  // reads and writes every byte, as tests compare).
  void SetKernelCopy(bool AValue) { FKernelCopy = AValue; }
  // Whether a scan also reads the whole volume for the records of a former
  // MFT (a quick-formatted or damaged volume) and lists their files, in use
  // at the time or not, in a top folder of their own.
  void SetDeepScan(bool AValue) override { FDeepScan = AValue; }
  bool DeepScan() const override { return FDeepScan; }
  void SetClusterSize(std::uint32_t ABytes) override { FClusterSize = ABytes; }
  // Whether a deep scan goes on where one stopped before on the same disk
  // (on by default; off: it reads the whole disk again).
  void SetResumeDeepScan(bool AValue) { FResumeDeepScan = AValue; }
  // Whether the scan keeps which stretches of each overwritten file later
  // files took, and whose (on by default: a file's story, its preview and a
  // recovery's report tell them; a listing needs only the shares).
  void SetKeepTakenStretches(bool AValue) { FKeepTaken = AValue; }
  const TRecycleInfo* RecycledOf(PItemInfo AItem) const override {
    const auto it = FScan.Recycled.find(AItem);
    return it == FScan.Recycled.end() ? nullptr : &it->second;
  }
  // The parts of an image that a rescue (ddrescue) did not save: reads of
  // them fail, and the files in them count them as overwritten. Null: none.
  void SetRescueMap(std::shared_ptr<const TRescueMap> AMap) { FRescueMap = std::move(AMap); }
  std::uint32_t ClusterSize() const override { return FClusterSize; }

  // What the last scan found, and the browse tree made of it.
  const TScanResult& ScanResult() const { return FScan; }
  TScanResult& ScanResult() { return FScan; }
  TBrowseTree& Tree() { return FTree; }
  const PExList& TreeItems() const override { return FTree.Nodes(); }
  const PExList& Items() const { return FScan.Items.List(); }
  const PExList& RootItems() const { return FScan.Roots.List(); }
  static PItemInfo ItemInfo(PTreeItemInfo AInfo) { return AInfo->Data; }
  static std::u16string GetFullName(PTreeItemInfo AInfo, bool IncludeRoot) {
    return velmoran::GetFullName(AInfo, IncludeRoot);
  }

  // The scan: every directory and deleted file of the source drive as items,
  // the overwritten share of each deleted file, and the browse tree.
  void ProcessScan() override;
  // Rebuilds the tree for the current mask without rescanning.
  void Search() override;

  // Ticks, kept by the browse tree.
  bool GetChecked(void* AData) override { return FTree.GetChecked(AData); }
  void SetChecked(void* AData, bool AChecked) override { FTree.SetChecked(AData, AChecked); }
  void EnumChildren(void* AParentData, TChildEnumProc AProc, void* AEnumContext) override {
    FTree.EnumChildren(AParentData, AProc, AEnumContext);
  }
  std::int32_t GetChildrenChecked(void* AParentData) override { return FTree.GetChildrenChecked(AParentData); }
  std::int32_t GetChildrenCount(void* AParentData) override { return FTree.GetChildrenCount(AParentData); }
  void* GetParentData(void* AData) override { return FTree.GetParentData(AData); }
  void IncChildrenChecked(void* AParentData) override { FTree.IncChildrenChecked(AParentData); }
  void DecChildrenChecked(void* AParentData) override { FTree.DecChildrenChecked(AParentData); }
  void CheckAll(const PExList& ATreeItems, bool AChecked) override { FTree.CheckAll(ATreeItems, AChecked); }
  static std::uint8_t CheckStateOf(PTreeItemInfo ANode) { return TBrowseTree::CheckStateOf(ANode); }
  void SmartCheck(const PExList& ATreeItems) override { FTree.SmartCheck(ATreeItems); }
  bool HasChecked() const override { return FTree.HasChecked(); }
  PExList GetCheckedList(std::int64_t& ACheckedSize) const { return FTree.GetCheckedList(ACheckedSize); }
  void CountChecked(std::int64_t& AFiles, std::int64_t& ABytes) const override { FTree.CountChecked(AFiles, ABytes); }

  std::unique_ptr<TItemReader> OpenItemReader() override;
  std::string SourcePath() const override;
  std::vector<platform::TFileId> SourceFiles() const override;
  void NoteContentKind(const TItemInfo* AItem, TFileKind AKind) override { FContentKinds[AItem] = AKind; }

  // The recovery: every ticked file written below the target directory.
  void ProcessRecover() override;
  // Whether the file system of ADir has ASize bytes free, with a margin.
  static bool HasFreeSpace(const std::string& ADir, std::int64_t ASize);

private:
  std::string FSourceDrive;
  std::string FTargetDir;
  TRestoreMode FRestoreMode = rmTree;
  std::u16string FMask = u"*.*";
  TItemFilter FFilter;
  std::unordered_map<const TItemInfo*, TFileKind> FContentKinds;
  // The filter as the tree applies it: with the kinds contents showed.
  TItemFilter TreeFilter() const {
    TItemFilter filter = FFilter;
    filter.ContentKinds = &FContentKinds;
    return filter;
  }
  TResolveConflictMode FResolveConflictMode = rcmOvewrite;
  IUserMessages* FMessages = nullptr;
  IRecoveryObserver* FObserver = nullptr;
  bool FKeepTimes = true;
  bool FHash = false;
  TStreamsMode FStreams = TStreamsMode::Xattr;
  bool FKernelCopy = true;
  bool FDeepScan = false;
  bool FKeepTaken = true;
  // The boot sector made from the $MFT's own record when the volume's boot
  // sector and its copy were both gone (a deep scan only); empty otherwise.
  std::vector<std::byte> FRebuiltBoot;
  std::uint32_t FClusterSize = 0;
  bool FResumeDeepScan = true;
  std::shared_ptr<const TRescueMap> FRescueMap;
  // Set when the volume is read without any MFT, with FClusterSize (a deep
  // scan only): the records are all the deep scan's.
  bool FWithoutMFT = false;
  std::string FSearchedInVain; // the drive whose whole search for the $MFT's record found none
  TScanResult FScan;
  TBrowseTree FTree; // after the scan: its nodes point into the scan's items

  void ShowMessage(const std::string& AText);
  void DoClear();
  // The source drive's volume: as its boot sector says; in a deep scan,
  // when neither the boot sector nor its copy can be read, as its $MFT's
  // own record says (the boot sector made again, kept for the recovery).
  PNTFSVolume OpenVolume(const std::string& ADrive, bool AScan);
  // The deep scan's records over AVolume, or null when it found none.
  PNTFSVolume OpenFoundVolume(PNTFSVolume AVolume) const;
  // The source drive's bytes, as the rescue map lets them be read.
  PStreamEx SourceDevice(const std::string& ADrive) const;
  // The deep scan after the walk of the $MFT: the records of a former MFT
  // walked into the scan's result. Their volume with a reference for the
  // caller, or null when none were found.
  // A cancel during its search stops the reading; what was found is still
  // walked, measured and placed (AFinishing is armed for that) and the
  // scan ends as cancelled.
  PNTFSVolume RunDeepScan(PNTFSVolume AVolume, std::optional<TProgressFinishing>& AFinishing);
  // Marks the context busy for a scope; raises EBusy when it already is.
  class TBusyScope {
  public:
    explicit TBusyScope(TNTFSRecoveryContext& AContext);
    ~TBusyScope() { FContext.FBusy = false; }
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;

  private:
    TNTFSRecoveryContext& FContext;
  };
  bool FBusy = false;
};

// Raises a clear error for a volume whose boot sector could not be read.
void RequireReadable(PNTFSVolume AVolume, const std::string& ADrive);
// A warning when the source ends before the volume its boot sector describes.
void WarnIfShort(PNTFSVolume AVolume);
// Warnings for the copies that stood in for a damaged boot sector or $MFT record.
void WarnOfCopiesUsed(PNTFSVolume AVolume);
// The name of the deep scan's top folder.
inline constexpr char16_t kDeepScanFolder[] = u"Deep scan";

} // namespace velmoran
