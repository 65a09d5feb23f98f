// The recovery context: everything known about the current job. It holds the
// source drive, the target directory and the restore options, the items that
// the last scan found, the browse tree built from them, the user's ticks and
// the cluster usage map of the scanned volume. There is one per program run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ntfs/drive_map.h"
#include "ntfs/on_disk.h"
#include "ntfs/run_list.h"
#include "ntfs/volume.h"
#include "platform/exception.h"
#include "platform/private_profile.h"
#include "platform/target_files.h"
#include "common/ex_list.h"
#include "recovery/selection.h"
#include "recovery/target_names.h"
#include "recovery/user_messages.h"

namespace velmoran {

enum TRestoreMode : std::uint8_t { rmTree, rmFlat };
enum TResolveConflictMode : std::uint8_t { rcmOvewrite, rcmRename, rcmDontSave };

// One directory or deleted file found by the scan. Its name follows the
// record in the same allocation (NewItemInfo makes items, ClearItemInfos
// frees them): a scan holds hundreds of thousands of them.
struct TItemInfo {
  MFT_REF MFTNumber{0}; // record number and the record's sequence number
  MFT_REF DirREF{0};
  std::int64_t DataSize = 0;
  std::int64_t CreationTime = 0;
  // The item's date in the cluster usage map: the later of its name's change
  // time and the change times of its $STANDARD_INFORMATION.
  std::int64_t ChangeTime = 0;
  // When the data were last written, from $STANDARD_INFORMATION (the last
  // read is taken from the record when a recovery keeps times).
  std::int64_t ModificationTime = 0;
  double OverwritePercent = 0;
  std::uint32_t Attributes = 0;
  std::uint16_t NameLength = 0; // in UTF-16 units
  bool IsDirectory = false;
  bool Checked = false;
  bool IsDeleted = false;

  // The name as stored on the volume.
  std::u16string_view Name() const {
    return {reinterpret_cast<const char16_t*>(this + 1), NameLength};
  }
};
static_assert(sizeof(TItemInfo) % alignof(char16_t) == 0);
using PItemInfo = TItemInfo*;

struct TTreeItemInfo {
  TTreeItemInfo* Parent = nullptr;
  PExList SubItems; // of PTreeItemInfo; null until the first child
  std::int32_t CheckedChildren = 0;
  // For a folder: the files below it, at any depth, that are not ticked; a
  // ticked folder with none is wholly ticked.
  std::int32_t UncheckedFiles = 0;
  PItemInfo Data = nullptr; // not owned
};
using PTreeItemInfo = TTreeItemInfo*;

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

protected:
  ~ISupportTargetDir() = default; // a view: never frees the context
};

// The restore page sees the context through this view only.
class IRecoveryObserver;

class ISupportRecover {
public:
  virtual void ProcessRecover() = 0;
  // Who hears of each file's end (null: nobody), and where they go.
  virtual void SetRecoveryObserver(IRecoveryObserver* AObserver) = 0;
  virtual std::string GetTargetDir() const = 0;

protected:
  ~ISupportRecover() = default;
};

// Raised when a scan, a recovery or a clear is asked for while a scan or a
// recovery runs.
class EBusy : public Exception {
public:
  using Exception::Exception;
};

// A deleted file of which less than this share (in percent) is overwritten
// counts as good: "Select good files only" ticks it, the list draws it navy.
constexpr double kGoodFileLimit = 5.0;

// What became of one ticked file in a recovery.
enum class TRecoveredStatus { rsWritten, rsDamaged, rsIncomplete, rsSkipped, rsFailed, rsCancelled };

struct TRecoveredFile {
  PTreeItemInfo Node = nullptr;
  std::string TargetPath;  // where it was (or would have been) written
  std::int64_t Bytes = 0;  // bytes written under its name (or kept as incomplete)
  TRecoveredStatus Status = TRecoveredStatus::rsWritten;
  std::string Message;     // the log's text for anything but a plain success
};

// What a recovery came to, file by file: the files written (damaged ones
// too, which also count as errors), their bytes, the errors and the skips.
struct TRecoveryTally {
  std::int64_t Written = 0, Bytes = 0, Errors = 0, Skipped = 0;
  void Add(const TRecoveredFile& AFile) {
    switch (AFile.Status) {
    case TRecoveredStatus::rsWritten: ++Written; Bytes += AFile.Bytes; break;
    case TRecoveredStatus::rsDamaged: ++Written; ++Errors; Bytes += AFile.Bytes; break;
    case TRecoveredStatus::rsSkipped: ++Skipped; break;
    case TRecoveredStatus::rsIncomplete:
    case TRecoveredStatus::rsFailed: ++Errors; break;
    case TRecoveredStatus::rsCancelled: break;
    }
  }
};

// Hears of each ticked file once its recovery has ended, whatever the end.
class IRecoveryObserver {
public:
  virtual void FileDone(const TRecoveredFile& AFile) = 0;

protected:
  ~IRecoveryObserver() = default;
};

class TNTFSRecoveryContext : public ISupportTargetDir, public ISupportRecover, public ISelector {
public:
  TNTFSRecoveryContext();
  virtual ~TNTFSRecoveryContext();
  TNTFSRecoveryContext(const TNTFSRecoveryContext&) = delete;
  TNTFSRecoveryContext& operator=(const TNTFSRecoveryContext&) = delete;

  // Disposes the browse tree and every item, and empties the cluster map.
  // Refused (EBusy) while a scan or recovery runs.
  void Clear();
  // Whether a scan or recovery is running: the program keeps processing
  // events meanwhile, and none of them may start another one or free what
  // the running one walks.
  bool Busy() const { return FBusy; }

  // Settings.
  const std::string& SourceDrive() const { return FSourceDrive; }
  void SetSourceDrive(const std::string& Value) { FSourceDrive = Value; }
  // The first character of the source drive, or NUL.
  char GetSourceDriveLetter() const { return FSourceDrive.empty() ? '\0' : FSourceDrive[0]; }
  void SetTargetDir(const std::string& Value) override;
  std::string GetTargetDir() const override { return FTargetDir; }
  bool TargetDirIsValid(const std::string& Value) const override;
  TRestoreMode GetRestoreMode() const override { return FRestoreMode; }
  void SetRestoreMode(TRestoreMode Value) override { FRestoreMode = Value; }
  TResolveConflictMode GetResolveConflictMode() const override { return FResolveConflictMode; }
  void SetResolveConflictMode(TResolveConflictMode Value) override { FResolveConflictMode = Value; }
  const std::u16string& Mask() const { return FMask; }
  void SetMask(const std::u16string& Value) { FMask = Value.empty() ? u"*.*" : Value; }

  void StoreState(platform::TIniFile& AIniFile) const;
  void RestoreState(const platform::TIniFile& AIniFile);

  // The program's way of showing errors and asking questions.
  void SetMessages(IUserMessages* AMessages) { FMessages = AMessages; }
  // Who hears of each file's outcome (the command line's summary).
  void SetRecoveryObserver(IRecoveryObserver* AObserver) override { FObserver = AObserver; }
  // Whether recovered files get the modification and access times of their
  // $STANDARD_INFORMATION (off: contents only).
  void SetKeepTimes(bool AValue) { FKeepTimes = AValue; }
  // Whether plain data are copied inside the kernel (on by default; off
  // reads and writes every byte, as tests compare).
  void SetKernelCopy(bool AValue) { FKernelCopy = AValue; }

  // Items and the browse tree.
  const PExList& TreeItems() const { return FTreeItems; }
  const PExList& Items() const { return FItems; }
  const PExList& RootItems() const { return FRootItems; }
  // Empty after a scan: it serves the overwritten shares and is dropped then.
  TDriveMap& DriveMap() { return *FDriveMap; }
  static PItemInfo ItemInfo(PTreeItemInfo AInfo) { return AInfo->Data; }
  // The item's path through the tree, parts joined by "\".
  static std::u16string GetFullName(PTreeItemInfo AInfo, bool IncludeRoot);

  // The scan: every directory and deleted file of the source drive as items,
  // the overwritten share of each deleted file, and the browse tree.
  void ProcessScan();
  // Rebuilds the tree for the current mask without rescanning.
  void Search();

  // Ticks (ISelector: nodes are PTreeItemInfo; nil is accepted everywhere).
  bool GetChecked(void* AData) override;
  void SetChecked(void* AData, bool AChecked) override;
  void EnumChildren(void* AParentData, TChildEnumProc AProc, void* AEnumContext) override;
  std::int32_t GetChildrenChecked(void* AParentData) override;
  std::int32_t GetChildrenCount(void* AParentData) override;
  void* GetParentData(void* AData) override;
  void IncChildrenChecked(void* AParentData) override;
  void DecChildrenChecked(void* AParentData) override;
  // Ticks or unticks the nodes of one level (and all below a toggled node).
  void CheckAll(const PExList& ATreeItems, bool AChecked);
  // 0 not ticked; 1 ticked with everything below it; 2 partly ticked (some
  // file below, at any depth, is not).
  static std::uint8_t CheckStateOf(PTreeItemInfo ANode);
  // Ticks the files below 5 % overwritten and unticks the others, at every level.
  void SmartCheck(const PExList& ATreeItems);
  bool HasChecked() const;
  // Every ticked node of the tree, depth first, and their total data size.
  PExList GetCheckedList(std::int64_t& ACheckedSize) const;
  // The ticked files and the total data size of every ticked node (the
  // total GetCheckedList gives), without building the list.
  void CountChecked(std::int64_t& AFiles, std::int64_t& ABytes) const;

  // The recovery: every ticked file written below the target directory.
  void ProcessRecover() override;
  // Whether the file system of ADir has ASize bytes free, with a margin.
  static bool HasFreeSpace(const std::string& ADir, std::int64_t ASize);
  void RecoverItem(PNTFSVolume AVolume, PTreeItemInfo ANode);

  // The stages of the scan, open for tests.
  void ScanMFT(PNTFSVolume AVolume, const PExList& AItems);
  void AnalyzeDeletedItems(PNTFSVolume AVolume, const PExList& AItems);
  // What the walk of the MFT carries from record to record.
  struct TScanState;
  // The runs of each deleted file's data as the walk met them, in the order
  // of the items, so that the shares need no second read of the MFT.
  struct TDataRuns;
  // One record of the walk: an item when it is a directory or a deleted
  // file, and its clusters in the cluster map.
  void ScanRecord(PNTFSVolume AVolume, std::int64_t N, std::span<const std::byte> ARecord, const PExList& AItems,
                  TScanState& AState);
  // The runs of extension records whose deleted base record no longer lists
  // them: they still claim their clusters for that file.
  void RegisterDroppedExtensions(PNTFSVolume AVolume, const PExList& AItems, TScanState& AState);
  static void BuildTree(const PExList& ARootItems, const PExList& AItems, const std::u16string& AMask,
                        const PExList& ATreeItems);
  static void RemoveEmptyFolders(const PExList& AList);
  // Whether ACandidate is a strict ancestor of ANode.
  static bool IsAncestor(PTreeItemInfo ANode, PTreeItemInfo ACandidate);

  // A new item appended to AList (which owns it); names are cut to the
  // 255 units NTFS allows.
  static PItemInfo NewItemInfo(const PExList& AList, MFT_REF AMFTNumber, MFT_REF ADirRef, std::u16string_view AName,
                               bool AIsDirectory, bool AIsDeleted);
  static PTreeItemInfo NewTreeItem(const PExList& AList, PItemInfo AInfo);
  // A node that belongs to no list yet; DisposeTreeItem frees it.
  static PTreeItemInfo NewNode();
  static void DisposeTreeItem(PTreeItemInfo T);
  static void ClearTreeItems(const PExList& AList);
  static void ClearItemInfos(const PExList& AList);

protected:
  std::string FSourceDrive;
  std::string FTargetDir;
  PExList FItems;
  PExList FRootItems;
  PExList FTreeItems;
  std::unique_ptr<TDriveMap> FDriveMap;
  std::shared_ptr<TDataRuns> FDataRuns; // from ScanMFT to AnalyzeDeletedItems
  TRestoreMode FRestoreMode = rmTree;
  std::u16string FMask = u"*.*";
  TResolveConflictMode FResolveConflictMode = rcmOvewrite;
  IUserMessages* FMessages = nullptr;
  IRecoveryObserver* FObserver = nullptr;
  bool FKeepTimes = false;
  bool FKernelCopy = true;

  void ShowMessage(const std::string& AText);
  void DoClear();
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
  // Raises a clear error for a volume whose boot sector could not be read.
  static void RequireReadable(PNTFSVolume AVolume, const std::string& ADrive);
  // A warning when the source ends before the volume its boot sector describes.
  static void WarnIfShort(PNTFSVolume AVolume);

  // What one run of ProcessRecover keeps from file to file.
  struct TRecoveryRun {
    TTargetNameRules Rules;
    TMemBlock Buffer;
    std::unique_ptr<platform::TTargetFolder> Folder;
    std::vector<std::string> FolderParts;
    bool FolderCreated = false;
    PTreeItemInfo PartsOf = nullptr;             // the folder whose target names follow
    std::vector<std::string> FolderNames;         // made valid for the target
    std::vector<std::string> FolderRenames;       // warnings for the names that changed
    std::int64_t FreeBytes = -1;     // free space at the last question
    std::int64_t WrittenSince = 0;   // bytes written since
    // The next number to try for a name that was taken, by folder and name:
    // numbering stays linear however many files share a name.
    std::unordered_map<std::string, std::int64_t> NextNumber;
    // Files that no recovery may replace: those the volume is read from,
    // and (when overwriting) the files this run has written so far.
    std::vector<platform::TFileId> SourceFiles;
    struct THashId {
      std::size_t operator()(const platform::TFileId& AId) const noexcept {
        return std::hash<std::uint64_t>{}(AId.Device * 0x9E3779B97F4A7C15ULL ^ AId.Inode);
      }
    };
    std::unordered_set<platform::TFileId, THashId> WrittenFiles;
  };
  // Why the entry AName of the folder must not be replaced (" is the volume
  // being read", ...), or nullptr when it may be.
  const char* Untouchable(const platform::TTargetFolder& AFolder, const std::string& AName) const;
  // Takes the next free numbered name instead of an untouchable one, with a
  // warning; false when the name may be used as it is.
  bool AvoidUntouchable(const platform::TTargetFolder& AFolder, std::string& AFileName);
  void Report(TRecoveredFile AFile);
  // The node's path below the target as valid names (folders in tree mode,
  // then the file), and a warning for each name that had to change.
  void TargetParts(PTreeItemInfo ANode, std::vector<std::string>& AParts, std::vector<std::string>& ARenamed);
  // After a file was written: damage in its compressed data (returned as the
  // message, empty when none) and the named streams that were not restored.
  std::string ReportAfterWrite(IStreamEx& AStream, class TAttributeSearch& ASearch, const std::string& APath,
                               std::int64_t AWritten);
  // A target file on its way to its name: until Named(), its end removes
  // what was begun (a hidden temporary file, a name taken as a placeholder).
  struct TUnfinishedFile {
    explicit TUnfinishedFile(const platform::TTargetFolder& AFolder) : Folder(AFolder) {}
    ~TUnfinishedFile();
    TUnfinishedFile(const TUnfinishedFile&) = delete;
    TUnfinishedFile& operator=(const TUnfinishedFile&) = delete;
    void Named() {
      Temporary.clear();
      Placeholder.clear();
    }
    const platform::TTargetFolder& Folder;
    std::optional<platform::TTargetFile> File;
    std::string Temporary;
    std::string Placeholder;
    bool Existed = false; // an existing file is overwritten
  };
  // The file the data of AFileName go to, which may take another free name;
  // nullptr when the name is taken and the file is skipped.
  std::unique_ptr<TUnfinishedFile> OpenTarget(const platform::TTargetFolder& AFolder, std::string& AFileName);
  // After the copy: the file takes its name, or is kept as incomplete, and
  // the outcome is reported.
  void FinishFile(PTreeItemInfo ANode, TUnfinishedFile& AFile, IStreamEx& AStream, class TAttributeSearch& ASearch,
                  PNTFSNode ARecord, std::string& AFileName, std::string& APath, std::int64_t AWritten);
  // An incomplete file: cut to what was read and kept as NAME.incomplete
  // when anything was (AKept bytes); returns the error text.
  std::string KeepIncomplete(const platform::TTargetFolder& AFolder, platform::TTargetFile& AFile,
                             std::string& ATempName, const std::string& AFileName, const std::string& APath,
                             std::int64_t AUnreadAt, const std::string& AReason, std::int64_t& AKept);
  // Gives a complete file its name; false when it is skipped because the
  // name was taken meanwhile.
  bool NameComplete(const platform::TTargetFolder& AFolder, platform::TTargetFile& AFile,
                    const std::string& ATempName, std::string& AFileName, std::string& APath);
  // AFileName, or the first free "name[N].ext"; with AReserve the name is
  // taken by creating the file exclusively. False when the name exists and
  // existing files are skipped.
  bool ChooseName(const platform::TTargetFolder& AFolder, std::string& AFileName, bool AReserve);
  // Copies the stream into the file under a progress level; false when
  // cancelled. APosition ends at the bytes written.
  bool CopyData(IStreamEx& AStream, platform::TTargetFile& AFile, TMemBlock& ABuffer, const std::string& ATitle,
                std::int64_t& APosition);
  // -1 when a file of ASize bytes fits on the target, else the free bytes.
  std::int64_t FreeSpaceForFile(std::int64_t ASize);
  std::unique_ptr<TRecoveryRun> FRecoveryRun;
  std::unique_ptr<platform::TTargetFolder> FScratchFolder;
  const platform::TTargetFolder& Folder(const std::vector<std::string>& AParts, bool ACreate);
  static std::u16string ToUtf16Drive(char ALetter);
};

// Visits every node of a tree list depth first, each before its children,
// without recursion (folders may nest tens of thousands deep): AVisit(node,
// depth), depth 0 for the list's own nodes.
template <class F>
void ForEachTreeNode(const PExList& AList, F&& AVisit) {
  if (!AList) return;
  std::vector<PExListEnumerator> stack;
  stack.push_back(AList->GetItems());
  while (!stack.empty()) {
    if (!stack.back()->MoveNext()) {
      stack.pop_back();
      continue;
    }
    TTreeItemInfo* t = nullptr;
    stack.back()->ReadData(&t);
    AVisit(t, static_cast<std::int32_t>(stack.size()) - 1);
    if (t->SubItems && t->SubItems->Count() > 0) stack.push_back(t->SubItems->GetItems());
  }
}

// Like ForEachTreeNode, with each node's full path as GetFullName gives it
// (IncludeRoot), built once per level: AVisit(node, depth, path).
template <class F>
void ForEachTreePath(const PExList& AList, F&& AVisit) {
  std::vector<std::u16string> paths; // paths[d]: the path of the last node at depth d
  ForEachTreeNode(AList, [&](TTreeItemInfo* t, std::int32_t depth) {
    const auto d = static_cast<std::size_t>(depth);
    paths.resize(d + 1);
    std::u16string& path = paths[d];
    if (d == 0) {
      path = t->Data->Name();
    } else {
      const std::u16string& parent = paths[d - 1];
      path = parent;
      if (parent.empty() || parent.back() != u'\\') path += u'\\';
      path += t->Data->Name();
    }
    AVisit(t, depth, static_cast<const std::u16string&>(path));
  });
}

// Enumerates the pointers of an item or tree list.
template <class P, class F>
void ForEachPointer(const PExList& AList, F&& f) {
  if (!AList) return;
  auto items = AList->GetItems();
  P p = nullptr;
  while (items->MoveNext()) {
    items->ReadData(&p);
    f(p, items->GetBookmark());
  }
}

} // namespace velmoran
