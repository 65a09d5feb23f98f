#include "recovery/recovery_run.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/checked_math.h"
#include "common/text.h"
#include "ntfs/attribute.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "progress/progress_ex.h"

namespace velmoran {
namespace {

constexpr std::int32_t kCopyBufferSize = 65536;

std::string JoinPath(const std::string& ADir, const std::vector<std::string>& AParts) {
  std::string path = ADir;
  for (const auto& p : AParts) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += p;
  }
  return path;
}

// Whether parts joined below a directory stay below it.
bool StaysBelow(const std::vector<std::string>& AParts) {
  return std::all_of(AParts.begin(), AParts.end(), [](const std::string& p) { return platform::IsSingleName(p); });
}

std::string Quoted(const std::u16string& AName) { return JsonQuote(AName); }

} // namespace

TRecoveryRun::TRecoveryRun(TRecoverySettings ASettings, IRecoveryObserver* AObserver,
                           std::vector<platform::TFileId> ASourceFiles)
    : FSettings(std::move(ASettings)),
      FObserver(AObserver),
      FRules(TargetNameRulesFor(FSettings.TargetDir)),
      FBuffer(kCopyBufferSize),
      FSourceFiles(std::move(ASourceFiles)) {}

TRecoveryRun::~TRecoveryRun() = default;

void TRecoveryRun::Run(PNTFSVolume AVolume, const PExList& ANodes, PNTFSVolume AFound) {
  std::int64_t k = 0;
  auto nodes = ANodes->GetItems();
  PTreeItemInfo node = nullptr;
  while (nodes->MoveNext()) {
    nodes->ReadData(&node);
    if (MFTRefNumber(node->Data->DirREF) != 0 && !node->Data->IsDirectory) {
      try {
        if (node->Data->IsFound && !AFound) throw Exception("The records of the deep scan are no longer known.");
        RecoverItem(node->Data->IsFound ? AFound : AVolume, node);
      } catch (const std::exception& e) {
        ProgressEx::Detail(pdsError, e.what());
        Report({node, {}, 0, TRecoveredStatus::rsFailed, e.what()});
      }
    }
    if (!ProgressEx::DoProgress(k)) break;
    ++k;
  }
}

const platform::TTargetFolder& TRecoveryRun::Folder(const std::vector<std::string>& AParts, bool ACreate) {
  // Files come in tree order, so consecutive files mostly share a folder:
  // keep the last one open.
  if (FFolder && FFolderParts == AParts && (FFolderCreated || !ACreate)) return *FFolder;
  FFolder = std::make_unique<platform::TTargetFolder>(FSettings.TargetDir, AParts, ACreate);
  FFolderParts = AParts;
  FFolderCreated = ACreate;
  return *FFolder;
}

std::int64_t TRecoveryRun::FreeSpaceForFile(std::int64_t ASize) {
  // The margin belongs to the question before the run; once the user chose
  // to go on, a file is refused only when it cannot fit at all. Within a
  // run the free space is asked again only when what was written since the
  // last answer could have used up a good part of it.
  constexpr std::int64_t kSlack = 64 << 20;
  if (FFreeBytes >= 0 && ASize >= 0 &&
      ASize + kSlack < FFreeBytes - FWrittenSince)
    return -1;
  const std::int64_t free = platform::FreeBytesAvailable(FSettings.TargetDir);
  FFreeBytes = free;
  FWrittenSince = 0;
  // An unreadable free space lets the write itself tell.
  return free < 0 || ASize <= free ? -1 : free;
}

void TRecoveryRun::Report(TRecoveredFile AFile) {
  if (FObserver) FObserver->FileDone(AFile);
}

namespace {

// Nanoseconds since 1970, or nullopt for a time the target's clock cannot
// hold (64-bit nanoseconds reach from 1677 to 2262; a damaged or hostile
// record may hold any 64-bit value).
std::optional<std::int64_t> FileTimeToUnixNs(std::int64_t AFileTime) {
  const auto since = checkedAdd<std::int64_t>(AFileTime, -kUnixEpochFileTime);
  return since ? checkedMul<std::int64_t>(*since, 100) : std::nullopt;
}

} // namespace

void TRecoveryRun::RecoverItem(PNTFSVolume AVolume, PTreeItemInfo ANode) {
  const TItemInfo& item = *ANode->Data;
  // Every way out tells the observer how it ended.
  auto fail = [&](TProgressDetailStatus ALevel, TRecoveredStatus AStatus, const std::string& APath,
                  const std::string& AMessage) {
    ProgressEx::Detail(ALevel, AMessage);
    Report({ANode, APath, 0, AStatus, AMessage});
  };

  std::vector<std::string> parts;
  std::vector<std::string> renamed;
  TargetParts(ANode, parts, renamed);
  std::string fileName = parts.back();
  parts.pop_back();
  std::string path = JoinPath(JoinPath(FSettings.TargetDir, parts), {fileName});

  if (FSettings.Conflict == rcmDontSave && Folder(parts, false).Exists(fileName)) {
    fail(pdsWarning, TRecoveredStatus::rsSkipped, path, "Skip file " + path + ". (Already exists)");
    return;
  }

  TNTFSNodeRef node(AVolume, item.MFTNumber);
  TAttributeSearch search(node.Get());
  if (!search.FindFirst(ATTR_DATA, 0)) {
    fail(pdsError, TRecoveredStatus::rsFailed, path,
         "Cannot recover " + path + ": its record no longer holds a data attribute.");
    return;
  }
  if (NTFSAttribute::IsEncrypted(search.Rec().AttributeRecord) || (item.Attributes & kEncryptedAttribute) != 0) {
    // EFS keeps only ciphertext on the disk: writing it would look like the
    // file and be useless.
    fail(pdsError, TRecoveredStatus::rsFailed, path,
         "Cannot recover " + path + ": the file is encrypted (EFS), and its data cannot be read as plain data.");
    return;
  }

  for (const auto& r : renamed) ProgressEx::Detail(pdsWarning, r);
  const platform::TTargetFolder& folder = Folder(parts, true);
  const PStreamEx stream = NTFSAttribute::GetDataStream(search.Rec());
  // What the file will take: its size, but never more than its runs can
  // deliver, so that one damaged size field cannot end the whole run.
  const std::int64_t needed = std::min(item.DataSize, stream->ReadableSize());
  if (const std::int64_t free = FreeSpaceForFile(needed); free >= 0) {
    // This file is reported; smaller ones after it may still fit.
    fail(pdsError, TRecoveredStatus::rsFailed, path,
         "Insufficient free space on target drive. " + std::to_string(needed) + " bytes required. " + path +
             " needs " + GroupedNumber(needed) + " bytes, " + GroupedNumber(free) + " are free; it was not written.");
    return;
  }

  const std::unique_ptr<TUnfinishedFile> target = OpenTarget(folder, fileName);
  path = JoinPath(folder.Path(), {fileName});
  if (!target) {
    fail(pdsWarning, TRecoveredStatus::rsSkipped, path, "Skip file " + path + ". (Already exists)");
    return;
  }
  std::int64_t position = 0;
  if (!CopyData(*stream, *target->File, (target->Existed ? "Overwrite file " : "Create file ") + path, position)) {
    fail(pdsWarning, TRecoveredStatus::rsCancelled, path, "Cancelled: " + path + " was not written.");
    return;
  }
  FinishFile(ANode, *target, *stream, search, node.Get(), fileName, path, position);
}

std::unique_ptr<TRecoveryRun::TUnfinishedFile>
TRecoveryRun::OpenTarget(const platform::TTargetFolder& AFolder, std::string& AFileName) {
  // The data go to a file that has no name yet, and it takes its name only
  // once complete: an unnamed file where the file system makes one (it
  // vanishes by itself on any way out), else a hidden temporary file.
  // Unless overwriting, the name is taken exclusively, so that a file that
  // appears meanwhile is never replaced by mistake.
  const bool overwrite = FSettings.Conflict == rcmOvewrite;
  if (overwrite) AvoidUntouchable(AFolder, AFileName);
  const bool existed = overwrite && AFolder.Exists(AFileName);
  std::optional<platform::TTargetFile> unnamed =
      overwrite ? std::nullopt : AFolder.CreateUnnamed(JoinPath(AFolder.Path(), {AFileName}));
  if (!overwrite && !ChooseName(AFolder, AFileName, /*AReserve=*/!unnamed)) return nullptr;
  // From here on, whatever was begun goes again unless the file is named.
  auto out = std::make_unique<TUnfinishedFile>(AFolder);
  out->Existed = existed;
  if (!overwrite && !unnamed) out->Placeholder = AFileName;
  if (unnamed)
    out->File.emplace(std::move(*unnamed));
  else
    out->File.emplace(AFolder.CreateTemporary(out->Temporary, JoinPath(AFolder.Path(), {AFileName})));
  return out;
}

TRecoveryRun::TUnfinishedFile::~TUnfinishedFile() {
  if (!Temporary.empty()) Folder.Remove(Temporary);
  if (!Placeholder.empty()) Folder.Remove(Placeholder);
}

void TRecoveryRun::FinishFile(PTreeItemInfo ANode, TUnfinishedFile& AFile, IStreamEx& AStream,
                                      TAttributeSearch& ASearch, PNTFSNode ARecord, std::string& AFileName,
                                      std::string& APath, std::int64_t AWritten) {
  const TItemInfo& item = *ANode->Data;
  // Bytes the volume could not deliver: the file is incomplete and does not
  // take its name; what was read is kept beside it, named so.
  // Two reasons: a read that failed (an I/O error, an image cut short), or
  // data runs that end before the file does (the record that described the
  // rest was reused or damaged).
  std::int64_t unreadAt = AStream.UnreadAt();
  std::string reason = " (an I/O error or the end of the image)";
  if (AWritten < AStream.Size() && (unreadAt < 0 || AWritten < unreadAt)) {
    unreadAt = AWritten;
    reason = ": the volume no longer describes where the rest of its data is (the record that held its data runs "
             "was reused or damaged)";
  }
  if (unreadAt >= 0) {
    std::int64_t kept = 0;
    const std::string message =
        KeepIncomplete(AFile.Folder, *AFile.File, AFile.Temporary, AFileName, APath, unreadAt, reason, kept);
    ProgressEx::Detail(pdsError, message);
    Report({ANode, APath, kept, TRecoveredStatus::rsIncomplete, message});
    return;
  }
  if (!NameComplete(AFile.Folder, *AFile.File, AFile.Temporary, AFileName, APath)) {
    const std::string message = "Skip file " + APath + ". (Already exists)";
    ProgressEx::Detail(pdsWarning, message);
    Report({ANode, APath, 0, TRecoveredStatus::rsSkipped, message});
    return;
  }
  AFile.Named();
  if (FSettings.KeepTimes && item.ModificationTime > 0) {
    // The file is written whatever becomes of its times: a time that cannot
    // be set is a warning, never an error for the file.
    const auto modified = FileTimeToUnixNs(item.ModificationTime);
    const auto accessed = FileTimeToUnixNs(ARecord->LastAccessTime > 0 ? ARecord->LastAccessTime : item.ModificationTime);
    std::string problem;
    if (!modified || !accessed) {
      problem = "The times recorded for " + APath + " lie outside what the target can hold; its times were left as "
                "they are.";
    } else {
      try {
        AFile.Folder.SetTimes(AFileName, *accessed, *modified);
      } catch (const std::exception& e) {
        problem = std::string(e.what()) + " Its times were left as they are.";
      }
    }
    if (!problem.empty()) ProgressEx::Detail(pdsWarning, problem);
  }
  const std::string damage = ReportAfterWrite(AStream, ASearch, APath, AWritten);
  Report({ANode, APath, AWritten, damage.empty() ? TRecoveredStatus::rsWritten : TRecoveredStatus::rsDamaged,
          damage});
}

void TRecoveryRun::TargetParts(PTreeItemInfo ANode, std::vector<std::string>& AParts,
                                       std::vector<std::string>& ARenamed) {
  // The path below the target directory: the item's name, after the names of
  // the folders below the root in tree mode. Each part becomes one valid
  // file name; names that had to change are reported.
  const TTargetNameRules& rules = FRules;
  auto addName = [&](std::u16string_view AName) {
    const std::u16string n(AName);
    bool changed = false;
    AParts.push_back(MakeTargetName(n, rules, changed));
    if (changed) ARenamed.push_back("The name " + Quoted(n) + " is written as " + JsonQuote(AParts.back()) + ".");
  };
  if (FSettings.RestoreMode == rmTree) {
    // The folder part is the same for the files of one folder, which come
    // one after the other: made once per folder.
    if (FPartsOf == ANode->Parent) {
      AParts = FFolderNames;
      ARenamed = FFolderRenames;
    } else {
      std::vector<std::u16string_view> folders;
      for (PTreeItemInfo p = ANode->Parent; p && MFTRefNumber(p->Data->DirREF) != 0; p = p->Parent)
        folders.push_back(p->Data->Name());
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) addName(*it);
      FPartsOf = ANode->Parent;
      FFolderNames = AParts;
      FFolderRenames = ARenamed;
    }
  }
  // A file of the Recycle Bin under the name it had before it went there.
  std::u16string original;
  if (FSettings.Recycled)
    if (const auto it = FSettings.Recycled->find(ANode->Data); it != FSettings.Recycled->end())
      original = OriginalName(it->second);
  addName(original.empty() ? ANode->Data->Name() : std::u16string_view(original));
  if (!StaysBelow(AParts))
    throw Exception("The target path of " + Quoted(std::u16string(ANode->Data->Name())) + " would leave the target directory.");
}

std::string TRecoveryRun::ReportAfterWrite(IStreamEx& AStream, TAttributeSearch& ASearch,
                                                   const std::string& APath, std::int64_t AWritten) {
  std::string damage;
  if (const std::int64_t damaged = AStream.DamagedAt(); damaged >= 0 && damaged < AWritten) {
    damage = "The compressed data of " + APath + " are damaged from byte " + std::to_string(damaged) +
             " on; the damaged parts were written as zeros.";
    ProgressEx::Detail(pdsError, damage);
  }
  // Only a file's main data are restored: say so for its named streams.
  for (bool more = ASearch.FindNext(); more; more = ASearch.FindNext()) {
    const std::u16string streamName = NTFSAttribute::GetAttributeName(ASearch.Rec().AttributeRecord);
    if (!streamName.empty())
      ProgressEx::Detail(pdsInformation, "The data stream " + Quoted(streamName) + " of " + APath +
                                             " was not restored: only the main data of a file are written.");
  }
  return damage;
}

std::string TRecoveryRun::KeepIncomplete(const platform::TTargetFolder& AFolder, platform::TTargetFile& AFile,
                                                 std::string& ATempName, const std::string& AFileName,
                                                 const std::string& APath, std::int64_t AUnreadAt,
                                                 const std::string& AReason, std::int64_t& AKept) {
  // Only what was read is kept, beside the name, never under it.
  AFile.Truncate(AUnreadAt);
  std::string message = "The data of " + APath + " could not be read from byte " + std::to_string(AUnreadAt) +
                        " on" + AReason + "; the file was not written under its name";
  const std::string partial = AFileName + ".incomplete";
  AKept = 0;
  if (AUnreadAt > 0 && partial.size() <= 255 &&
      (ATempName.empty() ? AFolder.Link(AFile, partial) : AFolder.Rename(ATempName, partial, false))) {
    ATempName.clear();
    AKept = AUnreadAt;
    message += ", and the " + std::to_string(AUnreadAt) + " bytes before that are in " +
               JoinPath(AFolder.Path(), {partial});
  }
  AFile.Close();
  return message + ".";
}

const char* TRecoveryRun::Untouchable(const platform::TTargetFolder& AFolder, const std::string& AName) const {
  const auto id = AFolder.IdOf(AName);
  if (!id) return nullptr;
  for (const auto& source : FSourceFiles)
    if (*id == source) return " is the volume being read; it was not overwritten.";
  if (FWrittenFiles.contains(*id))
    return " is a file this recovery has written; it was not overwritten.";
  return nullptr;
}

bool TRecoveryRun::AvoidUntouchable(const platform::TTargetFolder& AFolder, std::string& AFileName) {
  const char* why = Untouchable(AFolder, AFileName);
  if (!why) return false;
  const std::string original = JoinPath(AFolder.Path(), {AFileName});
  ChooseName(AFolder, AFileName, /*AReserve=*/false);
  ProgressEx::Detail(pdsWarning, original + why + " The recovered file is written as " +
                                     JoinPath(AFolder.Path(), {AFileName}) + ".");
  return true;
}

bool TRecoveryRun::NameComplete(const platform::TTargetFolder& AFolder, platform::TTargetFile& AFile,
                                        const std::string& ATempName, std::string& AFileName, std::string& APath) {
  if (!ATempName.empty()) {
    // Overwriting replaces files that were there before the run, never the
    // volume being read nor a namesake this run wrote: checked on the name
    // just before it is taken, the file then takes the next free name.
    if (FSettings.Conflict == rcmOvewrite) {
      if (const auto id = AFile.Id()) FWrittenFiles.insert(*id);
      if (AvoidUntouchable(AFolder, AFileName)) {
        while (!AFolder.Rename(ATempName, AFileName, /*AReplace=*/false)) ChooseName(AFolder, AFileName, false);
        APath = JoinPath(AFolder.Path(), {AFileName});
        AFile.Close();
        return true;
      }
    }
    AFile.Close();
    AFolder.Rename(ATempName, AFileName, /*AReplace=*/true); // over the placeholder, or the file overwritten
    return true;
  }
  // The name was free when chosen; should a file have taken it since, the
  // next free name (or, when skipping, none).
  while (!AFolder.Link(AFile, AFileName)) {
    if (FSettings.Conflict == rcmDontSave || !ChooseName(AFolder, AFileName, false)) return false;
    APath = JoinPath(AFolder.Path(), {AFileName});
  }
  AFile.Close();
  return true;
}

bool TRecoveryRun::ChooseName(const platform::TTargetFolder& AFolder, std::string& AFileName, bool AReserve) {
  auto taken = [&](const std::string& ACandidate) {
    bool exists = false;
    if (AReserve)
      AFolder.Create(ACandidate, true, exists, /*AUnfinished=*/true).Close();
    else
      exists = AFolder.Exists(ACandidate);
    return exists;
  };
  // Most names are free: the numbering below is for the others.
  if (!taken(AFileName)) return true;
  if (FSettings.Conflict == rcmDontSave) return false;
  std::string base = AFileName, extension;
  if (const auto dot = AFileName.rfind('.'); dot != std::string::npos) {
    base = AFileName.substr(0, dot);
    extension = AFileName.substr(dot);
  }
  // Numbers already handed out for this name in this run are not tried
  // again: thousands of files of one name stay linear.
  std::int64_t& next = FNextNumber[AFolder.Path() + '/' + AFileName];
  std::int64_t number = std::max<std::int64_t>(next, 1);
  std::string candidate = base + "[" + std::to_string(number) + "]" + extension;
  while (taken(candidate)) candidate = base + "[" + std::to_string(++number) + "]" + extension;
  next = number + 1;
  AFileName = candidate;
  return true;
}

bool TRecoveryRun::CopyData(IStreamEx& AStream, platform::TTargetFile& AFile, const std::string& ATitle,
                            std::int64_t& APosition) {
  // Plain stretches move from the device to the file in the kernel; what
  // must be decoded or filled (compressed units, sparse runs, bytes past the
  // initialised size, short reads) goes through the buffer.
  constexpr std::int64_t kKernelChunk = 8 << 20;
  TProgressLevel level(ATitle, AStream.Size(), "bytes", 100);
  while (true) {
    std::int64_t got = FSettings.KernelCopy ? AStream.CopyToFile(APosition, kKernelChunk, AFile.Fd()) : -1;
    if (got <= 0) {
      got = AStream.Read(APosition, kCopyBufferSize, FBuffer.Ptr());
      if (got <= 0) return true;
      AFile.WriteAt(FBuffer.Ptr(), static_cast<std::size_t>(got), APosition);
    }
    APosition += got;
    FWrittenSince += got;
    // Past bytes the source could not deliver nothing more is kept: a
    // failing disk must not turn into gigabytes of zeros.
    if (AStream.UnreadAt() >= 0) return true;
    if (!ProgressEx::DoProgress(APosition)) return false;
  }
}

} // namespace velmoran
