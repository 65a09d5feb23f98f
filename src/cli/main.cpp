// velmoran: the command-line front end of the recovery engine.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/source.h"
#include "common/version.h"
#include "ntfs/memory_ex.h"
#include "progress/progress_ex.h"

VELMORAN_VERSION_RECORD();

namespace {

// Opens the full help only, ahead of the option forms and the commands.
const char* kIntro = R"(Usage: velmoran COMMAND [OPTIONS]

Finds deleted files on NTFS volumes and copies them out, reading the volume
read-only. SOURCE is the path of an NTFS image file or block device (attached
under a free drive letter for the run), or a drive name such as X:.
)";

// Appended to both the full help and each command's own help.
const char* kOptionForms = R"(
Options take their value as "--name VALUE" or "--name=VALUE"; short options
may be combined ("-qy"); "--" ends the options.
)";

// Each command's part starts with two spaces so it reads the same under "Usage:" alone and under
// "Commands:" in the full help. Because it is a raw string, a backslash such as "\" or \xNN prints
// literally.
const char* kScan = R"(  scan SOURCE [--mask MASK] [--format tree|list|json]
              [--deep [--cluster-size BYTES] [--restart]] [--map FILE]
              [--partition N | --offset BYTES]
      Lists every deleted file under its former folder path ("???" holds
      files whose folder is gone, and as record-N files that lost their
      names), with size, the share of its clusters that later files have
      overwritten, creation time and attributes.
      -m, --mask MASK    show only files whose names match MASK: * any run of
                         characters, ? one character, [a-z] one of a set,
                         [!a-z] one not in it; letters match in either case.
                         Default *.* (every file).
      -f, --format tree  an indented tree (default)
           --format list one full path per line
           --format json an array of objects: path, name, name_lossy (only
                         when the name is not valid UTF-16 and shows U+FFFD),
                         record, directory, deleted, size, overwritten,
                         created and modified (ISO 8601 with the UTC offset,
                         or null), attributes; for a file deleted through
                         the Recycle Bin whose $I file survives, also
                         original_path and recycled (its deletion time)
      --kind KIND        only files of this kind, by their extension:
                         pictures, documents, media (audio and video),
                         archives or other
      --min-size SIZE, --max-size SIZE
                         only files of at least / at most SIZE bytes (or
                         with K, M, G, T: 512K, 4M)
      --modified-after DATE, --modified-before DATE
                         only files last written on or after / before DATE
                         (YYYY-MM-DD, UTC)
      -g, --good-only    only files of which less than 5 % is overwritten
      -p, --partition N  on a whole disk or disk image, the partition to
                         scan (numbered as its table numbers them); not
                         needed when it holds one NTFS partition
      -o, --offset BYTES the volume that starts at this byte of the disk,
                         as 'velmoran volumes' lists them (a lost partition,
                         a volume with a damaged boot sector)
      --deep             also read the whole volume for the records of a
                         former MFT (a quick-formatted or damaged volume):
                         their files, live or deleted at the time, are
                         listed under "Deep scan" (json: "found": true).
                         A volume whose boot sector and its copy are both
                         gone is read as its MFT's own record (or that
                         record's copy in $MFTMirr) places it.
                         Takes as long as reading the whole volume
      --cluster-size BYTES with --deep, when not even a copy of the MFT's
                         own record survived: the volume's cluster size
                         (512 to 65536; 4096 on most volumes). With the
                         wrong size, files come back with wrong contents
      --map FILE         the ddrescue map file of an image: the parts it
                         did not rescue hold no data, so files that lie
                         in them are reported as damaged from that byte on
                         (never written with zeros as their data), and
                         they count as overwritten
      --restart          with --deep: read the whole volume again. A deep
                         scan that was stopped (Ctrl-C) is kept, and the
                         next one of the same disk goes on from where it
                         stopped, with the same result as one whole run
      Paths are printed in UTF-8 with "\" between names. Characters that
      could act on a terminal are escaped: controls below U+0020 and U+007F
      as \xNN, C1 controls and bidirectional overrides and isolates as
      \uNNNN; a printed path is accepted back as it is printed.
)";

// A raw string as well, so the example C:\Users\ann\report.txt prints with its backslashes as they
// stand.
const char* kRecover = R"(  recover SOURCE --to DIR [--all | --good-only | PATH... | --record LIST]
                 [--mask MASK] [--flat] [--on-conflict overwrite|rename|skip]
                 [--no-keep-times] [--streams xattr|files|skip] [--report FILE]
                 [--format text|json] [--yes]
                 [-q | -v] [--deep [--cluster-size BYTES] [--restart]] [--map FILE]
                 [--partition N | --offset BYTES]
      Scans SOURCE, ticks files and writes them below DIR, which must be on
      another drive than SOURCE. Prints the log of the recovery and a
      summary line.
      -t, --to DIR       the folder to write into (made when missing); it is
                         checked before any work
      -a, --all          every deleted file
      -g, --good-only    the files of which less than 5 % is overwritten
      PATH...            these files or folders (a folder brings everything
                         below it), as scan prints them, or "/"-separated
                         from the volume root (docs/a.txt), or under ???
                         or "Deep scan" (Deep scan/docs/a.txt), or for a
                         file of the Recycle Bin the original path its $I
                         file gives (C:\Users\ann\report.txt);
                         letters match in either case, as NTFS names do
      -r, --record LIST  the files or folders with these MFT record numbers:
                         12,40-45 (may be given more than once, and with
                         paths)
      -m, --mask MASK    consider only files whose names match MASK
      --kind, --min-size, --max-size, --modified-after, --modified-before
                         consider only the files these let through (as for
                         scan)
      --flat             write every file directly into DIR instead of below
                         its folder path
      --on-conflict      when a file of that name exists: rename (default,
                         name[1].ext, name[2].ext, ...), overwrite or skip.
                         Overwriting replaces files from before the run,
                         never the source itself nor a file this run wrote:
                         those take the next numbered name
      --no-keep-times    write contents only; by default recovered files and
                         their folders get the modification and access times
                         the volume recorded (--keep-times, the default), and
                         on an NTFS target mounted with ntfs-3g the creation
                         time and DOS attributes too; times the target cannot
                         hold are left, with a warning
      --streams MODE     where named data streams go: xattr (the default:
                         extended attributes user.NAME where the target keeps
                         them and they fit, else a file beside), files
                         (FILE:NAME beside the file, named as the target
                         allows) or skip
      --report FILE      also write a report of every file: DFXML when FILE
                         ends in .xml (fileobject: name, size, MFT record,
                         times, byte runs, SHA-256), CSV otherwise; a file
                         recovered damaged or incomplete says from which
                         byte. The hashes are made while the files are
                         copied
      --format json      one JSON object per file on standard output (path,
                         source, record, bytes, status, message, sha256);
                         the log's warnings and errors and the summary go to
                         standard error
      -y, --yes          go on when the free space looks too small (asked on
                         the terminal otherwise); files that then do not fit
                         are reported and the others written
      -q, --quiet        print only errors and the summary
      -v, --verbose      also print the scan's log and each file's record,
                         size and outcome
      -p, --partition N  as for scan
      -o, --offset BYTES as for scan
      --deep             as for scan: the files under "Deep scan" can be
                         chosen by path or record number like any other
      --cluster-size BYTES, --restart, --map FILE as for scan
      Each file is written under a hidden name and renamed when complete.
      Names that cannot stand on the target are changed and reported as
      warnings; nothing is ever written outside DIR. A file whose bytes the
      source cannot deliver is an error; what could be read is kept as
      NAME.incomplete.
)";

// Kept short; HelpOf shows it alone for "drives --help".
const char* kDrives = R"(  drives [--format text|json] [--all]
      Lists the NTFS volumes of the machine (block devices, partitions and
      attached images) under their drive letters, which they keep across
      runs: label, device, size and kind. --all lists every volume.
)";

// Shown alone for "volumes --help" and inside the full help between recover and the tail.
const char* kVolumes = R"(  volumes DISK [--every-sector] [--format text|json]
      Searches a whole disk or disk image for NTFS volumes, those of its
      partition table and those it no longer shows (a deleted or damaged
      table, a volume whose boot sector is damaged but whose copy in its
      last sector is whole). Lists each one's offset, size, label, serial
      number and state; scan or recover it with --offset. Only reads.
      -e, --every-sector look at every sector, reading the whole disk (by
                         default: every 1 MiB boundary and the places of the
                         old cylinder layout, which takes seconds)
      -f, --format json  an array of objects: offset, size, label, serial,
                         sector_size, cluster_size, in_partition_table,
                         boot_sector, boot_sector_copy, mft_found
)";

// Only the full help ends with this part. The exit statuses it lists are kExitOk, kExitFailed and
// kExitUsage from commands.h, and 130 is kExitInterrupted.
const char* kTail = R"(
  --help, -h          this text (after a command: that command's part)
  --version           the program's version

A progress bar is drawn on standard error when it is a terminal; Ctrl-C
(or SIGTERM, SIGHUP) cancels and removes the file being written; a second
one ends at once.

Exit status: 0 success; 1 the operation failed, some files could not be
written or read, or the scan met unreadable parts of the source (the reason
is on standard error or in the log); 2 the command line or the target folder
was not accepted; 128 + the signal's number when cancelled (130 for Ctrl-C).
)";

// The order is the intro, the option forms, a "Commands:" heading, then the four command parts
// separated by blank lines. kTail follows kVolumes directly and supplies its own leading newline.
std::string FullHelp() {
  return std::string(kIntro) + kOptionForms + "\nCommands:\n" + kScan + "\n" + kRecover + "\n" + kDrives + "\n" + kVolumes + kTail;
}

// A command's own part of the help, or the whole help for anything else.
std::string HelpOf(const std::string& ACommand) {
  // An exact, case-sensitive match. Any other name, including an empty one, falls through to
  // nullptr.
  const char* part = ACommand == "scan"      ? kScan
                     : ACommand == "recover" ? kRecover
                     : ACommand == "drives"  ? kDrives
                     : ACommand == "volumes" ? kVolumes
                                             : nullptr;
  // An unknown command with --help gets the full help instead of a usage error: "velmoran frob
  // --help" prints everything and exits 0.
  if (!part) return FullHelp();
  // A command's own help is its part under "Usage:", then the option forms, then a pointer to the
  // full help.
  return std::string("Usage:\n") + part + kOptionForms + "\n'velmoran --help' describes every command.\n";
}

} // namespace

int main(int argc, char** argv) {
  using namespace velmoran::cli;
  // A closed pipe is a write error to report, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // The program name is left out, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = kExitOk;
  try {
    // With no arguments at all, the usage error is reported and the exit status is kExitUsage.
    if (args.empty()) throw TUsageError{"no command given"};
    const std::string command = args[0];
    // The command is removed so each Run function receives only its own options and operands.
    args.erase(args.begin());
    // A --help or -h anywhere before "--" wins over running the command, even if other options are
    // wrong. After "--" it is an operand: "velmoran scan x.img -- --help" runs the scan.
    for (const auto& a : args) {
      if (a == "--") break;
      if (a == "--help" || a == "-h") {
        // Clears errno so that only errors set by the output that follows remain when FinishOutput
        // is asked.
        errno = 0;
        std::fputs(HelpOf(command).c_str(), stdout);
        // Returns here, so the progress shutdown and leak check at the end of main are not reached
        // on this path.
        return FinishOutput() ? kExitOk : kExitFailed;
      }
    }
    // "velmoran help scan" or "velmoran -h scan" gives scan's part, while the word alone gives the
    // full help. "velmoran --help --help" is already answered by the loop above, with the full
    // help.
    if (command == "--help" || command == "-h" || command == "help") {
      errno = 0;
      std::fputs((args.empty() ? FullHelp() : HelpOf(args[0])).c_str(), stdout);
      return FinishOutput() ? kExitOk : kExitFailed;
    }
    // Recognised only as the first argument; "velmoran scan --version" is handed to the scan
    // command.
    if (command == "--version") {
      errno = 0;
      std::printf("velmoran %s\n", velmoran::GetSelfApplicationVersion().c_str());
      return FinishOutput() ? kExitOk : kExitFailed;
    }
    // Each command's return value becomes the exit status, after the cleanup below.
    if (command == "scan")
      rc = RunScan(args);
    else if (command == "recover")
      rc = RunRecover(args);
    else if (command == "drives")
      rc = RunDrives(args);
    else if (command == "volumes")
      rc = RunVolumes(args);
    else
      throw TUsageError{"unknown command \"" + command + "\""};
  } catch (const TUsageError& e) {
    std::fprintf(stderr, "velmoran: %s\nTry 'velmoran --help'.\n", e.Message.c_str());
    // Returns without the progress shutdown and leak check that follow.
    return kExitUsage;
  }
  // Reached only after a command ran to its end, whatever its status.
  velmoran::ProgressEx::Shutdown();
  velmoran::MemoryEx::CheckMemoryLeak();
  return rc;
}
