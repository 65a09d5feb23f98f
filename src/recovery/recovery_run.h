// The last stage: one recovery run. Each ticked deleted file is read from
// the volume's clusters and written below the target directory, by folder
// path or flat, with the chosen answer to names that exist already; each
// file's end is told to an observer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/ex_list.h"
#include "ntfs/volume.h"
#include "platform/target_files.h"
#include "recovery/recycle_bin.h"
#include "recovery/items.h"
#include "recovery/mft_scan.h"
#include "recovery/recycle_bin.h"
#include "recovery/target_names.h"

namespace velmoran {

class TAttributeSearch;

enum TRestoreMode : std::uint8_t { rmTree, rmFlat };
// Where a file's named streams go: extended attributes "user.NAME" where the
// target keeps them (files "FILE:NAME" where it does not, or where one does
// not fit), always such files, or nowhere.
enum class TStreamsMode : std::uint8_t { Xattr, Files, Skip };
enum TResolveConflictMode : std::uint8_t { rcmOvewrite, rcmRename, rcmDontSave };

// What became of one ticked file in a recovery.
enum class TRecoveredStatus { rsWritten, rsDamaged, rsIncomplete, rsSkipped, rsFailed, rsCancelled };
// "written", "damaged", ...: the word the command line and reports give.
const char* StatusName(TRecoveredStatus AStatus);

// Where a stretch of a recovered file's bytes came from: a byte offset of
// the source (-1 for a hole, or bytes that lay in the record itself).
struct TByteRun {
  std::int64_t FileOffset = 0;
  std::int64_t SourceOffset = -1;
  std::int64_t Length = 0;
  bool Resident = false; // the bytes lay in the MFT record itself
};

struct TRecoveredFile {
  TRecoveredFile() = default;
  TRecoveredFile(PTreeItemInfo ANode, std::string APath, std::int64_t ABytes, TRecoveredStatus AStatus,
                 std::string AMessage = {})
      : Node(ANode), TargetPath(std::move(APath)), Bytes(ABytes), Status(AStatus), Message(std::move(AMessage)) {}
  PTreeItemInfo Node = nullptr;
  std::string TargetPath;  // where it was (or would have been) written
  std::int64_t Bytes = 0;  // bytes written under its name (or kept as incomplete)
  TRecoveredStatus Status = TRecoveredStatus::rsWritten;
  std::string Message;     // the log's text for anything but a plain success
  // With TRecoverySettings::Hash: the SHA-256 of the bytes written (hex),
  // where they came from, and the first byte that is damaged, missing or
  // taken by a later file (-1: none).
  std::string Sha256;
  std::vector<TByteRun> Runs;
  std::int64_t TroubleAt = -1;
  TFileTimes Times; // from $STANDARD_INFORMATION, for a file that was read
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

struct TRecoverySettings {
  std::string TargetDir; // ends with "/"
  TRestoreMode RestoreMode = rmTree;
  TResolveConflictMode Conflict = rcmOvewrite;
  // Whether recovered files get the modification and access times of their
  // $STANDARD_INFORMATION (off: contents only).
  bool KeepTimes = true;
  // Whether plain data are copied inside the kernel (off reads and writes
  // every byte, as tests compare).
  bool KernelCopy = true;
  // The original names of files the Recycle Bin held, by item: such a file
  // is written under its original name.
  const std::unordered_map<PItemInfo, TRecycleInfo>* Recycled = nullptr;
  // Whether each file's SHA-256 is computed while it is copied (the bytes
  // then pass through the program) and its source runs told, for a report.
  bool Hash = false;
  TStreamsMode Streams = TStreamsMode::Xattr;
  // What later files took of each overwritten file (the scan's): with Hash,
  // a file's report tells where the first taken byte lies.
  const TTakenRanges* Taken = nullptr;
};

class TRecoveryRun {
public:
  // ASourceFiles: the files the volume is read from, which no recovered
  // file may replace.
  TRecoveryRun(TRecoverySettings ASettings, IRecoveryObserver* AObserver, std::vector<platform::TFileId> ASourceFiles);
  ~TRecoveryRun();
  TRecoveryRun(const TRecoveryRun&) = delete;
  TRecoveryRun& operator=(const TRecoveryRun&) = delete;

  // Writes the files among ANodes (ticked nodes, depth first, as the browse
  // tree lists them) under the current progress level, one step per node;
  // stops when cancelled. A file's failure is reported and the run goes on.
  // Found items (the deep scan's) are read through AFound.
  void Run(PNTFSVolume AVolume, const PExList& ANodes, PNTFSVolume AFound = nullptr);
  void RecoverItem(PNTFSVolume AVolume, PTreeItemInfo ANode);

private:
  TRecoverySettings FSettings;
  IRecoveryObserver* FObserver;
  TTargetNameRules FRules;
  TMemBlock FBuffer; // one copy buffer for every file of the run
  // The folders open for the current file: the target directory and each
  // level down to the file's folder (the first kKeptLevels of them; a
  // deeper folder is FDeep), so that the next folder opens from the nearest
  // one they share. FProbe: a look at a folder without making it.
  static constexpr std::size_t kKeptLevels = 32;
  std::vector<std::unique_ptr<platform::TTargetFolder>> FChain;
  std::unique_ptr<platform::TTargetFolder> FDeep;
  std::unique_ptr<platform::TTargetFolder> FProbe;
  // The folders this run made or found below the target (their paths from
  // it), and the path FChain stands for.
  std::unordered_set<std::string> FMadeFolders;
  std::vector<std::string> FFolderParts;
  PTreeItemInfo FPartsOf = nullptr;     // the folder whose target names follow
  std::vector<std::string> FFolderNames;   // made valid for the target
  std::vector<std::string> FFolderRenames; // warnings for the names that changed
  std::int64_t FFreeBytes = -1;    // free space at the last question
  std::int64_t FWrittenSince = 0;  // bytes written since
  // The next number to try for a name that was taken, by folder and name:
  // numbering stays linear however many files share a name.
  std::unordered_map<std::string, std::int64_t> FNextNumber;
  // Files that no recovery may replace: those the volume is read from,
  // and (when overwriting) the files this run has written so far.
  std::vector<platform::TFileId> FSourceFiles;
  struct THashId {
    std::size_t operator()(const platform::TFileId& AId) const noexcept {
      return std::hash<std::uint64_t>{}(AId.Device * 0x9E3779B97F4A7C15ULL ^ AId.Inode);
    }
  };
  std::unordered_set<platform::TFileId, THashId> FWrittenFiles;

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
  // message, empty when none).
  std::string ReportAfterWrite(IStreamEx& AStream, const std::string& APath, std::int64_t AWritten);
  // After a file took its name: its named streams (the search goes on from
  // its main data) and its creation time, where the target keeps them.
  void RestoreStreams(const platform::TTargetFolder& AFolder, const std::string& AFileName, const std::string& APath,
                      TAttributeSearch& ASearch);
  void RestoreCreationTime(const platform::TTargetFolder& AFolder, const std::string& AFileName, PNTFSNode ARecord);
  // Last, after its times: its DOS attributes, where the target keeps them.
  void RestoreAttributes(const platform::TTargetFolder& AFolder, const std::string& AFileName, std::uint32_t AAttributes);
  // What the target showed it does not keep, told once a run.
  bool FNoXattrs = false, FNoCreationTimes = false, FNoDosAttributes = false;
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
  void FinishFile(PTreeItemInfo ANode, TUnfinishedFile& AFile, IStreamEx& AStream, TAttributeSearch& ASearch,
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
  bool CopyData(IStreamEx& AStream, platform::TTargetFile& AFile, const std::string& ATitle, std::int64_t& APosition);
  // Writes the bytes at APos of a new file whose bytes end at AEnd, leaving
  // holes for blocks of zeros; AEnd moves on.
  void WriteLeavingHoles(platform::TTargetFile& AFile, const std::byte* AData, std::size_t ASize, std::int64_t APos,
                         std::int64_t& AEnd);
  // Makes the file reach ATo from AFrom: a hole, or zeros where the target
  // will not make one.
  void FillTo(platform::TTargetFile& AFile, std::int64_t AFrom, std::int64_t ATo);
  bool FNoHoles = false; // the target refused a hole once
  // -1 when a file of ASize bytes fits on the target, else the free bytes.
  std::int64_t FreeSpaceForFile(std::int64_t ASize);
  // The folder below the target directory, kept open from file to file.
  const platform::TTargetFolder& Folder(const std::vector<std::string>& AParts, bool ACreate);
  // The folders written into, each with its item, for their dates once
  // their files are written (deepest first).
  std::map<std::vector<std::string>, const TItemInfo*> FFoldersWritten;
  std::vector<const TItemInfo*> FFolderItems; // of FPartsOf's folders, top first
  void NoteFolders(const std::vector<std::string>& AParts);
  void SetFolderTimes(PNTFSVolume AVolume);
  // The SHA-256 of the file being copied (with Hash).
  struct THash;
  std::unique_ptr<THash> FHash;
};

} // namespace velmoran
