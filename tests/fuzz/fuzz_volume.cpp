// Volume initialisation from a memory image (boot sector and a small MFT),
// then the first records as nodes with their data streams.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/exception.h"
#include "ntfs/attribute.h"
#include "ntfs/volume.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PNTFSVolume volume;
  try {
    volume = NTFSVolumeInitFromStream(StreamEx::GetMemoryStream(data, static_cast<std::int32_t>(size)));
  } catch (const Exception&) {
    return 0; // refused: the messages are what users see
  }
  TNTFSVolumeRef ref(volume);
  if (!volume->Initialized) return 0;
  const std::int64_t records = std::min<std::int64_t>(volume->MFTRecordCount, 40);
  std::vector<std::byte> buf(4096);
  for (std::int64_t n = 0; n < records; ++n) {
    TNTFSNodeRef node(volume, MakeMFTRef(n));
    TAttributeSearch s(node.Get());
    if (s.FindFirst(ATTR_DATA)) NTFSAttribute::GetDataStream(s.Rec())->Read(0, static_cast<std::int64_t>(buf.size()), buf.data());
  }
  return 0;
}
