// The lowest layer on real volumes made by mkntfs and ntfs-3g: the boot
// sector's geometry, and record 0 read at the MFT's first cluster.
#include <algorithm>
#include <cstring>
#include <map>
#include <gtest/gtest.h>
#include <vector>

#include "common/byte_reader.h"
#include "ntfs/attribute.h"
#include "ntfs/boot_rebuild.h"
#include "ntfs/exceptions.h"
#include "ntfs/stream_ex.h"
#include "ntfs/ntfs_utils.h"
#include "ntfs/volume.h"
#include "ntfs/on_disk.h"
#include "ntfs/physical_file.h"
#include "platform/drive_table.h"
#include "progress/progress_ex.h"
#include "support/fixtures.h"

namespace velmoran {
namespace {

using test::Fixture;

class FixtureVolume : public ::testing::TestWithParam<std::string> {
protected:
  static void SetUpTestSuite() {
    for (const auto& f : test::AllFixtures()) hashesBefore()[f.name] = test::Sha256OfFile(f.imagePath);
  }
  static void TearDownTestSuite() {
    // The engine opens images read-only: nothing it did may change them.
    for (const auto& f : test::AllFixtures()) EXPECT_EQ(test::Sha256OfFile(f.imagePath), hashesBefore()[f.name]) << f.name;
  }
  static std::map<std::string, std::string>& hashesBefore() {
    static std::map<std::string, std::string> h;
    return h;
  }
  const Fixture& fixture() const { return test::FixtureNamed(GetParam()); }
};

TEST_P(FixtureVolume, BootSectorGivesTheGeometryThatMkntfsReported) {
  const auto& f = fixture();
  platform::ScopedDrive drive(f.imagePath);
  TPhysicalFile dev(drive.Name());
  std::vector<std::byte> boot(NTFS_BOOT_READ_SIZE);
  ASSERT_EQ(dev.Read(0, static_cast<std::int64_t>(boot.size()), boot.data()), static_cast<std::int64_t>(boot.size()));
  const auto bs = readAs<TNTFSBootSector>(boot, 0).value();
  const std::uint64_t clusterSize = std::uint64_t{bs.BytesPerSector} * bs.SectorsPerCluster;
  EXPECT_EQ(std::int64_t{bs.BytesPerSector}, f.geometry.at("sector_size"));
  EXPECT_EQ(clusterSize, f.geometry.at("cluster_size"));
  EXPECT_EQ(NTFSUtils::MFTRecordSizeFromBoot(bs.ClustersPerMFTRecord, clusterSize), f.geometry.at("mft_record_size"));
  EXPECT_EQ(std::int64_t{bs.TotalSectors} >> NTFSUtils::GetSizeBits(bs.SectorsPerCluster), f.geometry.at("total_clusters"));
  EXPECT_EQ(std::int64_t{bs.MFTLcn}, f.geometry.at("mft_lcn"));
}

TEST_P(FixtureVolume, RecordZeroAtTheMFTsFirstClusterIsTheMFTOnceFixedUp) {
  const auto& f = fixture();
  platform::ScopedDrive drive(f.imagePath);
  TPhysicalFile dev(drive.Name());
  const auto recordSize = static_cast<std::size_t>(f.geometry.at("mft_record_size"));
  std::vector<std::byte> rec(recordSize);
  const std::int64_t pos = f.geometry.at("mft_lcn") * f.geometry.at("cluster_size");
  ASSERT_EQ(dev.Read(pos, static_cast<std::int64_t>(recordSize), rec.data()), static_cast<std::int64_t>(recordSize));
  const auto header = readAs<TMFTRecord>(rec, 0).value();
  ASSERT_EQ(std::string(header.Identifier, 4), "FILE");
  const std::uint16_t usn = readOr0<std::uint16_t>(rec, header.UsaOffset);
  EXPECT_EQ(std::size_t{header.UsaCount}, recordSize / 512 + 1);

  NTFSUtils::FixupSectorEnds(rec, header.UsaOffset, header.UsaCount);
  // Every 512-byte tail carried the sequence number on disk and holds its
  // own bytes again; on the 4096-byte-sector volume a sector-sized stride
  // would have left seven of them stamped.
  for (std::size_t tail = 510; tail < recordSize; tail += 512)
    EXPECT_NE(readOr0<std::uint16_t>(rec, tail), usn) << f.name << " tail " << tail;

  // The attribute chain runs cleanly to its end marker, and the first name is "$MFT".
  std::size_t off = header.AttributesOffset;
  std::u16string name;
  while (true) {
    const auto attr = readAs<TMFTAttributeRecord>(rec, off);
    ASSERT_TRUE(attr || readOr0<std::uint32_t>(rec, off) == ATTR_END) << off;
    if (readOr0<std::uint32_t>(rec, off) == ATTR_END) break;
    ASSERT_GT(std::uint32_t{attr->Length}, 0u);
    ASSERT_TRUE(fitsIn(recordSize, off, attr->Length));
    if (attr->TypeCode == ATTR_FILE_NAME && name.empty())
      name = NTFSUtils::GetFileName(std::span<const std::byte>(rec).subspan(off + attr->Resident.ContentOffset,
                                                                              attr->Resident.ContentLength));
    off += attr->Length;
  }
  EXPECT_EQ(name, u"$MFT");
  EXPECT_EQ(off + 8, std::size_t{header.BytesInUse});
}

TEST_P(FixtureVolume, OpensAsAWhole) {
  const auto& f = fixture();
  platform::ScopedDrive drive(f.imagePath);
  TNTFSVolumeRef vol(NTFSVolumeInit(drive.Name()));
  ASSERT_TRUE(vol->Initialized);
  EXPECT_EQ(MFTRefNumber(vol->RootDirRef), 5);
  EXPECT_EQ(std::int64_t{vol->ClusterSize}, f.geometry.at("cluster_size"));
  EXPECT_EQ(std::int64_t{vol->MFTRecordSize}, f.geometry.at("mft_record_size"));
  EXPECT_EQ(vol->NumberOfClusters, f.geometry.at("total_clusters"));
  EXPECT_EQ(vol->MFTRecordCount * vol->MFTRecordSize, vol->MFTDataStream->Size());
  // Opening leaves record 0 in the node cache, held by nobody.
  std::byte key[6] = {};
  PNTFSNode node = nullptr;
  ASSERT_TRUE(vol->NodeList->ReadItem(key, &node));
  EXPECT_EQ(node->RefCount, 0);
  TNTFSNodeRef mft(vol.Get(), MakeMFTRef(0));
  EXPECT_EQ(mft->DataSize, vol->MFTDataStream->Size());
}

// Every file whose bytes are still on the volume reads back with the hash it
// had when it was written: resident data, fragmented runs, runs continued in
// extension records, sparse holes, compressed units (raw, LZNT1 and sparse),
// and deleted files whose clusters no later file took.
TEST_P(FixtureVolume, EveryIntactFileReadsBackByteForByte) {
  const auto& f = fixture();
  platform::ScopedDrive drive(f.imagePath);
  TNTFSVolumeRef vol(NTFSVolumeInit(drive.Name()));
  int checked = 0;
  for (const auto& e : f.entries) {
    if (e.IsDir() || e.Has("recordreused") || e.reused > 0 || e.changed > 0) continue;
    TNTFSNodeRef node(vol.Get(), MakeMFTRef(e.record));
    ASSERT_TRUE(node->IsFileRecord()) << e.path;
    EXPECT_EQ(node->IsDeleted, e.IsDeleted()) << e.path;
    TAttributeSearch search(node.Get());
    ASSERT_TRUE(search.FindFirst(ATTR_DATA)) << e.path;
    const PStreamEx data = NTFSAttribute::GetDataStream(search.Rec());
    ASSERT_EQ(data->Size(), e.size) << e.path;
    std::vector<std::byte> bytes(static_cast<std::size_t>(e.size));
    EXPECT_EQ(data->Read(0, e.size, bytes.data()), e.size) << e.path;
    EXPECT_EQ(test::Sha256OfBytes(bytes.data(), bytes.size()), e.sha256) << e.path;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// A volume whose boot sector or $MFT record 0 is damaged opens from their
// copies (the boot sector's in the volume's last sector, record 0's in
// $MFTMirr) exactly as the intact volume does, and says which it used.
TEST_P(FixtureVolume, ADamagedBootSectorOrFirstRecordOpensFromItsCopy) {
  const auto& f = fixture();
  std::vector<std::byte> image = test::BytesOfFile(f.imagePath);
  const auto open = [](std::vector<std::byte>& AImage) {
    return NTFSVolumeInitFromStream(StreamEx::GetMemoryStream(AImage.data(), static_cast<std::int32_t>(AImage.size())));
  };
  TNTFSVolumeRef intact(open(image));
  ASSERT_TRUE(intact->Initialized);
  const std::size_t recordSize = intact->MFTRecordSize;
  const auto mftAt = static_cast<std::size_t>(intact->MFTLcn * intact->ClusterSize);

  struct TCase {
    const char* damage;
    bool boot, record0;
    std::size_t tail; // bytes after the volume's last sector, as an image may hold
  };
  for (const TCase c : {TCase{"boot sector zeroed", true, false, 0}, TCase{"record 0 zeroed", false, true, 0},
                        TCase{"both", true, true, 0}, TCase{"boot sector zeroed, a part sector after it", true, false, 300}}) {
    SCOPED_TRACE(c.damage);
    std::vector<std::byte> damaged = image;
    damaged.resize(damaged.size() + c.tail, std::byte{0x5a});
    if (c.boot) std::fill_n(damaged.begin(), 512, std::byte{0});
    if (c.record0) std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(mftAt), recordSize, std::byte{0});
    TNTFSVolumeRef vol(open(damaged));
    ASSERT_TRUE(vol->Initialized);
    EXPECT_EQ(vol->BootSectorCopyUsed, c.boot);
    EXPECT_EQ(vol->MFTMirrorUsed, c.record0);
    EXPECT_EQ(vol->ClusterSize, intact->ClusterSize);
    EXPECT_EQ(vol->NumberOfClusters, intact->NumberOfClusters);
    EXPECT_EQ(vol->RootDirRef.Value, intact->RootDirRef.Value);
    ASSERT_EQ(vol->MFTRecordCount, intact->MFTRecordCount);
    // The $MFT as on the intact volume: its size from record 0's copy, and
    // every other record.
    EXPECT_EQ(TNTFSNodeRef(vol.Get(), MakeMFTRef(0))->DataSize, TNTFSNodeRef(intact.Get(), MakeMFTRef(0))->DataSize);
    std::vector<std::byte> a(recordSize), b(recordSize);
    for (std::int64_t n = 1; n < vol->MFTRecordCount; ++n) {
      NTFSUtils::GetMFTRecord(vol.Get(), MakeMFTRef(n), a);
      NTFSUtils::GetMFTRecord(intact.Get(), MakeMFTRef(n), b);
      ASSERT_TRUE(a == b) << "record " << n;
    }
  }
  // Without a copy to stand in, the damage is refused as before.
  std::vector<std::byte> none = image;
  std::fill_n(none.begin(), 512, std::byte{0});
  std::fill(none.end() - static_cast<std::ptrdiff_t>(intact->SectorSize), none.end(), std::byte{0});
  EXPECT_THROW(TNTFSVolumeRef(open(none)), FSError);
}

// Both boot sectors gone: the $MFT's own record, found on the volume, gives
// the cluster size and where the $MFT lies; the volume reads as before.
TEST_P(FixtureVolume, WithoutBootSectorsTheMFTGivesTheGeometry) {
  const auto& f = fixture();
  std::vector<std::byte> image = test::BytesOfFile(f.imagePath);
  TNTFSVolumeRef intact(NTFSVolumeInitFromStream(StreamEx::GetMemoryStream(image.data(), static_cast<std::int32_t>(image.size()))));
  std::vector<std::byte> damaged = image;
  std::fill_n(damaged.begin(), intact->SectorSize, std::byte{0});
  std::fill(damaged.end() - intact->SectorSize, damaged.end(), std::byte{0});
  const PStreamEx device = StreamEx::GetMemoryStream(damaged.data(), static_cast<std::int32_t>(damaged.size()));
  EXPECT_THROW(TNTFSVolumeRef(NTFSVolumeInitFromStream(device)), FSError);
  TProgressLevel level("test", 1, "", 100);
  auto boot = RebuildBootSector(*device);
  ASSERT_TRUE(boot);
  TNTFSVolumeRef vol(NTFSVolumeInitFromStream(WithBootSector(device, *boot)));
  ASSERT_TRUE(vol->Initialized);
  EXPECT_EQ(vol->ClusterSize, intact->ClusterSize);
  EXPECT_EQ(vol->MFTLcn, intact->MFTLcn);
  EXPECT_EQ(vol->MFTRecordSize, intact->MFTRecordSize);
  EXPECT_EQ(vol->NumberOfClusters, intact->NumberOfClusters);
  EXPECT_EQ(vol->RootDirRef.Value, intact->RootDirRef.Value);
  ASSERT_EQ(vol->MFTRecordCount, intact->MFTRecordCount);
  std::vector<std::byte> a(vol->MFTRecordSize), b(vol->MFTRecordSize);
  for (std::int64_t n = 0; n < vol->MFTRecordCount; ++n) {
    NTFSUtils::GetMFTRecord(vol.Get(), MakeMFTRef(n), a);
    NTFSUtils::GetMFTRecord(intact.Get(), MakeMFTRef(n), b);
    ASSERT_TRUE(a == b) << "record " << n;
  }
  // A cluster size that is not the volume's finds nothing.
  EXPECT_FALSE(RebuildBootSector(*device, intact->ClusterSize == 512 ? 1024 : 512));
}

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  for (const auto& f : test::AllFixtures()) names.push_back(f.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureVolume, ::testing::ValuesIn(fixtureNames()),
                         [](const auto& param) {
                           std::string n = param.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

} // namespace
} // namespace velmoran
