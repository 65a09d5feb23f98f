/*
 * Tests opening an NTFS volume from a built image. It covers which boot sector values are refused
 * and with what message, the geometry and well-known records read at open, and how nodes are
 * shared, counted, cached, trimmed and freed. VolumeBuilder makes the image and RecordBuilder its
 * MFT records. OpenedVolume holds one opened volume for a test. InitError opens a volume and
 * closes it again, so each refusal case compares by message text.
 */
#include <gtest/gtest.h>
#include <string>

#include "platform/exception.h"
#include "ntfs/attribute.h"
#include "ntfs/exceptions.h"
#include "ntfs/memory_ex.h"
#include "support/volume_fixture.h"

namespace velmoran {
namespace {

using test::B;
using test::Bytes;
using test::RecordBuilder;
using test::VolumeBuilder;

// Returns "opened" when opening succeeds, else the FSError message. A volume opens with a count of
// 0 (see the last-release test), so AddRef then Release takes it to 1 and back to 0, freeing it.
std::string InitError(const VolumeBuilder& vb) {
  try {
    PNTFSVolume v = NTFSVolumeInitFromStream(vb.Stream());
    NTFSVolumeAddRef(v);
    NTFSVolumeRelease(v);
    return "opened";
  } catch (const FSError& e) {
    return e.Message();
  }
}

// Offsets are boot sector fields: 0x0B sector size (two bytes, little-endian: 0x08,0x02 is 520),
// 0x0D sectors per cluster, 0x30 the MFT's cluster, 0x40 the MFT record size. At 0x40, 0xE1 is the
// signed byte -31, meaning 2^31 bytes. A positive 3 means 3 clusters of 512, giving 1536. A top
// byte of 0x40 at 0x30 gives cluster 2^62, and times 512 that passes 2^63.
TEST(NTFSVolume, BootSectorsThatAreRefused) {
  const std::string notNtfs = "Error: It is not a valid NTFS partition! ";
  struct Case {
    const char* what;
    std::size_t offset;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"sectors per cluster 3", 0x0D, B({3}), notNtfs + "sectors_per_cluster is not a power of 2."},
      {"sectors per cluster above 128", 0x0D, B({0xF4}), notNtfs + "sectors_per_cluster is not a power of 2."},
      {"sectors per cluster 0", 0x0D, B({0}), notNtfs + "The cluster size of 0 bytes is not supported."},
      {"sector size 0", 0x0B, B({0, 0}), notNtfs + "The sector size of 0 bytes is not supported."},
      {"sector size 520", 0x0B, B({0x08, 0x02}), notNtfs + "The sector size of 520 bytes is not supported."},
      {"records of 2 GiB", 0x40, B({0xE1}), notNtfs + "The MFT record size of 2147483648 bytes is not supported."},
      {"records of 3 clusters", 0x40, B({3, 0, 0, 0}), notNtfs + "The MFT record size of 1536 bytes is not supported."},
      {"MFT at cluster 0", 0x30, B({0, 0, 0, 0, 0, 0, 0, 0}), notNtfs + "The position of the MFT is not valid."},
      {"MFT position overflows", 0x30, B({0, 0, 0, 0, 0, 0, 0, 0x40}), notNtfs + "The position of the MFT is not valid."},
  };
  // Each case patches a fresh default image, so only one field is wrong at a time.
  for (const auto& c : cases) {
    VolumeBuilder vb;
    vb.PatchBoot(c.offset, c.bytes);
    EXPECT_EQ(InitError(vb), c.error) << c.what;
  }
  // 128 sectors of 512 bytes: 64 KiB clusters, within what NTFS uses.
  VolumeBuilder big(32, 65536, 64);
  // The largest accepted sectors-per-cluster value must still open.
  EXPECT_EQ(InitError(big), "opened");
}

// Record 0 is replaced by one holding only a name, with no 0x80 data attribute, so the MFT's
// extent cannot be read.
TEST(NTFSVolume, VolumeWithoutMFTDataIsRefused) {
  VolumeBuilder vb;
  vb.SetRecord(0, RecordBuilder().FileName(5, u"$MFT").Build());
  EXPECT_EQ(InitError(vb), "Error: It is not a valid NTFS partition! The MFT has no data attribute.");
}

// An empty device does not throw. It yields a volume marked uninitialized with no records, which
// still follows the AddRef/Release lifecycle.
TEST(NTFSVolume, EmptyDeviceGivesAnUninitializedVolume) {
  PNTFSVolume v = NTFSVolumeInitFromStream(StreamEx::Null());
  EXPECT_FALSE(v->Initialized);
  EXPECT_EQ(v->MFTRecordCount, 0);
  NTFSVolumeAddRef(v);
  NTFSVolumeRelease(v); // freed: the leak check of the test run proves it
}

// Both AddRef and Release refuse a null volume. Only the AddRef message is checked.
TEST(NTFSVolume, NullVolumeIsRefused) {
  try {
    NTFSVolumeAddRef(nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Volume is null. Call NTFSVolumeInit first!.");
  }
  EXPECT_THROW(NTFSVolumeRelease(nullptr), Exception);
}

// 48 records of 1024 bytes, clusters of 512 = 2^9 bytes. The count of 1 is the one held by
// OpenedVolume.
TEST(NTFSVolume, GeometryAndWellKnownRecords) {
  VolumeBuilder vb(48);
  test::OpenedVolume vol(vb);
  EXPECT_TRUE(vol->Initialized);
  EXPECT_EQ(vol->SectorSize, 512);
  EXPECT_EQ(vol->ClusterSize, 512u);
  EXPECT_EQ(vol->ClusterSizeBits, 9);
  EXPECT_EQ(vol->MFTRecordSize, 1024u);
  EXPECT_EQ(vol->MFTRecordCount, 48);
  EXPECT_EQ(vol->MFTLcn, VolumeBuilder::MFTLcn);
  EXPECT_EQ(MFTRefNumber(vol->RootDirRef), 5);
  EXPECT_EQ(vol->RefCount, 1);
  EXPECT_EQ(vol->NodeCache->Count(), 1); // node 0, unreferenced
}

// mftClusters = 48 * 1024 / 512 = 96. The data run covers VCN 0..95 at MFTLcn with size 49152, and
// 49152 / 1024 gives the 48 records checked below.
TEST(NTFSVolume, RootIsRecordFiveWhenTheMFTsNameLivesElsewhere) {
  // A grown $MFT: its runs stay in record 0, its name went to an extension
  // record with the attribute list.
  VolumeBuilder vb(48);
  const std::int64_t mftClusters = 48 * 1024 / 512;
  vb.SetRecord(0, RecordBuilder()
                      .Resident(0x10, Bytes(72), 0)
                      .Resident(0x20, test::AttributeListEntry(0x30, 0, 16, 0), 3)
                      .NonResident(0x80, test::EncodeRuns({{mftClusters, VolumeBuilder::MFTLcn}}), 0,
                                   mftClusters - 1, 48 * 1024, 2)
                      .Build());
  // Flags 0x0003 mark record 5 in use and a directory. Sequence 5 becomes the root reference's
  // sequence, checked below.
  vb.SetRecord(5, RecordBuilder().Flags(0x0003).Sequence(5).Resident(0x10, Bytes(72), 0).FileName(5, u".").Build());
  test::OpenedVolume vol(vb);
  EXPECT_EQ(vol.Get()->MFTRecordCount, 48);
  EXPECT_EQ(vol.Get()->RootDirRef.Value, MakeMFTRef(5, 5).Value);
}

TEST(NTFSVolume, NodesAreSharedAndCounted) {
  VolumeBuilder vb;
  vb.SetRecord(20, RecordBuilder().Flags(0).FileName(5, u"gone").Resident(0x80, B({1, 2, 3, 4}), 2).Build());
  test::OpenedVolume vol(vb);
  // a and b differ only in the sequence number (3 and 9 above bit 48), yet resolve to one node, so
  // nodes are keyed by record number alone.
  PNTFSNode a = NTFSNodeGet(vol.Get(), MFT_REF{20 | (std::int64_t{3} << 48)});
  PNTFSNode b = NTFSNodeGet(vol.Get(), MFT_REF{20 | (std::int64_t{9} << 48)});
  EXPECT_EQ(a, b);
  // Each node reference also holds the volume: 1 from OpenedVolume plus 2 gives 3.
  EXPECT_EQ(a->RefCount, 2);
  EXPECT_EQ(vol->RefCount, 3);
  // Flags 0 means not in use, so the record counts as deleted. Its 4-byte resident data gives
  // DataSize 4.
  EXPECT_TRUE(a->IsDeleted);
  EXPECT_EQ(a->DataSize, 4);
  NTFSNodeRelease(a);
  NTFSNodeRelease(b);
  // The node stays cached after its count reaches 0, so reading a's count is still valid here.
  EXPECT_EQ(a->RefCount, 0);
  EXPECT_EQ(vol->RefCount, 1);

  // A record number at the end of the $MFT reads as zeros.
  TNTFSNodeRef past(vol.Get(), MakeMFTRef(vol->MFTRecordCount));
  EXPECT_FALSE(past->IsFileRecord());
  EXPECT_TRUE(past->IsDeleted);
  EXPECT_EQ(past->DataSize, 0);
  EXPECT_EQ(past->CreationTime, 0);
  // 0xFFFFFFFFFFFF is the largest 48-bit record number. It also reads as a non-file record rather
  // than failing.
  TNTFSNodeRef far(vol.Get(), MakeMFTRef(0xFFFFFFFFFFFF));
  EXPECT_FALSE(far->IsFileRecord());
}

// Each node in the loop is released at once, so all but `held` are unreferenced and may be
// dropped.
TEST(NTFSVolume, CacheTrimKeepsTheNewestAndTheReferenced) {
  VolumeBuilder vb;
  test::OpenedVolume vol(vb);
  // Nodes 0 and 6 were made at open; node 1000 is held throughout.
  PNTFSNode held = NTFSNodeGet(vol.Get(), MakeMFTRef(1000));
  std::int64_t next = 1001;
  while (vol->NodeCache->Count() < 20001) NTFSNodeRelease(NTFSNodeGet(vol.Get(), MakeMFTRef(next++)));
  EXPECT_EQ(vol->NodeCache->Count(), 20001);
  NTFSNodeRelease(NTFSNodeGet(vol.Get(), MakeMFTRef(next++)));
  // Cut to 10000 before the new node: the newest, and the held one although
  // it is among the oldest.
  EXPECT_EQ(vol->NodeCache->Count(), 10001);
  // Record 0 is among the oldest and unreferenced, so the trim drops it.
  const std::byte recordZero[6] = {};
  EXPECT_FALSE(vol->NodeList->Exists(recordZero));
  PNTFSNode again = NTFSNodeGet(vol.Get(), MakeMFTRef(1000));
  EXPECT_EQ(again, held);
  NTFSNodeRelease(again);
  NTFSNodeRelease(held);
}

// MemoryEx counts bytes allocated, so equal counts before and after mean the volume and the
// unreleased node were both freed.
TEST(NTFSVolume, LastReleaseFreesEverythingEvenNodesStillHeld) {
  const auto before = MemoryEx::AllocatedBytes();
  VolumeBuilder vb;
  PNTFSVolume v = NTFSVolumeInitFromStream(vb.Stream());
  NTFSVolumeAddRef(v);
  PNTFSNode forgotten = NTFSNodeGet(v, MakeMFTRef(7));
  (void)forgotten;
  NTFSVolumeRelease(v); // the node's volume reference keeps it open
  NTFSVolumeRelease(v); // as NTFSNodeRelease would: the count reaches 0
  EXPECT_EQ(MemoryEx::AllocatedBytes(), before);
}

TEST(NTFSVolume, CrossLinkedAttributeListsDoNotRecurseWithoutEnd) {
  // Records 20..59 each name the next one in their attribute list: loading
  // one would load them all, one inside the other.
  VolumeBuilder vb(64);
  // Record 59 points at record 60, which is empty, so the chain of 40 ends inside the 64 records.
  for (std::int64_t n = 20; n < 60; ++n)
    vb.SetRecord(n, RecordBuilder()
                        .FileName(5, u"x")
                        .Resident(0x20, test::AttributeListEntry(0x80, 0, n + 1, 0), 1)
                        .Build());
  test::OpenedVolume vol(vb);
  TNTFSNodeRef node(vol.Get(), MakeMFTRef(20));
  // No data attribute is found through the chain, and the lookup still returns.
  EXPECT_EQ(node->DataSize, 0);
}

TEST(NTFSVolume, CachedAttributeListsStayWithinTheirBudget) {
  // Ten records whose attribute lists claim 16 MiB each (the largest that is
  // loaded): the cache never holds more than its budget of them.
  VolumeBuilder vb(64);
  // Each list is non-resident, one cluster at LCN 300, claiming MaxAttributeListSize bytes.
  for (std::int64_t n = 20; n < 30; ++n)
    vb.SetRecord(n, RecordBuilder()
                        .FileName(5, u"x")
                        .NonResident(0x20, test::EncodeRuns({{1, 300}}), 0, 0, MaxAttributeListSize, 1)
                        .Build());
  test::OpenedVolume vol(vb);
  // TNTFSNodeRef releases each node at the end of its iteration. The cached total is checked after
  // every load, not just at the end.
  for (std::int64_t n = 20; n < 30; ++n) {
    TNTFSNodeRef node(vol.Get(), MakeMFTRef(n));
    TAttributeSearch search(node.Get());
    search.FindFirst(0x80);
    EXPECT_GT(node->AttributeList.Size, 0);
    EXPECT_LE(vol.Get()->AttributeListBytes, MaxCachedAttributeListBytes);
  }
}

} // namespace
} // namespace velmoran
