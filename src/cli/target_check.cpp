/*
 * Decides whether a folder can receive output. It climbs from the normalized path to the nearest
 * existing entry, and checks that this entry is a folder, is not on a read-only file system, and
 * can be written and searched. It returns a message for the first problem found, or nullopt when
 * there is none.
 */
#include "cli/target_check.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace velmoran::cli {

std::optional<std::string> TargetProblem(const std::string& ADir) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(ADir).lexically_normal();
  // The folder itself, or the nearest existing folder above it, in which
  // the missing ones will be made.
  fs::path existing = dir;
  struct stat st {};
  // A missing entry (ENOENT), or a file standing where a folder should be (ENOTDIR), means the
  // caller would create it, so the loop climbs one level; any other stat error is reported as is.
  while (::stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return "\"" + existing.string() + "\" cannot be reached: " + std::strerror(errno) + ".";
    // Stops once only a root (or nothing) is left to strip.
    if (!existing.has_relative_path()) break;
    existing = existing.parent_path();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (existing == dir) return "\"" + dir.string() + "\" is a file, not a folder.";
    return "\"" + dir.string() + "\" cannot be made: \"" + existing.string() + "\" is a file, not a folder.";
  }
  struct statvfs vfs {};
  // A failed statvfs is not treated as a problem; only the read-only flag is.
  if (::statvfs(existing.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
    return "\"" + existing.string() + "\" is on a read-only file system.";
  // Both bits are needed, because creating entries in a folder takes write and search permission.
  if (::access(existing.c_str(), W_OK | X_OK) != 0)
    return existing == dir ? "\"" + dir.string() + "\" cannot be written: " + std::strerror(errno) + "."
                           : "\"" + dir.string() + "\" cannot be made in \"" + existing.string() +
                                 "\": " + std::strerror(errno) + ".";
  return std::nullopt;
}

} // namespace velmoran::cli
