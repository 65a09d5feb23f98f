#include "common/error_message.h"

#include <algorithm>

#include <fstream>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/utsname.h>
#include <unistd.h>

#include "common/path_macros.h"
#include "common/text.h"

namespace velmoran {
namespace {

struct TErrorSystem {
  std::unique_ptr<TCommonErrorMessage> object = std::make_unique<TCommonErrorMessage>();
  IErrorDialogs* dialogs = nullptr;
  std::string logName = "Err.log";
  std::string dataFolder;
};

TErrorSystem& System() {
  static TErrorSystem s;
  return s;
}

std::string SystemName() {
  utsname u{};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

// A program without a window: the text on standard error, the default answer.
int DefaultDialog(TErrorDisplayStatus AStatus, const std::string& AText) {
  std::fprintf(stderr, "%s\n", AText.c_str());
  return AStatus == edsConfirmation || AStatus == edsConfirmationAll ? mrYes : mrOk;
}

// Local date and time as the user's locale writes them; no time at midnight.
std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[128];
  const bool midnight = local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0;
  std::strftime(buf, sizeof buf, midnight ? "%x" : "%x %X", &local);
  return buf;
}

} // namespace

bool TCommonErrorMessage::SetMessage(TErrorDisplayStatus aStatus, TAppId anApp, std::uint16_t anErrorCode,
                                     const std::string& Msg) {
  FStatus = aStatus;
  FAppId = anApp;
  FErrorCode = anErrorCode;
  FMSG = Msg;
  return IsCommon(anApp);
}

std::string TCommonErrorMessage::GetAppName() const {
  switch (FAppId) {
  case AID_Common_Components: return "Common_Components";
  case AID_Common_Forms: return "Common_Forms";
  case AID_Velmoran: return "Velmoran";
  case AID_Launcher: return "";
  }
  return "";
}

std::string TCommonErrorMessage::GetDisplayText() const {
  if (!IsCommon(FAppId)) return {};
  switch (FErrorCode) {
  case 1: return FMSG;
  case 5: return "[Copy File]" + FMSG;
  case 6: return "File \"" + FMSG + "\"does not exists!";
  case 7: return "Can't open file : " + FMSG + SystemName();
  case 8: return "Unable to copy file. Source and destination folders do coincide!";
  default: return {};
  }
}

std::string TCommonErrorMessage::GetLogText() const {
  char code[8];
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(FErrorCode));
  return GetAppName() + ":" + code + " " + GetDisplayText();
}

bool TFileUndeleteErrorMessage::SetMessage(TErrorDisplayStatus aStatus, TAppId anApp, std::uint16_t anErrorCode,
                                           const std::string& Msg) {
  return TCommonErrorMessage::SetMessage(aStatus, anApp, anErrorCode, Msg) || anApp == AID_Velmoran;
}

std::string TFileUndeleteErrorMessage::GetDisplayText() const {
  std::string text = TCommonErrorMessage::GetDisplayText();
  if (FAppId == AID_Velmoran) text = FErrorCode == 1 ? "[MainForm Error]: " + FMSG : FMSG;
  return text;
}

bool TLauncherErrorMessage::SetMessage(TErrorDisplayStatus aStatus, TAppId anApp, std::uint16_t anErrorCode,
                                       const std::string& Msg) {
  return TCommonErrorMessage::SetMessage(aStatus, anApp, anErrorCode, Msg) || anApp == AID_Launcher;
}

std::string TLauncherErrorMessage::GetDisplayText() const {
  std::string text = TCommonErrorMessage::GetDisplayText();
  if (FAppId == AID_Launcher) {
    switch (FErrorCode) {
    case 1: text = "[MainForm Error]: " + FMSG; break;
    case 2: text = "Both settings files " + FMSG + " absent. The process terminated."; break;
    case 3: text = "Could not create setup process. " + FMSG; break;
    case 4: text = "Could not create Velmoran process. " + FMSG; break;
    default: text = FMSG; break;
    }
  }
  return text;
}

void InstallErrorObject(std::unique_ptr<TCommonErrorMessage> AObject) { System().object = std::move(AObject); }
TCommonErrorMessage& ErrorObject() { return *System().object; }
void SetErrorDialogs(IErrorDialogs* ADialogs) { System().dialogs = ADialogs; }
void SetLogFileName(const std::string& AName) { System().logName = AName; }
void SetErrorDataFolder(const std::string& AFolder) { System().dataFolder = AFolder; }

std::string ErrorLogPath() {
  const std::string folder = System().dataFolder.empty() ? DataFolder() : System().dataFolder;
  return TSysPaths::Instance().AnnouncePath(folder + "/" + System().logName, '*');
}

namespace {

// An error log with UTF-16LE lines in it (a NUL byte tells: UTF-8 log
// lines hold none) is rewritten as UTF-8: each line is UTF-16LE when most of
// its odd bytes are NUL, else UTF-8 already. Logs are small; a larger file
// is left as it is.
void MendLegacyUtf16(const std::string& APath) {
  constexpr std::streamsize kMaxLog = 4 << 20;
  std::ifstream in(APath, std::ios::binary);
  if (!in) return;
  std::string data(static_cast<std::size_t>(kMaxLog + 1), '\0');
  in.read(data.data(), kMaxLog + 1);
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > static_cast<std::size_t>(kMaxLog) || data.find('\0') == std::string::npos) return;
  std::string out;
  std::size_t i = 0;
  while (i < data.size()) {
    // A UTF-16LE line: pairs up to "\n\0"; a UTF-8 line: bytes up to "\n".
    const bool wide = i + 1 < data.size() && data[i + 1] == '\0';
    if (wide) {
      std::u16string line;
      for (; i + 1 < data.size(); i += 2) {
        const auto c = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                             static_cast<unsigned char>(data[i + 1]) << 8);
        line += c;
        if (c == u'\n') {
          i += 2;
          break;
        }
      }
      if (i + 1 == data.size()) ++i; // an odd last byte
      out += ToUtf8(line);
    } else {
      const auto end = data.find('\n', i);
      const std::size_t next = end == std::string::npos ? data.size() : end + 1;
      out.append(data, i, next - i);
      i = next;
    }
  }
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  const std::string temporary = APath + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file.write(out.data(), static_cast<std::streamsize>(out.size()))) return;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, APath, ec);
}

} // namespace

void WriteErrLog(const std::string& AText) {
  try {
    const std::string path = ErrorLogPath();
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Both programs write UTF-8 into the one file: lines of two encodings
    // in one file read as garbage in any viewer. Lines that an earlier
    // version wrote in UTF-16 are turned into UTF-8 first.
    const std::string bytes = Now() + " : " + AText + "\r\n";
    MendLegacyUtf16(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    (void)written;
    ::close(fd);
  } catch (...) {
    // A log that cannot be written must never stop the program.
  }
}

int ReportError(TErrorDisplayStatus aStatus, TAppId anApp, std::uint16_t anErrorCode, const std::string& Msg) {
  TCommonErrorMessage& e = ErrorObject();
  if (!e.SetMessage(aStatus, anApp, anErrorCode, Msg)) {
    WriteErrLog("Error message system tries to write message with invalid application ID. AppName = " + e.GetAppName() +
                ".");
    return mrNone;
  }
  WriteErrLog(e.GetLogText());
  if (e.FStatus == edsSilent) return mrNone;
  const std::string text = e.GetDisplayText();
  return System().dialogs ? System().dialogs->Show(e.FStatus, text) : DefaultDialog(e.FStatus, text);
}

} // namespace velmoran
