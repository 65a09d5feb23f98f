// velmoran drives [--format text|json] [--all]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>

#include "cli/commands.h"
#include "cli/names.h"
#include "cli/options.h"
#include "cli/source.h"
#include "common/path_macros.h"
#include "common/text.h"
#include "platform/drive_table.h"

namespace velmoran::cli {
namespace {

// The word shown in the text listing and in the JSON "type" field; dtFloppy is reported as
// "removable".
const char* TypeName(platform::TDriveType AType) {
  switch (AType) {
  case platform::dtFloppy: return "removable";
  case platform::dtFixed: return "fixed";
  case platform::dtNetwork: return "network";
  case platform::dtCDROM: return "optical";
  case platform::dtRAM: return "ram";
  default: return "unknown";
  }
}

// Decimal units, dividing by 1000 and stopping at TB. For example, 1536000 becomes "1.5 MB", 999
// stays "999 B" with no decimals, and 5e15 bytes gives "5000.0 TB".
std::string HumanSize(std::int64_t ABytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(ABytes);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

} // namespace

// The drives a person can recover from: NTFS volumes of every kind but
// network ones (--all: every volume the table holds).
int RunDrives(const std::vector<std::string>& AArgs) {
  // --format (-f) takes a value, while --all (-a) is a plain flag.
  const TParsedOptions o = ParseOptions(AArgs, {{"format", 'f', true}, {"all", 'a', false}}, "drives");
  if (!o.Operands.empty()) throw TUsageError{"drives takes no SOURCE"};
  // Without --format the listing is text.
  const std::string format = o.Last("format", "text");
  if (format != "text" && format != "json") throw TUsageError{"unknown format \"" + format + "\" (text or json)"};
  auto& table = platform::DriveTable::Instance();
  // The map file is passed so each volume keeps the drive letter it had in earlier runs.
  table.RefreshDevices(DrivesMapPath());
  std::string json = "[";
  bool first = true;
  int unreadable = 0, listed = 0;
  int readError = 0;
  for (const auto& v : table.Volumes()) {
    // Counted for every volume, including those not listed, but not for images. readError keeps
    // the last error seen and is the one named in the message.
    if (v.ReadError != 0 && !v.IsImage) {
      ++unreadable;
      readError = v.ReadError;
    }
    // Relies on the order of the drive types: types below dtFloppy are never offered. The file
    // system name only has to contain "NTFS".
    const bool offered = v.DriveType >= platform::dtFloppy && v.DriveType != platform::dtNetwork &&
                         v.FileSystemName.find("NTFS") != std::string::npos;
    if (!offered && !o.Has("all")) continue;
    ++listed;
    if (format == "json") {
      // A comma goes before every object but the first. first stays true when nothing was listed,
      // which also decides how the array is closed.
      json += first ? "\n  " : ",\n  ";
      first = false;
      // A partition number of zero or less is written as JSON null.
      json += "{\"drive\": \"" + std::string(1, v.Letter) + ":\", \"path\": " + JsonQuote(ToUtf16(v.DevicePath)) +
              ", \"partition\": " + (v.Partition > 0 ? std::to_string(v.Partition) : std::string("null")) +
              ", \"label\": " + JsonQuote(ToUtf16(v.VolumeName)) + ", \"file_system\": " +
              JsonQuote(ToUtf16(v.FileSystemName)) + ", \"size\": " + std::to_string(v.SizeBytes) +
              ", \"type\": \"" + TypeName(v.DriveType) + "\", \"image\": " + (v.IsImage ? "true" : "false") + "}";
    } else {
      // Labels and names come from the volumes: escaped for the terminal.
      const std::string caption = v.FileSystemName.empty()
                                      ? v.VolumeName + " (" + v.Letter + ":)"
                                      : v.VolumeName + " (" + v.Letter + ": [" + v.FileSystemName + "])";
      // A partitioned device is shown as its path followed by " #N".
      const std::string device = v.DevicePath + (v.Partition > 0 ? " #" + std::to_string(v.Partition) : "");
      std::printf("%-40s %-20s %10s  %s\n", TerminalText(caption).c_str(), TerminalText(device).c_str(),
                  HumanSize(v.SizeBytes).c_str(), TypeName(v.DriveType));
    }
  }
  // An empty list is never silent; devices that could not be read are
  // counted, as they may hold what the user looks for.
  if (listed == 0)
    std::fprintf(stderr, "velmoran: %s\n",
                 o.Has("all") ? "no volume was found."
                              : "no NTFS volume was found; 'velmoran drives --all' lists every volume.");
  // For EACCES or EPERM the advice depends on the effective user: a non-root user is told to use
  // sudo or join the devices' group, and root is told something else refuses access. Any other
  // error ends the sentence with its text only.
  if (unreadable > 0)
    std::fprintf(stderr,
                 "velmoran: %d %s could not be read by this user (%s), so what %s is unknown%s\n", unreadable,
                 unreadable == 1 ? "device" : "devices", std::strerror(readError), unreadable == 1 ? "it holds" : "they hold",
                 readError != EACCES && readError != EPERM ? "."
                 : ::geteuid() != 0 ? ": run velmoran with sudo, or join the group that owns the devices, to see them."
                                    : "; even administrator rights were not enough: something else refuses them (a "
                                      "sandbox or container, a security policy such as SELinux or AppArmor).");
  // The JSON is escaped only when standard output is a terminal, so piped output stays plain JSON.
  // The final newline is written only after listed objects, so an empty result prints "[]".
  if (format == "json")
    std::printf("%s%s]\n", (::isatty(STDOUT_FILENO) == 1 ? TerminalText(json) : json).c_str(), first ? "" : "\n");
  // The exit status follows FinishOutput's result, so a failed write of the listing turns into
  // kExitFailed.
  return FinishOutput() ? kExitOk : kExitFailed;
}

} // namespace velmoran::cli
