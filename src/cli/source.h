// The SOURCE argument of the command line: a drive name of the drive table
// ("X:"), or the path of an image file or block device, attached under a
// free letter for the run; and the scan of it that both commands start with.
#pragma once

#include <memory>
#include <sys/stat.h>
#include <string>

#include "cli/messages.h"
#include "ntfs/stream_ex.h"
#include "platform/drive_table.h"
#include "cli/options.h"
#include "recovery/item_filter.h"
#include "recovery/recovery_context.h"

namespace velmoran::cli {

class TSource {
public:
  // Raises std::runtime_error with a message for the user when SOURCE is
  // neither a known drive nor a file or device that can hold a volume.
  // A source with a partition table is read through one of its NTFS
  // partitions: the only one, or APartition (numbered as the table does).
  // AOffset (when not -1): the volume at that byte of SOURCE instead, as
  // 'velmoran volumes' finds them.
  explicit TSource(const std::string& ASource, int APartition = 0, std::int64_t AOffset = -1);
  // The drive name, "X:".
  const std::string& Drive() const { return FDrive; }
  // The image or device behind it.
  const std::string& Path() const { return FPath; }
  // What the user should know of the choice made for them ("reading
  // partition 4 of ..."), or empty.
  const std::string& Note() const { return FNote; }
  // What to say when the engine refused the source as NTFS: what it holds
  // instead, or what is damaged, and what to do.
  std::string NotNtfs(const std::string& AEngineText) const;

private:
  std::string FDrive;
  std::string FPath;
  std::string FNote;
  int FPartition = 0;
  std::int64_t FOffset = 0, FLength = 0;
  std::unique_ptr<platform::ScopedDrive> FAttached;
};

// Attaches SOURCE; on failure the reason is on standard error and the
// result is null. A partition chosen without asking is named there too,
// unless AQuiet.
std::unique_ptr<TSource> OpenSource(const std::string& ASource, int APartition = 0, bool AQuiet = false,
                                    std::int64_t AOffset = -1);
// The --partition option's value (0 when not given).
int PartitionOption(const std::string& AText);
// The --offset option's value in bytes (-1 when not given).
std::int64_t OffsetOption(const std::string& AText);
// The --cluster-size option's value in bytes (0 when not given); it needs
// --deep (ADeep).
std::uint32_t ClusterSizeOption(const std::string& AText, bool ADeep);
// Reads the ddrescue map file of --map (none when APath is empty) into the
// context; false, with the reason on standard error, when it cannot.
bool LoadRescueMap(const std::string& APath, TNTFSRecoveryContext& AContext);
// The filter options (--kind, --min-size, --max-size, --modified-after,
// --modified-before, and AGoodOnly); a usage error for a value they cannot
// take.
TItemFilter FilterOptions(const TParsedOptions& AOptions, bool AGoodOnly);
// The options FilterOptions reads, for ParseOptions.
extern const std::vector<TOptionSpec> kFilterOptions;
// The --restart option (AGiven), which needs --deep (ADeep).
bool RestartOption(bool AGiven, bool ADeep);
// The whole of a disk, image or device for the volume search: an image
// file read as it is asked (a search reads a sector here and there; a
// sparse terabyte image must not turn into gigabytes of zeros copied),
// anything else through its drive, which AWhole keeps attached.
PStreamEx OpenWholeDisk(const std::string& APath, std::unique_ptr<platform::ScopedDrive>& AWhole);
// The checks of a SOURCE path before it is opened: it exists and is an
// image file or a block device; std::runtime_error with the reason if not.
struct stat CheckSourcePath(const std::string& ASource);
// Scans the source into the context. On failure the reason is on standard
// error, in words that say what the source holds when it is not NTFS, and
// the result is false.
bool ScanSource(TNTFSRecoveryContext& AContext, const TSource& ASource, TCliMessages& AMessages);

// Flushes standard output; false (with the reason on standard error) when
// what was printed could not be written: a full disk, a closed pipe.
bool FinishOutput();

} // namespace velmoran::cli
