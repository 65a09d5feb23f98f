// velmoran volumes DISK [--every-sector] [--format text|json]
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/names.h"
#include "cli/options.h"
#include "cli/source.h"
#include "cli/terminal_progress.h"
#include "common/text.h"
#include "ntfs/physical_file.h"
#include "ntfs/volume_search.h"
#include "platform/drive_table.h"
#include "platform/fs_probe.h"
#include "platform/scope_exit.h"
#include "progress/progress_ex.h"

namespace velmoran::cli {
namespace {

// Formats the serial as 16 zero-padded upper-case hex digits; for example, 0x1A2B gives
// "0000000000001A2B". The 20-byte buffer holds those 16 digits and the NUL.
std::string Serial(std::uint64_t ASerial) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016" PRIX64, ASerial);
  return buf;
}

// Formats bytes as MiB with one decimal; for example, 1572864 gives "1.5 MiB".
std::string Mib(std::int64_t ABytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(ABytes) / (1 << 20));
  return buf;
}

} // namespace

// The NTFS volumes on a disk or disk image, the table's and the lost ones.
int RunVolumes(const std::vector<std::string>& AArgs) {
  // "format" takes a value and "every-sector" is a bare flag; exactly one operand, the disk, is
  // allowed.
  const TParsedOptions o =
      ParseOptions(AArgs, {{"format", 'f', true}, {"every-sector", 'e', false}}, "volumes");
  if (o.Operands.empty()) throw TUsageError{"volumes needs a DISK"};
  if (o.Operands.size() > 1) throw TUsageError{"more than one DISK given"};
  const std::string format = o.Last("format", "text");
  if (format != "text" && format != "json") throw TUsageError{"unknown format \"" + format + "\" (text or json)"};
  const std::string& path = o.Operands[0];

  // The view is registered before the signals are hooked, so a Ctrl-C during the search cancels
  // it. The scope guard unregisters the view on every return path.
  auto view = std::make_shared<TTerminalProgressView>();
  ProgressEx::AddView(view);
  TTerminalProgressView::InstallInterruptHandler();
  TScopeExit removeView([&] { ProgressEx::RemoveView(view); });
  std::unique_ptr<platform::ScopedDrive> whole;
  PStreamEx disk;
  // Only the path check and the opening are guarded here; such failures end the command with
  // kExitFailed before any search starts.
  try {
    CheckSourcePath(path);
    disk = OpenWholeDisk(path, whole);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmoran: %s\n", e.what());
    return kExitFailed;
  }
  const auto found = FindNtfsVolumes(disk, o.Has("every-sector"));
  const auto partitions = platform::ListPartitions(path);

  std::string json = "[";
  for (const auto& v : found) {
    bool listed = false;
    // A volume counts as listed when any partition starts at its exact offset.
    for (const auto& p : partitions) listed = listed || p.Offset == v.Offset;
    const std::u16string label = VolumeLabelAt(disk, v.Offset, v.Size);
    // An unpartitioned disk whose volume starts at offset 0 is reported as "the whole disk".
    std::string state = listed ? "in the partition table" : partitions.empty() && v.Offset == 0 ? "the whole disk"
                                                                                                : "not in the partition table";
    if (!v.BootSector) state += "; boot sector damaged, its copy used";
    if (format == "json") {
      // While json is still just "[", the entry is the first one and gets no leading comma.
      json += json.size() == 1 ? "\n  " : ",\n  ";
      json += "{\"offset\": " + std::to_string(v.Offset) + ", \"size\": " + std::to_string(v.Size) +
              ", \"label\": " + JsonQuote(label) + ", \"serial\": \"" + Serial(v.Serial) + "\", \"sector_size\": " +
              std::to_string(v.SectorSize) + ", \"cluster_size\": " + std::to_string(v.ClusterSize) +
              ", \"in_partition_table\": " + (listed ? "true" : "false") +
              ", \"boot_sector\": " + (v.BootSector ? "true" : "false") +
              ", \"boot_sector_copy\": " + (v.BootSectorCopy ? "true" : "false") +
              ", \"mft_found\": " + (v.MFTFound ? "true" : "false") + "}";
    } else {
      std::printf("%14" PRId64 "  %12s  %-20s  %s  %s\n", v.Offset, Mib(v.Size).c_str(),
                  Printable(label).c_str(), Serial(v.Serial).c_str(), state.c_str());
    }
  }
  // The closing bracket goes on its own line only when there were entries; an empty result prints
  // "[]". Text meant for a terminal goes through TerminalText.
  if (format == "json")
    std::printf("%s%s]\n", (::isatty(STDOUT_FILENO) == 1 ? TerminalText(json) : json).c_str(), found.empty() ? "" : "\n");
  if (!FinishOutput()) return kExitFailed;
  // The check comes after the output, so a cancelled search still prints what it found before
  // exiting with 128 plus the signal.
  if (TTerminalProgressView::Interrupted()) {
    std::fprintf(stderr, "velmoran: search cancelled; the list shows what was found until then.\n");
    return TTerminalProgressView::InterruptedExitCode();
  }
  // When every-sector was not given, the message suggests it.
  if (found.empty()) {
    std::fprintf(stderr, "velmoran: no NTFS volume was found on \"%s\"%s\n", path.c_str(),
                 o.Has("every-sector") ? "." : "; --every-sector looks at every sector, reading the whole disk.");
    return kExitFailed;
  }
  std::fprintf(stderr, "velmoran: scan or recover one with --offset OFFSET.\n");
  return kExitOk;
}

} // namespace velmoran::cli
