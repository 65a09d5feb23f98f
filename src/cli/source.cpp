#include "cli/source.h"

#include <stdexcept>
#include <sys/stat.h>

namespace velmoran::cli {

TSource::TSource(const std::string& ASource) {
  auto& table = platform::DriveTable::Instance();
  if (platform::DriveTable::LetterOf(ASource) && table.PathOf(ASource)) {
    FDrive = std::string{*platform::DriveTable::LetterOf(ASource), ':'};
    return;
  }
  struct stat st {};
  if (::stat(ASource.c_str(), &st) != 0)
    throw std::runtime_error("No drive or file named \"" + ASource +
                             "\". Give the path of an NTFS image or block device, or a drive name such as X:.");
  if (S_ISDIR(st.st_mode))
    throw std::runtime_error("\"" + ASource + "\" is a folder. Give the path of an NTFS image or block device.");
  FAttached = std::make_unique<platform::ScopedDrive>(ASource);
  FDrive = FAttached->Name();
}

} // namespace velmoran::cli
