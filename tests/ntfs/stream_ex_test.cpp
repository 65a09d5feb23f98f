/*
 * Tests the StreamEx factories and MemoryEx accounting. Memory streams copy their source into
 * counted memory and clip reads, and proxy streams expose a source from an offset. The null stream
 * is one shared empty stream, and file streams return short counts. MemoryEx counts every
 * allocated byte and reports what remains.
 */
#include <array>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include <numeric>
#include <vector>

#include "platform/exception.h"
#include "ntfs/memory_ex.h"
#include "ntfs/stream_ex.h"

namespace velmoran {
namespace {

// Bytes run 0, 1, 2 and so on, wrapping at 256, so in the first 256 bytes a byte read back equals
// its offset.
std::vector<std::byte> iota(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(i & 0xFF);
  return v;
}

// The stream copies its 100 bytes into memory counted by MemoryEx and gives them back on release.
TEST(StreamEx, MemoryStreamReadsACopyAndClipsAtItsEnd) {
  auto data = iota(100);
  const auto before = MemoryEx::AllocatedBytes();
  auto s = StreamEx::GetMemoryStream(data.data(), 100);
  EXPECT_EQ(MemoryEx::AllocatedBytes(), before + 100);
  data.assign(100, std::byte{0xEE}); // the caller's bytes may go at once
  std::array<std::byte, 100> buf{};
  // Positions outside the stream and sizes of zero or less give 0. A size of INT64_MAX is clipped
  // to the 90 bytes left.
  const struct {
    std::int64_t pos, size, expect;
  } cases[] = {{0, 100, 100}, {90, 100, 10}, {100, 1, 0}, {150, 1, 0}, {-1, 10, 0}, {0, 0, 0}, {0, -5, 0},
               {10, INT64_MAX, 90}};
  for (const auto& c : cases) EXPECT_EQ(s->Read(c.pos, c.size, buf.data()), c.expect) << c.pos << "," << c.size;
  s->Read(90, 10, buf.data());
  EXPECT_EQ(buf[0], std::byte{90});
  s.reset();
  EXPECT_EQ(MemoryEx::AllocatedBytes(), before);
}

// A proxy over a 100-byte source at offset 40 has size 60 and maps its position 0 to source byte
// 40. An offset equal to the source size gives an empty proxy.
TEST(StreamEx, ProxyShowsTheRestOfItsSource) {
  auto data = iota(100);
  auto src = StreamEx::GetMemoryStream(data.data(), 100);
  auto proxy = StreamEx::GetProxyStream(src, 40);
  EXPECT_EQ(proxy->Size(), 60);
  std::array<std::byte, 8> buf{};
  EXPECT_EQ(proxy->Read(0, 8, buf.data()), 8);
  EXPECT_EQ(buf[0], std::byte{40});
  EXPECT_EQ(proxy->Read(-1, 8, buf.data()), 0);
  EXPECT_EQ(StreamEx::GetProxyStream(src, 100)->Size(), 0);
}

// The factories throw Exception with a message naming the factory. An offset above the source size
// is rejected the same way as a negative one.
TEST(StreamEx, FactoryErrors) {
  auto data = iota(10);
  auto src = StreamEx::GetMemoryStream(data.data(), 10);
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.Message();
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message([&] { StreamEx::GetProxyStream(nullptr, 0); }), "GetProxyStream: Source stream cannot be null.");
  EXPECT_EQ(message([&] { StreamEx::GetProxyStream(src, -1); }), "GetProxyStream: Incorrect offset value.");
  EXPECT_EQ(message([&] { StreamEx::GetProxyStream(src, 11); }), "GetProxyStream: Incorrect offset value.");
  EXPECT_EQ(message([&] { StreamEx::GetFileStream("/nonexistent/velmoran"); }), "GetFileStream: File does not exist.");
}

TEST(StreamEx, NullStreamIsSharedAndEmpty) {
  EXPECT_EQ(StreamEx::Null(), StreamEx::Null());
  std::byte b{};
  EXPECT_EQ(StreamEx::Null()->Read(0, 1, &b), 0);
  EXPECT_EQ(StreamEx::Null()->Size(), 0);
}

// The file holds 10 bytes, so a read of 16 at 6 returns the 4 it got, and a read at the end
// returns 0.
TEST(StreamEx, FileStreamReportsWhatTheFileDelivered) {
  const std::filesystem::path path = test::UniqueTempPath("velmoran-filestream-test.bin");
  {
    std::ofstream out(path, std::ios::binary);
    out << "0123456789";
  }
  auto s = StreamEx::GetFileStream(path.string());
  std::array<char, 16> buf{};
  EXPECT_EQ(s->Size(), 10);
  EXPECT_EQ(s->Read(6, 16, buf.data()), 4); // a short read is a short count
  EXPECT_EQ(std::string(buf.data(), 4), "6789");
  EXPECT_EQ(s->Read(10, 1, buf.data()), 0);
  s.reset();
  std::filesystem::remove(path);
}

// AllocMem(0) yields a null pointer and counts nothing. Allocations are zero-filled, and ResizeMem
// keeps the old bytes, zero-fills any growth and frees at size 0.
TEST(MemoryEx, CountsEveryByte) {
  const auto before = MemoryEx::AllocatedBytes();
  TMem empty = MemoryEx::AllocMem(0);
  EXPECT_EQ(empty.Ptr, nullptr);
  MemoryEx::FreeMem(empty);
  EXPECT_EQ(MemoryEx::AllocatedBytes(), before);

  TMem m = MemoryEx::AllocMem(10);
  EXPECT_EQ(MemoryEx::AllocatedBytes(), before + 10);
  EXPECT_EQ(m.Ptr[9], std::byte{0});
  m.Ptr[0] = std::byte{7};
  MemoryEx::ResizeMem(m, 30);
  EXPECT_EQ(MemoryEx::AllocatedBytes(), before + 30);
  EXPECT_EQ(m.Ptr[0], std::byte{7});
  EXPECT_EQ(m.Ptr[29], std::byte{0});
  MemoryEx::ResizeMem(m, 0);
  EXPECT_EQ(m.Ptr, nullptr);
  EXPECT_EQ(MemoryEx::AllocatedBytes(), before);
}

// The reporter gets the whole counter at the time of the check: the held 123 bytes plus anything
// else counted. It is reset at the end because this lambda refers to a local.
TEST(MemoryEx, LeakCheckReportsTheCounter) {
  std::string reported;
  MemoryEx::SetLeakReporter([&](const std::string& text) { reported = text; });
  MemoryEx::CheckMemoryLeak();
  EXPECT_EQ(reported, ""); // nothing allocated here, nothing reported
  {
    TMemBlock held(123);
    MemoryEx::CheckMemoryLeak();
  }
  EXPECT_EQ(reported, "Memory leak: " + std::to_string(123 + MemoryEx::AllocatedBytes()));
  MemoryEx::SetLeakReporter([](const std::string&) {});
}

} // namespace
} // namespace velmoran
