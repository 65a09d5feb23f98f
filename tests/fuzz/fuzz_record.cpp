// One damaged MFT record (and up to three after it, which it may name as
// extension records) through node loading, attribute search, run-list
// building and data streams, inside an otherwise sound volume.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ntfs/attribute.h"
#include "ntfs/volume.h"
#include "support/volume_builder.h"

using namespace velmoran;

namespace {

// The fuzz input overwrites MFT records from this number on, and records 16 to 19 are loaded.
constexpr std::int64_t kFirst = 16;

// The sound volume is built once and copied for each input, so every run starts from the same
// image.
const test::Bytes& Template() {
  static const test::Bytes image = test::VolumeBuilder(32).Build();
  return image;
}

// Walks every attribute of the node. Then, for each of three types, it takes up to 8 matches,
// building each one's run list and reading its stream at the start and at Size()-10, a read that
// runs past the end.
void Exercise(PNTFSNode node) {
  {
    TAttributeSearch all(node);
    for (bool ok = all.FindFirst(0); ok; ok = all.FindNext()) (void)NTFSAttribute::GetDataSize(all.Rec());
  }
  for (ATTRIBUTE_TYPE_CODE type : {ATTR_DATA, ATTR_FILE_NAME, ATTR_STANDARD_INFORMATION}) {
    TAttributeSearch s(node);
    int found = 0;
    for (bool ok = s.FindFirst(type); ok && found < 8; ok = s.FindNext(), ++found) {
      auto runs = MFTRunList::New();
      NTFSAttribute::RunListBuild(s.Rec(), *runs);
      auto stream = NTFSAttribute::GetDataStream(s.Rec());
      std::vector<std::byte> buf(8192);
      stream->Read(0, static_cast<std::int64_t>(buf.size()), buf.data());
      stream->Read(stream->Size() - 10, 100, buf.data());
    }
  }
  (void)NTFSUtils::GetFileName(NTFSAttribute::GetFileNameAttribute(node->Record(), 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::Bytes image = Template();
  // The offset counts MFTLcn in 512-byte units and records as 1024 bytes each.
  const std::size_t at = test::VolumeBuilder::MFTLcn * 512 + kFirst * 1024;
  // At most 4 KiB are copied, which covers records 16 to 19. Empty input leaves the template
  // untouched.
  if (size > 0) std::memcpy(image.data() + at, data, std::min<std::size_t>(size, 4 * 1024));
  PNTFSVolume volume = NTFSVolumeInitFromStream(StreamEx::GetMemoryStream(image.data(), static_cast<std::int32_t>(image.size())));
  // The ref holds the volume while the nodes below are loaded from it.
  TNTFSVolumeRef ref(volume);
  for (std::int64_t n = kFirst; n < kFirst + 4; ++n) {
    TNTFSNodeRef node(volume, MakeMFTRef(n));
    Exercise(node.Get());
  }
  return 0;
}
