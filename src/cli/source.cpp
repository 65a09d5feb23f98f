#include "cli/source.h"

#include <stdexcept>
#include <sys/stat.h>

#include "platform/raw_device.h"

namespace velmoran::cli {
namespace {
constexpr std::int64_t kBootSectorBytes = 512;
} // namespace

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
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    throw std::runtime_error("\"" + ASource + "\" is neither an image file nor a block device (it is " +
                             (S_ISFIFO(st.st_mode) ? "a pipe" : S_ISCHR(st.st_mode) ? "a character device"
                                                              : S_ISSOCK(st.st_mode) ? "a socket" : "a special file") +
                             "). Save the volume to an image file first, or give its block device.");
  // The size of a block device is known only once it is opened.
  std::int64_t size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
  if (S_ISBLK(st.st_mode))
    if (auto device = platform::OpenRawDeviceReadOnly(ASource)) size = device->SizeBytes();
  if (size == 0)
    throw std::runtime_error("\"" + ASource + "\" is empty: there is no volume to scan" +
                             (S_ISBLK(st.st_mode) ? " (is the medium inserted?)." : "."));
  if (size > 0 && size < kBootSectorBytes)
    throw std::runtime_error("\"" + ASource + "\" holds only " + std::to_string(size) +
                             " bytes, too few for an NTFS boot sector: it is not a volume image.");
  FAttached = std::make_unique<platform::ScopedDrive>(ASource);
  FDrive = FAttached->Name();
}

} // namespace velmoran::cli
