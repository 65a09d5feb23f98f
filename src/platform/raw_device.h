// Read-only access to a block device or an image file by path. The engine
// sees devices only through this interface; it never opens one for writing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velmoran::platform {

class RawDevice {
public:
  virtual ~RawDevice() = default;
  // Reads up to dest.size() bytes at byte `pos`. Returns the bytes read
  // (fewer at the end of the device), or -1 when the read failed at once.
  virtual std::int64_t ReadAt(std::int64_t pos, std::span<std::byte> dest) = 0;
  // Byte size of a block device, file size of an image; -1 when unknown.
  virtual std::int64_t SizeBytes() = 0;
  // Copies up to ASize bytes at byte APos into the open file AOutFd at
  // AOutPos inside the kernel (copy_file_range, else sendfile), without
  // passing them through this process. Returns the bytes copied, 0 at the end
  // of the device, or -1 when the kernel cannot copy them so (the caller
  // reads and writes instead).
  virtual std::int64_t CopyTo(std::int64_t APos, std::int64_t ASize, int AOutFd, std::int64_t AOutPos) {
    (void)APos, (void)ASize, (void)AOutFd, (void)AOutPos;
    return -1;
  }
};

// Opens a device or image for reading only (never created, truncated or
// written). Returns nullptr when it cannot be opened.
std::unique_ptr<RawDevice> OpenRawDeviceReadOnly(const std::string& path);

// Why the last OpenRawDeviceReadOnly of this thread gave nothing, beyond
// errno, in words for the user (UDisks2's answer), or empty.
std::string LastOpenProblem();

// The same, seen through a window: byte 0 is byte `offset` of the device,
// and nothing past `size` bytes is ever read (a partition of a disk image).
std::unique_ptr<RawDevice> OpenRawDeviceWindow(const std::string& path, std::int64_t offset, std::int64_t size);

} // namespace velmoran::platform
