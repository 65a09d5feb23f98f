/*
 * Tests attribute search over MFT records built in memory. VolumeBuilder and RecordBuilder lay out
 * the records, test::OpenedVolume opens them, and TNTFSNodeRef loads a node. TAttributeSearch then
 * walks the node's attributes, either inside the base record or through an attribute list into
 * extension records. TypesFound collects the types a search yields and ReadAll reads a whole
 * stream. The later cases pass damaged records and lists straight to NTFSAttribute's static
 * functions and expect the walk to end without finding anything out of range.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "platform/exception.h"
#include "ntfs/attribute.h"
#include "support/volume_fixture.h"

namespace velmoran {
namespace {

using test::AttributeListEntry;
using test::B;
using test::Bytes;
using test::EncodeRuns;
using test::RecordBuilder;
using test::VolumeBuilder;

// kFile is the base record. kExt1 and kExt2 are extension records whose Base points back to it.
constexpr std::int64_t kFile = 20;
constexpr std::int64_t kExt1 = 21;
constexpr std::int64_t kExt2 = 22;

// Calls FindFirst, then FindNext until one fails, and returns each found attribute's type code in
// search order. Type 0 yields every attribute, as the first test shows.
std::vector<std::uint32_t> TypesFound(TAttributeSearch& s, ATTRIBUTE_TYPE_CODE type) {
  std::vector<std::uint32_t> found;
  for (bool ok = s.FindFirst(type); ok; ok = s.FindNext())
    found.push_back(NTFSAttribute::Header(s.Rec().AttributeRecord).TypeCode);
  return found;
}

// Sizes the buffer from the stream and reads it all from offset 0, adding a test failure if fewer
// bytes come back. The buffer keeps its full size either way.
Bytes ReadAll(const PStreamEx& s) {
  Bytes out(static_cast<std::size_t>(s->Size()));
  EXPECT_EQ(s->Read(0, s->Size(), out.data()), s->Size());
  return out;
}

TEST(NTFSAttribute, BaseRecordSearchIgnoresNamesAndListsInRecordOrder) {
  VolumeBuilder vb;
  // Four attributes: type 0x10, a file name that comes back as type 0x30, and two type 0x80 values
  // with instance numbers 2 and 3, the second named "stream".
  vb.SetRecord(kFile, RecordBuilder()
                          .Resident(0x10, Bytes(72), 0)
                          .FileName(5, u"a.txt")
                          .Resident(0x80, B({1, 2, 3}), 2)
                          .Resident(0x80, B({4, 5}), 3, u"stream")
                          .Build());
  test::OpenedVolume vol(vb);
  TNTFSNodeRef node(vol.Get(), MakeMFTRef(kFile));
  {
    TAttributeSearch s(node.Get());
    // Without an id, FindFirst(0x80) matches both values, named or not, in record order: 3 bytes,
    // then 2.
    ASSERT_TRUE(s.FindFirst(0x80));
    EXPECT_EQ(NTFSAttribute::GetResidentData(s.Rec().AttributeRecord).size(), 3u);
    ASSERT_TRUE(s.FindNext());
    EXPECT_EQ(NTFSAttribute::GetResidentData(s.Rec().AttributeRecord).size(), 2u);
    EXPECT_FALSE(s.FindNext());
  }
  TAttributeSearch all(node.Get());
  EXPECT_EQ(TypesFound(all, 0), (std::vector<std::uint32_t>{0x10, 0x30, 0x80, 0x80}));
  TAttributeSearch missing(node.Get());
  EXPECT_FALSE(missing.FindFirst(0x40));
  // The record has no list attribute, so searching never fills the node's AttributeList.
  EXPECT_EQ(node->AttributeList.Size, 0);
  TAttributeSearch byId(node.Get());
  // The second argument selects by instance number, so 3 picks the named 2-byte value.
  ASSERT_TRUE(byId.FindFirst(0x80, 3));
  EXPECT_EQ(NTFSAttribute::GetResidentData(byId.Rec().AttributeRecord).size(), 2u);
}

// A default TAttributeSearchRec was never set up from a node, so each static entry point throws.
TEST(NTFSAttribute, SearchMustBeInitialized) {
  TAttributeSearchRec rec;
  try {
    NTFSAttribute::FindFirst(0x80, 0, rec);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Attribute search must be initialized first.");
  }
  EXPECT_THROW(NTFSAttribute::FindNext(rec), Exception);
  EXPECT_THROW(NTFSAttribute::FindInAttributeList(true, rec), Exception);
}

// A file whose $DATA has three extents, the first in an extension record:
// clusters 100-101, 200-202 and 300, each extent with its own instance
// number in its own record, as ntfs-3g writes them.
VolumeBuilder ThreeExtentVolume() {
  VolumeBuilder vb;
  Bytes list;
  // In the three type 0x80 entries, the second field is the extent's starting VCN (0, 2, 5) and
  // the last is its instance number (0, 1, 4). These match the extents written into kExt1 and
  // kExt2 below.
  for (const auto& e : {AttributeListEntry(0x10, 0, kFile, 0), AttributeListEntry(0x30, 0, kFile, 1),
                        AttributeListEntry(0x80, 0, kExt1, 0), AttributeListEntry(0x80, 2, kExt1, 1),
                        AttributeListEntry(0x80, 5, kExt2, 4)})
    list.insert(list.end(), e.begin(), e.end());
  // The base record carries the list as a resident type 0x20 attribute and has no 0x80 of its own.
  vb.SetRecord(kFile, RecordBuilder().Resident(0x10, Bytes(72), 0).FileName(5, u"big.bin").Resident(0x20, list, 3).Build());
  // This base reference has a bit set above bit 48 and kExt2's has not. Both are still taken as
  // kFile's, since runs from both records are found.
  vb.SetRecord(kExt1, RecordBuilder()
                          .Base(kFile | (std::int64_t{1} << 48))
                          .NonResident(0x80, EncodeRuns({{2, 100}}), 0, 1, 6 * 512 - 7, 0, u"", 6 * 512)
                          .NonResident(0x80, EncodeRuns({{3, 200}}), 2, 4, 0, 1)
                          .Build());
  vb.SetRecord(kExt2, RecordBuilder().Base(kFile).NonResident(0x80, EncodeRuns({{1, 300}}), 5, 5, 0, 4).Build());
  // Each cluster is filled with its own number cut to a byte, so a read shows where a byte came
  // from: cluster 300 gives 300 & 0xFF.
  for (std::int64_t lcn : {100, 101, 200, 201, 202, 300}) vb.WriteClusters(lcn, Bytes(512, static_cast<std::byte>(lcn)));
  return vb;
}

TEST(NTFSAttribute, DataInExtensionRecordsIsFoundAndReadThroughTheList) {
  auto vb = ThreeExtentVolume();
  test::OpenedVolume vol(vb);
  TNTFSNodeRef node(vol.Get(), MakeMFTRef(kFile));
  // DataSize comes from the first extent in kExt1, so loading the node already followed the list.
  EXPECT_EQ(node->DataSize, 6 * 512 - 7);
  std::int32_t extRefs = 0;
  {
    TAttributeSearch s(node.Get());
    ASSERT_TRUE(s.FindFirst(0x80));
    EXPECT_EQ(s.Rec().SearchMode, asmAttributeList);
    ASSERT_NE(s.Rec().ExternalNode, nullptr);
    EXPECT_EQ(MFTRefNumber(s.Rec().ExternalNode->MFTNumber), kExt1);
    // The search holds the only reference to kExt1 while it points there.
    extRefs = s.Rec().ExternalNode->RefCount;
    EXPECT_EQ(extRefs, 1);

    auto runs = MFTRunList::New();
    // RunListBuild joins all three extents. Item 1 is VCN 2 on cluster 200 for 3 clusters; item 2
    // is VCN 5 on cluster 300 for 1 cluster.
    NTFSAttribute::RunListBuild(s.Rec(), *runs);
    ASSERT_EQ(runs->ItemCount(), 3);
    EXPECT_EQ(runs->Item(1), (RunListElement{2, 200, 3}));
    EXPECT_EQ(runs->Item(2), (RunListElement{5, 300, 1}));

    const Bytes data = ReadAll(NTFSAttribute::GetDataStream(s.Rec()));
    ASSERT_EQ(data.size(), 6u * 512 - 7);
    EXPECT_EQ(data[0], std::byte{100});
    // Byte 2*512 is VCN 2 and byte 5*512 is VCN 5, so the read crosses into both later extents,
    // including the one in kExt2.
    EXPECT_EQ(data[2 * 512], std::byte{200});
    EXPECT_EQ(data[5 * 512], std::byte{300 & 0xFF});
    // Only first extents are found through the list.
    EXPECT_FALSE(s.FindNext());
  }
  // This reference is taken after the search's scope closed, so a count of 1 means the search
  // released its own.
  TNTFSNodeRef ext(vol.Get(), MakeMFTRef(kExt1));
  EXPECT_EQ(ext->RefCount, 1); // the search gave its reference back
}

TEST(NTFSAttribute, ExtensionRecordsOfAnotherFileArePassedOver) {
  auto vb = ThreeExtentVolume();
  // kExt1 now names kFile + 1 as its base. The first extent is therefore not accepted, and nothing
  // from the remaining extent in kExt2 is found or counted in DataSize either.
  vb.SetRecord(kExt1, RecordBuilder().Base(kFile + 1).NonResident(0x80, EncodeRuns({{2, 100}}), 0, 1, 1024, 0).Build());
  test::OpenedVolume vol(vb);
  TNTFSNodeRef node(vol.Get(), MakeMFTRef(kFile));
  TAttributeSearch s(node.Get());
  EXPECT_FALSE(s.FindFirst(0x80));
  EXPECT_EQ(node->DataSize, 0);
}

TEST(NTFSAttribute, ChoosingAName) {
  // The third FileName argument is the name's namespace value. A 1 wins over an earlier 2. A lone
  // 3 or 0 is returned as is. Of two 2s, the later is returned. A record without names gives an
  // empty span.
  const auto nameOf = [](std::span<const std::byte> value) { return NTFSUtils::GetFileName(value); };
  const Bytes dosThenWin32 = RecordBuilder().FileName(5, u"LONGNA~1.TXT", 2).FileName(5, u"long name.txt", 1).Build();
  EXPECT_EQ(nameOf(NTFSAttribute::GetFileNameAttribute(dosThenWin32, 1)), u"long name.txt");
  const Bytes both = RecordBuilder().FileName(5, u"A.TXT", 3).Build();
  EXPECT_EQ(nameOf(NTFSAttribute::GetFileNameAttribute(both, 1)), u"A.TXT");
  const Bytes posix = RecordBuilder().FileName(5, u"posix", 0).Build();
  EXPECT_EQ(nameOf(NTFSAttribute::GetFileNameAttribute(posix, 1)), u"posix");
  const Bytes dosOnly = RecordBuilder().FileName(5, u"X~1", 2).FileName(5, u"Y~1", 2).Build();
  EXPECT_EQ(nameOf(NTFSAttribute::GetFileNameAttribute(dosOnly, 1)), u"Y~1");
  EXPECT_TRUE(NTFSAttribute::GetFileNameAttribute(RecordBuilder().Build(), 1).empty());
}

TEST(NTFSAttribute, ResidentStreamOutlivesItsSearch) {
  VolumeBuilder vb;
  Bytes twenty(20);
  for (int i = 0; i < 20; ++i) twenty[static_cast<std::size_t>(i)] = static_cast<std::byte>(i + 1);
  vb.SetRecord(kFile, RecordBuilder().FileName(5, u"r").Resident(0x80, twenty, 1).Build());
  test::OpenedVolume vol(vb);
  // The stream is taken inside the scope, and the node and then the volume are released before it
  // is read. The 20 bytes must still come back.
  PStreamEx stream;
  {
    TNTFSNodeRef node(vol.Get(), MakeMFTRef(kFile));
    TAttributeSearch s(node.Get());
    ASSERT_TRUE(s.FindFirst(0x80));
    stream = NTFSAttribute::GetDataStream(s.Rec());
  }
  vol.Release(); // the volume and its nodes are gone
  EXPECT_EQ(ReadAll(stream), twenty);
}

// Damaged records, one field at a time. Each must end the walk quietly and
// never read outside the record.
TEST(NTFSAttribute, DamagedAttributeChains) {
  const Bytes sound = RecordBuilder().Resident(0x10, Bytes(72), 0).Resident(0x80, B({9, 9, 9}), 1).Build();
  // AttributeOffset(1) of a record with only the first attribute is where sound's 0x80 attribute
  // starts. Each case changes one field: +4 is the attribute length, 20 is the record's 16-bit
  // first-attribute offset, and +16 is the resident value length.
  const std::size_t second = RecordBuilder().Resident(0x10, Bytes(72), 0).AttributeOffset(1);
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    bool dataFound;
  } cases[] = {
      {"sound", 0, 0, true},
      {"zero length", second + 4, 0, false},
      {"length past the record", second + 4, 4096, false},
      {"length below a header", second + 4, 8, false},
      {"first attribute past the record", 20, 0xFFF8, false},
      {"resident value past its attribute", second + 16, 1000, true},
  };
  for (const auto& c : cases) {
    Bytes rec = sound;
    // Offset 0 leaves sound unchanged.
    if (c.offset == 20)
      test::Put16(rec, 20, static_cast<std::uint16_t>(c.value));
    else if (c.offset != 0)
      test::Put32(rec, c.offset, c.value);
    PMFTAttributeRecord found;
    EXPECT_EQ(NTFSAttribute::FindInternal(true, rec, 0x80, 0, found), c.dataFound) << c.what;
    // With only the value length damaged, the attribute is still found, but GetResidentData
    // returns nothing rather than bytes beyond the attribute.
    if (c.dataFound && c.offset != 0) {
      EXPECT_TRUE(NTFSAttribute::GetResidentData(found).empty()) << c.what;
    }
  }
  // The walk also ends at a record cut short in the middle of a header.
  PMFTAttributeRecord found;
  // Cutting at second + 6 leaves the length field whole but the rest of that header missing.
  EXPECT_FALSE(NTFSAttribute::FindInternal(true, std::span<const std::byte>(sound).first(second + 6), 0x80, 0, found));
}

TEST(NTFSAttribute, DamagedAttributeListsEndTheWalk) {
  // The 16-bit length at offset 4 of the only entry: 0 and 8 are shorter than the entry the
  // builder wrote, and 4000 is longer than the whole list.
  for (std::uint16_t badLength : {0, 8, 4000}) {
    Bytes list = AttributeListEntry(0x80, 0, kExt1, 0);
    test::Put16(list, 4, badLength);
    VolumeBuilder vb;
    vb.SetRecord(kFile, RecordBuilder().FileName(5, u"f").Resident(0x20, list, 3).Build());
    vb.SetRecord(kExt1, RecordBuilder().Base(kFile).Resident(0x80, B({1}), 0).Build());
    test::OpenedVolume vol(vb);
    TNTFSNodeRef node(vol.Get(), MakeMFTRef(kFile));
    TAttributeSearch s(node.Get());
    EXPECT_FALSE(s.FindFirst(0x80)) << badLength;
  }
}

TEST(NTFSAttribute, AHugeListSizeIsNotAllocated) {
  VolumeBuilder vb;
  // A non-resident list declaring 1<<40 bytes over one cluster. The search must give up rather
  // than allocate that, leaving AttributeList empty.
  vb.SetRecord(kFile, RecordBuilder()
                          .FileName(5, u"f")
                          .NonResident(0x20, EncodeRuns({{1, 200}}), 0, 0, std::int64_t{1} << 40, 3)
                          .Build());
  test::OpenedVolume vol(vb);
  TNTFSNodeRef node(vol.Get(), MakeMFTRef(kFile));
  TAttributeSearch s(node.Get());
  EXPECT_FALSE(s.FindFirst(0x80));
  EXPECT_EQ(node->AttributeList.Size, 0);
}

TEST(NTFSAttribute, AttributeListIsAllocatedOnce) {
  auto vb = ThreeExtentVolume();
  test::OpenedVolume vol(vb);
  TNTFSNodeRef node(vol.Get(), MakeMFTRef(kFile));
  ASSERT_GT(node->AttributeList.Size, 0);
  try {
    // Loading the node already allocated the list, so a second allocation throws rather than
    // replacing it.
    NTFSNodeAllocAttributeList(node.Get(), 10);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "AttributeList already allocated.");
  }
}

} // namespace
} // namespace velmoran
