// The search of a disk for NTFS volumes, on memory disks made of fixture
// volumes at chosen places.
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "ntfs/volume_search.h"
#include "progress/progress_ex.h"
#include "support/fixtures.h"

namespace velmoran {
namespace {

TEST(VolumeSearch, FindsVolumesAtBoundariesAndByTheirCopies) {
  const std::vector<std::byte> volume = test::BytesOfFile(test::FixtureNamed("ntfs-c512").imagePath);
  const auto size = static_cast<std::int64_t>(volume.size());
  constexpr std::int64_t kMiB = 1 << 20;
  // One volume at 1 MiB, one whose boot sector is zeroed at 1 MiB after
  // it, one at an odd sector that only a look at every sector finds.
  const std::int64_t first = kMiB, second = first + size + kMiB, odd = second + size + kMiB + 7 * 512;
  std::vector<std::byte> disk(static_cast<std::size_t>(odd + size + kMiB));
  for (const std::int64_t at : {first, second, odd})
    std::memcpy(disk.data() + at, volume.data(), volume.size());
  std::memset(disk.data() + second, 0, 512);
  const PStreamEx stream = StreamEx::GetMemoryStream(disk.data(), static_cast<std::int32_t>(disk.size()));

  TProgressLevel level("test", 1, "", 100);
  struct TCase {
    bool every;
    std::vector<std::int64_t> offsets;
  };
  for (const TCase& c : {TCase{false, {first, second}}, TCase{true, {first, second, odd}}}) {
    SCOPED_TRACE(c.every ? "every sector" : "boundaries");
    const auto found = FindNtfsVolumes(stream, c.every);
    ASSERT_EQ(found.size(), c.offsets.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].Offset, c.offsets[i]);
      EXPECT_EQ(found[i].Size, size);
      EXPECT_TRUE(found[i].MFTFound);
      EXPECT_TRUE(found[i].BootSectorCopy);
      EXPECT_EQ(found[i].BootSector, found[i].Offset != second);
    }
  }
  // The volume with the damaged boot sector opens from its copy, label and all.
  EXPECT_EQ(VolumeLabelAt(stream, second, size), VolumeLabelAt(stream, first, size));
  // A disk of zeros holds nothing.
  std::vector<std::byte> zeros(4 * kMiB);
  EXPECT_TRUE(FindNtfsVolumes(StreamEx::GetMemoryStream(zeros.data(), static_cast<std::int32_t>(zeros.size())), true)
                  .empty());
}

} // namespace
} // namespace velmoran
