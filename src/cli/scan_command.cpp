// velmoran scan SOURCE [--mask MASK] [--format tree|list|json]
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/source.h"
#include "cli/terminal_progress.h"
#include "common/exception.h"
#include "common/text.h"
#include "ntfs/ntfs_utils.h"
#include "ntfs/exceptions.h"
#include "recovery/file_mask.h"
#include "recovery/recovery_context.h"

namespace velmoran::cli {
namespace {

enum class TFormat { Tree, List, Json };

// Names come from the volume: control characters are shown escaped so that
// they cannot act on the terminal.
std::string Printable(const std::u16string& AName) {
  std::string out;
  for (char c : ToUtf8(AName)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Percent(double APercent) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f%%", APercent);
  return buf;
}

std::string Created(const TItemInfo& AItem) {
  return FormatDateTimeIso(NTFSUtils::Int64TimeToDateTime(AItem.CreationTime));
}

void PrintTree(const PExList& AList) {
  ForEachTreeNode(AList, [&](PTreeItemInfo t, std::int32_t level) {
    const TItemInfo& item = *t->Data;
    const std::string indent(static_cast<std::size_t>(level) * 2, ' ');
    if (item.IsDirectory) {
      const bool root = MFTRefNumber(item.DirREF) == 0 && !t->Parent;
      std::printf("%s%s%s%s\n", indent.c_str(), Printable(item.Name).c_str(), root ? "" : "\\",
                  root ? "" : item.IsDeleted ? "  (deleted folder)" : "  (folder)");
    } else {
      std::printf("%s%s  %" PRId64 " bytes  %s  %s  %s\n", indent.c_str(), Printable(item.Name).c_str(), item.DataSize,
                  Percent(item.OverwritePercent).c_str(), Created(item).c_str(),
                  NTFSUtils::FileAttributesToString(item.Attributes).c_str());
    }
  });
}

void PrintList(const PExList& AList) {
  ForEachTreePath(AList, [&](PTreeItemInfo t, std::int32_t, const std::u16string& path) {
    if (t->Parent) std::printf("%s\n", Printable(path).c_str());
  });
}

// Writes the JSON array item by item through one buffer; each node's path
// is its parent's path and its own name, built once per level.
class TJsonWriter {
public:
  ~TJsonWriter() { Flush(); }
  void Write(const PExList& AList) {
    ForEachTreePath(AList, [&](PTreeItemInfo t, std::int32_t, const std::u16string& path) {
      if (t->Parent) Item(*t->Data, path);
    });
  }
  void Flush() {
    std::fwrite(FOut.data(), 1, FOut.size(), stdout);
    FOut.clear();
  }
  bool Empty() const { return FFirst; }

private:
  void Number(std::int64_t v) {
    char buf[24];
    FOut.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  }
  void Item(const TItemInfo& item, const std::u16string& path) {
    FOut += FFirst ? "\n  {\"path\": " : ",\n  {\"path\": ";
    FFirst = false;
    AppendJsonQuoted(FOut, path);
    FOut += ", \"name\": ";
    AppendJsonQuoted(FOut, item.Name);
    FOut += ", \"record\": ";
    Number(MFTRefNumber(item.MFTNumber));
    FOut += item.IsDirectory ? ", \"directory\": true" : ", \"directory\": false";
    FOut += item.IsDeleted ? ", \"deleted\": true, \"size\": " : ", \"deleted\": false, \"size\": ";
    Number(item.DataSize);
    char pct[32];
    FOut += ", \"overwritten\": ";
    FOut.append(pct, static_cast<std::size_t>(
                         std::to_chars(pct, pct + sizeof pct, item.OverwritePercent, std::chars_format::fixed, 2).ptr - pct));
    FOut += ", \"created\": \"";
    AppendDateTimeIso(FOut, NTFSUtils::Int64TimeToDateTime(item.CreationTime));
    FOut += "\", \"attributes\": \"";
    FOut += NTFSUtils::FileAttributesToString(item.Attributes); // plain ASCII words
    FOut += '"';
    FOut += '}';
    if (FOut.size() > (1u << 16)) Flush();
  }

  std::string FOut;
  bool FFirst = true;
};

} // namespace

int RunScan(const std::vector<std::string>& AArgs) {
  std::string source;
  std::string maskText;
  TFormat format = TFormat::Tree;
  for (std::size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& a = AArgs[i];
    auto value = [&](const char* option) {
      if (i + 1 >= AArgs.size()) throw TUsageError{std::string(option) + " needs a value"};
      return AArgs[++i];
    };
    if (a == "--mask") {
      maskText = value("--mask");
    } else if (a == "--format") {
      const std::string f = value("--format");
      if (f == "tree") format = TFormat::Tree;
      else if (f == "list") format = TFormat::List;
      else if (f == "json") format = TFormat::Json;
      else throw TUsageError{"unknown format \"" + f + "\" (tree, list or json)"};
    } else if (!a.empty() && a[0] == '-') {
      throw TUsageError{"unknown option " + a};
    } else if (source.empty()) {
      source = a;
    } else {
      throw TUsageError{"more than one SOURCE given"};
    }
  }
  if (source.empty()) throw TUsageError{"scan needs a SOURCE"};

  TCliMessages messages;
  TNTFSRecoveryContext context;
  context.SetMessages(&messages);
  context.SetMask(ToUtf16(maskText));
  try {
    TFileMask check(context.Mask()); // an invalid mask is a usage error, found before the scan
  } catch (const Exception& e) {
    throw TUsageError{e.Message()};
  }

  auto view = std::make_shared<TTerminalProgressView>();
  ProgressEx::AddView(view);
  TTerminalProgressView::InstallInterruptHandler();
  struct RemoveView {
    PProgressExView v;
    ~RemoveView() { ProgressEx::RemoveView(v); }
  } removeView{view};

  try {
    TSource drive(source);
    context.SetSourceDrive(drive.Drive() + "\\");
    context.ProcessScan();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmoran: %s\n", e.what());
    if (dynamic_cast<const NoDriveException*>(&e))
      std::fprintf(stderr, "Check that the source is an NTFS volume or image you may read (devices usually need root).\n");
    return kExitFailed;
  }
  if (messages.Shown()) return kExitFailed;

  switch (format) {
  case TFormat::Tree: PrintTree(context.TreeItems()); break;
  case TFormat::List: PrintList(context.TreeItems()); break;
  case TFormat::Json: {
    std::fflush(stdout);
    std::fputs("[", stdout);
    TJsonWriter writer;
    writer.Write(context.TreeItems());
    writer.Flush();
    std::fputs(writer.Empty() ? "]\n" : "\n]\n", stdout);
    break;
  }
  }
  std::fflush(stdout);
  if (TTerminalProgressView::Interrupted()) {
    std::fprintf(stderr, "velmoran: scan cancelled; the list shows what was found until then.\n");
    return kExitInterrupted;
  }
  // The list is printed, but parts of the volume could not be read.
  if (view->Problems() > 0) return kExitFailed;
  return kExitOk;
}

} // namespace velmoran::cli
