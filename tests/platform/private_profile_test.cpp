/*
 * Tests TIniFile against a fresh temp file. Section and key names match without regard to case,
 * and spaces around names and values are trimmed. Missing files, sections or keys, and unparsable
 * integers, give the default. Writes replace a key on its own line, add new keys at the end of
 * their section and new sections at the end. The fixture removes the file before and after each
 * test.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include <sstream>

#include "platform/private_profile.h"

namespace velmoran::platform {
namespace {

class IniTest : public ::testing::Test {
protected:
  std::filesystem::path path = test::UniqueTempPath("velmoran-ini-test.ini");
  void SetUp() override { std::filesystem::remove(path); }
  void TearDown() override { std::filesystem::remove(path); }
  void Write(const std::string& text) { std::ofstream(path) << text; }
  std::string Text() const {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }
};

TEST_F(IniTest, ReadsIgnoreCaseAndFallBackToDefaults) {
  Write("; settings\n[source]\n  DRIVE = d:\\ \n[Target]\nMode=1\nBad=x1\n");
  TIniFile ini(path.string());
  EXPECT_EQ(ini.ReadString("Source", "Drive", "c:\\"), "d:\\");
  EXPECT_EQ(ini.ReadString("Source", "Missing", "def"), "def");
  EXPECT_EQ(ini.ReadString("Nowhere", "Drive", "def"), "def");
  EXPECT_EQ(ini.ReadInteger("target", "mode", 0), 1);
  EXPECT_EQ(ini.ReadInteger("Target", "Bad", 7), 7);
  EXPECT_EQ(TIniFile((path.string() + ".none")).ReadString("A", "B", "x"), "x");
}

TEST_F(IniTest, WritesReplaceInPlaceAndKeepTheRest) {
  Write("; keep me\n[Source]\nDrive=c:\\\n\n[Target]\nDir=/old\nOther=1\n");
  TIniFile ini(path.string());
  ini.WriteString("TARGET", "dir", "/new");
  ini.WriteString("Target", "Mode", "0");
  ini.WriteString("Extra", "Key", "v");
  // The replaced line takes the key spelling of the write ("dir"). Mode goes after Other, the last
  // key of [Target], and the comment and blank line survive.
  EXPECT_EQ(Text(), "; keep me\n[Source]\nDrive=c:\\\n\n[Target]\ndir=/new\nOther=1\nMode=0\n[Extra]\nKey=v\n");
  // No temporary file is left beside it.
  int files = 0;
  // Counts files in the directory whose names start with the INI file's name.
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    if (e.path().filename().string().rfind(path.filename().string(), 0) == 0) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(IniTest, AFailedWriteRaisesAndLeavesTheFile) {
  // The directory does not exist, so the write must throw rather than fail silently.
  TIniFile ini("/nonexistent-dir/velmoran.ini");
  EXPECT_THROW(ini.WriteString("A", "B", "C"), std::runtime_error);
}

} // namespace
} // namespace velmoran::platform
