/*
 * Implements the read paths of the stream types. A memory stream copies its block when built, a
 * file stream reads its raw device in a loop until the device stops delivering, and a slice shifts
 * each position by its offset and clips sizes to its length before passing the read to the stream
 * it wraps. GetProxyStream and GetFileStream check their arguments and throw before building
 * anything. Null hands every caller the same empty stream.
 */
#include "ntfs/stream_ex.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exception.h"

namespace velmoran {

TMemoryStreamEx::TMemoryStreamEx(const void* AData, std::int32_t ADataSize) : FData(ADataSize) {
  if (FData.Size() > 0) std::memcpy(FData.Ptr(), AData, static_cast<std::size_t>(FData.Size()));
}

std::int64_t TMemoryStreamEx::Read(std::int64_t APos, std::int64_t ASize, void* ADest) {
  const std::int64_t size = FData.Size();
  // A position out of range or a size of 0 or less delivers 0. A read reaching past the end is
  // clipped: with size 100, APos 90 and ASize 20, it copies 10 bytes.
  if (APos < 0 || APos >= size || ASize <= 0) return 0;
  if (ASize > size - APos) ASize = size - APos;
  std::memcpy(ADest, FData.Ptr() + APos, static_cast<std::size_t>(ASize));
  return ASize;
}

TFileStreamEx::TFileStreamEx(const std::string& AFileName) : FDevice(platform::OpenRawDeviceReadOnly(AFileName)) {
  if (!FDevice) throw Exception("GetFileStream: File cannot be opened.");
}

TFileStreamEx::~TFileStreamEx() = default;

// Returns what the file delivered: a short read at the end of the file is a
// short count, never a full count over bytes that were not read.
std::int64_t TFileStreamEx::Read(std::int64_t APos, std::int64_t ASize, void* ADest) {
  if (APos < 0 || ASize <= 0) return 0;
  auto* dest = static_cast<std::byte*>(ADest);
  std::int64_t done = 0;
  while (done < ASize) {
    const std::int64_t n = FDevice->ReadAt(APos + done, {dest + done, static_cast<std::size_t>(ASize - done)});
    // A return of 0 or less ends the loop, so an error or the device's end leaves done at what was
    // delivered.
    if (n <= 0) break;
    done += n;
  }
  return done;
}

// A negative device size reads as 0.
std::int64_t TFileStreamEx::Size() { return std::max<std::int64_t>(FDevice->SizeBytes(), 0); }

std::int64_t TProxyStreamEx::Read(std::int64_t APos, std::int64_t ASize, void* ADest) {
  // Positions before the slice, or past what 64 bits can name, deliver nothing.
  if (APos < 0 || APos > INT64_MAX - FOffset) return 0;
  if (FLength >= 0) {
    if (APos >= FLength) return 0;
    // FLength - APos is positive here, since APos < FLength.
    ASize = std::min(ASize, FLength - APos);
  }
  return FStream->Read(APos + FOffset, ASize, ADest);
}

PStreamEx StreamEx::Null() {
  static const PStreamEx null = std::make_shared<TNullStreamEx>();
  return null;
}

PStreamEx StreamEx::GetMemoryStream(const void* AData, std::int32_t ADataSize) {
  return std::make_shared<TMemoryStreamEx>(AData, ADataSize);
}

PStreamEx StreamEx::GetProxyStream(PStreamEx AStream, std::int64_t AOffset, std::int64_t ALength) {
  if (!AStream) throw Exception("GetProxyStream: Source stream cannot be null.");
  // An offset equal to the source's size is accepted and gives an empty slice.
  if (AOffset < 0 || AOffset > AStream->Size())
    throw Exception("GetProxyStream: Incorrect offset value.");
  return std::make_shared<TProxyStreamEx>(std::move(AStream), AOffset, ALength);
}

PStreamEx StreamEx::GetFileStream(const std::string& AFileName) {
  struct stat st {};
  if (::stat(AFileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    throw Exception("GetFileStream: File does not exist.");
  return std::make_shared<TFileStreamEx>(AFileName);
}

} // namespace velmoran
