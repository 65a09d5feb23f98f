// The search of a volume's bytes for MFT records, the records found read
// back as one stream, as the deep scan reads them, and a boot sector made
// again from a found $MFT record, the volume opened through it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/boot_rebuild.h"
#include "ntfs/record_search.h"
#include "ntfs/rescue_map.h"
#include "ntfs/volume.h"
#include "platform/exception.h"
#include "progress/progress_ex.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PStreamEx device = StreamEx::GetMemoryStream(data, static_cast<std::int32_t>(size));
  TProgressLevel level("fuzz", 1, "", 100);
  for (const std::uint32_t recordSize : {1024u, 4096u}) {
    auto fragments = FindFileRecords(*device, 0, static_cast<std::int64_t>(size), recordSize, size % 2 ? 512 : 0);
    TFoundRecordsStream records(device, std::move(fragments), recordSize);
    std::vector<std::byte> buffer(3000);
    const std::int64_t total = std::min<std::int64_t>(records.Size(), 1 << 20);
    for (std::int64_t at = 0; at < total; at += 2999) records.Read(at, 3000, buffer.data());
  }
  // The same bytes as the text of a stopped search, and on with it.
  if (auto search = ParseRecordSearch(std::string_view(reinterpret_cast<const char*>(data), size))) {
    search->Reached = std::min<std::int64_t>(search->Reached, static_cast<std::int64_t>(size));
    ContinueRecordSearch(*device, static_cast<std::int64_t>(size), *search);
    (void)RecordSearchText(*search);
  }
  // The same bytes as a ddrescue map file, and reads through it.
  std::string error;
  if (auto map = ParseRescueMap(std::string_view(reinterpret_cast<const char*>(data), size), error)) {
    const auto shared = std::make_shared<const TRescueMap>(std::move(*map));
    std::vector<std::byte> buffer(4096);
    WithRescueMap(device, shared)->Read(0, static_cast<std::int64_t>(buffer.size()), buffer.data());
    (void)shared->FirstUnrescued(size / 2, 1 << 20);
  }
  if (auto boot = RebuildBootSector(*device)) {
    try {
      TNTFSVolumeRef volume(NTFSVolumeInitFromStream(WithBootSector(device, std::move(*boot))));
    } catch (const Exception&) {
    }
  }
  return 0;
}
