/*
 * Turns the SOURCE argument into an attached drive that the recovery engine can scan, and parses
 * the command-line options that go with it. TSource's constructor first tries the argument as a
 * drive name through the drive table. Otherwise it checks the path with CheckSourcePath, learns
 * its size, picks a volume by byte offset or by partition table, and attaches that volume under a
 * drive name through a ScopedDrive that it keeps for its own lifetime. ScanSource gives that drive
 * name to the context and turns the failures it catches into messages on standard error, using
 * NotNtfs to probe what the source holds. The option parsers throw TUsageError, while OpenSource,
 * LoadRescueMap and FinishOutput report on standard error and return null or false.
 */
#include "cli/source.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/commands.h"
#include "common/path_macros.h"
#include "ntfs/exceptions.h"
#include "ntfs/physical_file.h"
#include "ntfs/rescue_map.h"
#include "ntfs/volume.h"
#include "ntfs/volume_search.h"
#include "platform/disk_images.h"
#include "platform/fs_probe.h"
#include "platform/raw_device.h"

namespace velmoran::cli {
namespace {

// Smallest source that can hold a boot sector; anything shorter is refused before a volume is
// looked for.
constexpr std::int64_t kBootSectorBytes = 512;

// The engine's reasons, in words that say what they mean for the user.
std::string ReasonText(std::string AEngineText) {
  // 7 is the length of "Error: ", which is stripped only when it opens the text.
  if (AEngineText.rfind("Error: ", 0) == 0) AEngineText.erase(0, 7);
  const std::string prefix = "It is not a valid NTFS partition! ";
  if (AEngineText.rfind(prefix, 0) == 0) AEngineText.erase(0, prefix.size());
  struct TKnown {
    const char* Engine;
    const char* User;
  };
  // Exact engine texts with their user wording; two different engine texts share one meaning, so
  // they map to the same words.
  static const TKnown known[] = {
      {"sectors_per_cluster is not a power of 2.",
       "its boot sector gives a number of sectors per cluster that is not a power of two"},
      {"The MFT has no data attribute.",
       "the first record of its Master File Table ($MFT) is damaged or empty"},
      {"The position of the MFT is not valid.", "its boot sector places the Master File Table outside the volume"},
      {"GetProxyStream: Incorrect offset value.", "its boot sector places the Master File Table outside the volume"},
  };
  for (const auto& k : known)
    if (AEngineText == k.Engine) return k.User;
  // The other texts are sentences already ("The MFT record size of 0 bytes
  // is not supported."): lower case and without the stop, to stand inside one.
  if (!AEngineText.empty() && AEngineText.back() == '.') AEngineText.pop_back();
  // The first letter is lowered only when the second is lower case, so a text opening with an
  // acronym such as "MFT ..." keeps its capitals: "The MFT record size of 0 bytes is not
  // supported." becomes "the MFT record size of 0 bytes is not supported".
  if (AEngineText.size() > 1 && AEngineText[0] >= 'A' && AEngineText[0] <= 'Z' && AEngineText[1] >= 'a')
    AEngineText[0] = static_cast<char>(AEngineText[0] - 'A' + 'a');
  return AEngineText;
}

// Whether the boot sector at AOffset carries NTFS's name, whatever else in
// the volume is damaged.
bool NamesNtfs(const std::string& APath, std::int64_t AOffset) {
  // Reads the 8-byte OEM name at byte 3 of the boot sector, which an NTFS volume fills with "NTFS"
  // and four spaces; a device that cannot be opened, or a short read, counts as not naming NTFS.
  const auto device = platform::OpenRawDeviceReadOnly(APath);
  std::byte oem[8] = {};
  return device && device->ReadAt(AOffset + 3, oem) == static_cast<std::int64_t>(sizeof oem) &&
         std::string_view(reinterpret_cast<const char*>(oem), sizeof oem) == "NTFS    ";
}

// "1 (ext4), 2 (ntfs)", or "1, 2" without the contents.
std::string NumberList(const std::vector<platform::TPartition>& AParts, bool AWithType) {
  std::string list;
  // A partition's type is shown only when asked for and known, so an unrecognised partition
  // appears as its bare number.
  for (const auto& p : AParts)
    list += (list.empty() ? "" : ", ") + std::to_string(p.Number) +
            (AWithType && !p.Type.empty() ? " (" + p.Type + ")" : "");
  return list;
}

// Why a source cannot be opened for reading, and what to do: the advice
// about administrator rights only for devices, and to root what else may
// refuse them.
std::string UnreadableText(const std::string& APath, int AError, const std::string& AProblem) {
  struct stat st {};
  // A failed stat counts as "not a device", which sends the user to the file-permission advice.
  const bool device = ::stat(APath.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
  std::string text = "\"" + APath + "\" cannot be opened for reading: " + std::strerror(AError) +
                     (AProblem.empty() ? "" : "; " + AProblem);
  // Only permission errors get advice; any other errno is reported as it stands.
  if (AError != EACCES && AError != EPERM) return text + ".";
  if (!device) return text + ". Check that this user may read the file (ls -l shows who may).";
  // Below root, rights are the likely cause; as root the refusal must come from something outside
  // the file modes.
  if (::geteuid() != 0)
    return text + ". Devices usually need administrator rights: run velmoran with sudo, or join the group that "
                  "owns the device.";
  return text + ". Even administrator rights were not enough: something else refuses the device (a sandbox or "
                "container without access to it, a read-only or security policy such as SELinux or AppArmor).";
}

} // namespace

PStreamEx OpenWholeDisk(const std::string& APath, std::unique_ptr<platform::ScopedDrive>& AWhole) {
  struct stat st {};
  // An image file is read straight through a file stream, without attaching a drive, and AWhole
  // stays empty in that case.
  if (::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return StreamEx::GetFileStream(APath);
  // AWhole owns the attachment and must outlive the returned stream, which opens the drive only by
  // its name.
  AWhole = std::make_unique<platform::ScopedDrive>(APath);
  return std::make_shared<TPhysicalFile>(AWhole->Name());
}

struct stat CheckSourcePath(const std::string& ASource) {
  struct stat st {};
  // errno is read inside the throw expression, before any other call can change it.
  if (::stat(ASource.c_str(), &st) != 0)
    throw std::runtime_error(errno == ENOENT
                                 ? "No drive or file named \"" + ASource +
                                       "\". Give the path of an NTFS image or block device, or a drive name such as X:."
                                 : "\"" + ASource + "\" cannot be reached: " + std::strerror(errno) + ".");
  if (S_ISDIR(st.st_mode))
    throw std::runtime_error("\"" + ASource + "\" is a folder. Give the path of an NTFS image or block device.");
  // CheckSourcePath admits only regular files and block devices; every other kind is named so the
  // user knows what was given.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    throw std::runtime_error("\"" + ASource + "\" is neither an image file nor a block device (it is " +
                             (S_ISFIFO(st.st_mode) ? "a pipe" : S_ISCHR(st.st_mode) ? "a character device"
                                                              : S_ISSOCK(st.st_mode) ? "a socket" : "a special file") +
                             "). Save the volume to an image file first, or give its block device.");
  // A disk image in a container format that cannot be read says why now,
  // in the format's words, rather than as an NTFS volume that is not one.
  if (S_ISREG(st.st_mode))
    if (const auto format = platform::DetectImageFormat(ASource); format != platform::TImageFormat::Plain) {
      std::string problem;
      // A container image that OpenDiskImage cannot open throws with the reason OpenDiskImage
      // wrote into problem.
      if (!platform::OpenDiskImage(ASource, format, problem)) throw std::runtime_error(problem);
    }
  return st;
}

std::string DrivesMapPath() { return DataFolder() + "/drives.map"; }

namespace {

// The length of the NTFS volume at AOffset of APath: from its boot sector,
// else from its copy as the search finds it; 0 when neither says.
std::int64_t VolumeLengthAt(const std::string& APath, std::int64_t AOffset) {
  std::unique_ptr<platform::ScopedDrive> whole;
  const PStreamEx disk = OpenWholeDisk(APath, whole);
  std::byte sector[512];
  // A boot sector that parses gives the length directly; one sector more than TotalSectors counts
  // the backup boot sector NTFS keeps just past them.
  if (disk->Read(AOffset, sizeof sector, sector) == static_cast<std::int64_t>(sizeof sector))
    if (const auto g = ParseBootSector(sector)) return (g->TotalSectors + 1) * g->SectorSize;
  // With a damaged boot sector the volume search is run over the whole disk, and only a volume
  // found at exactly AOffset gives its size.
  for (const auto& v : FindNtfsVolumes(disk, false))
    if (v.Offset == AOffset) return v.Size;
  return 0;
}

} // namespace

TSource::TSource(const std::string& ASource, int APartition, std::int64_t AOffset) {
  auto& table = platform::DriveTable::Instance();
  // A drive name not yet in the table triggers one refresh from the drives map; if it is still
  // unknown, the argument falls through and is checked as a path, where CheckSourcePath reports
  // it.
  if (platform::DriveTable::LetterOf(ASource)) {
    // A drive name: the machine's volumes under their letters.
    if (!table.PathOf(ASource)) table.RefreshDevices(DrivesMapPath());
    if (const auto path = table.PathOf(ASource)) {
      FDrive = std::string{*platform::DriveTable::LetterOf(ASource), ':'};
      FPath = *path;
      return;
    }
  }
  // From here on the source is a regular file or a block device, or CheckSourcePath has thrown.
  const struct stat st = CheckSourcePath(ASource);
  // The size of a block device is known only once it is opened.
  std::int64_t size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
  if (S_ISBLK(st.st_mode)) {
    auto device = platform::OpenRawDeviceReadOnly(ASource);
    if (!device) {
      // errno is saved before LastOpenProblem, which might change it.
      const int err = errno;
      const std::string problem = platform::LastOpenProblem();
      throw std::runtime_error(UnreadableText(ASource, err, problem));
    }
    size = device->SizeBytes();
  }
  // A size of -1 (a device whose size was not given) skips both checks below.
  if (size == 0)
    throw std::runtime_error("\"" + ASource + "\" is empty: there is no volume to scan" +
                             (S_ISBLK(st.st_mode) ? " (is the medium inserted?)." : "."));
  if (size > 0 && size < kBootSectorBytes)
    throw std::runtime_error("\"" + ASource + "\" holds only " + std::to_string(size) +
                             " bytes, too few for an NTFS boot sector: it is not a volume image.");
  // A whole disk or disk image: one of its NTFS partitions, or the volume
  // at a given offset.
  std::int64_t offset = 0, length = 0;
  // An offset of -1 means none was given. A given offset wins over the partition table and cannot
  // be combined with --partition. Its length comes from VolumeLengthAt, and a 0 length means no
  // length was found.
  if (AOffset >= 0) {
    if (APartition > 0)
      throw std::runtime_error("--offset and --partition both name a volume of "" + ASource + ""; give one of them.");
    // The end check applies only when the size is known.
    if (size > 0 && AOffset >= size)
      throw std::runtime_error(""" + ASource + "" holds " + std::to_string(size) + " bytes: offset " +
                               std::to_string(AOffset) + " lies beyond its end.");
    offset = AOffset;
    length = VolumeLengthAt(ASource, AOffset);
  } else if (const auto parts = platform::ListPartitions(ASource); !parts.empty()) {
    std::vector<platform::TPartition> ntfs;
    for (const auto& p : parts)
      if (p.Type == "ntfs") ntfs.push_back(p);
    const platform::TPartition* chosen = nullptr;
    if (APartition > 0) {
      for (const auto& p : parts)
        if (p.Number == APartition) chosen = &p;
      if (!chosen)
        throw std::runtime_error("\"" + ASource + "\" has no partition " + std::to_string(APartition) +
                                 "; its partitions are " + NumberList(parts, true) + ".");
      // A partition whose type is unknown is still taken, so that the engine can judge it.
      if (!chosen->Type.empty() && chosen->Type != "ntfs") {
        platform::TProbeResult what;
        what.Type = chosen->Type;
        what.Label = chosen->Label;
        throw std::runtime_error("Partition " + std::to_string(APartition) + " of \"" + ASource +
                                 "\" is not an NTFS volume: " + platform::DescribeContents(what) +
                                 (ntfs.empty() ? ". The disk holds no NTFS partition."
                                               : ". Its NTFS partitions: " + NumberList(ntfs, false) + "."));
      }
    } else if (ntfs.size() == 1) {
      // Exactly one NTFS partition is taken without asking, and a note names it only when the disk
      // has other partitions too. Sizes are shown in whole MiB by shifting 20 bits, so 536870912
      // bytes shows as 512 MiB.
      chosen = &ntfs.front();
      if (parts.size() > 1)
        FNote = "reading partition " + std::to_string(chosen->Number) + " of \"" + ASource + "\" (" +
                std::to_string(chosen->Size >> 20) + " MiB" + (chosen->Label.empty() ? "" : ", \"" + chosen->Label + "\"") +
                "), its only NTFS partition.";
    } else if (ntfs.size() > 1) {
      // Several NTFS partitions are listed with their sizes and labels, and none is guessed.
      std::string list;
      for (const auto& p : ntfs)
        list += (list.empty() ? "" : ", ") + std::to_string(p.Number) + " (" + std::to_string(p.Size >> 20) + " MiB" +
                (p.Label.empty() ? "" : ", \"" + p.Label + "\"") + ")";
      throw std::runtime_error("\"" + ASource + "\" holds " + std::to_string(ntfs.size()) + " NTFS partitions: " + list +
                               ". Choose one with --partition N.");
    }
    // With no NTFS partition and none asked for, chosen stays null and the whole source is
    // attached from offset 0; the scan then fails and NotNtfs explains that it is a whole disk.
    if (chosen) {
      offset = chosen->Offset;
      length = chosen->Size;
      FPartition = chosen->Number;
    }
  } else if (APartition > 0) {
    // A source without a partition table cannot honour --partition.
    throw std::runtime_error("\"" + ASource + "\" holds no partition table; give it without --partition.");
  }
  // The attachment lives as long as this TSource, and the drive name handed to the engine is the
  // one it was attached under.
  FAttached = std::make_unique<platform::ScopedDrive>(ASource, offset, length);
  FDrive = FAttached->Name();
  FPath = ASource;
  FOffset = offset;
  FLength = length;
}

std::int64_t OffsetOption(const std::string& AText) {
  if (AText.empty()) return -1;
  try {
    std::size_t used = 0;
    const long long n = std::stoll(AText, &used);
    // std::stoll would accept leading blanks and a sign, so the digits-only check rejects "+5" and
    // " 5"; a number too large for long long throws out_of_range, which is caught and becomes the
    // usage error below.
    if (used == AText.size() && n >= 0 && AText.find_first_not_of("0123456789") == std::string::npos) return n;
  } catch (const std::exception&) {
  }
  throw TUsageError{"\"" + AText + "\" is not a byte offset (a number such as 1048576, as 'velmoran volumes' prints)"};
}

std::uint32_t ClusterSizeOption(const std::string& AText, bool ADeep) {
  // An absent option returns 0 even without --deep; the --deep rule applies only when a size is
  // given.
  if (AText.empty()) return 0;
  if (!ADeep) throw TUsageError{"--cluster-size is for a deep scan: give it with --deep"};
  // At most six digits keeps stoul within uint32_t. n & (n - 1) is 0 only for powers of two, so
  // 4096 passes and 3000 fails.
  if (AText.find_first_not_of("0123456789") == std::string::npos && AText.size() <= 6) {
    const auto n = static_cast<std::uint32_t>(std::stoul(AText));
    if (n >= 512 && n <= 65536 && (n & (n - 1)) == 0) return n;
  }
  throw TUsageError{"\"" + AText + "\" is not a cluster size: give the bytes of a cluster, a power of two from 512 to "
                    "65536 (4096 on most volumes)"};
}

bool LoadRescueMap(const std::string& APath, TNTFSRecoveryContext& AContext) {
  if (APath.empty()) return true;
  std::ifstream in(APath, std::ios::binary);
  std::string text;
  if (in) {
    // Maps are small: a line per stretch of the disk.
    text.resize(64 << 20);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // If anything is left after a full buffer, the file is larger than the limit; a file of
    // exactly 64 MiB peeks end-of-file and passes.
    if (in.peek() != std::char_traits<char>::eof()) {
      std::fprintf(stderr, "velmoran: the map file \"%s\" is larger than any ddrescue map (64 MiB).\n", APath.c_str());
      return false;
    }
    // A short file sets eofbit and failbit during the read; clearing them keeps the check below
    // from treating a normal end as a read error.
    in.clear();
  }
  // Reached with a failed state only when the file never opened; errno then gives the reason.
  if (!in && !in.eof()) {
    std::fprintf(stderr, "velmoran: the map file \"%s\" cannot be read: %s.\n", APath.c_str(), std::strerror(errno));
    return false;
  }
  std::string problem;
  const auto map = ParseRescueMap(text, problem);
  if (!map) {
    std::fprintf(stderr, "velmoran: \"%s\" is not a ddrescue map file (%s).\n", APath.c_str(), problem.c_str());
    return false;
  }
  // The parsed map is copied into a shared const object owned by the context.
  AContext.SetRescueMap(std::make_shared<const TRescueMap>(*map));
  return true;
}

const std::vector<TOptionSpec> kFilterOptions = {{"kind", 0, true}, {"min-size", 0, true}, {"max-size", 0, true},
                                                 {"modified-after", 0, true}, {"modified-before", 0, true}};

namespace {

// BYTES, or a number with K, M, G or T (powers of 1024).
std::int64_t SizeValue(const std::string& AName, const std::string& AText) {
  std::size_t digits = 0;
  while (digits < AText.size() && std::isdigit(static_cast<unsigned char>(AText[digits]))) ++digits;
  // The unit is whatever follows the leading digits: empty for bytes, a single letter, or a letter
  // followed by "iB" or "ib". "4K" gives 4 << 10 = 4096 and "2GiB" gives 2 << 30, while "4KB" and
  // "4x" are refused.
  const std::string unit = AText.substr(digits);
  int shift = -1;
  if (unit.empty()) {
    shift = 0;
  } else if (unit.size() == 1 || (unit.size() == 3 && (unit.substr(1) == "iB" || unit.substr(1) == "ib"))) {
    const auto at = std::string_view("KMGT").find(static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0]))));
    // Position in "KMGT" picks the power of 1024: K at 0 shifts 10 bits and T at 3 shifts 40; the
    // letter's case does not matter.
    if (at != std::string_view::npos) shift = static_cast<int>(at) * 10 + 10;
  }
  if (digits == 0 || digits > 15 || shift < 0 || shift > 40)
    throw TUsageError{"\"" + AText + "\" is not a size for --" + AName + " (bytes, or a number with K, M, G or T)"};
  return std::stoll(AText.substr(0, digits)) << shift;
}

// YYYY-MM-DD as the FILETIME of its first moment, UTC.
std::int64_t DateValue(const std::string& AName, const std::string& AText) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  // Exactly three fields and nothing after them, in exactly ten characters, so only the
  // zero-padded form is taken. Years before 1601 are refused because FILETIME counts from 1601.
  if (std::sscanf(AText.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 || AText.size() != 10 || y < 1601 ||
      m < 1 || m > 12 || d < 1 || d > 31)
    throw TUsageError{"\"" + AText + "\" is not a date for --" + AName + " (YYYY-MM-DD)"};
  // Days from 1970-01-01 (the civil-from-days algorithm run backwards).
  y -= m <= 2;
  // January and February count as months 10 and 11 of the year before, so leap days fall at the
  // end of the counted year. For m = 1, doy = (153 * 10 + 2) / 5 + d - 1 = 306 + d - 1.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
  // 11644473600 is the number of seconds from the FILETIME epoch to the Unix epoch, and FILETIME
  // counts 10^7 ticks of 100 ns per second.
  return (days * 86400 + 11644473600LL) * 10000000LL;
}

} // namespace

TItemFilter FilterOptions(const TParsedOptions& AOptions, bool AGoodOnly) {
  TItemFilter f;
  // Each option uses its last value when given more than once; a bound not given stays at the
  // filter's default.
  if (const std::string kind = AOptions.Last("kind"); !kind.empty()) {
    const auto k = KindFromName(kind);
    if (!k) throw TUsageError{"unknown kind \"" + kind + "\" (pictures, documents, media, archives or other)"};
    f.Kind = *k;
  }
  if (AOptions.Has("min-size")) f.MinSize = SizeValue("min-size", AOptions.Last("min-size"));
  if (AOptions.Has("max-size")) f.MaxSize = SizeValue("max-size", AOptions.Last("max-size"));
  if (AOptions.Has("modified-after")) f.ModifiedFrom = DateValue("modified-after", AOptions.Last("modified-after"));
  if (AOptions.Has("modified-before")) f.ModifiedTo = DateValue("modified-before", AOptions.Last("modified-before"));
  f.GoodOnly = AGoodOnly;
  return f;
}

bool RestartOption(bool AGiven, bool ADeep) {
  if (AGiven && !ADeep) throw TUsageError{"--restart is for a deep scan: give it with --deep"};
  return AGiven;
}

int PartitionOption(const std::string& AText) {
  if (AText.empty()) return 0;
  try {
    std::size_t used = 0;
    // A partial parse such as "2x", and 0 or negative numbers, all end in the usage error, as does
    // a number too large for int.
    const int n = std::stoi(AText, &used);
    if (used == AText.size() && n > 0) return n;
  } catch (const std::exception&) {
  }
  throw TUsageError{"\"" + AText + "\" is not a partition number (1, 2, ...)"};
}

std::unique_ptr<TSource> OpenSource(const std::string& ASource, int APartition, bool AQuiet, std::int64_t AOffset) {
  try {
    // The constructor reports every problem by throwing; here each one becomes one line on
    // standard error and a null result.
    auto source = std::make_unique<TSource>(ASource, APartition, AOffset);
    if (!AQuiet && !source->Note().empty()) std::fprintf(stderr, "velmoran: %s\n", source->Note().c_str());
    return source;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmoran: %s\n", e.what());
    return nullptr;
  }
}

std::string TSource::NotNtfs(const std::string& AEngineText) const {
  const std::string subject =
      FPartition > 0 ? "Partition " + std::to_string(FPartition) + " of \"" + FPath + "\"" : "\"" + FPath + "\"";
  const std::string reason = ReasonText(AEngineText);
  const auto probe = platform::ProbeSource(FPath, FOffset, FLength);
  // A boot sector that names NTFS: the volume is damaged, not something else.
  if ((probe && probe->Type == "ntfs") || NamesNtfs(FPath, FOffset))
    return subject + " holds an NTFS volume that cannot be read: " + reason +
           ". The volume is damaged; nothing was changed on it.";
  const std::string what = probe ? platform::DescribeContents(*probe) : std::string();
  // Only a whole source (no partition chosen) with partitions gets the advice to pick one.
  if (probe && probe->Partitions > 0 && FPartition == 0)
    return subject + " is a whole disk, not an NTFS volume: " + what +
           ". Scan one of its partitions with --partition N, or give the partition's device (such as /dev/sdb1).";
  if (probe && !probe->Type.empty())
    return subject + " is not an NTFS volume: " + what + ". Velmoran recovers files from NTFS volumes only.";
  return subject + " is not a readable NTFS volume (" + reason + "). It may be damaged, or hold no file system.";
}

bool ScanSource(TNTFSRecoveryContext& AContext, const TSource& ASource, TCliMessages& AMessages) {
  try {
    // The engine takes the drive as a root, such as X: followed by a backslash.
    AContext.SetSourceDrive(ASource.Drive() + "\\");
    AContext.ProcessScan();
  } catch (const NoDriveException&) {
    // The engine does not say why: opening the source again does.
    int why = EACCES;
    // If opening succeeds now, EACCES is kept as the assumed reason.
    if (const int fd = ::open(ASource.Path().c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) ::close(fd);
    else why = errno;
    std::fprintf(stderr, "velmoran: %s\n", UnreadableText(ASource.Path(), why, "").c_str());
    return false;
  } catch (const EClusterSizeNeeded& e) {
    std::fprintf(stderr, "velmoran: %s\n", (e.Message() + " Give the cluster size the volume was formatted with by --cluster-size "
                                        "BYTES (4096 on most volumes) and scan again.").c_str());
    return false;
  } catch (const FSError& e) {
    std::fprintf(stderr, "velmoran: %s\n", ASource.NotNtfs(e.Message()).c_str());
    return false;
  } catch (const std::exception& e) {
    // Internal texts come in a sentence that says what went wrong.
    std::fprintf(stderr, "velmoran: %s\n", ASource.NotNtfs(e.what()).c_str());
    return false;
  }
  // A scan that put any message on screen counts as failed, even when it threw nothing.
  return !AMessages.Shown();
}

bool FinishOutput() {
  // Checks both the flush result and the stream's error flag, so a write that failed earlier is
  // reported too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // A reader that stopped reading (`| head`) chose to: no complaint.
    if (errno == EPIPE) return true;
    std::fprintf(stderr, "velmoran: the output could not be written: %s.\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    return false;
  }
  return true;
}

} // namespace velmoran::cli
