/*
 * Tests the error reporter end to end: a report appends a line to Err.log in the data folder,
 * turning an older UTF-16 log into UTF-8, then shows a dialog through the installed IErrorDialogs
 * unless it is silent. The ErrorLog fixture points the reporter at a fresh nested folder and a
 * recording dialog stub. Afterwards it restores the common error object, because the installed
 * object, the dialogs and the folder are global state shared by every test.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

#include "common/error_message.h"
#include "common/path_macros.h"
#include "support/fixtures.h"

namespace velmoran {
namespace {

namespace fs = std::filesystem;

// Records each shown text and snapshots the log as it stands at that moment, so a test can prove
// the line was written before the dialog. Show returns answer as the user's choice.
struct Dialogs final : IErrorDialogs {
  int answer = mrYes;
  std::vector<std::string> shown;
  std::string logAtShow;
  fs::path log;
  int Show(TErrorDisplayStatus, const std::string& text) override {
    shown.push_back(text);
    std::ifstream in(log, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    logAtShow = s.str();
    return answer;
  }
};

class ErrorLog : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder sits two levels below a fresh temporary path, so reporting must create missing
    // parents. Removing the grandparent clears leftovers of an earlier run.
    folder = fs::path(test::UniqueTempPath("velmoran-errlog")) / "deep" / "Velmoran";
    fs::remove_all(folder.parent_path().parent_path());
    SetErrorDataFolder(folder.string());
    dialogs.log = folder / "Err.log";
    SetErrorDialogs(&dialogs);
  }
  void TearDown() override {
    SetErrorDialogs(nullptr);
    InstallErrorObject(std::make_unique<TCommonErrorMessage>());
    fs::remove_all(folder.parent_path().parent_path());
  }
  std::string Log() const {
    std::ifstream in(folder / "Err.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path folder;
  Dialogs dialogs;
};

// Appends a zero byte after each byte, giving UTF-16LE units for single-byte characters, to build
// a log in the older format.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST_F(ErrorLog, SilentReportAppendsOneLineAndCreatesTheFolder) {
  InstallErrorObject(std::make_unique<TLauncherErrorMessage>()); // UTF-8 lines
  EXPECT_EQ(ReportError(edsSilent, AID_Common_Forms, 1, "x"), 0);
  const std::string log = Log();
  ASSERT_GE(log.size(), 2u);
  // A silent report returns 0, writes the code as four hex digits after the application name and
  // shows no dialog.
  EXPECT_NE(log.find(" : Common_Forms:0001 x\r\n"), std::string::npos) << log;
  EXPECT_TRUE(dialogs.shown.empty());
  // The launcher's ID logs no application name before the colon, and its code 3 puts a fixed text
  // before the argument.
  ReportError(edsSilent, AID_Launcher, 3, "\"/x/setup\"");
  EXPECT_NE(Log().find(" : :0003 Could not create setup process. \"/x/setup\"\r\n"), std::string::npos);
}

TEST_F(ErrorLog, BothProgramsWriteUtf8AndOldUtf16LinesAreMended) {
  // A log an earlier version left: a UTF-16LE line of the program, a UTF-8
  // line of the launcher. The next line turns the whole file into UTF-8.
  {
    fs::create_directories(folder);
    std::ofstream old(folder / "Err.log", std::ios::binary);
    old << Utf16("01/02/26 10:00:00 : Velmoran:0001 [MainForm Error]: \xe9t\xe9\r\n")
        << "01/02/26 10:00:01 : :0002 launcher line\r\n";
  }
  InstallErrorObject(std::make_unique<TFileUndeleteErrorMessage>());
  ReportError(edsSilent, AID_Velmoran, 1, "boom");
  InstallErrorObject(std::make_unique<TLauncherErrorMessage>());
  ReportError(edsSilent, AID_Launcher, 1, "bang");
  const std::string log = Log();
  // No zero byte and no FF FE mark at the start mean no UTF-16 is left.
  EXPECT_EQ(log.find('\0'), std::string::npos);
  EXPECT_NE(log.substr(0, 2), std::string("\xFF\xFE", 2));
  // rfind at position 0 is a starts-with test: the old lines come first, converted, in their
  // order.
  EXPECT_EQ(log.rfind("01/02/26 10:00:00 : Velmoran:0001 [MainForm Error]: \xc3\xa9t\xc3\xa9\r\n01/02/26 10:00:01 : :0002 "
                      "launcher line\r\n", 0), 0u) << log;
  EXPECT_NE(log.find(" : Velmoran:0001 [MainForm Error]: boom\r\n"), std::string::npos);
  EXPECT_NE(log.find(" : :0001 [MainForm Error]: bang\r\n"), std::string::npos);
}

TEST_F(ErrorLog, DialogsComeAfterTheLogLine) {
  InstallErrorObject(std::make_unique<TLauncherErrorMessage>());
  dialogs.answer = mrNo;
  // mrNo is the stub's answer, passed back unchanged as the report's result.
  EXPECT_EQ(ReportError(edsConfirmation, AID_Launcher, 4, "x"), mrNo);
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0], "Could not create Velmoran process. x");
  EXPECT_NE(dialogs.logAtShow.find(":0004 Could not create Velmoran process. x"), std::string::npos);
}

TEST_F(ErrorLog, AForeignApplicationIdIsLoggedAsSuch) {
  InstallErrorObject(std::make_unique<TLauncherErrorMessage>());
  // The launcher object rejects the program's ID. It logs that instead, returns 0 and shows no
  // dialog even for edsError.
  EXPECT_EQ(ReportError(edsError, AID_Velmoran, 1, "x"), 0);
  EXPECT_NE(Log().find(" : Error message system tries to write message with invalid application ID. AppName = "
                       "Velmoran.\r\n"),
            std::string::npos);
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST(ErrorLogAtHome, ASilentReportLandsInTheDataFolderUnderHome) {
  // As a program starts: its own HOME, the data folder from the macro table.
  const fs::path home = test::UniqueTempPath("velmoran-home");
  fs::remove_all(home);
  setenv("HOME", home.c_str(), 1);
  // With XDG_DATA_HOME unset, the local data folder resolves under HOME/.local/share, where the
  // log is read back.
  unsetenv("XDG_DATA_HOME");
  SetErrorDataFolder(TSysPaths().AnnouncePath("*LOCAL_APPDATA*/Velmoran", '*'));
  InstallErrorObject(std::make_unique<TFileUndeleteErrorMessage>());
  ReportError(edsSilent, AID_Common_Forms, 1, "x");
  std::ifstream in(home / ".local/share/Velmoran/Err.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find(" : Common_Forms:0001 x\r\n"), std::string::npos);
  // This test has no fixture, so it restores the common object and clears the data folder itself.
  InstallErrorObject(std::make_unique<TCommonErrorMessage>());
  SetErrorDataFolder("");
  fs::remove_all(home);
}

TEST(ErrorMessage, LogAndDisplayTexts) {
  const struct {
    TAppId app;
    std::uint16_t code;
    const char* log;
    int object; // 0 undelete program, 1 launcher
  } cases[] = {
      {AID_Common_Forms, 1, "Common_Forms:0001 x", 0},
      {AID_Common_Forms, 255, "Common_Forms:00FF ", 0},
      {AID_Common_Components, 43981, "Common_Components:ABCD ", 0},
      {AID_Common_Forms, 5, "Common_Forms:0005 [Copy File]x", 0},
      {AID_Common_Forms, 6, "Common_Forms:0006 File \"x\"does not exists!", 0},
      {AID_Common_Forms, 8, "Common_Forms:0008 Unable to copy file. Source and destination folders do coincide!", 0},
      {AID_Velmoran, 2, "Velmoran:0002 x", 0},
      {AID_Velmoran, 1, "Velmoran:0001 [MainForm Error]: x", 0},
      {AID_Launcher, 2, ":0002 Both settings files x absent. The process terminated.", 1},
      {AID_Launcher, 9, ":0009 x", 1},
  };
  TFileUndeleteErrorMessage app;
  TLauncherErrorMessage launcher;
  // Codes print as four uppercase hex digits, so 255 gives 00FF and 43981 gives ABCD. Codes with a
  // fixed text merge the argument into it; others log the argument alone.
  for (const auto& c : cases) {
    // The cast gives both branches of the conditional their common base type.
    TCommonErrorMessage& e = c.object == 0 ? static_cast<TCommonErrorMessage&>(app) : launcher;
    EXPECT_TRUE(e.SetMessage(edsSilent, c.app, c.code, "x"));
    EXPECT_EQ(e.GetLogText(), c.log);
  }
  // Each object accepts only its own application IDs.
  EXPECT_FALSE(app.SetMessage(edsSilent, AID_Launcher, 1, "x"));
  EXPECT_FALSE(launcher.SetMessage(edsSilent, AID_Velmoran, 1, "x"));
}

} // namespace
} // namespace velmoran
