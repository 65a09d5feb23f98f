#include "platform/file_id.h"

#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace velmoran::platform {

std::optional<TFileId> FileIdOf(const struct stat& AStat) {
  if (S_ISBLK(AStat.st_mode)) return TFileId{static_cast<std::uint64_t>(AStat.st_rdev), 0, true};
  if (S_ISREG(AStat.st_mode))
    return TFileId{static_cast<std::uint64_t>(AStat.st_dev), static_cast<std::uint64_t>(AStat.st_ino), false};
  return std::nullopt;
}

std::optional<TFileId> FileIdOf(const std::string& APath) {
  struct stat st {};
  if (::stat(APath.c_str(), &st) != 0) return std::nullopt;
  return FileIdOf(st);
}

std::vector<TFileId> FilesBehind(const std::string& APath) {
  std::vector<TFileId> out;
  const auto id = FileIdOf(APath);
  if (!id) return out;
  out.push_back(*id);
  if (id->BlockDevice) {
    // A loop device, or a partition of one (its disk holds the file).
    const auto device = static_cast<dev_t>(id->Device);
    const std::string sys = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    for (const char* where : {"/loop/backing_file", "/../loop/backing_file"}) {
      std::ifstream in(sys + where);
      std::string backing;
      if (in && std::getline(in, backing) && !backing.empty())
        if (const auto image = FileIdOf(backing)) {
          out.push_back(*image);
          break;
        }
    }
  }
  return out;
}

} // namespace velmoran::platform
