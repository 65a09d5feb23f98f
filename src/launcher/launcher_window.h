// The launcher's window: on the screen only with the progress bar of a
// setup download. A second after it appears (the splash on screen), it checks the
// vendor's settings archive for a newer version, offers it, and starts the
// undelete program or the verified setup. Then the application ends.
#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QSslConfiguration>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "launcher/launcher_core.h"
#include "launcher/splash.h"
#include "platform/exception.h"

namespace velmoran::launcher {

// Where the launcher's files are and what it trusts.
struct TLauncherPlace {
  std::string LauncherFolder; // the launcher's own folder, ending in "/"
  std::string DataFolder;     // the stored archive and downloaded setups
  TLauncherSettings Settings;
};

// A settings text that is not well-formed XML.
class EXmlError : public Exception {
public:
  using Exception::Exception;
};

class TfMain final : public QWidget {
  Q_OBJECT
public:
  explicit TfMain(TLauncherPlace APlace);
  ~TfMain() override;

  // Whether the user wants the new version; a message box by default.
  std::function<bool()> AskForUpdate;
  // The settings text and whether it was fetched in this run.
  std::string DownloadSettings(bool& AFresh);
  // The newest version of Velmoran, its setup's address and signature.
  static void ParseSettings(const std::string& AText, std::string& AVersion, std::string& ASetupURL,
                            std::string& ASignature);

  QTimer* Timer1;
  QProgressBar* pbProgress;

protected:
  void closeEvent(QCloseEvent* AEvent) override;

private:
  void FormCreate();
  void Timer1Timer();
  // Fetches an https address into memory, at most AMaxBytes; with
  // AShowProgress the bar shows the download. Raises on any failure.
  QByteArray Get(const std::string& AUrl, std::int64_t AMaxBytes, bool AShowProgress);
  // The setup: downloaded, verified against the shipped key, written into
  // the data folder and started. False when nothing could be started.
  // Raises with the reason when the setup cannot be had or is not the
  // vendor's.
  bool InstallUpdate(const std::string& ASetupURL, const std::string& ASignature);

  TLauncherPlace FPlace;
  QNetworkAccessManager FNetwork;
  QSslConfiguration FTls;
  bool FTlsReady = false;
  std::unique_ptr<TSplash> splash;
};

// Starts a program by its full path with no arguments and does not wait
// for it; the system's error text when it could not be started.
std::optional<std::string> StartDetached(const std::string& APath);

} // namespace velmoran::launcher
