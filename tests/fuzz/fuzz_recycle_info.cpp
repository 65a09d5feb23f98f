// The content of a Recycle Bin $I file, in either layout.
#include <cstddef>
#include <cstdint>
#include <span>

#include "recovery/recycle_bin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const auto bytes = std::as_bytes(std::span(AData, ASize));
  if (const auto info = velmoran::ParseRecycleInfo(bytes)) {
    if (info->OriginalPath.empty() || info->OriginalPath.size() > 32768) __builtin_trap();
    (void)velmoran::OriginalName(*info);
  }
  return 0;
}
