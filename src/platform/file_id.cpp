/*
 * Works out which file a path stands for through stat: a block device by the device number it
 * names, a regular file by its device and inode. FilesBehind gathers every identity whose bytes a
 * source delivers: the path itself, the further files ImageFiles reports for an image, and for a
 * loop device the image found through sysfs.
 */
#include "platform/file_id.h"

#include "platform/disk_images.h"

#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace velmoran::platform {

std::optional<TFileId> FileIdOf(const struct stat& AStat) {
  // Inode stays 0 for block devices, so two nodes of one device compare equal.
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

namespace {

std::string SysBlock(std::uint64_t ADevice) {
  const auto device = static_cast<dev_t>(ADevice);
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::optional<std::string> FirstLine(const std::string& AFile) {
  std::ifstream in(AFile);
  std::string line;
  // A missing or unreadable file, or an empty first line, gives nullopt; a device that is not a
  // loop device has no such file.
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

} // namespace

std::optional<std::string> LoopBackingFile(std::uint64_t ADevice) {
  return FirstLine(SysBlock(ADevice) + "/loop/backing_file");
}

std::vector<TFileId> FilesBehind(const std::string& APath) {
  std::vector<TFileId> out;
  const auto id = FileIdOf(APath);
  if (!id) return out;
  out.push_back(*id);
  // Every file a disk image in pieces or layers reads.
  for (const std::string& file : ImageFiles(APath))
    if (const auto piece = FileIdOf(file)) out.push_back(*piece);
  if (id->BlockDevice) {
    // A loop device, or a partition of one (its disk holds the file).
    auto backing = LoopBackingFile(id->Device);
    // A partition's sysfs directory lies inside its disk's, so ".." reaches the loop file of the
    // whole loop disk.
    if (!backing) backing = FirstLine(SysBlock(id->Device) + "/../loop/backing_file");
    if (backing)
      if (const auto image = FileIdOf(*backing)) out.push_back(*image);
  }
  return out;
}

} // namespace velmoran::platform
