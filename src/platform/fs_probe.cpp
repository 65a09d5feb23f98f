/*
 * Reads file system type, label, UUID and partition table from a source through libblkid.
 * TProbeFile provides the descriptor that libblkid reads: a plain file or device is opened
 * directly, while a container image is read through OpenDiskImage into a sparse memory file of the
 * disk's size. Only regions passed to Include hold the disk's real bytes, so each caller includes
 * a region before probing it. ProbeSource probes the whole source or one window of it, and
 * ListPartitions probes each partition inside its own window. The last two functions turn the
 * results into text for the user.
 */
#include "platform/fs_probe.h"

#include <blkid/blkid.h>
#include <algorithm>
#include <span>
#include <sys/mman.h>
#include <vector>

#include "platform/disk_images.h"
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace velmoran::platform {

namespace {

using TProbe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, decltype(&blkid_free_probe)>;

// What libblkid reads a source through. A plain file or device is opened
// as it is. An image in a container format is read as the disk it holds:
// libblkid reads only by file descriptor, so the parts of that disk a probe
// looks at (the first and last MiBs of the disk and of each partition) are
// copied into a file in memory of the disk's size, sparse elsewhere.
class TProbeFile {
public:
  explicit TProbeFile(const std::string& APath) {
    const TImageFormat format = DetectImageFormat(APath);
    if (format == TImageFormat::Plain) {
      FFd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      return;
    }
    std::string problem;
    FDisk = OpenDiskImage(APath, format, problem);
    // Without a readable, non-empty disk, FFd stays -1 and callers treat the source as
    // unprobeable.
    if (!FDisk || FDisk->SizeBytes() <= 0) return;
    FFd = ::memfd_create("velmoran-probe", MFD_CLOEXEC);
    // ftruncate only sets the length; ranges never written read back as zeros.
    if (FFd < 0 || ::ftruncate(FFd, FDisk->SizeBytes()) != 0) {
      Close();
      return;
    }
    // The edges of the whole disk come first; that is where partition tables and most superblocks
    // lie.
    Include(0, FDisk->SizeBytes());
  }
  ~TProbeFile() { Close(); }
  TProbeFile(const TProbeFile&) = delete;
  TProbeFile& operator=(const TProbeFile&) = delete;
  int Fd() const { return FFd; }
  // Makes the first and last bytes of a part of the disk readable.
  void Include(std::int64_t AOffset, std::int64_t ASize) {
    if (!FDisk || FFd < 0) return;
    // kEdge is 4 MiB: on a 100 MiB disk Include(0, 0) copies [0, 4) and [96, 100) MiB.
    constexpr std::int64_t kEdge = 4 << 20;
    const std::int64_t size = FDisk->SizeBytes();
    // ASize 0 means up to the end of the disk, and end never passes it. For offset 1 MiB and size
    // 2 MiB, end is 3 MiB and both copies cover [1, 3) MiB, the same bytes written twice.
    const std::int64_t end = std::min(size, ASize > 0 ? AOffset + ASize : size);
    Copy(AOffset, std::min(end, AOffset + kEdge));
    Copy(std::max(AOffset, end - kEdge), end);
  }

private:
  void Copy(std::int64_t AFrom, std::int64_t ATo) {
    std::vector<std::byte> buffer(1 << 20);
    for (std::int64_t at = AFrom; at < ATo;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(ATo - at, static_cast<std::int64_t>(buffer.size())));
      const std::int64_t got = FDisk->ReadAt(at, std::span(buffer).first(want));
      // Copying stops at the first failed or empty read or short write; what is left of the range
      // reads as zeros.
      if (got <= 0 || ::pwrite(FFd, buffer.data(), static_cast<std::size_t>(got), at) != got) return;
      at += got;
    }
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  int FFd = -1;
  std::unique_ptr<RawDevice> FDisk;
};

} // namespace

std::optional<TProbeResult> ProbeSource(const std::string& APath, std::int64_t AOffset, std::int64_t ASize) {
  TProbeFile file(APath);
  if (file.Fd() < 0) return std::nullopt;
  // A window is included on top of the whole disk's edges so that its own first and last MiBs hold
  // real data.
  if (ASize > 0) file.Include(AOffset, ASize);
  TProbe probe(blkid_new_probe(), &blkid_free_probe);
  // A size of 0 hands libblkid the whole descriptor; otherwise probing is confined to the window.
  if (probe && blkid_probe_set_device(probe.get(), file.Fd(), ASize > 0 ? AOffset : 0, ASize > 0 ? ASize : 0) != 0)
    probe.reset();
  if (!probe) return std::nullopt;
  TProbeResult r;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(),
                                    BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_UUID);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
  // Fields are filled only on success; when nothing is found, r comes back with empty fields
  // rather than nullopt.
  if (blkid_do_safeprobe(probe.get()) == 0) {
    auto value = [&](const char* name) -> std::string {
      const char* data = nullptr;
      // A value that is missing or null reads as an empty string.
      return blkid_probe_lookup_value(probe.get(), name, &data, nullptr) == 0 && data ? data : "";
    };
    r.Type = value("TYPE");
    r.Version = value("VERSION");
    r.Label = value("LABEL");
    r.Uuid = value("UUID");
    r.PartitionTable = value("PTTYPE");
  }
  // Partitions are counted only when a table type was found.
  if (!r.PartitionTable.empty())
    if (blkid_partlist list = blkid_probe_get_partitions(probe.get())) r.Partitions = blkid_partlist_numof_partitions(list);
  return r;
}

std::vector<TPartition> ListPartitions(const std::string& APath) {
  std::vector<TPartition> out;
  TProbeFile file(APath);
  if (file.Fd() < 0) return out;
  TProbe probe(blkid_new_probe(), &blkid_free_probe);
  if (!probe || blkid_probe_set_device(probe.get(), file.Fd(), 0, 0) != 0) return out;
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_partlist list = blkid_probe_get_partitions(probe.get());
  if (!list) return out;
  for (int i = 0; i < blkid_partlist_numof_partitions(list); ++i) {
    blkid_partition part = blkid_partlist_get_partition(list, i);
    TPartition p;
    p.Number = blkid_partition_get_partno(part);
    // libblkid gives start and size in 512-byte sectors; a start of 2048 is offset 1048576.
    p.Offset = static_cast<std::int64_t>(blkid_partition_get_start(part)) * 512;
    p.Size = static_cast<std::int64_t>(blkid_partition_get_size(part)) * 512;
    // What the partition holds, probed inside its window only.
    file.Include(p.Offset, p.Size);
    TProbe inner(blkid_new_probe(), &blkid_free_probe);
    if (inner && blkid_probe_set_device(inner.get(), file.Fd(), p.Offset, p.Size) == 0) {
      blkid_probe_enable_superblocks(inner.get(), 1);
      blkid_probe_set_superblocks_flags(inner.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
      if (blkid_do_safeprobe(inner.get()) == 0) {
        const char* v = nullptr;
        if (blkid_probe_lookup_value(inner.get(), "TYPE", &v, nullptr) == 0 && v) p.Type = v;
        if (blkid_probe_lookup_value(inner.get(), "LABEL", &v, nullptr) == 0 && v) p.Label = v;
      }
    }
    out.push_back(p);
  }
  return out;
}

std::string FileSystemDisplayName(const std::string& AType, const std::string& AVersion) {
  if (AType == "ntfs") return "NTFS";
  // For vfat the version, such as "FAT32", is the name shown.
  if (AType == "vfat") return AVersion.empty() ? "FAT" : AVersion;
  if (AType == "exfat") return "exFAT";
  return AType;
}

std::string DescribeContents(const TProbeResult& AResult) {
  if (!AResult.PartitionTable.empty()) {
    // "dos" reads as "an MBR", "gpt" as "a GPT", and any other type as "a " followed by its name.
    const std::string table = AResult.PartitionTable == "dos" ? "an MBR" : AResult.PartitionTable == "gpt" ? "a GPT"
                                                                                                          : "a " + AResult.PartitionTable;
    // Two partitions in a GPT give "it holds a GPT partition table with 2 partitions".
    return "it holds " + table + " partition table with " + std::to_string(AResult.Partitions) +
           (AResult.Partitions == 1 ? " partition" : " partitions");
  }
  // Without a table or a type there is nothing to say, so the text is empty.
  if (AResult.Type.empty()) return {};
  const std::string name = FileSystemDisplayName(AResult.Type, AResult.Version);
  if (name == "swap") return "it is a swap area";
  if (name == "crypto_LUKS") return "it is a LUKS-encrypted volume (open it with cryptsetup first)";
  // The article follows the first letter: "exFAT" gives "an exFAT", "NTFS" gives "a NTFS". name is
  // never empty here, since Type is not and no display name is empty.
  const bool vowel = std::string("aeiouAEIOU").find(name[0]) != std::string::npos;
  return std::string("it holds ") + (vowel ? "an " : "a ") + name + " file system" +
         (AResult.Label.empty() ? "" : " labelled \"" + AResult.Label + "\"");
}

} // namespace velmoran::platform
