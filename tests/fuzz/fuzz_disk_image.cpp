// What a file says of itself as a disk image: its format, told by its
// first and last bytes, and for an EWF segment whether its chain of
// sections ends the set. The bytes are written to a file of this process.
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
  return 0;
}
