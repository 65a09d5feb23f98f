/*
 * Tests LZNT1 decompression on its own and through TMFTRunListStream. Lznt1Decompress fills a
 * caller's buffer and reports a status and the count of bytes written. The tests prefill buffers
 * with 0xEE to see exactly where writing stopped. The CompressedStream fixture builds a 64-cluster
 * memory volume with raw clusters 10-13 and the packed chunk at cluster 20. It reads that volume
 * through run lists in compression units of 4 clusters.
 */
#include <gtest/gtest.h>
#include <string>

#include "ntfs/lznt1.h"
#include "ntfs/run_list.h"
#include "support/volume_builder.h"

namespace velmoran {
namespace {

using test::B;
using test::Bytes;

// Views the first n bytes as text; n must not exceed the buffer's size.
std::string Text(const Bytes& b, std::size_t n) { return std::string(reinterpret_cast<const char*>(b.data()), n); }

// "abc" as literals, then a back-reference 3 back for 6 bytes: "abcabcabc".
const Bytes kAbc = B({0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x03, 0x20});

TEST(Lznt1, Chunks) {
  struct Case {
    const char* what;
    Bytes in;
    std::size_t outSize;
    TLznt1Status status;
    std::size_t written;
    std::string prefix;
  } cases[] = {
      {"literals and a back-reference", kAbc, 100, TLznt1Status::Ok, 9, "abcabcabc"},
      {"an uncompressed chunk", B({0x03, 0x30, 'w', 'x', 'y', 'z'}), 100, TLznt1Status::Ok, 4, "wxyz"},
      {"end marker", B({0x00, 0x00, 0x05, 0xB0}), 100, TLznt1Status::Ok, 0, ""},
      {"output smaller than the data", kAbc, 5, TLznt1Status::Ok, 5, "abcab"},
      {"back-reference before the chunk", B({0x03, 0xB0, 0x01, 0x03, 0x20, 0x00}), 100, TLznt1Status::BadBackReference, 0, ""},
      {"back-reference after one literal", B({0x03, 0xB0, 0x02, 'q', 0x00, 0x50}), 100, TLznt1Status::BadBackReference, 1, "q"},
      {"chunk longer than the input", B({0xFF, 0xBF, 0x00, 'a'}), 100, TLznt1Status::ChunkPastInput, 0, ""},
      {"token cut short", B({0x02, 0xB0, 0x02, 'a', 0x03}), 100, TLznt1Status::ChunkPastInput, 1, "a"},
  };
  // When the output is smaller than the data (5 of 9 bytes), decoding stops with Ok. On an error,
  // Written and the prefix keep what came before the bad token, such as the single "q".
  for (const auto& c : cases) {
    Bytes out(c.outSize, std::byte{0xEE});
    const auto r = Lznt1Decompress(c.in, out);
    EXPECT_EQ(r.Status, c.status) << c.what;
    EXPECT_EQ(r.Written, c.written) << c.what;
    EXPECT_EQ(Text(out, c.prefix.size()), c.prefix) << c.what;
  }
}

// kAbc's chunk decodes to only 9 bytes, but a chunk follows it. The gap is zeros up to 4096, "XY"
// lands at 4096-4097, and Written is 4098.
TEST(Lznt1, AShortChunkFollowedByAnotherStandsFor4096Bytes) {
  Bytes in = kAbc;
  in.insert(in.end(), {std::byte{0x01}, std::byte{0x30}, std::byte{'X'}, std::byte{'Y'}});
  Bytes out(8192, std::byte{0xEE});
  const auto r = Lznt1Decompress(in, out);
  EXPECT_EQ(r.Status, TLznt1Status::Ok);
  EXPECT_EQ(r.Written, 4096u + 2);
  EXPECT_EQ(out[9], std::byte{0});
  EXPECT_EQ(out[4095], std::byte{0});
  EXPECT_EQ(Text(Bytes(out.begin() + 4096, out.begin() + 4098), 2), "XY");
  // More chunks than the output holds: stops at its end.
  Bytes small(4096);
  // With 4096 bytes the first chunk fills the output, so the second chunk makes the status
  // OutputFull.
  EXPECT_EQ(Lznt1Decompress(in, small).Status, TLznt1Status::OutputFull);
}

// A volume of 512-byte clusters with a value in units of 4 clusters.
class CompressedStream : public ::testing::Test {
protected:
  // Each of clusters 10-13 holds its own number in every byte, and packed is copied to cluster 20.
  PStreamEx Volume() {
    Bytes v(64 * 512);
    for (int c = 10; c < 14; ++c)
      for (int i = 0; i < 512; ++i) v[static_cast<std::size_t>(c * 512 + i)] = static_cast<std::byte>(c);
    std::copy(packed.begin(), packed.end(), v.begin() + 20 * 512);
    return StreamEx::GetMemoryStream(v.data(), static_cast<std::int32_t>(v.size()));
  }
  // Tests may replace packed before calling Volume().
  Bytes packed = kAbc;
};

TEST_F(CompressedStream, RawCompressedAndSparseUnits) {
  // Unit 0: clusters 10-13 (raw); unit 1: cluster 20 then 3 sparse
  // (compressed); unit 2: all sparse.
  auto runs = MFTRunList::New();
  // 4 clusters at 10, then 1 at 20, then 3 sparse, then 4 sparse. Unit 1 has one real cluster out
  // of four, so it is read as compressed.
  runs->Decompress(test::EncodeRuns({{4, 10}, {1, 20}, {3, 0}, {4, 0}}));
  TMFTRunListStream s(Volume(), 512, runs, 12 * 512 - 100, -1, 4);
  Bytes out(12 * 512, std::byte{0xEE});
  // 12*512 bytes are asked for, but the read stops at the stream size, 12*512-100.
  EXPECT_EQ(s.Read(0, 12 * 512, out.data()), 12 * 512 - 100);
  EXPECT_EQ(out[0], std::byte{10});
  EXPECT_EQ(out[3 * 512 + 7], std::byte{13});
  // Unit 1 starts at byte 4*512 = 2048. It decodes to the 9 bytes and zeros after them.
  EXPECT_EQ(Text(Bytes(out.begin() + 2048, out.begin() + 2057), 9), "abcabcabc");
  EXPECT_EQ(out[2057], std::byte{0});
  EXPECT_EQ(out[8 * 512 + 5], std::byte{0});
  EXPECT_EQ(s.DamagedAt(), -1);
  // Reading inside a unit gives the same bytes.
  Bytes piece(4);
  // 2051 is 3 bytes into unit 1, giving "abca".
  EXPECT_EQ(s.Read(2051, 4, piece.data()), 4);
  EXPECT_EQ(Text(piece, 4), "abca");
}

TEST_F(CompressedStream, ADamagedUnitIsZerosFromTheDamageOnAndReported) {
  packed = B({0x03, 0xB0, 0x02, 'q', 0x00, 0x50}); // a back-reference before the chunk
  auto runs = MFTRunList::New();
  runs->Decompress(test::EncodeRuns({{1, 20}, {3, 0}}));
  TMFTRunListStream s(Volume(), 512, runs, 2048, -1, 4);
  Bytes out(2048, std::byte{0xEE});
  // The full length still comes back. 'q' is kept, every byte from 1 on is zero, and DamagedAt
  // reports 1, where the damage began.
  EXPECT_EQ(s.Read(0, 2048, out.data()), 2048);
  EXPECT_EQ(out[0], std::byte{'q'});
  EXPECT_EQ(out[1], std::byte{0});
  EXPECT_EQ(s.DamagedAt(), 1);
}

TEST_F(CompressedStream, BytesPastTheInitializedSizeAreZeros) {
  auto runs = MFTRunList::New();
  runs->Decompress(test::EncodeRuns({{4, 10}}));
  // With an initialised size of 600, bytes 0-599 come from disk. Byte 599 lies in cluster 11
  // (bytes 512-1023), and from 600 on every byte is zero.
  TMFTRunListStream s(Volume(), 512, runs, 4 * 512, 600);
  Bytes out(4 * 512, std::byte{0xEE});
  EXPECT_EQ(s.Read(0, 4 * 512, out.data()), 4 * 512);
  EXPECT_EQ(out[599], std::byte{11});
  EXPECT_EQ(out[600], std::byte{0});
  EXPECT_EQ(out[2047], std::byte{0});
  // Bytes 700-709 lie wholly past 600 inside cluster 11, so all ten are zeros.
  EXPECT_EQ(s.Read(700, 10, out.data()), 10); // inside one cluster, past the initialised size
  EXPECT_EQ(out[0], std::byte{0});
}

} // namespace
} // namespace velmoran
