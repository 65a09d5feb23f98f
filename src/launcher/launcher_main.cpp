// VelmoranLauncher: the splash, the update check, then VelmoranApp.
#include <QApplication>
#include <QFileInfo>
#include <QDir>
#include <QMessageBox>
#include <cstdio>

#include "common/error_message.h"
#include "common/path_macros.h"
#include "common/version.h"
#include "launcher/launcher_window.h"

VELMORAN_VERSION_RECORD();

namespace {

using namespace velmoran;

// The launcher's reports as message boxes; or, when the launcher runs under
// its tests (VELMORAN_LAUNCHER_ANSWER set), on standard error, answered as
// the default button would.
class TLauncherDialogs final : public IErrorDialogs {
public:
  explicit TLauncherDialogs(bool AUnattended) : FUnattended(AUnattended) {}
  int Show(TErrorDisplayStatus AStatus, const std::string& AText) override {
    if (FUnattended) {
      std::fprintf(stderr, "%s\n", AText.c_str());
      return AStatus == edsConfirmation || AStatus == edsConfirmationAll ? mrYes : mrOk;
    }
    const QString text = QString::fromStdString(AText);
    switch (AStatus) {
    case edsError: QMessageBox::critical(nullptr, "Velmoran Launcher", text); return mrOk;
    case edsWarning: QMessageBox::warning(nullptr, "Velmoran Launcher", text); return mrOk;
    case edsConfirmation:
    case edsConfirmationAll:
      return QMessageBox::question(nullptr, "Velmoran Launcher", text, QMessageBox::Yes | QMessageBox::No,
                                   QMessageBox::Yes) == QMessageBox::Yes
                 ? mrYes
                 : mrNo;
    default: QMessageBox::information(nullptr, "Velmoran Launcher", text); return mrOk;
    }
  }

private:
  bool FUnattended;
};

} // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Velmoran Launcher");
  // The switches may move the data folder and the log (service mode).
  launcher::TCommandLine commandLine(std::vector<std::string>(argv, argv + argc));
  const launcher::TDataPlace place = launcher::ChooseDataPlace(commandLine, DataFolder());
  const std::string dataFolder = QDir(QString::fromStdString(place.Folder)).absolutePath().toStdString();
  InstallErrorObject(std::make_unique<TLauncherErrorMessage>());
  SetErrorDataFolder(dataFolder);
  SetLogFileName(place.LogFileName);
  // A test seam: the answer to the update question, given by the tests.
  const QByteArray answer = qgetenv("VELMORAN_LAUNCHER_ANSWER");
  TLauncherDialogs dialogs(!answer.isEmpty());
  SetErrorDialogs(&dialogs);

  const std::string launcherFolder = QCoreApplication::applicationDirPath().toStdString() + "/";
  // The system's settings (a conffile of the package), else those beside
  // the launcher (a build, or an install without the system folder).
  std::string settings = std::string(VELMORAN_CONFIG_DIR) + "/launcher.ini";
  if (!QFileInfo::exists(QString::fromStdString(settings))) settings = launcherFolder + "launcher.ini";
  launcher::TfMain window({launcherFolder, dataFolder, launcher::TLauncherSettings::Load(settings)});
  if (!answer.isEmpty()) window.AskForUpdate = [answer] { return answer == "yes"; };
  const int rc = QApplication::exec();
  SetErrorDialogs(nullptr);
  return rc;
}
