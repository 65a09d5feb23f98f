/*
 * Maps paths to drive names and free space. DriveOfPath and FreeBytesAvailable both fall back on
 * NearestExistingFolder, so a path whose folders do not exist yet still resolves to the volume
 * that would hold it. A path with a Windows drive part is answered from its text alone.
 */
#include "platform/paths.h"

#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/drive_table.h"

namespace velmoran::platform {
namespace {

// "X:" for a path with a drive letter, the \\server\share of a UNC path,
// empty otherwise.
std::string WindowsDrivePart(const std::string& APath) {
  // Any character before the colon counts as a letter, so "C:\x" and "c:" both give their first
  // two characters.
  if (APath.size() >= 2 && APath[1] == ':') return APath.substr(0, 2);
  if (APath.size() >= 2 && APath[0] == '\\' && APath[1] == '\\') {
    const auto server = APath.find('\\', 2);
    if (server == std::string::npos) return APath;
    // For "\\srv\share\dir" the cut falls at the third backslash and gives "\\srv\share"; with no
    // backslash after the share, find gives npos and the whole path is returned.
    return APath.substr(0, APath.find('\\', server + 1));
  }
  return {};
}

} // namespace

std::string NearestExistingFolder(const std::string& APath) {
  std::filesystem::path p = std::filesystem::path(APath).lexically_normal();
  if (p.is_relative()) p = std::filesystem::current_path() / p;
  while (true) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return p.string();
    if (!p.has_relative_path()) return p.string();
    p = p.parent_path();
  }
}

std::string DriveOfPath(const std::string& APath) {
  const std::string windows = WindowsDrivePart(APath);
  if (!windows.empty()) return windows;
  if (APath.empty()) return {};
  struct stat st {};
  if (::stat(NearestExistingFolder(APath).c_str(), &st) != 0) return {};
  if (const auto letter = DriveTable::Instance().LetterOfDevice(st.st_dev)) return std::string{*letter, ':'};
  // A device with no letter is named by its device number, which no "X:" string can equal.
  return "#dev:" + std::to_string(static_cast<unsigned long long>(st.st_dev));
}

std::int64_t FreeBytesAvailable(const std::string& APath) {
  if (!WindowsDrivePart(APath).empty()) return -1; // no such drives here
  struct statvfs vfs {};
  // The path itself first: it exists as soon as the first file is written.
  if (::statvfs(APath.c_str(), &vfs) != 0 && ::statvfs(NearestExistingFolder(APath).c_str(), &vfs) != 0) return -1;
  std::uint64_t bytes = 0;
  // f_bavail counts fragments of f_frsize bytes free to unprivileged users; a product that
  // overflows or exceeds INT64_MAX is clamped instead of wrapping.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize), &bytes) ||
      bytes > static_cast<std::uint64_t>(INT64_MAX))
    return INT64_MAX;
  return static_cast<std::int64_t>(bytes);
}

} // namespace velmoran::platform
