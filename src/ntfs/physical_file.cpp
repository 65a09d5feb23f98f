#include "ntfs/physical_file.h"

#include <algorithm>
#include <cstring>

#include "ntfs/exceptions.h"
#include "platform/drive_table.h"

namespace velmoran {

std::unique_ptr<platform::RawDevice> TPhysicalFile::OpenDrive(const std::string& AName) {
  auto& table = platform::DriveTable::Instance();
  const auto path = table.PathOf(AName);
  if (!path) return nullptr;
  if (const auto [offset, size] = table.WindowOf(AName); size > 0) return platform::OpenRawDeviceWindow(*path, offset, size);
  return platform::OpenRawDeviceReadOnly(*path);
}

TPhysicalFile::TPhysicalFile(const std::string& AName, TDeviceOpener AOpener)
    : FCacheBuf(static_cast<std::int32_t>(CacheSize)), FName(AName), FOpener(std::move(AOpener)) {}

void TPhysicalFile::Open() {
  if (IsOpened()) return;
  FHandle = FOpener(FName);
  if (!FHandle) throw NoDriveException();
}

std::int64_t TPhysicalFile::CopyRange(std::int64_t AOffset, std::int64_t ASize, int AFd, std::int64_t AOutPos) {
  Open();
  if (!IsOpened()) return -1;
  return FHandle->CopyTo(AOffset, ASize, AFd, AOutPos);
}

bool TPhysicalFile::Exists(const std::string& AName) { return OpenDrive(AName) != nullptr; }

std::int64_t TPhysicalFile::Read(std::int64_t AOffset, std::int64_t ASize, void* ADest) {
  Open();
  auto* dest = static_cast<std::byte*>(ADest);
  std::int64_t pos = AOffset;
  std::int64_t remainder = ASize;
  std::int64_t delivered = 0;
  // A request of a page or more that starts outside the window (a cluster
  // or more of a file, the $MFT a megabyte at a time) goes straight to the
  // destination; smaller ones are served through the window.
  const bool direct = ASize >= 4096 && (pos < FCacheStart || pos - FCacheStart >= FCacheSize);
  while (remainder > 0) {
    if (direct) {
      if (pos < 0) break;
      const std::int64_t got = FHandle->ReadAt(pos, {reinterpret_cast<std::byte*>(dest), static_cast<std::size_t>(remainder)});
      if (got <= 0) break;
      dest += got;
      pos += got;
      remainder -= got;
      delivered += got;
      if (got < remainder) break; // the end of the device
      continue;
    }
    if (pos < FCacheStart || pos - FCacheStart >= FCacheSize) {
      // Refill the window at exactly the requested position. A failed
      // refill leaves the previous window as it was.
      if (pos < 0) break;
      constexpr std::int64_t kPage = 4096;
      const bool random = FCacheSize > 0 && FWindowHits <= 1 && remainder < kPage;
      const std::int64_t fill = random ? kPage : CacheSize;
      const std::int64_t got = FHandle->ReadAt(pos, FCacheBuf.Bytes().first(static_cast<std::size_t>(fill)));
      if (got <= 0) break;
      FCacheStart = pos;
      FCacheSize = got;
      FWindowHits = 0;
      continue;
    }
    if (pos == AOffset) ++FWindowHits;
    const std::int64_t inWindow = FCacheSize - (pos - FCacheStart);
    const std::int64_t n = std::min(remainder, inWindow);
    std::memcpy(dest, FCacheBuf.Ptr() + (pos - FCacheStart), static_cast<std::size_t>(n));
    dest += n;
    pos += n;
    remainder -= n;
    delivered += n;
  }
  return delivered;
}

std::int64_t TPhysicalFile::Size() {
  Open();
  return std::max<std::int64_t>(FHandle->SizeBytes(), 0);
}

} // namespace velmoran
