// Tracked memory blocks. Every buffer of the NTFS engine comes from here and
// is counted in one process-wide byte counter, which must be back at 0 when
// the program ends; anything else is a leak and is reported.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

namespace velmoran {

using TMemPtr = std::byte*;

struct TMem {
  TMemPtr Ptr = nullptr;
  std::int32_t Size = 0;
};

class MemoryEx {
public:
  // A zero-filled block of ASize bytes; empty for 0 or less.
  static TMem AllocMem(std::int32_t ASize);
  // Frees a block that holds memory and leaves it empty.
  static void FreeMem(TMem& AData);
  // Reallocates keeping the contents (new bytes are zero); 0 frees.
  static void ResizeMem(TMem& AData, std::int32_t ASize);
  // Bytes currently allocated through MemoryEx.
  static std::int64_t AllocatedBytes();

  // Reports a leak if the counter is not 0: "Memory leak: <bytes>". Programs
  // without a window report on standard error; the GUI installs a reporter
  // that shows a warning box.
  static void CheckMemoryLeak();
  using TLeakReporter = std::function<void(const std::string& AText)>;
  static void SetLeakReporter(TLeakReporter AReporter);

private:
  static std::atomic<std::int64_t> FAllocated;
};

// Owns one MemoryEx block and frees it on every way out.
class TMemBlock {
public:
  TMemBlock() = default;
  explicit TMemBlock(std::int32_t ASize) : FMem(MemoryEx::AllocMem(ASize)) {}
  ~TMemBlock() { MemoryEx::FreeMem(FMem); }
  TMemBlock(TMemBlock&& other) noexcept : FMem(std::exchange(other.FMem, TMem{})) {}
  TMemBlock& operator=(TMemBlock&& other) noexcept {
    if (this != &other) {
      MemoryEx::FreeMem(FMem);
      FMem = std::exchange(other.FMem, TMem{});
    }
    return *this;
  }
  TMemBlock(const TMemBlock&) = delete;
  TMemBlock& operator=(const TMemBlock&) = delete;

  TMemPtr Ptr() const { return FMem.Ptr; }
  std::int32_t Size() const { return FMem.Size; }
  std::span<std::byte> Bytes() const {
    return {FMem.Ptr, static_cast<std::size_t>(FMem.Size)};
  }
  void Resize(std::int32_t ASize) { MemoryEx::ResizeMem(FMem, ASize); }
  TMem& Mem() { return FMem; }

private:
  TMem FMem;
};

} // namespace velmoran
