/*
 * Implements the counted allocator. Every allocation, free and resize adjusts one atomic byte
 * counter. CheckMemoryLeak reports a non-zero total through a replaceable reporter, and a mutex
 * guards that reporter.
 */
#include "ntfs/memory_ex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace velmoran {

std::atomic<std::int64_t> MemoryEx::FAllocated{0};

namespace {

std::mutex& reporterLock() {
  static std::mutex m;
  return m;
}

// The default reporter is a function-local static built on first use, and it writes to standard
// error.
MemoryEx::TLeakReporter& reporter() {
  static MemoryEx::TLeakReporter r = [](const std::string& text) {
    std::fprintf(stderr, "Warning: %s\n", text.c_str());
  };
  return r;
}

} // namespace

TMem MemoryEx::AllocMem(std::int32_t ASize) {
  if (ASize <= 0) return {};
  // calloc provides the zero fill that AllocMem promises.
  void* p = std::calloc(static_cast<std::size_t>(ASize), 1);
  if (!p) throw std::bad_alloc();
  FAllocated += ASize;
  return {static_cast<TMemPtr>(p), ASize};
}

void MemoryEx::FreeMem(TMem& AData) {
  // FreeMem resets the TMem to empty, so a second call on it does nothing.
  if (AData.Ptr == nullptr || AData.Size <= 0) return;
  FAllocated -= AData.Size;
  std::free(AData.Ptr);
  AData = {};
}

void MemoryEx::ResizeMem(TMem& AData, std::int32_t ASize) {
  if (ASize <= 0) {
    FreeMem(AData);
    return;
  }
  if (AData.Ptr == nullptr || AData.Size <= 0) {
    AData = AllocMem(ASize);
    return;
  }
  void* p = std::realloc(AData.Ptr, static_cast<std::size_t>(ASize));
  if (!p) throw std::bad_alloc();
  auto* bytes = static_cast<TMemPtr>(p);
  // realloc leaves grown bytes undefined, and zeroing them keeps the rule that new bytes are zero.
  // The counter then moves by the difference, for example by +60 when a block grows from 100 to
  // 160 bytes.
  if (ASize > AData.Size) std::memset(bytes + AData.Size, 0, static_cast<std::size_t>(ASize - AData.Size));
  FAllocated += static_cast<std::int64_t>(ASize) - AData.Size;
  AData = {bytes, ASize};
}

std::int64_t MemoryEx::AllocatedBytes() { return FAllocated.load(); }

void MemoryEx::CheckMemoryLeak() {
  const std::int64_t bytes = FAllocated.load();
  if (bytes == 0) return;
  // The lock stops a concurrent SetLeakReporter from replacing the function during the call.
  std::lock_guard guard(reporterLock());
  reporter()("Memory leak: " + std::to_string(bytes));
}

void MemoryEx::SetLeakReporter(TLeakReporter AReporter) {
  std::lock_guard guard(reporterLock());
  reporter() = std::move(AReporter);
}

} // namespace velmoran
