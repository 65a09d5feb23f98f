/*
 * Tests the drive table that maps drive names to image paths, and raw reads of image files, whole
 * or through a byte window. ScopedDrive attaches a path for its lifetime, and the DriveTable
 * singleton resolves names to paths and windows. Open calls return null when a file or window
 * cannot be opened. ReadAt returns the bytes read, 0 at the end and -1 for an offset outside.
 */
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/fixtures.h"

#include "platform/drive_table.h"
#include "platform/raw_device.h"

namespace velmoran::platform {
namespace {

TEST(DriveTable, DriveNames) {
  struct Case {
    const char* name;
    std::optional<char> letter;
  } cases[] = {{"C:", 'C'}, {"x:", 'X'}, {"D", 'D'}, {"", std::nullopt}, {"C:\\", std::nullopt},
               {"1:", std::nullopt}, {"CD", std::nullopt}, {"/dev/sda1", std::nullopt}};
  // A letter alone or with a colon is accepted in either case and comes back in upper case. Empty
  // names, a trailing backslash, a digit, two letters and device paths all give nullopt.
  for (const auto& c : cases) EXPECT_EQ(DriveTable::LetterOf(c.name), c.letter) << c.name;
}

TEST(DriveTable, AttachResolveDetach) {
  auto& table = DriveTable::Instance();
  std::string name;
  {
    ScopedDrive drive("/some/image.img");
    name = drive.Name();
    EXPECT_EQ(table.PathOf(name), "/some/image.img");
    std::string lower = name;
    lower[0] = static_cast<char>(std::tolower(lower[0]));
    EXPECT_EQ(table.PathOf(lower), "/some/image.img");
    ScopedDrive second("/other.img");
    EXPECT_NE(second.Name(), name);
  }
  EXPECT_FALSE(table.PathOf(name));
}

TEST(RawDevice, ReadsAnImageAndReportsItsSize) {
  const std::filesystem::path path = test::UniqueTempPath("velmoran-rawdevice-test.bin");
  {
    std::ofstream out(path, std::ios::binary);
    // Byte i holds i mod 256, so offset 990 holds 990 & 0xFF.
    for (int i = 0; i < 1000; ++i) out.put(static_cast<char>(i));
  }
  auto dev = OpenRawDeviceReadOnly(path.string());
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->SizeBytes(), 1000);
  std::array<std::byte, 16> buf{};
  // Only 10 of the 16 requested bytes remain before the end at 1000.
  EXPECT_EQ(dev->ReadAt(990, buf), 10);
  EXPECT_EQ(buf[0], std::byte{990 & 0xFF});
  EXPECT_EQ(dev->ReadAt(1000, buf), 0);
  EXPECT_EQ(dev->ReadAt(-1, buf), -1);
  dev.reset();
  std::filesystem::remove(path);
  EXPECT_FALSE(OpenRawDeviceReadOnly(path.string()));
}

TEST(RawDevice, AWindowNeverReadsOutsideItself) {
  // 4 KiB of numbered bytes; the window is bytes 1000 to 2999.
  const std::string path = test::UniqueTempPath("velmoran-window") + ".img";
  {
    std::ofstream out(path, std::ios::binary);
    // Each byte holds its file offset mod 251, so window offset 0 must read file byte 1000.
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(i % 251));
  }
  auto w = OpenRawDeviceWindow(path, 1000, 2000);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->SizeBytes(), 2000);
  std::array<std::byte, 100> buf{};
  EXPECT_EQ(w->ReadAt(0, buf), 100);
  EXPECT_EQ(std::to_integer<int>(buf[0]), 1000 % 251);
  EXPECT_EQ(w->ReadAt(1950, buf), 50); // cut at the window's end
  EXPECT_EQ(std::to_integer<int>(buf[49]), 2999 % 251);
  EXPECT_EQ(w->ReadAt(2000, buf), 0);
  // Reading exactly at the window's end gives 0, but past it gives -1.
  EXPECT_EQ(w->ReadAt(5000, buf), -1);
  EXPECT_EQ(w->ReadAt(-1, buf), -1);
  // A window of length 0 is refused.
  EXPECT_FALSE(OpenRawDeviceWindow(path, 0, 0));
  // Attached as a drive, the window is what the engine reads.
  ScopedDrive drive(path, 1000, 2000);
  EXPECT_EQ(DriveTable::Instance().WindowOf(drive.Name()), (std::pair<std::int64_t, std::int64_t>{1000, 2000}));
  std::filesystem::remove(path);
}

} // namespace
} // namespace velmoran::platform
