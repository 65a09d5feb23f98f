#include "platform/fs_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace velmoran::platform {

std::optional<TProbeResult> ProbeSource(const std::string& APath, std::int64_t AOffset, std::int64_t ASize) {
  std::unique_ptr<std::remove_pointer_t<blkid_probe>, decltype(&blkid_free_probe)> probe(nullptr, &blkid_free_probe);
  int fd = -1;
  if (ASize > 0) {
    fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    probe.reset(blkid_new_probe());
    if (probe && blkid_probe_set_device(probe.get(), fd, AOffset, ASize) != 0) probe.reset();
  } else {
    probe.reset(blkid_new_probe_from_filename(APath.c_str()));
  }
  struct CloseFd {
    int fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } closeFd{fd};
  if (!probe) return std::nullopt;
  TProbeResult r;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(),
                                    BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION | BLKID_SUBLKS_UUID);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
  if (blkid_do_safeprobe(probe.get()) == 0) {
    auto value = [&](const char* name) -> std::string {
      const char* data = nullptr;
      return blkid_probe_lookup_value(probe.get(), name, &data, nullptr) == 0 && data ? data : "";
    };
    r.Type = value("TYPE");
    r.Version = value("VERSION");
    r.Label = value("LABEL");
    r.Uuid = value("UUID");
    r.PartitionTable = value("PTTYPE");
  }
  if (!r.PartitionTable.empty())
    if (blkid_partlist list = blkid_probe_get_partitions(probe.get())) r.Partitions = blkid_partlist_numof_partitions(list);
  return r;
}

std::vector<TPartition> ListPartitions(const std::string& APath) {
  std::vector<TPartition> out;
  std::unique_ptr<std::remove_pointer_t<blkid_probe>, decltype(&blkid_free_probe)> probe(
      blkid_new_probe_from_filename(APath.c_str()), &blkid_free_probe);
  if (!probe) return out;
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_partlist list = blkid_probe_get_partitions(probe.get());
  if (!list) return out;
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  for (int i = 0; i < blkid_partlist_numof_partitions(list); ++i) {
    blkid_partition part = blkid_partlist_get_partition(list, i);
    TPartition p;
    p.Number = blkid_partition_get_partno(part);
    p.Offset = static_cast<std::int64_t>(blkid_partition_get_start(part)) * 512;
    p.Size = static_cast<std::int64_t>(blkid_partition_get_size(part)) * 512;
    // What the partition holds, probed inside its window only.
    if (fd >= 0) {
      std::unique_ptr<std::remove_pointer_t<blkid_probe>, decltype(&blkid_free_probe)> inner(blkid_new_probe(),
                                                                                             &blkid_free_probe);
      if (inner && blkid_probe_set_device(inner.get(), fd, p.Offset, p.Size) == 0) {
        blkid_probe_enable_superblocks(inner.get(), 1);
        blkid_probe_set_superblocks_flags(inner.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
        if (blkid_do_safeprobe(inner.get()) == 0) {
          const char* v = nullptr;
          if (blkid_probe_lookup_value(inner.get(), "TYPE", &v, nullptr) == 0 && v) p.Type = v;
          if (blkid_probe_lookup_value(inner.get(), "LABEL", &v, nullptr) == 0 && v) p.Label = v;
        }
      }
    }
    out.push_back(p);
  }
  if (fd >= 0) ::close(fd);
  return out;
}

std::string FileSystemDisplayName(const std::string& AType, const std::string& AVersion) {
  if (AType == "ntfs") return "NTFS";
  if (AType == "vfat") return AVersion.empty() ? "FAT" : AVersion;
  if (AType == "exfat") return "exFAT";
  return AType;
}

std::string DescribeContents(const TProbeResult& AResult) {
  if (!AResult.PartitionTable.empty()) {
    const std::string table = AResult.PartitionTable == "dos" ? "an MBR" : AResult.PartitionTable == "gpt" ? "a GPT"
                                                                                                          : "a " + AResult.PartitionTable;
    return "it holds " + table + " partition table with " + std::to_string(AResult.Partitions) +
           (AResult.Partitions == 1 ? " partition" : " partitions");
  }
  if (AResult.Type.empty()) return {};
  const std::string name = FileSystemDisplayName(AResult.Type, AResult.Version);
  if (name == "swap") return "it is a swap area";
  if (name == "crypto_LUKS") return "it is a LUKS-encrypted volume (open it with cryptsetup first)";
  const bool vowel = std::string("aeiouAEIOU").find(name[0]) != std::string::npos;
  return std::string("it holds ") + (vowel ? "an " : "a ") + name + " file system" +
         (AResult.Label.empty() ? "" : " labelled \"" + AResult.Label + "\"");
}

} // namespace velmoran::platform
