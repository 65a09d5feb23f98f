// The stream over a raw volume, opened by drive name, with one 64 KiB read
// window. The engine reads records of about 1 KiB and single clusters close
// together; the window turns them into one device read per 64 KiB.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ntfs/memory_ex.h"
#include "ntfs/stream_ex.h"
#include "platform/raw_device.h"

namespace velmoran {

class TPhysicalFile final : public IStreamEx {
public:
  static constexpr std::int64_t CacheSize = 65536;

  // Opens the device behind a drive name, read-only; nullptr if it cannot.
  using TDeviceOpener = std::function<std::unique_ptr<platform::RawDevice>(const std::string&)>;
  static std::unique_ptr<platform::RawDevice> OpenDrive(const std::string& AName);

  // Nothing is opened until the first Read or Size.
  explicit TPhysicalFile(const std::string& AName, TDeviceOpener AOpener = &OpenDrive);

  std::int64_t Read(std::int64_t AOffset, std::int64_t ASize, void* ADest) override;
  std::int64_t Size() override;
  // Device bytes straight into a file, at AOutPos.
  std::int64_t CopyRange(std::int64_t AOffset, std::int64_t ASize, int AFd, std::int64_t AOutPos);

  static bool Exists(const std::string& AName);

private:
  void Open();
  void Close() { FHandle.reset(); }
  bool IsOpened() const { return FHandle != nullptr; }

  TMemBlock FCacheBuf;
  std::int64_t FCacheStart = 0;
  std::int64_t FCacheSize = 0;
  // Reads served by the current window. A window that served only the read
  // that filled it tells of random access (records of scattered files): the
  // next refill then reads one page instead of a full window.
  std::int64_t FWindowHits = 0;
  std::string FName;
  std::unique_ptr<platform::RawDevice> FHandle;
  TDeviceOpener FOpener;
};

} // namespace velmoran
