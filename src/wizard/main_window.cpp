#include "wizard/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMenuBar>
#include <QIcon>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QUrl>

#include "common/registry_utils.h"
#include "common/version.h"
#include "progress/progress_ex.h"
#include "wizard/about_dialog.h"
#include "wizard/artwork.h"
#include "wizard/source_drive_page.h"
#include "wizard/start_page.h"
#include "wizard/target_restore_pages.h"
#include "wizard/view_source_page.h"
#include "common/path_macros.h"

namespace velmoran::wizard {

TProgramLinks TProgramLinks::Load() {
  TProgramLinks links;
  links.WebSite = RegistryUtils::GetStrValueDef("\\Software\\Velmoran", "WebSite", "");
  while (!links.WebSite.empty() && links.WebSite.back() == '/') links.WebSite.pop_back();
  links.SupportEMail = RegistryUtils::GetStrValueDef("\\Software\\Velmoran", "SupportEMail", "");
  const QString dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate : {dir + "/help/index.html", dir + "/../share/velmoran/help/index.html"})
    if (QFileInfo::exists(candidate)) {
      links.HelpStartPage = QDir::cleanPath(candidate).toStdString();
      break;
    }
  return links;
}

void ShowPlainMessage(QWidget* AOwner, const QString& AText) {
  if (TVelmoranApplication::ErrorBoxHook) {
    TVelmoranApplication::ErrorBoxHook(AText);
    return;
  }
  QMessageBox::information(AOwner, QString(), AText);
}

void TGuiMessages::ShowMessage(const std::string& AText) { ShowPlainMessage(FOwner, QString::fromStdString(AText)); }

bool TGuiMessages::AskYesNo(const std::string& AText) {
  return QMessageBox::question(FOwner, QString(), QString::fromStdString(AText)) == QMessageBox::Yes;
}

TfMain::TfMain(TNTFSRecoveryContext& AContext, TProgramLinks ALinks, std::function<void(const QString&)> AOpenUrl,
               IDriveSource* ADrives)
    : FContext(AContext), FLinks(std::move(ALinks)), FOpenUrl(std::move(AOpenUrl)) {
  if (!ADrives) {
    FOwnDrives = std::make_unique<TMachineDrives>();
    ADrives = FOwnDrives.get();
    FWatcher = std::make_unique<TDriveWatcher>(this);
  }
  setObjectName("fMain");
  setWindowTitle(QString::fromStdString("Velmoran v." + GetSelfApplicationVersion()));
  setWindowIcon(ArtIcon("icon"));
  setMinimumSize(655, 550);

  miFile = menuBar()->addMenu("File");
  miExit = miFile->addAction("Exit");
  miExit->setStatusTip("Close application");
  connect(miExit, &QAction::triggered, this, &QWidget::close);
  miHelp = menuBar()->addMenu("Help");
  miQuenmoorHelp = miHelp->addAction(ArtIcon("help"), "Velmoran Help");
  miQuenmoorHelp->setStatusTip("Show help");
  miQuenmoorHelp->setEnabled(!FLinks.HelpStartPage.empty());
  connect(miQuenmoorHelp, &QAction::triggered, this,
          [this] { OpenUrl(QUrl::fromLocalFile(QString::fromStdString(FLinks.HelpStartPage)).toString()); });
  miQuenmoorOntheWeb = miHelp->addAction(ArtIcon("web"), "Velmoran on the Web");
  miQuenmoorOntheWeb->setStatusTip("Go to web page");
  // No web site is known yet: the item waits for the setting.
  miQuenmoorOntheWeb->setEnabled(!FLinks.WebSite.empty());
  connect(miQuenmoorOntheWeb, &QAction::triggered, this,
          [this] { OpenUrl(QString::fromStdString(FLinks.WebSite) + "/undelete.html"); });
  miHelp->addSeparator();
  miAbout = miHelp->addAction("About");
  miAbout->setStatusTip("Show information about product");
  connect(miAbout, &QAction::triggered, this, [this] {
    TAboutDialog about(this, FLinks.WebSite, FLinks.SupportEMail, [this](const QString& AUrl) { OpenUrl(AUrl); });
    about.exec();
  });

  // The pages, in their fixed order.
  AddPage(std::make_shared<TStartPage>());
  AddPage(std::make_shared<TSelectSourceDrivePage>(FContext, *ADrives, DataFolder() + "/history.ini"));
  AddPage(std::make_shared<TViewSourcePage>(FContext));
  AddPage(std::make_shared<TSelectTargetDirPage>(static_cast<ISupportTargetDir&>(FContext)));
  AddPage(std::make_shared<TRestorePage>(static_cast<ISupportRecover&>(FContext)));
  FContext.SetMessages(&FMessages);
  resize(639, 492 + menuBar()->sizeHint().height());
  // The size and place of the last run, where it is still on a screen.
  const QByteArray geometry = QSettings("Velmoran", "VelmoranApp").value("Window/Geometry").toByteArray();
  if (!geometry.isEmpty()) restoreGeometry(geometry);
  Run();
}

TfMain::~TfMain() { FContext.SetMessages(nullptr); }

void TfMain::OpenUrl(const QString& AUrl) {
  if (FOpenUrl) {
    FOpenUrl(AUrl);
    return;
  }
  // Through xdg-open, watched: where no browser is set up it fails, and the
  // person is told instead of seeing nothing happen.
  auto* opener = new QProcess(this);
  opener->setProgram("xdg-open");
  opener->setArguments({AUrl});
  opener->setStandardOutputFile(QProcess::nullDevice());
  auto failed = [this, opener, AUrl](const QString& AReason) {
    ShowPlainMessage(this, QString("No program to open %1 is set up on this computer (%2). Open it in a web "
                                   "browser yourself.")
                               .arg(AUrl, AReason));
    opener->deleteLater();
  };
  connect(opener, &QProcess::errorOccurred, this, [opener, failed](QProcess::ProcessError AError) {
    if (AError == QProcess::FailedToStart) failed("xdg-open cannot be started: " + opener->errorString());
  });
  connect(opener, &QProcess::finished, this, [opener, failed](int AExitCode, QProcess::ExitStatus AStatus) {
    if (AStatus != QProcess::NormalExit || AExitCode != 0) {
      const QString said = QString::fromLocal8Bit(opener->readAllStandardError()).trimmed().section('\n', 0, 0);
      failed(said.isEmpty() ? QString("xdg-open ended with status %1").arg(AExitCode) : said);
      return;
    }
    opener->deleteLater();
  });
  opener->start();
}

void TfMain::closeEvent(QCloseEvent* AEvent) {
  // A scan or recovery runs on this thread while events are processed:
  // closing now would free what it walks. It is cancelled, and the window
  // closes once it has returned.
  if (FChangingPage || FContext.Busy()) {
    FCloseAfterWork = true;
    ProgressEx::Cancel();
    AEvent->ignore();
    return;
  }
  // The feedback page outlives the window: handed over, not watched.
  if (!FLinks.WebSite.empty()) {
    const QString like = QString::fromStdString(FLinks.WebSite) + "/like.html";
    if (FOpenUrl)
      FOpenUrl(like);
    else
      QDesktopServices::openUrl(QUrl(like));
  }
  QSettings("Velmoran", "VelmoranApp").setValue("Window/Geometry", saveGeometry());
  AEvent->accept();
  // Every way out ends the program, whatever other windows remain (a
  // progress or message window): the wizard's state is saved when the
  // window is destroyed after the event loop.
  QCoreApplication::quit();
}

std::function<void(const QString&)> TVelmoranApplication::ErrorBoxHook;

TVelmoranApplication::TVelmoranApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // File icons come from the desktop's icon theme; outside a desktop (or in
  // one whose theme lacks a kind) from Adwaita's, where it is installed.
  if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == "hicolor")
    QIcon::setFallbackThemeName("Adwaita");
}

void TVelmoranApplication::ShowErrorBox(const QString& AText) {
  if (ErrorBoxHook) {
    ErrorBoxHook(AText);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, "Error", AText, QMessageBox::Ok, activeWindow());
  box.exec();
}

bool TVelmoranApplication::notify(QObject* AReceiver, QEvent* AEvent) {
  try {
    return QApplication::notify(AReceiver, AEvent);
  } catch (const std::exception& e) {
    ShowErrorBox(QString::fromStdString(e.what()));
  } catch (...) {
    ShowErrorBox(QString());
  }
  return false;
}

} // namespace velmoran::wizard
