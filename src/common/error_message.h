// Error messages of both programs: a report names how it is shown, which
// program it belongs to, a 16-bit code and a text. Every report appends a
// line to the error log in the data folder before any dialog is shown; a
// silent report is only logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace velmoran {

enum TErrorDisplayStatus : std::uint8_t {
  edsSilent,
  edsInformation,
  edsWarning,
  edsError,
  edsConfirmation,    // Yes and No, Yes the default
  edsConfirmationAll, // Yes, No, No to All, Yes to All; Yes the default
};

enum TAppId : std::uint8_t { AID_Common_Components, AID_Common_Forms, AID_Velmoran, AID_Launcher };

// Dialog results.
constexpr int mrNone = 0, mrOk = 1, mrYes = 6, mrNo = 7;

// How a program shows a report's dialog. The GUI shows message boxes; a
// program without a window prints the text on standard error and answers as
// the dialog's default button would.
class IErrorDialogs {
public:
  virtual ~IErrorDialogs() = default;
  virtual int Show(TErrorDisplayStatus AStatus, const std::string& AText) = 0;
};

class TCommonErrorMessage {
public:
  virtual ~TCommonErrorMessage() = default;
  // Stores the four values (always) and tells whether this object accepts
  // the application id.
  virtual bool SetMessage(TErrorDisplayStatus aStatus, TAppId anApp, std::uint16_t anErrorCode, const std::string& Msg);
  virtual std::string GetDisplayText() const;
  // "<AppName>:<code as four upper-case hex digits> <display text>".
  virtual std::string GetLogText() const;
  std::string GetAppName() const;


  TErrorDisplayStatus FStatus = edsSilent;
  TAppId FAppId = AID_Common_Components;
  std::uint16_t FErrorCode = 0;
  std::string FMSG;

protected:
  static bool IsCommon(TAppId AId) { return AId == AID_Common_Components || AId == AID_Common_Forms; }
};

class TFileUndeleteErrorMessage final : public TCommonErrorMessage {
public:
  bool SetMessage(TErrorDisplayStatus aStatus, TAppId anApp, std::uint16_t anErrorCode, const std::string& Msg) override;
  std::string GetDisplayText() const override;
};

class TLauncherErrorMessage final : public TCommonErrorMessage {
public:
  bool SetMessage(TErrorDisplayStatus aStatus, TAppId anApp, std::uint16_t anErrorCode, const std::string& Msg) override;
  std::string GetDisplayText() const override;
};

// The process's error object, log file name and data folder. A program sets
// them at start; until then a TCommonErrorMessage, "Err.log" and the data
// folder of DataFolder() are used.
void InstallErrorObject(std::unique_ptr<TCommonErrorMessage> AObject);
TCommonErrorMessage& ErrorObject();
void SetErrorDialogs(IErrorDialogs* ADialogs);
void SetLogFileName(const std::string& AName);
void SetErrorDataFolder(const std::string& AFolder);
std::string ErrorLogPath();

// The entry point of every report; the dialog's result, or 0.
int ReportError(TErrorDisplayStatus aStatus, TAppId anApp, std::uint16_t anErrorCode, const std::string& Msg);
// Appends one line to the error log; every failure is ignored.
void WriteErrLog(const std::string& AText);

} // namespace velmoran
