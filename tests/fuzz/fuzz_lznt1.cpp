// The LZNT1 decoder on any bytes, into outputs of a unit's size and smaller.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ntfs/lznt1.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  static std::vector<std::byte> out(65536);
  const auto r = Lznt1Decompress(in, out);
  if (r.Written > out.size()) __builtin_trap();
  std::vector<std::byte> small(size % 5000);
  (void)Lznt1Decompress(in, small);
  return 0;
}
