// velmoran recover SOURCE --to DIR [--mask MASK] [--all | --good-only | PATH...]
//                  [--flat] [--on-conflict overwrite|rename|skip] [--yes]
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/source.h"
#include "cli/terminal_progress.h"
#include "common/exception.h"
#include "common/text.h"
#include "ntfs/exceptions.h"
#include "progress/text_log_view.h"
#include "recovery/file_mask.h"
#include "recovery/recovery_context.h"

namespace velmoran::cli {
namespace {

// Answers the free-space question: --yes, else the terminal, else No.
class TRecoverMessages final : public IUserMessages {
public:
  explicit TRecoverMessages(bool AYes) : FYes(AYes) {}
  void ShowMessage(const std::string& AText) override {
    std::fprintf(stderr, "velmoran: %s\n", AText.c_str());
    FShown = true;
  }
  bool AskYesNo(const std::string& AText) override {
    if (FYes) {
      std::fprintf(stderr, "%s Yes (--yes).\n", AText.c_str());
      return true;
    }
    if (::isatty(STDIN_FILENO) == 1) {
      std::fprintf(stderr, "%s [y/N] ", AText.c_str());
      std::string answer;
      std::getline(std::cin, answer);
      return answer == "y" || answer == "Y" || answer == "yes";
    }
    std::fprintf(stderr, "%s No (give --yes to go on).\n", AText.c_str());
    FDeclined = true;
    return false;
  }
  bool Shown() const { return FShown; }
  bool Declined() const { return FDeclined; }

private:
  bool FYes;
  bool FShown = false;
  bool FDeclined = false;
};

PTreeItemInfo FindByPath(const PExList& AList, const std::string& APath) {
  PTreeItemInfo found = nullptr;
  const std::u16string wanted = ToUtf16(APath);
  ForEachTreePath(AList, [&](PTreeItemInfo t, std::int32_t, const std::u16string& path) {
    if (!found && path == wanted) found = t;
  });
  return found;
}

} // namespace

int RunRecover(const std::vector<std::string>& AArgs) {
  std::string source, target, maskText;
  bool all = false, goodOnly = false, flat = false, yes = false;
  TResolveConflictMode conflict = rcmRename;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& a = AArgs[i];
    auto value = [&](const char* option) {
      if (i + 1 >= AArgs.size()) throw TUsageError{std::string(option) + " needs a value"};
      return AArgs[++i];
    };
    if (a == "--to") target = value("--to");
    else if (a == "--mask") maskText = value("--mask");
    else if (a == "--all") all = true;
    else if (a == "--good-only") goodOnly = true;
    else if (a == "--flat") flat = true;
    else if (a == "--yes" || a == "-y") yes = true;
    else if (a == "--on-conflict") {
      const std::string c = value("--on-conflict");
      if (c == "overwrite") conflict = rcmOvewrite;
      else if (c == "rename") conflict = rcmRename;
      else if (c == "skip") conflict = rcmDontSave;
      else throw TUsageError{"unknown conflict action \"" + c + "\" (overwrite, rename or skip)"};
    } else if (a == "--") {
      paths.insert(paths.end(), AArgs.begin() + static_cast<std::ptrdiff_t>(i) + 1, AArgs.end());
      break;
    } else if (!a.empty() && a[0] == '-') throw TUsageError{"unknown option " + a};
    else if (source.empty()) source = a;
    else paths.push_back(a);
  }
  if (source.empty()) throw TUsageError{"recover needs a SOURCE"};
  if (target.empty()) throw TUsageError{"recover needs --to DIR, the folder to write the files into"};
  if (static_cast<int>(all) + static_cast<int>(goodOnly) + static_cast<int>(!paths.empty()) == 0)
    throw TUsageError{"nothing selected: give --all, --good-only or the paths of files to recover "
                      "(as 'velmoran scan SOURCE --format list' prints them)"};
  if (static_cast<int>(all) + static_cast<int>(goodOnly) + static_cast<int>(!paths.empty()) > 1)
    throw TUsageError{"give only one of --all, --good-only or paths"};

  TRecoverMessages messages(yes);
  TNTFSRecoveryContext context;
  context.SetMessages(&messages);
  context.SetMask(ToUtf16(maskText));
  context.SetRestoreMode(flat ? rmFlat : rmTree);
  context.SetResolveConflictMode(conflict);
  try {
    TFileMask check(context.Mask());
  } catch (const Exception& e) {
    throw TUsageError{e.Message()};
  }

  // The bar prints the scan's warnings; the log prints the recovery's.
  auto bar = std::make_shared<TTerminalProgressView>(stderr, /*ADetails=*/true);
  const bool interactive = ::isatty(STDOUT_FILENO) == 1;
  auto log = std::make_shared<TTextLogProgressEx>([interactive](const std::string& line, TProgressDetailStatus) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    if (interactive) std::fflush(stdout);
  });
  ProgressEx::AddView(bar);
  TTerminalProgressView::InstallInterruptHandler();
  struct RemoveViews {
    PProgressExView a, b;
    ~RemoveViews() {
      ProgressEx::RemoveView(a);
      ProgressEx::RemoveView(b);
    }
  } removeViews{bar, log};

  std::unique_ptr<TSource> drive;
  try {
    drive = std::make_unique<TSource>(source);
    context.SetSourceDrive(drive->Drive() + "\\");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmoran: %s\n", e.what());
    return kExitFailed;
  }
  const std::string absoluteTarget = std::filesystem::absolute(target).lexically_normal().string();
  if (!context.TargetDirIsValid(absoluteTarget)) {
    std::fprintf(stderr,
                 "velmoran: the folder %s is on the drive being recovered. Choose a folder on another drive, so "
                 "that recovered files cannot overwrite the deleted ones.\n",
                 absoluteTarget.c_str());
    return kExitUsage;
  }
  context.SetTargetDir(absoluteTarget);

  try {
    context.ProcessScan();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmoran: %s\n", e.what());
    return kExitFailed;
  }
  if (messages.Shown()) return kExitFailed;
  if (TTerminalProgressView::Interrupted()) {
    std::fprintf(stderr, "velmoran: cancelled before anything was written.\n");
    return kExitInterrupted;
  }

  if (all) {
    context.CheckAll(context.TreeItems(), true);
  } else if (goodOnly) {
    context.SmartCheck(context.TreeItems());
  } else {
    for (const auto& p : paths) {
      PTreeItemInfo node = FindByPath(context.TreeItems(), p);
      if (!node) {
        std::fprintf(stderr, "velmoran: \"%s\" is not among the deleted files and folders of the scan. "
                             "'velmoran scan SOURCE --format list' shows their paths.\n", p.c_str());
        return kExitUsage;
      }
      if (!context.GetChecked(node)) ToggleChecked(context, node);
    }
  }
  if (!context.HasChecked()) {
    std::fprintf(stderr, "velmoran: no file matched the selection; nothing was written.\n");
    return kExitOk;
  }

  const std::int64_t scanProblems = bar->Problems();
  bar->SetDetails(false);
  ProgressEx::AddView(log);
  try {
    context.ProcessRecover();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmoran: %s\n", e.what());
    return kExitFailed;
  }
  std::fflush(stdout);
  if (TTerminalProgressView::Interrupted()) {
    std::fprintf(stderr, "velmoran: recovery cancelled; the files written before are complete, the one being "
                         "written was removed.\n");
    return kExitInterrupted;
  }
  if (messages.Declined() || messages.Shown() || log->Errors() > 0 || scanProblems > 0) return kExitFailed;
  return kExitOk;
}

} // namespace velmoran::cli
