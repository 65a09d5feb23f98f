// Drive letters that volumes keep across runs.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/volumes.h"
#include "support/fixtures.h"

namespace velmoran::platform {
namespace {

std::vector<TVolumeInformationRecord> Volumes(std::initializer_list<const char*> keys) {
  std::vector<TVolumeInformationRecord> out;
  for (const char* k : keys) {
    TVolumeInformationRecord v;
    v.Key = k;
    out.push_back(v);
  }
  return out;
}

std::string Letters(const std::vector<TVolumeInformationRecord>& AVolumes) {
  std::string s;
  for (const auto& v : AVolumes) s += v.Letter ? v.Letter : '-';
  return s;
}

TEST(DriveLetters, AreKeptAcrossRunsAndNewVolumesTakeTheLowestFree) {
  const std::string map = test::UniqueTempPath("velmoran-letters") + "/drives.map";
  // First run: C is an image's, so the volumes take D, E, F.
  auto first = Volumes({"UUID=A", "UUID=B", "/dev/loop3"});
  AssignLetters(first, map, "C");
  EXPECT_EQ(Letters(first), "DEF");
  EXPECT_EQ(first[0].RootPathName, "D:\\");
  // Next run: B is gone, a newcomer takes the lowest free letter (C, no
  // longer the image's), the others keep theirs in whatever order they come.
  auto second = Volumes({"/dev/loop3", "UUID=NEW", "UUID=A"});
  AssignLetters(second, map, "");
  EXPECT_EQ(Letters(second), "FCD");
  // B returns and finds its letter.
  auto third = Volumes({"UUID=B"});
  AssignLetters(third, map, "");
  EXPECT_EQ(Letters(third), "E");
  // A letter in use by an image is not given, even to its old owner.
  auto fourth = Volumes({"UUID=A"});
  AssignLetters(fourth, map, "D");
  EXPECT_NE(fourth[0].Letter, 'D');
  std::filesystem::remove_all(std::filesystem::path(map).parent_path());
}

TEST(DriveLetters, ClonesAreToldApartAndAMovedVolumeKeepsItsLetter) {
  const std::string map = test::UniqueTempPath("velmoran-letters-clones") + "/drives.map";
  // Two clones share a UUID: each keeps its letter whatever order the
  // devices come in.
  auto first = Volumes({"UUID=A@/dev/loop0", "UUID=A@/dev/loop1"});
  AssignLetters(first, map, "");
  EXPECT_EQ(Letters(first), "CD");
  for (int run = 0; run < 3; ++run) {
    auto again = Volumes({"UUID=A@/dev/loop1", "UUID=A@/dev/loop0"});
    AssignLetters(again, map, "");
    EXPECT_EQ(Letters(again), "DC");
  }
  // A volume alone with its UUID keeps its letter on another device, and so
  // does one from a map that did not know places yet.
  auto moved = Volumes({"UUID=A@/dev/sdz1"});
  AssignLetters(moved, map, "C");
  EXPECT_EQ(Letters(moved), "D");
  std::ofstream(map, std::ios::app) << "UUID=B=K\n";
  auto old = Volumes({"UUID=B@/dev/sdb1"});
  AssignLetters(old, map, "");
  EXPECT_EQ(Letters(old), "K");
  std::filesystem::remove_all(std::filesystem::path(map).parent_path());
}

TEST(DriveLetters, NoMoreThanTwentyFourLetters) {
  const std::string map = test::UniqueTempPath("velmoran-letters-full") + "/drives.map";
  std::vector<TVolumeInformationRecord> many(30);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].Key = "/dev/x" + std::to_string(i);
  AssignLetters(many, map, "");
  EXPECT_EQ(Letters(many).substr(0, 24), "CDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(Letters(many).substr(24), "------");
  std::filesystem::remove_all(std::filesystem::path(map).parent_path());
}

} // namespace
} // namespace velmoran::platform
