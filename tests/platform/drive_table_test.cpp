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
    for (int i = 0; i < 1000; ++i) out.put(static_cast<char>(i));
  }
  auto dev = OpenRawDeviceReadOnly(path.string());
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->SizeBytes(), 1000);
  std::array<std::byte, 16> buf{};
  EXPECT_EQ(dev->ReadAt(990, buf), 10);
  EXPECT_EQ(buf[0], std::byte{990 & 0xFF});
  EXPECT_EQ(dev->ReadAt(1000, buf), 0);
  EXPECT_EQ(dev->ReadAt(-1, buf), -1);
  dev.reset();
  std::filesystem::remove(path);
  EXPECT_FALSE(OpenRawDeviceReadOnly(path.string()));
}

} // namespace
} // namespace velmoran::platform
