// Read-only streams with random access by 64-bit position. The raw volume, an
// attribute's value, a block of memory and a slice of another stream are all
// read through IStreamEx. A short count is the only sign of a failed read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ntfs/memory_ex.h"
#include "platform/raw_device.h"

namespace velmoran {

class IStreamEx {
public:
  virtual ~IStreamEx() = default;
  // Copies up to ASize bytes from byte APos to ADest; returns the count
  // delivered (0 when nothing could be read).
  virtual std::int64_t Read(std::int64_t APos, std::int64_t ASize, void* ADest) = 0;
  virtual std::int64_t Size() = 0;
  // The first position at which the stream found its data damaged (and
  // delivered zeros instead), or -1. Only decoded streams can tell.
  virtual std::int64_t DamagedAt() const { return -1; }
  // The first position whose bytes the device did not deliver (an I/O error
  // or the end of an image) and that the stream filled with zeros, or -1.
  // Streams that only return short counts never set it.
  virtual std::int64_t UnreadAt() const { return -1; }
  // Copies up to ASize bytes from APos into the open file AFd at the same
  // position, inside the kernel where the bytes lie plainly on the device.
  // Returns the bytes copied (which may be fewer), or -1 when this stretch
  // must be read and written instead.
  virtual std::int64_t CopyToFile(std::int64_t APos, std::int64_t ASize, int AFd) {
    (void)APos, (void)ASize, (void)AFd;
    return -1;
  }
  // How many bytes from the start a read can deliver at most.
  virtual std::int64_t ReadableSize() { return Size(); }
  // Forgets what UnreadAt tells, so that a caller can learn of one read.
  virtual void ClearUnread() {}

  std::int64_t Read(std::int64_t APos, std::span<std::byte> ADest) {
    return Read(APos, static_cast<std::int64_t>(ADest.size()), ADest.data());
  }
};

// A counted reference: a stream lives while anyone holds one, and holds its
// own reference to whatever it wraps.
using PStreamEx = std::shared_ptr<IStreamEx>;

class TNullStreamEx final : public IStreamEx {
public:
  std::int64_t Read(std::int64_t, std::int64_t, void*) override { return 0; }
  std::int64_t Size() override { return 0; }
};

// A private copy of a block of memory.
class TMemoryStreamEx final : public IStreamEx {
public:
  TMemoryStreamEx(const void* AData, std::int32_t ADataSize);
  std::int64_t Read(std::int64_t APos, std::int64_t ASize, void* ADest) override;
  std::int64_t Size() override { return FData.Size(); }

private:
  TMemBlock FData;
};

// A file opened for reading only; a disk image in a container format is
// read as the disk it holds.
class TFileStreamEx final : public IStreamEx {
public:
  explicit TFileStreamEx(const std::string& AFileName);
  ~TFileStreamEx() override;
  TFileStreamEx(const TFileStreamEx&) = delete;
  TFileStreamEx& operator=(const TFileStreamEx&) = delete;
  std::int64_t Read(std::int64_t APos, std::int64_t ASize, void* ADest) override;
  std::int64_t Size() override;

private:
  std::unique_ptr<platform::RawDevice> FDevice;
};

// The part of another stream from FOffset on: to its end, or FLength bytes.
class TProxyStreamEx final : public IStreamEx {
public:
  TProxyStreamEx(PStreamEx AStream, std::int64_t AOffset, std::int64_t ALength = -1)
      : FStream(std::move(AStream)), FOffset(AOffset), FLength(ALength) {}
  std::int64_t Read(std::int64_t APos, std::int64_t ASize, void* ADest) override;
  std::int64_t Size() override {
    const std::int64_t rest = FStream->Size() - FOffset;
    return FLength >= 0 && FLength < rest ? FLength : rest;
  }

private:
  PStreamEx FStream;
  std::int64_t FOffset;
  std::int64_t FLength;
};

class StreamEx {
public:
  // The one shared empty stream.
  static PStreamEx Null();
  static PStreamEx GetMemoryStream(const void* AData, std::int32_t ADataSize);
  // ALength: the slice's length; -1 to the end of AStream.
  static PStreamEx GetProxyStream(PStreamEx AStream, std::int64_t AOffset, std::int64_t ALength = -1);
  static PStreamEx GetFileStream(const std::string& AFileName);
};

} // namespace velmoran
