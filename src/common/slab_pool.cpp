/*
 * Hands out memory for many small records. TSlabPool carves fixed-size blocks in order from slabs
 * and keeps returned blocks on a free list threaded through the blocks themselves. TArena bumps
 * blocks of any size out of 256 KiB chunks and frees them all together in Clear. When
 * kPoolsUseTheHeap is set, both take every block from operator new instead.
 */
#include "common/slab_pool.h"

#include <algorithm>
#include <new>

namespace velmoran {

TSlabPool::TSlabPool(std::size_t ABlockBytes, std::size_t ASlabBlocks)
    : FBlockBytes(std::max((ABlockBytes + 7) & ~std::size_t{7}, sizeof(void*))), FSlabBlocks(ASlabBlocks) {}

void* TSlabPool::Take() {
  ++FLive;
  if constexpr (kPoolsUseTheHeap) return ::operator new(FBlockBytes);
  if (FFree) {
    void* block = FFree;
    FFree = *static_cast<void**>(block);
    return block;
  }
  if (FSlabs.empty() || FNext == FSlabBlocks) {
    FSlabs.emplace_back(new std::byte[FBlockBytes * FSlabBlocks]);
    FNext = 0;
  }
  return FSlabs.back().get() + FBlockBytes * FNext++;
}

void TSlabPool::Give(void* ABlock) noexcept {
  if (!ABlock) return;
  --FLive;
  if constexpr (kPoolsUseTheHeap) {
    ::operator delete(ABlock);
    return;
  }
  // When the last live block comes back, every slab goes at once, and the next Take starts a fresh
  // slab.
  if (FLive == 0) {
    FSlabs.clear();
    FFree = nullptr;
    FNext = 0;
    return;
  }
  *static_cast<void**>(ABlock) = FFree;
  FFree = ABlock;
}

TArena& TArena::operator=(TArena&& AOther) noexcept {
  if (this == &AOther) return *this;
  Clear();
  FChunks.swap(AOther.FChunks);
  FHeapBlocks.swap(AOther.FHeapBlocks);
  std::swap(FUsed, AOther.FUsed);
  return *this;
}

void TArena::Clear() noexcept {
  for (void* block : FHeapBlocks) ::operator delete(block);
  std::vector<void*>().swap(FHeapBlocks);
  std::vector<std::unique_ptr<std::byte[]>>().swap(FChunks);
  FUsed = kChunkBytes;
}

void* TArena::Take(std::size_t ABytes) {
  ABytes = (ABytes + 7) & ~std::size_t{7};
  if (kPoolsUseTheHeap || ABytes > kChunkBytes / 4) {
    // The slot is pushed before the allocation, so a failing push_back cannot lose a block already
    // allocated.
    FHeapBlocks.push_back(nullptr);
    FHeapBlocks.back() = ::operator new(ABytes);
    return FHeapBlocks.back();
  }
  if (FUsed + ABytes > kChunkBytes) {
    FChunks.emplace_back(new std::byte[kChunkBytes]);
    FUsed = 0;
  }
  void* block = FChunks.back().get() + FUsed;
  FUsed += ABytes;
  return block;
}

} // namespace velmoran
