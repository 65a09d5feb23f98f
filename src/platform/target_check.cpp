#include "platform/target_check.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace velmoran::platform {

std::optional<std::string> TargetProblem(const std::string& ADir) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(ADir).lexically_normal();
  // The folder itself, or the nearest existing folder above it, in which
  // the missing ones will be made.
  fs::path existing = dir;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return "\"" + existing.string() + "\" cannot be reached: " + std::strerror(errno) + ".";
    if (!existing.has_relative_path()) break;
    existing = existing.parent_path();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (existing == dir) return "\"" + dir.string() + "\" is a file, not a folder.";
    return "\"" + dir.string() + "\" cannot be made: \"" + existing.string() + "\" is a file, not a folder.";
  }
  struct statvfs vfs {};
  if (::statvfs(existing.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
    return "\"" + existing.string() + "\" is on a read-only file system.";
  if (::access(existing.c_str(), W_OK | X_OK) != 0)
    return existing == dir ? "\"" + dir.string() + "\" cannot be written: " + std::strerror(errno) + "."
                           : "\"" + dir.string() + "\" cannot be made in \"" + existing.string() +
                                 "\": " + std::strerror(errno) + ".";
  // Rights say yes to root on /proc or /sys, which take no files. Told by
  // the file system's type, without writing anything: the folder may yet
  // turn out to be on the volume being read.
  struct statfs fsInfo {};
  if (::statfs(existing.c_str(), &fsInfo) == 0) {
    struct TPseudo {
      unsigned long Magic;
      const char* Name;
    };
    static const TPseudo pseudo[] = {
        {0x9fa0, "proc"},         {0x62656572, "sysfs"},   {0x1cd1, "devpts"},     {0x27e0eb, "cgroup"},
        {0x63677270, "cgroup2"},  {0x64626720, "debugfs"}, {0x74726163, "tracefs"}, {0x73636673, "securityfs"},
        {0x62656570, "configfs"}, {0xcafe4a11, "bpf"},     {0x6165676c, "pstore"},  {0xde5e81e4, "efivarfs"},
    };
    for (const auto& p : pseudo)
      if (static_cast<unsigned long>(fsInfo.f_type) == p.Magic)
        return "\"" + existing.string() + "\" is on the " + p.Name + " file system, which holds no files of its own.";
  }
  return std::nullopt;
}

} // namespace velmoran::platform
