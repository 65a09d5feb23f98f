/*
 * Tests the registry helpers, which keep keys and values in a text store file under
 * XDG_CONFIG_HOME, and the error lines they write to Err.log in the error data folder. The fixture
 * points both at a fresh temporary folder and installs the launcher's error object, so log lines
 * are UTF-8. Logged reads back the message text of each log line, Store reads the raw store file,
 * and WriteStore plants a hand-written one. The tests cover defaults, round trips, wrong types, a
 * store that cannot be read, binary and wide strings, HexToInt, and the version read from a
 * program file.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

#include "common/error_message.h"
#include "common/registry_utils.h"
#include "support/fixtures.h"

namespace velmoran {
namespace {

namespace fs = std::filesystem;

// Each test gets its own store and log under base, and both are gone when it ends.
class Registry : public ::testing::Test {
protected:
  // The folder is removed first so that a leftover from an earlier run cannot seed the store or
  // the log.
  void SetUp() override {
    base = test::UniqueTempPath("velmoran-registry");
    fs::remove_all(base);
    // This must be set before any TRegistry use, because StoreFile resolves its path from
    // XDG_CONFIG_HOME.
    setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    SetErrorDataFolder((base / "data").string());
    InstallErrorObject(std::make_unique<TLauncherErrorMessage>()); // UTF-8 log lines
  }
  void TearDown() override {
    // The common error object goes back in before base is removed, so that later tests do not log
    // through the launcher's object.
    InstallErrorObject(std::make_unique<TCommonErrorMessage>());
    fs::remove_all(base);
  }
  // The log texts written so far (what follows " : " on each line).
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    std::ifstream in(base / "data" / "Err.log");
    std::string line;
    while (std::getline(in, line)) {
      // The carriage return of CRLF lines is dropped so that the texts compare equal to plain
      // strings.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Only the first " : " is cut at, so a message such as "key : Software\\Velmoran , value :
      // LCID" keeps its own separators.
      out.push_back(line.substr(line.find(" : ") + 3));
    }
    return out;
  }
  std::string Store() const {
    std::ifstream in(TRegistry::StoreFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteStore(const std::string& text) const {
    // The store's folder may not exist yet in a fresh base, so it is created before the file is
    // written.
    fs::create_directories(fs::path(TRegistry::StoreFile()).parent_path());
    std::ofstream(TRegistry::StoreFile()) << text;
  }
  fs::path base;
};

// A leading backslash names the same key, since the store shows no "\\Software" entry. A string
// read that falls back to its default logs nothing but still creates the key.
TEST_F(Registry, MissingValuesGiveDefaultsAndTheLauncherMakesItsKey) {
  EXPECT_EQ(RegistryUtils::GetStrValueDef("\\Software\\Velmoran", "InstallPath", "/own/folder"), "/own/folder");
  EXPECT_TRUE(Logged().empty());
  EXPECT_NE(Store().find("[HKEY_CURRENT_USER\\Software\\Velmoran]"), std::string::npos);
  // Of the three integer reads of a missing value, two log: the first with the key and the value,
  // the second without them. The read-only call on a missing key logs nothing and leaves the store
  // unchanged, which the last check shows.
  EXPECT_EQ(RegistryUtils::GetIntegerValue("Software\\Velmoran", "LCID"), 0);
  EXPECT_EQ(RegistryUtils::GetIntegerValueReadOnly("Software\\Velmoran", "LCID"), 0);
  EXPECT_EQ(RegistryUtils::GetIntegerValueReadOnly("Software\\Nowhere", "LCID"), 0); // not made, not logged
  EXPECT_EQ(Logged(), (std::vector<std::string>{"Common_Forms:0001  r.03004_int key : Software\\Velmoran , value : LCID",
                                                "Common_Forms:0001  r.03004_int"}));
  EXPECT_EQ(Store().find("Nowhere"), std::string::npos);
}

// Integers are stored as eight hex digits, so 0x401 becomes "dword:00000401". Key and value names
// match whatever their case, and the quotes inside a string survive the file.
TEST_F(Registry, ValuesRoundTripThroughTheFile) {
  RegistryUtils::SetStrValue("Software\\Velmoran", "InstallPath", "/opt/velmoran \"x\"");
  RegistryUtils::SetIntegerValue("\\Software\\Velmoran", "LCID", 0x401);
  RegistryUtils::SetBoolValue("Software\\Velmoran", "Flag", true);
  EXPECT_NE(Store().find("\"LCID\"=dword:00000401"), std::string::npos);
  EXPECT_EQ(RegistryUtils::GetStrValue("software\\velmoran", "installpath"), "/opt/velmoran \"x\"");
  EXPECT_EQ(RegistryUtils::GetIntegerValue("Software\\Velmoran", "LCID"), 0x401);
  EXPECT_EQ(RegistryUtils::GetIntegerValueReadOnly("Software\\Velmoran", "LCID"), 0x401);
  EXPECT_TRUE(RegistryUtils::GetBoolValue("Software\\Velmoran", "Flag"));
  EXPECT_TRUE(RegistryUtils::TestValue("Software\\Velmoran", "Flag"));
  EXPECT_FALSE(RegistryUtils::TestValue("Software\\Velmoran", "Other"));
  EXPECT_TRUE(Logged().empty());
}

// The file still loads despite a CRLF layout, a string where an integer is read, a bad dword and a
// line of garbage. Each failure stays with its own value: LCID reads as 0 and logs, Broken gives
// its defaults (only the string read logs), and Name still reads "ok".
TEST_F(Registry, WrongTypesAndHandEditedLinesFailAtTheValueLevel) {
  WriteStore("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Velmoran]\r\n"
             "\"LCID\"=\"1025\"\r\n\"Broken\"=dword:zz\r\nnot a line at all\r\n\"Name\"=\"ok\"\r\n");
  EXPECT_EQ(RegistryUtils::GetIntegerValue("Software\\Velmoran", "LCID"), 0);
  EXPECT_EQ(RegistryUtils::GetIntegerValueDef("Software\\Velmoran", "Broken", 7), 7);
  EXPECT_EQ(RegistryUtils::GetStrValueDef("Software\\Velmoran", "Broken", "d"), "d");
  EXPECT_EQ(RegistryUtils::GetStrValue("Software\\Velmoran", "Name"), "ok");
  EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "Common_Forms:0001  r.03004_int key : Software\\Velmoran , value : LCID",
                          "Common_Forms:0001 [GetStrValue] can't get value: Broken of key: Software\\Velmoran"}));
}

TEST_F(Registry, AnUnreadableStoreFailsAtTheObjectLevel) {
  // A folder in place of the file makes the store unreadable, so both calls fail when they open it
  // and log the shorter messages without key details.
  fs::create_directories(TRegistry::StoreFile()); // a folder where the file should be
  EXPECT_EQ(RegistryUtils::GetIntegerValue("Software\\Velmoran", "LCID"), 0);
  EXPECT_EQ(RegistryUtils::GetStrValueDef("Software\\Velmoran", "InstallPath", "d"), "d");
  EXPECT_EQ(Logged(), (std::vector<std::string>{"Common_Forms:0001  r.03006_int", "Common_Forms:0001 [GetStrValue]"}));
}

TEST_F(Registry, BinaryAndWideStrings) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\Velmoran", true));
  // Hex text is stored as bytes: case is dropped and the odd trailing digit is lost, so "0aFf1"
  // reads back as "0AFF".
  RegistryUtils::WriteBinStr(reg, "Bin", "0aFf1");
  EXPECT_EQ(RegistryUtils::ReadBinStr(reg, "Bin"), "0AFF");
  RegistryUtils::AppendBinStr(reg, "Bin", "10");
  EXPECT_EQ(RegistryUtils::ReadBinStr(reg, "Bin"), "0AFF10");
  RegistryUtils::WriteWideStr(reg, "Wide", u"h\u00e9llo");
  EXPECT_EQ(RegistryUtils::ReadWideStr(reg, "Wide"), u"h\u00e9llo");
  reg.WriteString("Plain", "text");
  // Writing a wide string over a string value replaces it, and the value is kept as UTF-8.
  RegistryUtils::WriteWideStr(reg, "Plain", u"n\u00e9w");
  EXPECT_EQ(reg.ReadString("Plain"), "n\xC3\xA9w"); // string values are UTF-8 in the file
  EXPECT_EQ(RegistryUtils::ReadWideStr(reg, "Plain"), u"n\u00e9w");
  reg.WriteInteger("Num", 5);
  // Over an integer value the wide write leaves the integer as it was, and a wide read of it gives
  // an empty string.
  RegistryUtils::WriteWideStr(reg, "Num", u"ignored");
  EXPECT_EQ(reg.ReadInteger("Num"), 5);
  EXPECT_EQ(RegistryUtils::ReadWideStr(reg, "Num"), u"");
  reg.WriteInteger("abcd0401", 1);
  // The mask finds the name "abcd0401", and a mask that no name holds gives an empty result.
  EXPECT_EQ(RegistryUtils::GetKeyNameByMask(reg, "0401"), "abcd0401");
  EXPECT_EQ(RegistryUtils::GetKeyNameByMask(reg, "9999"), "");
}

TEST_F(Registry, HexToInt) {
  // "1f" is 1*16+15 = 31. An empty text gives 0. A bad digit gives -1 and logs the offending
  // character.
  EXPECT_EQ(HexToInt("1f"), 31);
  EXPECT_EQ(HexToInt(""), 0);
  EXPECT_EQ(HexToInt("1G"), -1);
  EXPECT_EQ(Logged(), (std::vector<std::string>{"Common_Forms:0001 [HexToInt] incorrect char G"}));
}

} // namespace
} // namespace velmoran

#include "common/version.h"

namespace velmoran {
namespace {

// The version is read from the built CLI program's file without running it. A file that holds no
// version and a missing path both give an empty string.
TEST(Version, ReadFromTheProgramFileWithoutRunningIt) {
  EXPECT_EQ(GetFileVersionString(VELMORAN_CLI_BINARY), VELMORAN_FILE_VERSION);
  EXPECT_EQ(std::string(VELMORAN_FILE_VERSION), "2.5.0.0");
  const std::string plain = test::UniqueTempPath("velmoran-noversion");
  std::ofstream(plain) << "no version in here";
  EXPECT_EQ(GetFileVersionString(plain), "");
  std::filesystem::remove(plain);
  EXPECT_EQ(GetFileVersionString("/nonexistent/program"), "");
}

} // namespace
} // namespace velmoran
