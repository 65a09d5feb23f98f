// Memory for the hundreds of thousands of small records of a scan, without
// a heap header on each: fixed-size blocks from slabs (TSlabPool) and
// blocks of any size bumped out of chunks that go all at once (TArena).
// Address sanitizer builds take every block from the heap, so that it still
// sees each one's lifetime.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace velmoran {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoolsUseTheHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPoolsUseTheHeap = true;
#else
inline constexpr bool kPoolsUseTheHeap = false;
#endif
#else
inline constexpr bool kPoolsUseTheHeap = false;
#endif

// Blocks of one size; freed blocks are reused, and the slabs go back to
// the heap when the last block does.
class TSlabPool {
public:
  explicit TSlabPool(std::size_t ABlockBytes, std::size_t ASlabBlocks = 4096);
  TSlabPool(const TSlabPool&) = delete;
  TSlabPool& operator=(const TSlabPool&) = delete;
  void* Take();
  void Give(void* ABlock) noexcept;
  std::size_t Live() const { return FLive; }

private:
  std::size_t FBlockBytes;
  std::size_t FSlabBlocks;
  std::vector<std::unique_ptr<std::byte[]>> FSlabs;
  std::size_t FNext = 0; // blocks handed out of the last slab
  void* FFree = nullptr;
  std::size_t FLive = 0;
};

// Blocks of any size, 8-byte aligned, freed together with the arena.
class TArena {
public:
  TArena() = default;
  TArena(TArena&& AOther) noexcept { *this = std::move(AOther); }
  TArena& operator=(TArena&& AOther) noexcept;
  TArena(const TArena&) = delete;
  TArena& operator=(const TArena&) = delete;
  ~TArena() { Clear(); }
  void* Take(std::size_t ABytes);
  // Frees every block at once.
  void Clear() noexcept;

private:
  static constexpr std::size_t kChunkBytes = 256 << 10; // mapped apart from the heap
  std::vector<std::unique_ptr<std::byte[]>> FChunks;
  std::vector<void*> FHeapBlocks; // sanitizer builds only
  std::size_t FUsed = kChunkBytes; // in the last chunk
};

// An array that grows in chunks of 256 KiB: it never copies itself while
// growing (as a vector does, holding twice its size for the moment), and
// its chunks are large enough that the allocator maps them on their own, so
// that freeing them returns their memory instead of leaving holes in the
// heap.
template <class T>
class TChunkedArray {
public:
  static constexpr std::size_t kPerChunk = (256u << 10) / sizeof(T);
  void push_back(const T& AValue) {
    if (FSize == FChunks.size() * kPerChunk) FChunks.emplace_back(new T[kPerChunk]);
    FChunks.back()[FSize++ % kPerChunk] = AValue;
  }
  T& operator[](std::size_t i) { return FChunks[i / kPerChunk][i % kPerChunk]; }
  const T& operator[](std::size_t i) const { return FChunks[i / kPerChunk][i % kPerChunk]; }
  std::size_t size() const { return FSize; }
  bool empty() const { return FSize == 0; }
  void clear() {
    std::vector<std::unique_ptr<T[]>>().swap(FChunks);
    FSize = 0;
  }

private:
  std::vector<std::unique_ptr<T[]>> FChunks;
  std::size_t FSize = 0;
};

} // namespace velmoran
