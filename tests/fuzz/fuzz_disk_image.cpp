// What a file says of itself as a disk image: its format, told by its
// first and last bytes, for an EWF segment whether its chain of sections
// ends the set, and the disk of a VHD as read without the library. The bytes are written to a file of this process.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/disk_images.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  static const std::string path = "/tmp/velmoran-fuzz-image-" + std::to_string(::getpid()) + ".E01";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(AData),
                                                                 static_cast<std::streamsize>(ASize));
  (void)velmoran::platform::DetectImageFormat(path);
  (void)velmoran::platform::IsLastEwfSegment(path);
  // As a fixed or dynamic VHD: its footer, header and block table, and
  // reads through them.
  std::string problem;
  if (auto vhd = velmoran::platform::OpenFixedOrDynamicVhd(path, problem)) {
    std::byte buffer[4096];
    const std::int64_t size = vhd->SizeBytes();
    for (const std::int64_t at : {std::int64_t{0}, size / 2, size - 100})
      (void)vhd->ReadAt(at, buffer);
  }
  return 0;
}
