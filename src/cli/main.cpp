// velmoran: the command-line front end of the recovery engine.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/version.h"
#include "ntfs/memory_ex.h"
#include "progress/progress_ex.h"

VELMORAN_VERSION_RECORD();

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

  recover SOURCE --to DIR [--mask MASK] [--all | --good-only | PATH...]
                 [--flat] [--on-conflict overwrite|rename|skip] [--yes]
      Scans SOURCE, ticks files and writes them below DIR, which must be on
      another drive than SOURCE. Prints the log of the recovery.
      --to DIR        the folder to write into (made when missing)
      --all           every deleted file
      --good-only     the files of which less than 5 % is overwritten
      PATH...         these files or folders, as 'scan --format list'
                      prints them (a folder brings everything below it)
      --mask MASK     consider only files whose names match MASK
      --flat          write every file directly into DIR instead of below
                      its folder path
      --on-conflict   when a file of that name exists: rename (default,
                      name[1].ext, name[2].ext, ...), overwrite or skip
      --yes, -y       go on when the free space looks too small (asked on
                      the terminal otherwise)
      Names that cannot stand on the target are changed and reported as
      warnings; nothing is ever written outside DIR.

  --help, -h          this text
  --version           the program's version

A progress bar is drawn on standard error when it is a terminal; Ctrl-C
cancels and prints what was found until then.

Exit status: 0 success (recover: every ticked file was written), 1 the
operation failed or some files could not be written (the reason is on
standard error or in the log), 2 the command line or the target folder was
not accepted, 130 a scan cancelled with Ctrl-C.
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
      std::printf("velmoran %s\n", velmoran::GetSelfApplicationVersion().c_str());
      return kExitOk;
    }
    if (command == "scan")
      rc = RunScan(args);
    else if (command == "recover")
      rc = RunRecover(args);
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
