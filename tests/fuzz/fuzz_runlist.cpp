// Run-list decoding alone: any bytes as mapping pairs, decoded twice (as a
// second extent would be), then looked up and read through a small volume.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ntfs/run_list.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto runs = MFTRunList::New();
  runs->Decompress(bytes);
  runs->Decompress(bytes.subspan(size / 2));
  for (std::int32_t i = 0; i < runs->ItemCount(); ++i) {
    const auto r = runs->Item(i);
    (void)runs->VCN2LCN(r.VCN);
    (void)runs->VCN2LCN(r.VCN + r.Length);
  }
  static const std::vector<std::byte> volumeBytes(64 * 512, std::byte{0x5A});
  auto volume = StreamEx::GetMemoryStream(volumeBytes.data(), static_cast<std::int32_t>(volumeBytes.size()));
  const std::int64_t dataSize = std::min<std::int64_t>(runs->VCNCount(), 256) * 512 + 100;
  TMFTRunListStream stream(volume, 512, runs, dataSize);
  std::vector<std::byte> buf(4096);
  for (std::int64_t pos = 0; pos < dataSize; pos += 3000) stream.Read(pos, static_cast<std::int64_t>(buf.size()), buf.data());
  stream.Read(7, 100, buf.data());
  return 0;
}
