// velmoran: the command-line front end of the recovery engine.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "ntfs/memory_ex.h"
#include "progress/progress_ex.h"

namespace {

const char* kUsage = R"(Usage: velmoran COMMAND [OPTIONS]

Finds deleted files on NTFS volumes and copies them out, reading the volume
read-only. SOURCE is the path of an NTFS image file or block device (attached
under a free drive letter for the run), or a drive name such as X:.

Commands:
  scan SOURCE [--mask MASK] [--format tree|list|json]
      Lists every deleted file under its former folder path ("???" holds
      files whose folder is gone), with size, the share of its clusters that
      later files have overwritten, creation time and attributes.
      --mask MASK     show only files whose names match MASK: * any run of
                      characters, ? one character, [a-z] one of a set,
                      [!a-z] one not in it; letters match in either case.
                      Default *.* (every file).
      --format tree   an indented tree (default)
      --format list   one full path per line
      --format json   an array of objects: path, name, record, directory,
                      deleted, size, overwritten, created, attributes

  --help, -h          this text
  --version           the program's version

A progress bar is drawn on standard error when it is a terminal; Ctrl-C
cancels and prints what was found until then.

Exit status: 0 success, 1 the operation failed (the reason is on standard
error), 2 the command line was not understood, 130 cancelled with Ctrl-C.
)";

} // namespace

int main(int argc, char** argv) {
  using namespace velmoran::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = kExitOk;
  try {
    if (args.empty()) throw TUsageError{"no command given"};
    const std::string command = args[0];
    args.erase(args.begin());
    for (const auto& a : args)
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return kExitOk;
      }
    if (command == "--help" || command == "-h" || command == "help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (command == "--version") {
      std::printf("velmoran %s\n", VELMORAN_VERSION);
      return kExitOk;
    }
    if (command == "scan")
      rc = RunScan(args);
    else
      throw TUsageError{"unknown command \"" + command + "\""};
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "velmoran: %s\nTry 'velmoran --help'.\n", e.Message.c_str());
    return kExitUsage;
  }
  velmoran::ProgressEx::Shutdown();
  velmoran::MemoryEx::CheckMemoryLeak();
  return rc;
}
