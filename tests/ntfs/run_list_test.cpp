/*
 * Tests how MFTRunList decodes NTFS run lists into runs of VCN, LCN and length, how it maps a VCN
 * to an LCN, and how TMFTRunListStream reads a value through those runs from a volume stream.
 * Decoding is checked against a table of byte strings, each with the runs and stop reason
 * expected. The stream tests use a memory volume where every byte of cluster n equals n, so a byte
 * read back shows which cluster it came from.
 */
#include <gtest/gtest.h>
#include <numeric>
#include <vector>

#include "ntfs/run_list.h"
#include "support/volume_builder.h"

namespace velmoran {
namespace {

using test::B;
using test::Bytes;
using R = RunListElement;

// One decoding case holds the input bytes, the runs that must be kept and the reason decoding
// stops.
struct DecodeCase {
  const char* what;
  Bytes bytes;
  std::vector<R> runs;
  TRunListStop stop;
};

TEST(MFTRunList, DecodingTable) {
  // Each run starts with a header byte: its low nibble is the size of the length field and its
  // high nibble the size of the signed LCN delta. For example, 0x21 0x18 0x34 0x56 gives 24
  // clusters at LCN 0x5634. A delta field of 0 bytes makes a sparse run with LCN 0 and leaves the
  // base for the next delta unchanged.
  const DecodeCase cases[] = {
      {"one run", B({0x21, 0x18, 0x34, 0x56, 0x00}), {{0, 0x5634, 24}}, TRunListStop::rlsEnd},
      {"negative delta", B({0x21, 0x18, 0x34, 0x56, 0x11, 0x10, 0xF0, 0x00}),
       {{0, 0x5634, 24}, {24, 0x5634 - 16, 16}}, TRunListStop::rlsEnd},
      {"sparse run keeps the base", B({0x21, 0x18, 0x34, 0x56, 0x01, 0x08, 0x11, 0x04, 0x10, 0x00}),
       {{0, 0x5634, 24}, {24, 0, 8}, {32, 0x5634 + 16, 4}}, TRunListStop::rlsEnd},
      {"length field of 9 bytes", B({0x21, 0x18, 0x34, 0x56, 0x09, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x00}),
       {{0, 0x5634, 24}}, TRunListStop::rlsLengthTooWide},
      {"offset field of 9 bytes", B({0x91, 0x18, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x00}), {}, TRunListStop::rlsOffsetTooWide},
      {"negative LCN", B({0x21, 0x18, 0x34, 0x56, 0x21, 0x10, 0x00, 0x80, 0x00}), {{0, 0x5634, 24}},
       TRunListStop::rlsNegativeLCN},
      {"no terminating byte loses the last run", B({0x21, 0x18, 0x34, 0x56, 0x11, 0x10, 0x20}), {{0, 0x5634, 24}},
       TRunListStop::rlsOffsetPastEnd},
      {"header as the last byte", B({0x21, 0x18, 0x34, 0x56, 0x11}),
       {{0, 0x5634, 24}}, TRunListStop::rlsHeaderAtEnd},
      {"length past the end", B({0x21, 0x18, 0x34, 0x56, 0x14, 0x01, 0x02}), {{0, 0x5634, 24}},
       TRunListStop::rlsLengthPastEnd},
      {"empty length field gives a run of 0", B({0x10, 0x05, 0x11, 0x02, 0x01, 0x00}), {{0, 5, 0}, {0, 6, 2}},
       TRunListStop::rlsEnd},
      {"LCN overflow", B({0x81, 0x01, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x11, 0x01, 0x7F, 0x00}),
       {{0, INT64_MAX - 15, 1}}, TRunListStop::rlsOverflow},
      {"length of 2^64 - 1", B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), {},
       TRunListStop::rlsOverflow},
      {"empty buffer", {}, {}, TRunListStop::rlsEnd},
  };
  // Decompress returns the number of runs it added, and runs decoded before a fault are kept.
  for (const auto& c : cases) {
    auto list = MFTRunList::New();
    EXPECT_EQ(list->Decompress(c.bytes), static_cast<std::int32_t>(c.runs.size())) << c.what;
    std::vector<R> runs;
    for (std::int32_t i = 0; i < list->ItemCount(); ++i) runs.push_back(list->Item(i));
    EXPECT_EQ(runs, c.runs) << c.what;
    EXPECT_EQ(list->LastStop(), c.stop) << c.what;
    std::int64_t total = 0;
    for (const auto& r : c.runs) total += r.Length;
    EXPECT_EQ(list->VCNCount(), total) << c.what;
  }
}

// The second Decompress appends, so its first run starts at VCN 100. Its delta 0x20 is counted
// from base 0, not from 0x1000.
TEST(MFTRunList, AppendedExtentsContinueTheVCNsAndRestartTheLCNBase) {
  auto list = MFTRunList::New();
  list->Decompress(test::EncodeRuns({{100, 0x1000}}));
  EXPECT_EQ(list->Decompress(B({0x11, 0x05, 0x20, 0x00})), 1);
  EXPECT_EQ(list->Item(1), (R{100, 0x20, 5}));
  EXPECT_EQ(list->VCNCount(), 105);
  list->Clear();
  EXPECT_EQ(list->ItemCount(), 0);
  EXPECT_EQ(list->VCNCount(), 0);
}

// The runs are 10 clusters at 100, 5 sparse clusters and 3 clusters at 50. So VCN 9 maps to 109,
// VCNs 10..14 fall in the hole, 17 maps to 52, and 18 lies past the end.
TEST(MFTRunList, LookupsAnswerZeroForHolesAndBeyond) {
  auto list = MFTRunList::New();
  list->Decompress(test::EncodeRuns({{10, 100}, {5, 0}, {3, 50}}));
  const std::pair<NTFS_VCN, NTFS_LCN> vcns[] = {{0, 100}, {9, 109}, {10, 0}, {14, 0}, {15, 50}, {17, 52}, {18, 0},
                                                {-1, 0}, {INT64_MAX, 0}};
  for (auto [vcn, lcn] : vcns) EXPECT_EQ(list->VCN2LCN(vcn), lcn) << vcn;
}

// A volume of `clusters` clusters whose cluster n is filled with byte n.
class RunListStreamTest : public ::testing::Test {
protected:
  // The memory stream copies the bytes, so the local vector may go when Volume returns.
  PStreamEx Volume(std::uint32_t clusterSize, std::int64_t clusters) {
    Bytes v(static_cast<std::size_t>(clusterSize * clusters));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::byte>(i / clusterSize);
    return StreamEx::GetMemoryStream(v.data(), static_cast<std::int32_t>(v.size()));
  }
  static PMFTRunList Runs(const std::vector<std::pair<std::int64_t, std::int64_t>>& runs) {
    auto list = MFTRunList::New();
    list->Decompress(test::EncodeRuns(runs));
    return list;
  }
};

// One cluster at LCN 2 holds a value of 100 bytes, so the read stops at 100 even when a cluster is
// 65536 bytes.
TEST_F(RunListStreamTest, SmallValuesClipAtTheirSize) {
  for (std::uint32_t clusterSize : {4096u, 65536u}) {
    TMFTRunListStream s(Volume(clusterSize, 4), clusterSize, Runs({{1, 2}}), 100);
    Bytes buf(65536);
    EXPECT_EQ(s.Read(0, 65536, buf.data()), 100) << clusterSize;
    EXPECT_EQ(buf[99], std::byte{2});
    EXPECT_EQ(s.Read(100, 10, buf.data()), 0);
    EXPECT_EQ(s.Size(), 100);
  }
}

// VCNs 0-1 sit at LCNs 5-6, VCN 2 is sparse and VCN 3 sits at LCN 9. So byte 600 is in VCN 1, byte
// 1100 in the hole and byte 1600 in VCN 3.
TEST_F(RunListStreamTest, ReadsAcrossRunsWithSparsePartsAsZeros) {
  TMFTRunListStream s(Volume(512, 16), 512, Runs({{2, 5}, {1, 0}, {1, 9}}), 4 * 512);
  Bytes buf(4 * 512, std::byte{0xEE});
  EXPECT_EQ(s.Read(0, 4 * 512, buf.data()), 4 * 512);
  EXPECT_EQ(buf[0], std::byte{5});
  EXPECT_EQ(buf[600], std::byte{6});
  EXPECT_EQ(buf[1100], std::byte{0});
  EXPECT_EQ(buf[1600], std::byte{9});
  // Inside one cluster, unaligned.
  EXPECT_EQ(s.Read(513, 10, buf.data()), 10);
  EXPECT_EQ(buf[0], std::byte{6});
}

// The runs map 2 clusters while the size claims 8, so MappedSize is 1024. UnreadAt stays -1
// because nothing the runs map went undelivered.
TEST_F(RunListStreamTest, AValueLargerThanItsRuns) {
  TMFTRunListStream s(Volume(512, 16), 512, Runs({{2, 5}}), 8 * 512);
  Bytes buf(1024, std::byte{0xEE});
  // A damaged size never turns into zeros: reads end where the runs end,
  // inside one cluster and across clusters alike.
  EXPECT_EQ(s.Read(3 * 512, 100, buf.data()), 0);
  EXPECT_EQ(s.Read(512, 1024, buf.data()), 512);
  EXPECT_EQ(s.MappedSize(), 2 * 512);
  EXPECT_EQ(s.UnreadAt(), -1);
  // The same for a compressed value whose size claims a gigabyte.
  TMFTRunListStream c(Volume(512, 16), 512, Runs({{2, 5}, {14, 0}}), std::int64_t{1} << 30, -1, 16);
  EXPECT_EQ(c.Read(16 * 512, 100, buf.data()), 0);
  EXPECT_EQ(c.Read(0, 1 << 20, Bytes(1 << 20).data()), 16 * 512);
}

// 2^55 clusters of 512 bytes make 2^64 bytes, beyond int64. Byte 3099 is in VCN 6, which maps to
// LCN 9.
TEST_F(RunListStreamTest, RunsOfAstronomicalLengthAreReadWithoutOverflow) {
  // A damaged run list: a run of 2^55 clusters (found by fuzzing).
  TMFTRunListStream s(Volume(512, 16), 512, Runs({{std::int64_t{1} << 55, 3}}), 4096);
  Bytes buf(3000, std::byte{0xEE});
  EXPECT_EQ(s.Read(100, 3000, buf.data()), 3000);
  EXPECT_EQ(buf[0], std::byte{3});
  EXPECT_EQ(buf[2999], std::byte{9}); // byte 3099 lies in the seventh cluster of the run
}

// The device has clusters 0..3, so VCN 2 maps to LCN 4, past its end, and reads as zeros. UnreadAt
// reports byte 1024, the first offset not delivered, until ClearUnread.
TEST_F(RunListStreamTest, BytesTheDeviceDoesNotDeliverAreZeros) {
  // Runs that point past the end of the device never leave stale bytes.
  TMFTRunListStream s(Volume(512, 4), 512, Runs({{1, 1}, {2, 3}}), 3 * 512);
  Bytes buf(3 * 512, std::byte{0xEE});
  EXPECT_EQ(s.Read(0, 3 * 512, buf.data()), 3 * 512);
  EXPECT_EQ(buf[0], std::byte{1});
  EXPECT_EQ(buf[512], std::byte{3});
  EXPECT_EQ(buf[1024], std::byte{0});
  // ... and the stream knows where the device stopped delivering.
  EXPECT_EQ(s.UnreadAt(), 1024);
  s.ClearUnread();
  EXPECT_EQ(s.Read(0, 1024, buf.data()), 1024);
  EXPECT_EQ(s.UnreadAt(), -1);
  EXPECT_EQ(s.Read(1100, 10, buf.data()), 10);
  EXPECT_EQ(buf[0], std::byte{0});
  EXPECT_EQ(s.UnreadAt(), 1100);
}

} // namespace
} // namespace velmoran
