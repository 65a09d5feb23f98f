#include "platform/fs_probe.h"

#include <blkid/blkid.h>
#include <memory>

namespace velmoran::platform {

std::optional<TProbeResult> ProbeSource(const std::string& APath) {
  std::unique_ptr<std::remove_pointer_t<blkid_probe>, decltype(&blkid_free_probe)> probe(
      blkid_new_probe_from_filename(APath.c_str()), &blkid_free_probe);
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

std::string DescribeContents(const TProbeResult& AResult) {
  if (!AResult.PartitionTable.empty()) {
    const std::string table = AResult.PartitionTable == "dos" ? "an MBR" : AResult.PartitionTable == "gpt" ? "a GPT"
                                                                                                          : "a " + AResult.PartitionTable;
    return "it holds " + table + " partition table with " + std::to_string(AResult.Partitions) +
           (AResult.Partitions == 1 ? " partition" : " partitions");
  }
  if (AResult.Type.empty()) return {};
  std::string name = AResult.Type;
  if (name == "vfat") name = AResult.Version.empty() ? "FAT" : AResult.Version;
  else if (name == "exfat") name = "exFAT";
  else if (name == "ntfs") name = "NTFS";
  else if (name == "swap") return "it is a swap area";
  else if (name == "crypto_LUKS") return "it is a LUKS-encrypted volume (open it with cryptsetup first)";
  const bool vowel = std::string("aeiouAEIOU").find(name[0]) != std::string::npos;
  return std::string("it holds ") + (vowel ? "an " : "a ") + name + " file system" +
         (AResult.Label.empty() ? "" : " labelled \"" + AResult.Label + "\"");
}

} // namespace velmoran::platform
