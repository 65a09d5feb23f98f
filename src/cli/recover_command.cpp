// velmoran recover SOURCE --to DIR [--all | --good-only | PATH... | --record N,M-K]
//                  [--mask MASK] [--flat] [--on-conflict overwrite|rename|skip]
//                  [--no-keep-times] [--streams xattr|files|skip] [--report FILE]
//                  [--format text|json] [--yes] [-q | -v]
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/names.h"
#include "cli/options.h"
#include "cli/source.h"
#include "platform/target_check.h"
#include "cli/terminal_progress.h"
#include "platform/exception.h"
#include "common/text.h"
#include "platform/scope_exit.h"
#include "progress/text_log_view.h"
#include "recovery/file_mask.h"
#include "platform/drive_table.h"
#include "platform/file_id.h"
#include "recovery/recovery_context.h"
#include "recovery/recovery_report.h"

namespace velmoran::cli {
namespace {

enum class TVerbosity { Quiet, Normal, Verbose };

// "Recovering... ( 21 objects)" -> "Recovering... (21 objects)", "( 3 )" ->
// "(3)": the log's counts in the command line's own tidy form.
std::string Tidy(std::string ALine) {
  // Only lines ending in ")" that hold "( " followed by at least one digit are changed; any other
  // line comes back as it was.
  if (ALine.empty() || ALine.back() != ')') return ALine;
  const auto open = ALine.rfind("( ");
  if (open == std::string::npos) return ALine;
  std::size_t end = open + 2;
  while (end < ALine.size() && ALine[end] >= '0' && ALine[end] <= '9') ++end;
  if (end == open + 2) return ALine;
  // The measure is the text between the digits and the final ")": for "Recovering... ( 21
  // objects)" it is " objects", giving "Recovering... (21 objects)". For "( 3 )" it is a lone
  // blank, which is dropped to give "(3)".
  std::string measure = ALine.substr(end, ALine.size() - 1 - end);
  // A measure holding a parenthesis means the digits were not the last group, so the line is left
  // as it is.
  if (measure.find_first_of("()") != std::string::npos) return ALine;
  if (measure == " ") measure.clear();
  return ALine.substr(0, open + 1) + ALine.substr(open + 2, end - open - 2) + measure + ")";
}

std::string Plural(std::int64_t ACount, const char* AOne, const char* AMany) {
  std::string text = std::to_string(ACount);
  // Plural(1, "file", "files") gives "1 file"; 0 and 2 both take the plural, as in "0 files".
  text.append(" ").append(ACount == 1 ? AOne : AMany);
  return text;
}

// Whether two streams end in the same file (both on one terminal, say).
bool SameFile(std::FILE* a, std::FILE* b) {
  struct stat sa {}, sb {};
  // Two streams match when device and inode are equal. If either fstat fails, the streams count as
  // different, so problems are then printed to both.
  return ::fstat(::fileno(a), &sa) == 0 && ::fstat(::fileno(b), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Counts what became of the files, and writes a JSON record per file when
// asked to.
class TOutcomes final : public IRecoveryObserver {
public:
  // FBar is held by reference, so the view must outlive this observer; RunRecover creates both in
  // the same scope and the bar first.
  TOutcomes(TTerminalProgressView& ABar, bool AJson, TVerbosity AVerbosity)
      : FBar(ABar), FJson(AJson), FVerbosity(AVerbosity) {}
  // Called once for each file the recovery finishes. The tally counts every outcome, but a line is
  // printed only in JSON mode or, for text, in verbose mode.
  void FileDone(const TRecoveredFile& AFile) override {
    FTally.Add(AFile);
    const TItemInfo& item = *AFile.Node->Data;
    if (FJson) {
      // "message" and "sha256" are written as null when empty. Hashes are only made when
      // ParseRecoverRequest turns hashing on, which it does for JSON output.
      std::string line = "{\"path\": " + JsonQuote(ToUtf16(AFile.TargetPath)) + ", \"source\": " +
                         JsonQuote(TNTFSRecoveryContext::GetFullName(AFile.Node, true)) +
                         ", \"record\": " + std::to_string(MFTRefNumber(item.MFTNumber)) +
                         ", \"bytes\": " + std::to_string(AFile.Bytes) + ", \"status\": \"" + StatusName(AFile.Status) +
                         "\", \"message\": " + (AFile.Message.empty() ? "null" : JsonQuote(ToUtf16(AFile.Message))) +
                         ", \"sha256\": " + (AFile.Sha256.empty() ? std::string("null") : "\"" + AFile.Sha256 + "\"") +
                         "}";
      FBar.Print(stdout, line);
    } else if (FVerbosity == TVerbosity::Verbose) {
      FBar.Print(stdout, "  record " + std::to_string(MFTRefNumber(item.MFTNumber)) + ", " + GroupedNumber(AFile.Bytes) +
                             " bytes: " + StatusName(AFile.Status));
    }
  }
  std::string Summary() const {
    // With 1 written, 0 errors and 2 skipped this reads "Recovered 1 file (N bytes); 0 errors; 2
    // skipped"; the skipped count is never pluralised.
    return "Recovered " + Plural(FTally.Written, "file", "files") + " (" + GroupedNumber(FTally.Bytes) + " bytes); " +
           Plural(FTally.Errors, "error", "errors") + "; " + std::to_string(FTally.Skipped) + " skipped";
  }
  // RecoverTicked uses this count to choose the exit code.
  std::int64_t Errors() const { return FTally.Errors; }

private:
  TTerminalProgressView& FBar;
  bool FJson;
  TVerbosity FVerbosity;
  TRecoveryTally FTally;
};

// Ticks what the command line selected; false (with the reason on standard
// error) when a path or record is not among the scan's items.
bool Select(TNTFSRecoveryContext& AContext, const TSource& ASource, const TParsedOptions& AOptions) {
  // ParseRecoverRequest allows only one way of selecting, so returning here skips the path and
  // record handling.
  if (AOptions.Has("all")) {
    AContext.CheckAll(AContext.TreeItems(), true);
    return true;
  }
  if (AOptions.Has("good-only")) {
    AContext.SmartCheck(AContext.TreeItems());
    return true;
  }
  // ToggleChecked flips the state, so a node that is already ticked is left alone. Otherwise a
  // node named by two paths, or held by two ranges, would be unticked again.
  auto tick = [&](PTreeItemInfo node) {
    if (!AContext.GetChecked(node)) ToggleChecked(AContext, node);
  };
  // Operand 0 is SOURCE, so paths start at index 1.
  if (!AOptions.Operands.empty() && AOptions.Operands.size() > 1) {
    // One index serves every path; passing the Recycle Bin's files lets them be found by their
    // original paths as well.
    const TPathIndex index(AContext.TreeItems(), ASource.Drive(), &AContext.ScanResult().Recycled);
    for (std::size_t i = 1; i < AOptions.Operands.size(); ++i) {
      const std::string& p = AOptions.Operands[i];
      PTreeItemInfo node = index.Find(p);
      if (!node) {
        std::fprintf(stderr, "velmoran: \"%s\" is not among the deleted files and folders of the scan. "
                             "'velmoran scan SOURCE --format list' shows their paths.\n", p.c_str());
        // The first path not found ends the selection, and the command exits with a usage code
        // before anything is written.
        return false;
      }
      tick(node);
    }
  }
  if (AOptions.Has("record")) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const auto& text : AOptions.Values.at("record"))
      for (const auto& r : ParseRecordRanges(text)) ranges.push_back(r);
    std::vector<bool> found(ranges.size(), false);
    // The ranges in order of their first record, with the furthest end
    // reached so far: each node finds the ranges that hold it by a binary
    // search and a step back for each, however many records were asked for.
    std::vector<std::size_t> order(ranges.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t A, std::size_t B) { return ranges[A].first < ranges[B].first; });
    std::vector<std::int64_t> reach(order.size());
    for (std::size_t k = 0; k < order.size(); ++k)
      reach[k] = std::max(ranges[order[k]].second, k ? reach[k - 1] : INT64_MIN);
    ForEachTreeNode(AContext.TreeItems(), [&](PTreeItemInfo t, std::int32_t) {
      // The root nodes have no parent and are never selected by record.
      if (!t->Parent) return;
      const std::int64_t record = MFTRefNumber(t->Data->MFTNumber);
      auto k = static_cast<std::size_t>(
          std::upper_bound(order.begin(), order.end(), record,
                           [&](std::int64_t ARecord, std::size_t i) { return ARecord < ranges[i].first; }) -
          order.begin());
      // For record 15 in that example, upper_bound gives k = 2. The loop looks at [8,10], which
      // does not hold 15, then at [5,20], which does, and stops at k = 0. It also stops once reach
      // falls below the record, because no range before that point can end after it.
      while (k > 0 && reach[k - 1] >= record) {
        const std::size_t i = order[--k];
        if (record <= ranges[i].second) {
          found[i] = true;
          tick(t);
        }
      }
    });
    // A range counts as found when any of its records is a node in the tree. Only the first range
    // with no node is reported.
    for (std::size_t i = 0; i < ranges.size(); ++i)
      if (!found[i]) {
        std::fprintf(stderr, "velmoran: record %" PRId64 "%s is not among the deleted files and folders of the scan. "
                             "'velmoran scan SOURCE --format json' shows their records.\n",
                     ranges[i].first,
                     ranges[i].second == ranges[i].first ? "" : ("-" + std::to_string(ranges[i].second)).c_str());
        return false;
      }
  }
  return true;
}


// What the command line asked for, checked before any work.
struct TRecoverRequest {
  // The parsed options are kept because RunRecover and Select read them again after the scan.
  TParsedOptions Options;
  std::string Source, Target;
  bool Json = false;
  TVerbosity Verbosity = TVerbosity::Normal;
  int Partition = 0;
  std::int64_t Offset = -1;
  std::string Report; // the report's file, or empty
};

TRecoverRequest ParseRecoverRequest(const std::vector<std::string>& AArgs, TNTFSRecoveryContext& AContext) {
  TRecoverRequest r;
  // Recover also takes the scan's options (partition, offset, deep, map and others) because it
  // scans before it recovers. Here "format" has no short letter, unlike scan's -f.
  std::vector<TOptionSpec> specs = {
      {"to", 't', true}, {"mask", 'm', true}, {"all", 'a', false}, {"good-only", 'g', false},
      {"flat", 0, false}, {"on-conflict", 0, true}, {"yes", 'y', false}, {"record", 'r', true},
      {"format", 0, true}, {"keep-times", 0, false}, {"no-keep-times", 0, false}, {"report", 0, true},
      {"streams", 0, true},
      {"quiet", 'q', false}, {"verbose", 'v', false},
      {"partition", 'p', true}, {"offset", 'o', true}, {"deep", 0, false},
      {"cluster-size", 0, true}, {"restart", 0, false}, {"map", 0, true}};
  specs.insert(specs.end(), kFilterOptions.begin(), kFilterOptions.end());
  r.Options = ParseOptions(AArgs, specs, "recover");
  const TParsedOptions& o = r.Options;
  if (o.Operands.empty()) throw TUsageError{"recover needs a SOURCE"};
  r.Source = o.Operands[0];
  r.Target = o.Last("to");
  if (r.Target.empty()) throw TUsageError{"recover needs --to DIR, the folder to write the files into"};
  // Paths and --record together count as one way, so both may be given and both select.
  const int byPath = o.Operands.size() > 1 || o.Has("record") ? 1 : 0;
  const int ways = static_cast<int>(o.Has("all")) + static_cast<int>(o.Has("good-only")) + byPath;
  if (ways == 0)
    throw TUsageError{"nothing selected: give --all, --good-only, the paths of files to recover (as 'velmoran scan "
                      "SOURCE --format list' prints them) or --record with their record numbers"};
  // For example, --all together with a path is refused.
  if (ways > 1) throw TUsageError{"give only one of --all, --good-only, or paths and records"};
  TResolveConflictMode conflict = rcmRename;
  if (const std::string c = o.Last("on-conflict", "rename"); c == "overwrite") conflict = rcmOvewrite;
  else if (c == "skip") conflict = rcmDontSave;
  else if (c != "rename") throw TUsageError{"unknown conflict action \"" + c + "\" (overwrite, rename or skip)"};
  const std::string format = o.Last("format", "text");
  if (format != "text" && format != "json") throw TUsageError{"unknown format \"" + format + "\" (text or json)"};
  r.Json = format == "json";
  r.Partition = PartitionOption(o.Last("partition"));
  r.Offset = OffsetOption(o.Last("offset"));
  if (o.Has("quiet") && o.Has("verbose")) throw TUsageError{"give only one of --quiet and --verbose"};
  r.Verbosity = o.Has("quiet") ? TVerbosity::Quiet : o.Has("verbose") ? TVerbosity::Verbose : TVerbosity::Normal;
  // The ranges are parsed here only to raise their errors early; Select parses them again.
  if (o.Has("record"))
    for (const auto& text : o.Values.at("record")) ParseRecordRanges(text); // a usage error before any work

  AContext.SetMask(ToUtf16(o.Last("mask")));
  // (--good-only selects here: the good files among those the filter lets through.)
  AContext.SetFilter(FilterOptions(o, false));
  AContext.SetDeepScan(o.Has("deep"));
  AContext.SetClusterSize(ClusterSizeOption(o.Last("cluster-size"), o.Has("deep")));
  AContext.SetResumeDeepScan(!RestartOption(o.Has("restart"), o.Has("deep")));
  AContext.SetRestoreMode(o.Has("flat") ? rmFlat : rmTree);
  AContext.SetResolveConflictMode(conflict);
  if (o.Has("keep-times") && o.Has("no-keep-times")) throw TUsageError{"give only one of --keep-times and --no-keep-times"};
  // Times are kept unless --no-keep-times is given; --keep-times matters only to the check against
  // giving both.
  AContext.SetKeepTimes(!o.Has("no-keep-times"));
  const std::string streams = o.Last("streams", "xattr");
  if (streams != "xattr" && streams != "files" && streams != "skip")
    throw TUsageError{"unknown streams choice \"" + streams + "\" (xattr, files or skip)"};
  AContext.SetStreams(streams == "files" ? TStreamsMode::Files : streams == "skip" ? TStreamsMode::Skip
                                                                                   : TStreamsMode::Xattr);
  r.Report = o.Last("report");
  // "--report=" counts as given but has an empty value, so it is refused.
  if (o.Has("report") && r.Report.empty()) throw TUsageError{"--report needs the name of the file to write"};
  // The hashes of a report or of the JSON lines are made while copying.
  AContext.SetHash(r.Json || !r.Report.empty());
  try {
    // A mask is built only to see whether it throws; the failure becomes a usage error before the
    // source is opened.
    TFileMask check(AContext.Mask());
  } catch (const Exception& e) {
    throw TUsageError{e.Message()};
  }
  return r;
}

// The recovery of the ticked files after the scan, its summary and the exit
// code of the whole command.
int RecoverTicked(TNTFSRecoveryContext& AContext, TTerminalProgressView& ABar,
                  const std::shared_ptr<TTextLogProgressEx>& ALog, TCliMessages& AMessages, TOutcomes& AOutcomes,
                  bool AJson) {
  // The scan's problem count is read before the recovery, so that problems from the scan still
  // make the command fail.
  const std::int64_t scanProblems = ABar.Problems();
  ABar.SetDetails(false);
  // The log is removed and added again, so it is attached once for the recovery whatever the
  // verbosity, including when verbose mode attached it for the scan.
  ProgressEx::RemoveView(ALog);
  ProgressEx::AddView(ALog);
  try {
    AContext.ProcessRecover();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmoran: the recovery stopped: %s\n", e.what());
    return kExitFailed;
  }
  // A declined question means the command fails and says nothing was written; no summary is
  // printed.
  if (AMessages.Declined()) {
    std::fprintf(stderr, "velmoran: nothing was written.\n");
    return kExitFailed;
  }
  // In JSON mode the summary goes to standard error, so standard output holds only the JSON lines.
  ABar.Print(AJson ? stderr : stdout, AOutcomes.Summary());
  // The interruption is checked after the summary, so the counts of what was written are still
  // shown.
  if (TTerminalProgressView::Interrupted()) {
    std::fprintf(stderr, "velmoran: recovery cancelled; the files written before are complete, the one being "
                         "written was removed.\n");
    return TTerminalProgressView::InterruptedExitCode();
  }
  if (!FinishOutput()) return kExitFailed;
  // Written files do not make the command succeed: any shown message, failed file, logged error or
  // scan problem gives kExitFailed.
  if (AMessages.Shown() || AOutcomes.Errors() > 0 || ALog->Errors() > 0 || scanProblems > 0) return kExitFailed;
  return kExitOk;
}

} // namespace

int RunRecover(const std::vector<std::string>& AArgs) {
  TNTFSRecoveryContext context;
  // Parsing sets up the context and throws TUsageError before anything is opened.
  const TRecoverRequest request = ParseRecoverRequest(AArgs, context);
  const TParsedOptions& o = request.Options;
  const std::string& source = request.Source;
  const std::string& target = request.Target;
  const bool json = request.Json;
  const TVerbosity verbosity = request.Verbosity;
  if (!LoadRescueMap(o.Last("map"), context)) return kExitFailed;

  // The target first: before any work, one clear reason why it cannot be used.
  const std::string absoluteTarget = std::filesystem::absolute(target).lexically_normal().string();
  if (const auto problem = platform::TargetProblem(absoluteTarget)) {
    std::fprintf(stderr, "velmoran: cannot write into %s: %s Choose another folder with --to.\n",
                 absoluteTarget.c_str(), problem->c_str());
    return kExitUsage;
  }

  // The bar prints the scan's warnings; the log prints the recovery's.
  auto bar = std::make_shared<TTerminalProgressView>(stderr, /*ADetails=*/true);
  TCliMessages messages(bar.get(), o.Has("yes"));
  context.SetMessages(&messages);
  // When standard output and standard error are the same file, problems are printed once instead
  // of twice.
  const bool stderrApart = !SameFile(stdout, stderr);
  bar->SetQuiet(verbosity == TVerbosity::Quiet);
  // The callback captures bar, json and verbosity by reference; the log is removed again by
  // removeViews before they go away.
  auto log = std::make_shared<TTextLogProgressEx>([&](const std::string& text, TProgressDetailStatus status) {
    // After a Ctrl-C every open level reports that it was cancelled: the
    // command says so once, at its end.
    if (TTerminalProgressView::Interrupted() && status == pdsError && text.ends_with("canceled")) return;
    const std::string line = Tidy(text);
    const bool problem = status != pdsInformation;
    // In text mode every line goes to standard output, except in quiet mode, where only errors do.
    // JSON mode keeps standard output for the JSON lines.
    if (!json && (verbosity != TVerbosity::Quiet || status == pdsError)) bar->Print(stdout, line);
    // Warnings and errors also reach standard error, unless it is the
    // same place as the log.
    if (problem && (json || stderrApart) && (verbosity != TVerbosity::Quiet || status == pdsError))
      bar->Print(stderr, line);
  });
  TOutcomes outcomes(*bar, json, verbosity);
  TRecoveryReport report(source, &outcomes);
  // Without --report, the outcomes are the observer. With it, the report is the observer, built
  // around the outcomes.
  context.SetRecoveryObserver(request.Report.empty() ? static_cast<IRecoveryObserver*>(&outcomes) : &report);
  ProgressEx::AddView(bar);
  TTerminalProgressView::InstallInterruptHandler();
  // The views are removed on every return, and also when an exception leaves this function.
  TScopeExit removeViews([&] {
    ProgressEx::RemoveView(bar);
    ProgressEx::RemoveView(log);
  });

  const auto drive = OpenSource(source, request.Partition, verbosity == TVerbosity::Quiet, request.Offset);
  if (!drive) return kExitFailed;
  // The source drive is given with a trailing backslash, so "C:" becomes "C:\".
  context.SetSourceDrive(drive->Drive() + "\\");
  // This check needs the source drive, so it runs only after the source has been opened.
  if (!context.TargetDirIsValid(absoluteTarget)) {
    std::fprintf(stderr,
                 "velmoran: the folder %s is on the drive being recovered. Choose a folder on another drive, so "
                 "that recovered files cannot overwrite the deleted ones.\n",
                 absoluteTarget.c_str());
    return kExitUsage;
  }
  context.SetTargetDir(absoluteTarget);
  const std::string reportPath =
      request.Report.empty() ? std::string() : std::filesystem::absolute(request.Report).lexically_normal().string();
  // The report's folder is checked the same way, so the report cannot land on the drive being
  // recovered.
  if (!reportPath.empty() && !context.TargetDirIsValid(std::filesystem::path(reportPath).parent_path().string())) {
    std::fprintf(stderr, "velmoran: the report %s would be on the drive being recovered. Choose a place on another "
                         "drive with --report.\n", reportPath.c_str());
    return kExitUsage;
  }
  // Only verbose text mode attaches the log before the scan and turns the bar's details off.
  if (verbosity == TVerbosity::Verbose && !json) {
    bar->SetDetails(false);
    ProgressEx::AddView(log);
  }
  if (!ScanSource(context, *drive, messages)) return kExitFailed;
  if (TTerminalProgressView::Interrupted()) {
    std::fprintf(stderr, "velmoran: cancelled before anything was written.\n");
    return TTerminalProgressView::InterruptedExitCode();
  }
  // A path or record that is not in the scan is a usage error.
  if (!Select(context, *drive, o)) return kExitUsage;
  // An empty selection is not a failure: the command says so and exits with kExitOk.
  if (!context.HasChecked()) {
    std::fprintf(stderr, "velmoran: no file matched the selection; nothing was written.\n");
    return kExitOk;
  }

  const int status = RecoverTicked(context, *bar, log, messages, outcomes, json);
  // The report is saved only when it holds entries. The recovery's status is returned unless
  // saving fails.
  if (!reportPath.empty() && report.Count() > 0) {
    try {
      const auto behind = platform::DriveTable::Instance().PathOf(drive->Drive());
      // When the drive table has no path for the drive, the report is saved with an empty list of
      // file IDs.
      report.Save(reportPath, behind ? platform::FilesBehind(*behind) : std::vector<platform::TFileId>{});
      if (verbosity != TVerbosity::Quiet) bar->Print(json ? stderr : stdout, "Report: " + reportPath);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velmoran: the report was not written: %s\n", e.what());
      return kExitFailed;
    }
  }
  return status;
}

} // namespace velmoran::cli
