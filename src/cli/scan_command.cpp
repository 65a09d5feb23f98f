// velmoran scan SOURCE [--mask MASK] [--format tree|list|json]
#include <charconv>
#include <cinttypes>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/names.h"
#include "cli/options.h"
#include "cli/source.h"
#include "cli/terminal_progress.h"
#include "platform/exception.h"
#include "common/text.h"
#include "platform/scope_exit.h"
#include "ntfs/ntfs_utils.h"
#include "recovery/file_mask.h"
#include "recovery/recovery_context.h"

namespace velmoran::cli {
namespace {

enum class TFormat { Tree, List, Json };

// 12.5 becomes "12.50%".
std::string Percent(double APercent) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f%%", APercent);
  return buf;
}

// The attribute words without the blank the engine's text ends with.
std::string AttributesText(std::uint32_t AAttributes) {
  // The trailing blanks are stripped so the text can end a printed line and sit inside a JSON
  // string.
  std::string text = NTFSUtils::FileAttributesToString(AAttributes);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

using TRecycled = std::unordered_map<PItemInfo, TRecycleInfo>;

void PrintTree(const PExList& AList, const TRecycled& ARecycled) {
  ForEachTreeNode(AList, [&](PTreeItemInfo t, std::int32_t level) {
    const TItemInfo& item = *t->Data;
    // Each tree level indents by two more spaces.
    const std::string indent(static_cast<std::size_t>(level) * 2, ' ');
    if (item.IsDirectory) {
      // A parentless folder whose parent reference is zero or points to itself is printed as a
      // bare name, with no trailing "\" and no label. Every other folder gets "\" and a "(folder)"
      // or "(deleted folder)" label.
      const bool root = !t->Parent && (MFTRefNumber(item.DirREF) == 0 || item.DirREF.Value == item.MFTNumber.Value);
      std::printf("%s%s%s%s\n", indent.c_str(), Printable(item.Name()).c_str(), root ? "" : "\\",
                  root ? "" : item.IsDeleted ? "  (deleted folder)" : "  (folder)");
    } else {
      std::string recycled;
      // Only a file found in the Recycle Bin table gets the original path and the time it was
      // deleted.
      if (const auto it = ARecycled.find(t->Data); it != ARecycled.end())
        recycled = "  (Recycle Bin: " + Printable(it->second.OriginalPath) + ", deleted " +
                   FormatFileTimeIso(it->second.DeletedTime) + ")";
      std::printf("%s%s  %" PRId64 " bytes  %s  %s  %s%s\n", indent.c_str(), Printable(item.Name()).c_str(), item.DataSize,
                  Percent(item.OverwritePercent).c_str(), FormatFileTimeIso(item.CreationTime).c_str(),
                  AttributesText(item.Attributes).c_str(), recycled.c_str());
    }
  });
}

void PrintList(const PExList& AList) {
  ForEachTreePath(AList, [&](PTreeItemInfo t, std::int32_t, const std::u16string& path) {
    // The root is skipped; every other node is printed as its full path, one per line.
    if (t->Parent) std::printf("%s\n", Printable(path).c_str());
  });
}

// Writes the JSON array item by item through one buffer.
class TJsonWriter {
public:
  // FRecycled is held by reference, so the scan result it points into must outlive the writer.
  explicit TJsonWriter(const TRecycled& ARecycled) : FRecycled(ARecycled) {}
  // The destructor also flushes; after RunScan's own Flush the buffer is empty, so nothing is
  // written twice.
  ~TJsonWriter() { Flush(); }
  void Write(const PExList& AList) {
    ForEachTreePath(AList, [&](PTreeItemInfo t, std::int32_t, const std::u16string& path) {
      if (t->Parent) Item(*t, path, FRecycled.find(t->Data));
    });
  }
  void Flush() {
    // Names are valid JSON as they stand; on a terminal they are escaped
    // like every other text from a volume (the escapes are JSON too).
    if (FTerminal) FOut = TerminalText(FOut);
    std::fwrite(FOut.data(), 1, FOut.size(), stdout);
    FOut.clear();
  }
  // FFirst stays true until the first item is written, so an empty array is detected here.
  bool Empty() const { return FFirst; }

private:
  void Number(std::int64_t v) {
    char buf[24];
    // 24 characters hold any int64, which needs at most 20 including the sign.
    FOut.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  }
  void Time(const char* AField, std::int64_t AFileTime) {
    FOut += AField;
    // The position before the opening quote is kept: when Append cannot write the time, the quote
    // is cut off and null is written, as in "created": null.
    const std::size_t at = FOut.size();
    FOut += '"';
    if (FTimes.Append(FOut, AFileTime)) {
      FOut += '"';
    } else {
      FOut.resize(at);
      FOut += "null";
    }
  }
  void Item(const TTreeItemInfo& ANode, const std::u16string& path, TRecycled::const_iterator ARecycled) {
    const TItemInfo& item = *ANode.Data;
    // A path is its folder's path and the name: the folder's part is
    // escaped once for all its items, the name once for both fields.
    const std::u16string_view name = item.Name();
    // Consecutive items under one folder reuse the escaped folder part. For a path ending in
    // "docs\a.txt" with the name "a.txt", that part is the path up to and including "docs\". A
    // path shorter than its name forces a rebuild with an empty folder part.
    if (ANode.Parent != FFolder || path.size() < name.size()) {
      FFolder = ANode.Parent;
      FFolderPath.clear();
      AppendJsonEscaped(FFolderPath, std::u16string_view(path).substr(0, path.size() - std::min(path.size(), name.size())));
    }
    FName.clear();
    AppendJsonEscaped(FName, name);
    // Every item after the first is preceded by a comma, and each item sits on its own line
    // indented by two spaces.
    FOut += FFirst ? "\n  {\"path\": \"" : ",\n  {\"path\": \"";
    FFirst = false;
    FOut += FFolderPath;
    FOut += FName;
    FOut += "\", \"name\": \"";
    FOut += FName;
    FOut += '"';
    // A name that is not valid UTF-16 shows U+FFFD in its place; the
    // record number still selects it exactly.
    if (!IsValidUtf16(item.Name())) FOut += ", \"name_lossy\": true";
    FOut += ", \"record\": ";
    Number(MFTRefNumber(item.MFTNumber));
    FOut += item.IsDirectory ? ", \"directory\": true" : ", \"directory\": false";
    // "found" appears only when it is true; for other items there is no field at all.
    if (item.IsFound) FOut += ", \"found\": true";
    FOut += item.IsDeleted ? ", \"deleted\": true, \"size\": " : ", \"deleted\": false, \"size\": ";
    Number(item.DataSize);
    char pct[32];
    FOut += ", \"overwritten\": ";
    // Fixed notation with two decimals writes 12.5 as 12.50, still a JSON number.
    FOut.append(pct, static_cast<std::size_t>(
                         std::to_chars(pct, pct + sizeof pct, item.OverwritePercent, std::chars_format::fixed, 2).ptr - pct));
    Time(", \"created\": ", item.CreationTime);
    Time(", \"modified\": ", item.ModificationTime);
    FOut += ", \"attributes\": \"";
    FOut += AttributesText(item.Attributes); // plain ASCII words
    FOut += '"';
    // A file of the Recycle Bin: where it was, and when it went there.
    if (ARecycled != FRecycled.end()) {
      FOut += ", \"original_path\": ";
      AppendJsonQuoted(FOut, ARecycled->second.OriginalPath);
      Time(", \"recycled\": ", ARecycled->second.DeletedTime);
    }
    FOut += '}';
    // The buffer is flushed once it passes 65,536 bytes, which keeps its size bounded however many
    // items there are.
    if (FOut.size() > (1u << 16)) Flush();
  }
  const TRecycled& FRecycled;
  std::string FOut;
  const TTreeItemInfo* FFolder = nullptr; // whose escaped path (with its separator) FFolderPath holds
  std::string FFolderPath, FName;
  const TIsoTimeWriter FTimes;
  bool FFirst = true;
  // Whether standard output is a terminal is checked once, when the writer is made.
  bool FTerminal = ::isatty(STDOUT_FILENO) == 1;
};

} // namespace

int RunScan(const std::vector<std::string>& AArgs) {
  std::vector<TOptionSpec> specs = {{"mask", 'm', true},         {"format", 'f', true},   {"partition", 'p', true},
                                    {"offset", 'o', true},       {"deep", 0, false},      {"cluster-size", 0, true},
                                    {"restart", 0, false},       {"map", 0, true},        {"good-only", 'g', false}};
  specs.insert(specs.end(), kFilterOptions.begin(), kFilterOptions.end());
  const TParsedOptions options = ParseOptions(AArgs, specs, "scan");
  // Partition and offset are parsed before the operands are checked, so their errors come first.
  const int partition = PartitionOption(options.Last("partition"));
  const std::int64_t offset = OffsetOption(options.Last("offset"));
  if (options.Operands.empty()) throw TUsageError{"scan needs a SOURCE"};
  // Scan takes exactly one operand, unlike recover, which also takes paths.
  if (options.Operands.size() > 1) throw TUsageError{"more than one SOURCE given"};
  const std::string& source = options.Operands[0];
  TFormat format = TFormat::Tree;
  if (const std::string f = options.Last("format", "tree"); f == "list") format = TFormat::List;
  else if (f == "json") format = TFormat::Json;
  else if (f != "tree") throw TUsageError{"unknown format \"" + f + "\" (tree, list or json)"};

  TNTFSRecoveryContext context;
  if (!LoadRescueMap(options.Last("map"), context)) return kExitFailed;
  context.SetMask(ToUtf16(options.Last("mask")));
  // Here --good-only is passed to the filter, while recover passes false and selects the good
  // files itself.
  context.SetFilter(FilterOptions(options, options.Has("good-only")));
  context.SetDeepScan(options.Has("deep"));
  context.SetClusterSize(ClusterSizeOption(options.Last("cluster-size"), options.Has("deep")));
  context.SetResumeDeepScan(!RestartOption(options.Has("restart"), options.Has("deep")));
  context.SetKeepTakenStretches(false); // a listing shows shares, not who took what
  try {
    TFileMask check(context.Mask()); // an invalid mask is a usage error, found before the scan
  } catch (const Exception& e) {
    throw TUsageError{e.Message()};
  }
  auto view = std::make_shared<TTerminalProgressView>();
  TCliMessages messages(view.get(), false);
  context.SetMessages(&messages);
  ProgressEx::AddView(view);
  TTerminalProgressView::InstallInterruptHandler();
  // The view is removed on every return path.
  TScopeExit removeView([&] { ProgressEx::RemoveView(view); });
  const auto drive = OpenSource(source, partition, false, offset);
  if (!drive || !ScanSource(context, *drive, messages)) return kExitFailed;

  switch (format) {
  case TFormat::Tree: PrintTree(context.TreeItems(), context.ScanResult().Recycled); break;
  case TFormat::List: PrintList(context.TreeItems()); break;
  case TFormat::Json: {
    // The brackets are written here around the writer's items, each of which begins with a
    // newline.
    std::fputs("[", stdout);
    TJsonWriter writer(context.ScanResult().Recycled);
    writer.Write(context.TreeItems());
    // The explicit Flush puts every item on standard output before the closing bracket is written.
    writer.Flush();
    // With no items the output is "[]" followed by a newline.
    std::fputs(writer.Empty() ? "]\n" : "\n]\n", stdout);
    break;
  }
  }
  if (!FinishOutput()) return kExitFailed;
  // An empty list says so.
  bool found = false;
  // Any node with a parent counts; the roots alone mean nothing was found.
  ForEachTreeNode(context.TreeItems(), [&](PTreeItemInfo t, std::int32_t) { found = found || t->Parent != nullptr; });
  // This message is skipped after an interruption, because the cancel message follows. A mask of
  // "", "*" or "*.*" is not mentioned in it.
  if (!found && !TTerminalProgressView::Interrupted()) {
    const std::string mask = options.Last("mask");
    std::fprintf(stderr, "velmoran: no deleted files or folders were found on \"%s\"%s%s.\n", source.c_str(),
                 mask.empty() || mask == "*.*" || mask == "*" ? "" : (" whose names match \"" + mask + "\"").c_str(),
                 context.Filter().IsEmpty() ? "" : " that pass the filters given");
  }
  // A cancelled scan still prints what it found, then exits with the interruption's code.
  if (TTerminalProgressView::Interrupted()) {
    std::fprintf(stderr, "velmoran: scan cancelled; the list shows what was found until then.\n");
    return TTerminalProgressView::InterruptedExitCode();
  }
  // The list is printed, but parts of the volume could not be read.
  if (view->Problems() > 0) return kExitFailed;
  return kExitOk;
}

} // namespace velmoran::cli
