#include "recovery/recovery_run.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <mutex>
#include <deque>
#include <condition_variable>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/checked_math.h"
#include "common/text.h"
#include "ntfs/attribute.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "progress/progress_ex.h"
#include "ntfs/run_list.h"
#include "recovery/file_story.h"

#include <openssl/evp.h>

namespace velmoran {
namespace {

constexpr std::int32_t kCopyBufferSize = 65536;
// Bytes that are hashed pass through the program: read in larger pieces.
constexpr std::int32_t kHashBufferSize = 1 << 20;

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

// Where the first ASize bytes of the value the search stands on lie on the
// volume, in the value's order: one run for resident bytes or a hole.
std::vector<TByteRun> SourceRuns(TAttributeSearch& ASearch, std::int64_t ASize) {
  std::vector<TByteRun> runs;
  const PMFTAttributeRecord attribute = ASearch.Rec().AttributeRecord;
  if (ASize <= 0) return runs;
  if (NTFSAttribute::IsResident(attribute)) {
    runs.push_back({0, -1, ASize, true});
    return runs;
  }
  auto list = MFTRunList::New();
  NTFSAttribute::RunListBuild(ASearch.Rec(), *list);
  const std::int64_t cluster = ASearch.Rec().Node->Volume->ClusterSize;
  for (std::int32_t i = 0; i < list->ItemCount(); ++i) {
    const RunListElement run = list->Item(i);
    const auto at = checkedMul<std::int64_t>(run.VCN, cluster);
    const auto length = checkedMul<std::int64_t>(run.Length, cluster);
    const auto from = checkedMul<std::int64_t>(run.LCN, cluster);
    if (!at || !length || !from || *at >= ASize) break;
    runs.push_back({*at, run.OnDisk() ? *from : -1, std::min(*length, ASize - *at), false});
  }
  return runs;
}

// Nanoseconds since 1970, or nullopt for a time the target's clock cannot
// hold (64-bit nanoseconds reach from 1677 to 2262; a damaged or hostile
// record may hold any 64-bit value).
std::optional<std::int64_t> FileTimeToUnixNs(std::int64_t AFileTime) {
  const auto since = checkedAdd<std::int64_t>(AFileTime, -kUnixEpochFileTime);
  return since ? checkedMul<std::int64_t>(*since, 100) : std::nullopt;
}


} // namespace

// SHA-256 over the bytes of one file at a time. Large blocks are hashed on a
// thread of its own while the copy goes on (at most kQueued blocks wait);
// small ones at once, which costs less than handing them over.
struct TRecoveryRun::THash {
  static constexpr std::size_t kInline = 256 << 10;
  static constexpr std::size_t kQueued = 8;
  THash() : Context(EVP_MD_CTX_new()) {
    if (!Context) throw std::bad_alloc();
    EVP_DigestInit_ex(Context, EVP_sha256(), nullptr);
    Worker = std::thread([this] { Loop(); });
  }
  ~THash() {
    {
      std::lock_guard lock(Mutex);
      Stop = true;
    }
    Changed.notify_all();
    Worker.join();
    EVP_MD_CTX_free(Context);
  }
  THash(const THash&) = delete;
  THash& operator=(const THash&) = delete;
  void Reset() {
    Wait();
    EVP_DigestInit_ex(Context, EVP_sha256(), nullptr);
  }
  void Add(const std::byte* AData, std::size_t ASize) {
    std::unique_lock lock(Mutex);
    if (ASize < kInline && Queue.empty() && !Busy) {
      lock.unlock();
      EVP_DigestUpdate(Context, AData, ASize);
      return;
    }
    Changed.wait(lock, [this] { return Queue.size() < kQueued; });
    std::vector<std::byte> block;
    if (!Spare.empty()) {
      block = std::move(Spare.back());
      Spare.pop_back();
    }
    block.assign(AData, AData + ASize);
    Queue.push_back(std::move(block));
    Changed.notify_all();
  }
  std::string Hex() {
    Wait();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(Context, digest, &size);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
      hex += digits[digest[i] >> 4];
      hex += digits[digest[i] & 15];
    }
    EVP_DigestInit_ex(Context, EVP_sha256(), nullptr);
    return hex;
  }

private:
  void Wait() {
    std::unique_lock lock(Mutex);
    Changed.wait(lock, [this] { return Queue.empty() && !Busy; });
  }
  void Loop() {
    std::unique_lock lock(Mutex);
    while (true) {
      Changed.wait(lock, [this] { return Stop || !Queue.empty(); });
      if (Queue.empty()) return;
      std::vector<std::byte> block = std::move(Queue.front());
      Queue.pop_front();
      Busy = true;
      lock.unlock();
      EVP_DigestUpdate(Context, block.data(), block.size());
      lock.lock();
      Busy = false;
      Spare.push_back(std::move(block));
      Changed.notify_all();
    }
  }
  EVP_MD_CTX* Context;
  std::mutex Mutex;
  std::condition_variable Changed;
  std::deque<std::vector<std::byte>> Queue;
  std::vector<std::vector<std::byte>> Spare;
  bool Busy = false, Stop = false;
  std::thread Worker;
};

const char* StatusName(TRecoveredStatus AStatus) {
  switch (AStatus) {
  case TRecoveredStatus::rsWritten: return "written";
  case TRecoveredStatus::rsDamaged: return "damaged";
  case TRecoveredStatus::rsIncomplete: return "incomplete";
  case TRecoveredStatus::rsSkipped: return "skipped";
  case TRecoveredStatus::rsFailed: return "failed";
  case TRecoveredStatus::rsCancelled: return "cancelled";
  }
  return "";
}

TRecoveryRun::TRecoveryRun(TRecoverySettings ASettings, IRecoveryObserver* AObserver,
                           std::vector<platform::TFileId> ASourceFiles)
    : FSettings(std::move(ASettings)),
      FObserver(AObserver),
      FRules(TargetNameRulesFor(FSettings.TargetDir)),
      FBuffer(FSettings.Hash ? kHashBufferSize : kCopyBufferSize),
      FSourceFiles(std::move(ASourceFiles)),
      FHash(FSettings.Hash ? std::make_unique<THash>() : nullptr) {}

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
  SetFolderTimes(AVolume);
}

void TRecoveryRun::NoteFolders(const std::vector<std::string>& AParts) {
  if (!FSettings.KeepTimes || FSettings.RestoreMode != rmTree || AParts.size() != FFolderItems.size()) return;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < AParts.size(); ++i) {
    parts.push_back(AParts[i]);
    FFoldersWritten.emplace(parts, FFolderItems[i]);
  }
}

void TRecoveryRun::SetFolderTimes(PNTFSVolume AVolume) {
  // After their files: writing a file changes its folder's times (setting a
  // folder's times changes nothing of its parent's). In path order, so that
  // each parent is opened from the folders still open.
  FProbe.reset();
  for (const auto& [parts, item] : FFoldersWritten) {
    if (item->ModificationTime <= 0) continue;
    std::int64_t accessedAt = item->ModificationTime;
    try {
      if (AVolume && !item->IsFound) {
        TNTFSNodeRef node(AVolume, item->MFTNumber);
        if (node->LastAccessTime > 0) accessedAt = node->LastAccessTime;
      }
    } catch (const std::exception&) {
    }
    const auto modified = FileTimeToUnixNs(item->ModificationTime);
    const auto accessed = FileTimeToUnixNs(accessedAt);
    const std::vector<std::string> parent(parts.begin(), parts.end() - 1);
    const std::string path = JoinPath(FSettings.TargetDir, parts);
    if (!modified || !accessed) {
      ProgressEx::Detail(pdsWarning, "The times recorded for the folder " + path +
                                         " lie outside what the target can hold; its times were left as they are.");
      continue;
    }
    try {
      Folder(parent, true).SetTimes(parts.back(), *accessed, *modified);
    } catch (const std::exception& e) {
      ProgressEx::Detail(pdsWarning, std::string(e.what()) + " Its times were left as they are.");
    }
  }
  FFoldersWritten.clear();
}

const platform::TTargetFolder& TRecoveryRun::Folder(const std::vector<std::string>& AParts, bool ACreate) {
  // Files come in tree order, so consecutive files mostly share a folder,
  // and the next folder mostly shares all but its last levels: those stay
  // open, and only the rest is opened (one openat a level).
  if (!FChain.empty() && FFolderParts == AParts) return FDeep ? *FDeep : *FChain.back();
  if (!ACreate) {
    FProbe = std::make_unique<platform::TTargetFolder>(FSettings.TargetDir, AParts, false);
    return *FProbe;
  }
  if (FChain.empty()) {
    // The target directory, made with its parents; it stays open.
    FChain.push_back(std::make_unique<platform::TTargetFolder>(FSettings.TargetDir, std::vector<std::string>{}, true));
    FFolderParts.clear();
  }
  std::size_t common = 0;
  while (common < FFolderParts.size() && common < AParts.size() && common + 1 < FChain.size() &&
         FFolderParts[common] == AParts[common])
    ++common;
  FChain.resize(common + 1);
  FDeep.reset();
  std::string prefix;
  for (std::size_t i = 0; i < common; ++i) prefix += '/' + AParts[i];
  for (std::size_t i = common; i < AParts.size(); ++i) {
    prefix += '/' + AParts[i];
    // Folders this run made are not made again: only opened.
    const bool known = FMadeFolders.contains(prefix);
    const platform::TTargetFolder& parent = FDeep ? *FDeep : *FChain.back();
    auto child = parent.Child(AParts[i], true, known);
    FMadeFolders.insert(prefix);
    if (FChain.size() <= kKeptLevels)
      FChain.push_back(std::move(child));
    else
      FDeep = std::move(child);
  }
  FFolderParts = AParts;
  return FDeep ? *FDeep : *FChain.back();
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
  NoteFolders(parts);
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
  // An unnamed file needs no name yet: linking it fails on a name taken,
  // and then the next free one is chosen (one look-up a file fewer).
  if (!overwrite && !unnamed && !ChooseName(AFolder, AFileName, /*AReserve=*/true)) return nullptr;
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
    TRecoveredFile outcome(ANode, APath, kept, TRecoveredStatus::rsIncomplete, message);
    outcome.TroubleAt = unreadAt;
    outcome.Times = {ARecord->CreationTime, ARecord->ChangeTime, ARecord->LastWriteTime, ARecord->LastAccessTime};
    if (FHash) {
      // The hash covers what was read; it is the kept bytes' only when
      // nothing was read past them.
      const std::string hash = FHash->Hex();
      if (kept == AWritten) outcome.Sha256 = hash;
      outcome.Runs = SourceRuns(ASearch, kept);
    }
    Report(std::move(outcome));
    return;
  }
  if (!NameComplete(AFile.Folder, *AFile.File, AFile.Temporary, AFileName, APath)) {
    const std::string message = "Skip file " + APath + ". (Already exists)";
    ProgressEx::Detail(pdsWarning, message);
    Report({ANode, APath, 0, TRecoveredStatus::rsSkipped, message});
    return;
  }
  AFile.Named();
  TRecoveredFile outcome(ANode, APath, AWritten, TRecoveredStatus::rsWritten);
  // (The node's fields are named after the $STANDARD_INFORMATION offsets:
  // ChangeTime is the data's last write, LastWriteTime the record's change.)
  outcome.Times = {ARecord->CreationTime, ARecord->ChangeTime, ARecord->LastWriteTime, ARecord->LastAccessTime};
  if (FHash) {
    outcome.Sha256 = FHash->Hex();
    outcome.Runs = SourceRuns(ASearch, AWritten);
    // Bytes later files took are written as they are now: the report says
    // from where.
    if (FSettings.Taken)
      if (const auto taken = FSettings.Taken->Of(ANode->Data); !taken.empty())
        if (const auto stretches = TakenStretches(ASearch.Rec(), taken, AWritten); !stretches.empty())
          outcome.TroubleAt = stretches.front().first;
  }
  RestoreStreams(AFile.Folder, AFileName, APath, ASearch);
  RestoreCreationTime(AFile.Folder, AFileName, ARecord);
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
  RestoreAttributes(AFile.Folder, AFileName, ARecord->FileAttributes ? ARecord->FileAttributes : item.Attributes);
  const std::string damage = ReportAfterWrite(AStream, APath, AWritten);
  if (!damage.empty()) {
    outcome.Status = TRecoveredStatus::rsDamaged;
    outcome.Message = damage;
    const std::int64_t damaged = AStream.DamagedAt();
    outcome.TroubleAt = outcome.TroubleAt < 0 ? damaged : std::min(outcome.TroubleAt, damaged);
  }
  Report(std::move(outcome));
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
      FFolderItems.clear();
      for (PTreeItemInfo p = ANode->Parent; p && MFTRefNumber(p->Data->DirREF) != 0; p = p->Parent) {
        folders.push_back(p->Data->Name());
        FFolderItems.push_back(p->Data);
      }
      std::reverse(FFolderItems.begin(), FFolderItems.end());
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

std::string TRecoveryRun::ReportAfterWrite(IStreamEx& AStream, const std::string& APath, std::int64_t AWritten) {
  std::string damage;
  if (const std::int64_t damaged = AStream.DamagedAt(); damaged >= 0 && damaged < AWritten) {
    damage = "The compressed data of " + APath + " are damaged from byte " + std::to_string(damaged) +
             " on; the damaged parts were written as zeros.";
    ProgressEx::Detail(pdsError, damage);
  }
  return damage;
}

namespace {

bool NotKept(int AError) { return AError == ENOTSUP || AError == EOPNOTSUPP || AError == ENODATA || AError == EPERM; }

} // namespace

void TRecoveryRun::RestoreStreams(const platform::TTargetFolder& AFolder, const std::string& AFileName,
                                  const std::string& APath, TAttributeSearch& ASearch) {
  constexpr std::int64_t kLargestAttribute = 65536; // what Linux lets one extended attribute hold
  std::vector<std::u16string> done;
  for (bool more = ASearch.FindNext(); more; more = ASearch.FindNext()) {
    const std::u16string name = NTFSAttribute::GetAttributeName(ASearch.Rec().AttributeRecord);
    // (An attribute list names each extent of a long stream.)
    if (name.empty() || std::find(done.begin(), done.end(), name) != done.end()) continue;
    done.push_back(name);
    const std::string shown = "The data stream " + Quoted(name) + " of " + APath;
    if (FSettings.Streams == TStreamsMode::Skip) {
      ProgressEx::Detail(pdsInformation, shown + " was not restored (streams are skipped).");
      continue;
    }
    try {
      const PStreamEx data = NTFSAttribute::GetDataStream(ASearch.Rec());
      const std::int64_t size = data->ReadableSize();
      if (FSettings.Streams == TStreamsMode::Xattr && !FNoXattrs && size <= kLargestAttribute) {
        std::vector<std::byte> bytes(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
        const std::int64_t got = size > 0 ? data->Read(0, static_cast<std::int64_t>(bytes.size()), bytes.data()) : 0;
        if (got == size) {
          const int error = AFolder.OpenExisting(AFileName).SetAttribute("user." + ToUtf8(name), bytes.data(), bytes.size());
          if (error == 0) continue;
          if (NotKept(error)) {
            FNoXattrs = true;
            ProgressEx::Detail(pdsInformation, "The target keeps no extended attributes: named data streams are "
                                               "written as files beside their files (FILE:STREAM).");
          }
        }
      }
      // A file beside it, named FILE:STREAM as the target allows.
      bool changed = false;
      std::string streamFile = MakeTargetName(ToUtf16(AFileName) + u":" + name, FRules, changed);
      if (!platform::IsSingleName(streamFile)) throw Exception(shown + " has no name the target can hold.");
      std::optional<platform::TTargetFile> made;
      for (bool existed = true; existed;) {
        made.reset();
        if (!ChooseName(AFolder, streamFile, /*AReserve=*/false)) break; // taken, and existing files are kept
        made.emplace(AFolder.Create(streamFile, /*AExclusive=*/true, existed));
        if (existed) made.reset();
      }
      if (!made) {
        ProgressEx::Detail(pdsWarning, "Skip file " + JoinPath(AFolder.Path(), {streamFile}) + ". (Already exists)");
        continue;
      }
      platform::TTargetFile& file = *made;
      std::int64_t position = 0;
      std::unique_ptr<THash> hash = std::move(FHash); // (the file's own hash is done)
      const bool copied = CopyData(*data, file, "Create file " + JoinPath(AFolder.Path(), {streamFile}), position);
      FHash = std::move(hash);
      file.Close();
      if (!copied) return;
      ProgressEx::Detail(pdsInformation, shown + " is in " + JoinPath(AFolder.Path(), {streamFile}) + ".");
    } catch (const std::exception& e) {
      ProgressEx::Detail(pdsWarning, shown + " was not restored: " + e.what());
    }
  }
}

void TRecoveryRun::RestoreCreationTime(const platform::TTargetFolder& AFolder, const std::string& AFileName,
                                       PNTFSNode ARecord) {
  if (!FSettings.KeepTimes || FNoCreationTimes || ARecord->CreationTime <= 0) return;
  // An NTFS volume mounted with ntfs-3g keeps it (100 ns since 1601, as
  // NTFS stores it); other file systems have no settable creation time.
  const std::int64_t created = ARecord->CreationTime;
  int error = 0;
  try {
    error = AFolder.OpenExisting(AFileName).SetAttribute("system.ntfs_crtime", &created, sizeof created);
  } catch (const std::exception&) {
    return;
  }
  if (error != 0 && NotKept(error)) {
    FNoCreationTimes = true;
    ProgressEx::Detail(pdsInformation, "The target keeps no creation times that can be set (an NTFS volume mounted "
                                       "with ntfs-3g does): the files get their modification and access times only.");
  }
}

void TRecoveryRun::RestoreAttributes(const platform::TTargetFolder& AFolder, const std::string& AFileName,
                                     std::uint32_t AAttributes) {
  constexpr std::uint32_t kDos = 0x01 | 0x02 | 0x04 | 0x20; // read-only, hidden, system, archive
  constexpr std::uint32_t kTold = 0x01 | 0x02 | 0x04;       // worth a word where they are lost
  if (FNoDosAttributes || (AAttributes & kDos) == 0) return;
  int error = 0;
  try {
    platform::TTargetFile file = AFolder.OpenExisting(AFileName);
    // ntfs-3g shows the attributes big-endian; the others it keeps stay.
    std::uint8_t now[4] = {};
    if (file.GetAttribute("system.ntfs_attrib_be", now, sizeof now) != 4) {
      error = errno == ERANGE ? EINVAL : errno;
    } else {
      std::uint32_t value = (std::uint32_t{now[0]} << 24 | std::uint32_t{now[1]} << 16 | std::uint32_t{now[2]} << 8 | now[3]);
      value = (value & ~kDos) | (AAttributes & kDos);
      const std::uint8_t wanted[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
      error = file.SetAttribute("system.ntfs_attrib_be", wanted, sizeof wanted);
    }
  } catch (const std::exception&) {
    return;
  }
  if (error != 0 && NotKept(error)) {
    FNoDosAttributes = true;
    if (AAttributes & kTold)
      ProgressEx::Detail(pdsInformation, "The target keeps no DOS attributes (read-only, hidden, system, archive; an "
                                         "NTFS volume mounted with ntfs-3g does): they were not set.");
  }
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
  std::int64_t end = 0; // where the bytes written so far end (holes left out)
  // A file hashed for a report passes through the buffer.
  const bool kernel = FSettings.KernelCopy && !FHash;
  if (FHash) FHash->Reset();
  while (true) {
    std::int64_t got = kernel ? AStream.CopyToFile(APosition, kKernelChunk, AFile.Fd()) : -1;
    if (got > 0) end = APosition + got;
    if (got <= 0) {
      got = AStream.Read(APosition, FHash ? kHashBufferSize : kCopyBufferSize, FBuffer.Ptr());
      if (got <= 0) break;
      if (FHash) FHash->Add(reinterpret_cast<const std::byte*>(FBuffer.Ptr()), static_cast<std::size_t>(got));
      WriteLeavingHoles(AFile, FBuffer.Ptr(), static_cast<std::size_t>(got), APosition, end);
    }
    APosition += got;
    FWrittenSince += got;
    // Past bytes the source could not deliver nothing more is kept: a
    // failing disk must not turn into gigabytes of zeros.
    if (AStream.UnreadAt() >= 0) break;
    if (!ProgressEx::DoProgress(APosition)) return false;
  }
  // Zeros at the end were left out too: the file still ends where its data do.
  if (end < APosition) FillTo(AFile, end, APosition);
  return true;
}

void TRecoveryRun::WriteLeavingHoles(platform::TTargetFile& AFile, const std::byte* AData, std::size_t ASize,
                                     std::int64_t APos, std::int64_t& AEnd) {
  // Every block of 4 KiB that holds only zeros is left out: the file reads
  // the same, and where the target keeps holes (sparse runs, bytes past the
  // initialised size) they cost no space and no writing.
  constexpr std::size_t kBlock = 4096;
  const auto zero = [&](std::size_t AAt) {
    const std::size_t n = std::min(kBlock, ASize - AAt);
    return !FNoHoles && AData[AAt] == std::byte{0} && std::memcmp(AData + AAt, AData + AAt + 1, n - 1) == 0;
  };
  std::size_t at = 0;
  while (at < ASize) {
    const std::size_t from = at;
    while (at < ASize && !zero(at)) at += std::min(kBlock, ASize - at);
    if (at > from) {
      const std::int64_t pos = APos + static_cast<std::int64_t>(from);
      if (pos > AEnd) FillTo(AFile, AEnd, pos);
      AFile.WriteAt(AData + from, at - from, pos);
      AEnd = pos + static_cast<std::int64_t>(at - from);
    }
    while (at < ASize && zero(at)) at += std::min(kBlock, ASize - at);
  }
}

void TRecoveryRun::FillTo(platform::TTargetFile& AFile, std::int64_t AFrom, std::int64_t ATo) {
  // A hole, where the target keeps them; zeros where it refuses one (a FAT
  // volume through FUSE refuses to grow a file past its end), and from then
  // on for the whole run.
  if (!FNoHoles) {
    try {
      AFile.Truncate(ATo);
      return;
    } catch (const std::exception&) {
      FNoHoles = true;
    }
  }
  const std::vector<std::byte> zeros(static_cast<std::size_t>(std::min<std::int64_t>(ATo - AFrom, 1 << 20)));
  for (std::int64_t at = AFrom; at < ATo;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(ATo - at, static_cast<std::int64_t>(zeros.size())));
    AFile.WriteAt(zeros.data(), n, at);
    at += static_cast<std::int64_t>(n);
  }
}

} // namespace velmoran
