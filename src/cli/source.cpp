#include "cli/source.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>
#include <sys/stat.h>

#include "cli/commands.h"
#include "common/path_macros.h"
#include "ntfs/exceptions.h"
#include "platform/fs_probe.h"
#include "platform/raw_device.h"

namespace velmoran::cli {
namespace {

constexpr std::int64_t kBootSectorBytes = 512;

// What to say when the engine refused the source as NTFS: what libblkid
// finds there, and what to do about it.
std::string NotNtfs(const std::string& APath, const std::string& AEngineText) {
  const auto probe = platform::ProbeSource(APath);
  const std::string what = probe ? platform::DescribeContents(*probe) : std::string();
  if (probe && !probe->PartitionTable.empty())
    return "\"" + APath + "\" is a whole disk, not an NTFS volume: " + what +
           ". Scan one of its partitions with --partition N, or give the partition's device (such as /dev/sdb1).";
  if (!what.empty() && probe->Type != "ntfs")
    return "\"" + APath + "\" is not an NTFS volume: " + what + ". Velmoran recovers files from NTFS volumes only.";
  return "\"" + APath + "\" is not a readable NTFS volume (" + AEngineText +
         "). It may be damaged, or hold no file system.";
}

} // namespace

std::string DrivesMapPath() { return DataFolder() + "/drives.map"; }

TSource::TSource(const std::string& ASource, int APartition) {
  auto& table = platform::DriveTable::Instance();
  if (platform::DriveTable::LetterOf(ASource)) {
    // A drive name: the machine's volumes under their letters.
    if (!table.PathOf(ASource)) table.RefreshDevices(DrivesMapPath());
    if (const auto path = table.PathOf(ASource)) {
      FDrive = std::string{*platform::DriveTable::LetterOf(ASource), ':'};
      FPath = *path;
      return;
    }
  }
  struct stat st {};
  if (::stat(ASource.c_str(), &st) != 0)
    throw std::runtime_error(errno == ENOENT
                                 ? "No drive or file named \"" + ASource +
                                       "\". Give the path of an NTFS image or block device, or a drive name such as X:."
                                 : "\"" + ASource + "\" cannot be reached: " + std::strerror(errno) + ".");
  if (S_ISDIR(st.st_mode))
    throw std::runtime_error("\"" + ASource + "\" is a folder. Give the path of an NTFS image or block device.");
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    throw std::runtime_error("\"" + ASource + "\" is neither an image file nor a block device (it is " +
                             (S_ISFIFO(st.st_mode) ? "a pipe" : S_ISCHR(st.st_mode) ? "a character device"
                                                              : S_ISSOCK(st.st_mode) ? "a socket" : "a special file") +
                             "). Save the volume to an image file first, or give its block device.");
  // The size of a block device is known only once it is opened.
  std::int64_t size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
  if (S_ISBLK(st.st_mode)) {
    auto device = platform::OpenRawDeviceReadOnly(ASource);
    if (!device) {
      const int err = errno;
      const std::string problem = platform::LastOpenProblem();
      throw std::runtime_error("\"" + ASource + "\" cannot be opened for reading: " + std::strerror(err) +
                               (problem.empty() ? "" : "; " + problem) +
                               (err == EACCES || err == EPERM
                                    ? ". Devices usually need administrator rights: run velmoran with sudo, or join "
                                      "the group that owns the device."
                                    : "."));
    }
    size = device->SizeBytes();
  }
  if (size == 0)
    throw std::runtime_error("\"" + ASource + "\" is empty: there is no volume to scan" +
                             (S_ISBLK(st.st_mode) ? " (is the medium inserted?)." : "."));
  if (size > 0 && size < kBootSectorBytes)
    throw std::runtime_error("\"" + ASource + "\" holds only " + std::to_string(size) +
                             " bytes, too few for an NTFS boot sector: it is not a volume image.");
  // A whole disk or disk image: one of its NTFS partitions.
  std::int64_t offset = 0, length = 0;
  if (const auto parts = platform::ListPartitions(ASource); !parts.empty()) {
    std::vector<platform::TPartition> ntfs;
    for (const auto& p : parts)
      if (p.Type == "ntfs") ntfs.push_back(p);
    const platform::TPartition* chosen = nullptr;
    if (APartition > 0) {
      for (const auto& p : parts)
        if (p.Number == APartition) chosen = &p;
      if (!chosen)
        throw std::runtime_error("\"" + ASource + "\" has no partition " + std::to_string(APartition) + ".");
    } else if (ntfs.size() == 1) {
      chosen = &ntfs.front();
    } else if (ntfs.size() > 1) {
      std::string list;
      for (const auto& p : ntfs)
        list += (list.empty() ? "" : ", ") + std::to_string(p.Number) + " (" + std::to_string(p.Size >> 20) + " MiB" +
                (p.Label.empty() ? "" : ", \"" + p.Label + "\"") + ")";
      throw std::runtime_error("\"" + ASource + "\" holds " + std::to_string(ntfs.size()) + " NTFS partitions: " + list +
                               ". Choose one with --partition N.");
    }
    if (chosen) {
      offset = chosen->Offset;
      length = chosen->Size;
    }
  } else if (APartition > 0) {
    throw std::runtime_error("\"" + ASource + "\" holds no partition table; give it without --partition.");
  }
  FAttached = std::make_unique<platform::ScopedDrive>(ASource, offset, length);
  FDrive = FAttached->Name();
  FPath = ASource;
}

int PartitionOption(const std::string& AText) {
  if (AText.empty()) return 0;
  try {
    std::size_t used = 0;
    const int n = std::stoi(AText, &used);
    if (used == AText.size() && n > 0) return n;
  } catch (const std::exception&) {
  }
  throw TUsageError{"\"" + AText + "\" is not a partition number (1, 2, ...)"};
}

std::unique_ptr<TSource> OpenSource(const std::string& ASource, int APartition) {
  try {
    return std::make_unique<TSource>(ASource, APartition);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmoran: %s\n", e.what());
    return nullptr;
  }
}

bool ScanSource(TNTFSRecoveryContext& AContext, const TSource& ASource, TCliMessages& AMessages) {
  try {
    AContext.SetSourceDrive(ASource.Drive() + "\\");
    AContext.ProcessScan();
  } catch (const NoDriveException&) {
    std::fprintf(stderr, "velmoran: \"%s\" cannot be opened for reading. Devices usually need administrator rights: "
                         "run velmoran with sudo, or join the group that owns the device.\n",
                 ASource.Path().c_str());
    return false;
  } catch (const FSError& e) {
    std::string text = e.Message();
    if (text.rfind("Error: ", 0) == 0) text.erase(0, 7);
    std::fprintf(stderr, "velmoran: %s\n", NotNtfs(ASource.Path(), text).c_str());
    return false;
  } catch (const std::exception& e) {
    // Internal texts come with a sentence that says what went wrong.
    std::fprintf(stderr, "velmoran: \"%s\" could not be scanned as an NTFS volume (%s). It may be damaged.\n",
                 ASource.Path().c_str(), e.what());
    return false;
  }
  return !AMessages.Shown();
}

bool FinishOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "velmoran: the output could not be written: %s.\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    return false;
  }
  return true;
}

} // namespace velmoran::cli
