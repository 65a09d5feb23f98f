// The search of a volume's bytes for MFT records, and the records found
// read back as one stream.
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "ntfs/record_search.h"
#include "progress/progress_ex.h"
#include "support/volume_builder.h"

namespace velmoran {
namespace {

using test::Bytes;
using test::RecordBuilder;

TEST(RecordSearch, RunsOfRecordsBecomeFragments) {
  // Sixteen 1 KiB slots: records 7, 8, 9 in a row; a record without its own
  // number after them (it takes 10); a torn record (a sector end without
  // the update sequence); record 30 alone; a record without a number alone.
  Bytes disk(16 * 1024);
  const auto put = [&](int ASlot, Bytes ARecord) { std::memcpy(disk.data() + ASlot * 1024, ARecord.data(), 1024); };
  for (int i = 0; i < 3; ++i) put(1 + i, RecordBuilder().Number(7 + i).Build());
  Bytes old = RecordBuilder().Build();
  test::Put16(old, 4, 0x2A); // an older header: the update sequence at 0x2A, no number
  std::memcpy(old.data() + 0x2A, old.data() + 0x30, 6);
  put(4, old);
  Bytes torn = RecordBuilder().Number(11).Build();
  torn[1022] = std::byte{0x55};
  put(5, torn);
  put(8, RecordBuilder().Number(30).Build());
  put(12, old);
  const PStreamEx device = StreamEx::GetMemoryStream(disk.data(), static_cast<std::int32_t>(disk.size()));
  TProgressLevel level("test", 1, "", 100);
  const auto fragments = FindFileRecords(*device, 0, static_cast<std::int64_t>(disk.size()), 1024);
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[0].FirstNumber, 7);
  EXPECT_EQ(fragments[0].Count, 4);
  EXPECT_EQ(fragments[0].Offset, 1024);
  EXPECT_EQ(fragments[1].FirstNumber, 30);
  EXPECT_EQ(fragments[1].Count, 1);
  EXPECT_EQ(fragments[1].Offset, 8 * 1024);

  // As one stream: record N at N KiB, zeros between; of two fragments that
  // claim a number the first keeps it.
  TFoundRecordsStream records(device, {fragments[1], fragments[0], {8, 2, 8 * 1024}}, 1024);
  ASSERT_EQ(records.Size(), 31 * 1024);
  std::vector<std::byte> all(31 * 1024);
  ASSERT_EQ(records.Read(0, 31 * 1024, all.data()), 31 * 1024);
  for (int n = 0; n < 31; ++n) {
    const std::byte* want = n >= 7 && n <= 10 ? disk.data() + (n - 6) * 1024 : n == 30 ? disk.data() + 8 * 1024 : nullptr;
    if (want) {
      EXPECT_EQ(std::memcmp(all.data() + n * 1024, want, 1024), 0) << n;
    } else {
      EXPECT_EQ(all[static_cast<std::size_t>(n) * 1024], std::byte{0}) << n;
    }
  }
  // A read across a fragment's end matches the whole read.
  std::vector<std::byte> part(3000);
  ASSERT_EQ(records.Read(9 * 1024 + 100, 3000, part.data()), 3000);
  EXPECT_EQ(std::memcmp(part.data(), all.data() + 9 * 1024 + 100, 3000), 0);
}

TEST(RecordSearch, AnExtentAtAnOddClusterAndRecordsNeverUsed) {
  // Clusters of 512 bytes: an extent of the MFT may begin half way into a
  // KiB. Records 40 and 41 from byte 1536; then two records that were
  // formatted but never used (their number field 0); then record 44.
  Bytes disk(12 * 1024);
  const auto put = [&](std::size_t AAt, Bytes ARecord) { std::memcpy(disk.data() + AAt, ARecord.data(), 1024); };
  put(1536, RecordBuilder().Number(40).Build());
  put(2560, RecordBuilder().Number(41).Build());
  put(3584, RecordBuilder().Number(0).Build());
  put(4608, RecordBuilder().Number(0).Build());
  put(5632, RecordBuilder().Number(44).Build());
  const PStreamEx device = StreamEx::GetMemoryStream(disk.data(), static_cast<std::int32_t>(disk.size()));
  TProgressLevel level("test", 1, "", 100);
  EXPECT_TRUE(FindFileRecords(*device, 0, static_cast<std::int64_t>(disk.size()), 1024).empty());
  const auto fragments = FindFileRecords(*device, 0, static_cast<std::int64_t>(disk.size()), 1024, 512);
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0].FirstNumber, 40);
  EXPECT_EQ(fragments[0].Count, 5);
  EXPECT_EQ(fragments[0].Offset, 1536);
}

TEST(RecordSearch, AStoppedSearchGoesOnToTheSameResult) {
  // 9 MiB with records across the two block boundaries (one record half in
  // each block) and a run of records numbered on from a record in the
  // first block; stopped after each block and gone on with, through its
  // text, the search finds what one whole search finds.
  Bytes disk(9 << 20);
  const auto put = [&](std::size_t AAt, Bytes ARecord) { std::memcpy(disk.data() + AAt, ARecord.data(), 1024); };
  for (int i = 0; i < 6; ++i) put((4 << 20) - 2048 + 512 + i * 1024, RecordBuilder().Number(70 + i).Build());
  put((8 << 20) - 512, RecordBuilder().Number(90).Build());
  put((8 << 20) + 512, RecordBuilder().Number(0).Build()); // a record never used, after 90: 91
  const PStreamEx device = StreamEx::GetMemoryStream(disk.data(), static_cast<std::int32_t>(disk.size()));
  const auto whole = FindFileRecords(*device, 0, static_cast<std::int64_t>(disk.size()), 1024, 512);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[1], (TRecordFragment{90, 2, (8 << 20) - 512}));

  // Stops the search once it has read past where it began.
  struct TStopper final : IProgressExView {
    std::int64_t From = 0;
    void AddItem(IProgressExInfo&) override {}
    void UpdateItem(IProgressExInfo& AItem) override {
      if (AItem.GetIndex() > From) AItem.Cancel();
    }
    void CloseItem(IProgressExInfo&) override {}
    void Detail(IProgressExInfo&, const std::string&, TProgressDetailStatus) override {}
  };
  TRecordSearch search{1024, 512, 0, {}};
  int rounds = 0;
  while (search.Reached < static_cast<std::int64_t>(disk.size()) && rounds < 10) {
    auto stopper = std::make_shared<TStopper>();
    stopper->From = search.Reached;
    ProgressEx::AddView(stopper);
    {
      TProgressLevel outer("test", 1, "", 100);
      ContinueRecordSearch(*device, static_cast<std::int64_t>(disk.size()), search);
    }
    ProgressEx::RemoveView(stopper);
    const auto again = ParseRecordSearch(RecordSearchText(search));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, search);
    search = *again;
    ++rounds;
  }
  EXPECT_GE(rounds, 2); // stopped at least once on the way
  EXPECT_EQ(search.Fragments, whole);

  // Texts that are not one whole search.
  const std::string good = RecordSearchText(search);
  for (const std::string& bad : {std::string(), good.substr(0, good.size() - 4), "x" + good,
                                 std::string("velmoran record search 1\nrecord-size 1024\nalign 512\nreached 10\n"
                                             "1 99999999999999 0\nend\n"),
                                 std::string("velmoran record search 1\nrecord-size 1024\nalign 300\nreached 0\nend\n"),
                                 std::string("velmoran record search 1\nrecord-size 1024\nalign 512\nreached -1\nend\n")})
    EXPECT_FALSE(ParseRecordSearch(bad)) << bad;
}

} // namespace
} // namespace velmoran
