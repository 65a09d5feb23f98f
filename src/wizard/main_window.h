// The main window of VelmoranApp: the wizard with its menu, the pages in
// their fixed order, help, the product's web page and the error box for
// every exception nothing else caught.
#pragma once

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <functional>
#include <memory>

#include "recovery/recovery_context.h"
#include "wizard/source_drive_page.h"
#include "wizard/wizard.h"

namespace velmoran::wizard {

// Where help and the vendor's pages are.
struct TProgramLinks {
  // Scheme and host of the vendor's web site ("https://example.org"), from
  // the setting "WebSite" of \Software\Velmoran; empty: no web site.
  std::string WebSite;
  // The support address (setting "SupportEMail"); empty: none is known, and
  // a mail to support opens with no recipient for the person to fill in.
  std::string SupportEMail;
  // The help's start page, beside the program.
  std::string HelpStartPage;
  // Reads both from the registry store and the program's folder.
  static TProgramLinks Load();
};

// A plain message box over AOwner (tests see the text instead).
void ShowPlainMessage(QWidget* AOwner, const QString& AText);

// The engine's messages and questions as message boxes over the window.
class TGuiMessages final : public IUserMessages {
public:
  explicit TGuiMessages(QWidget* AOwner) : FOwner(AOwner) {}
  void ShowMessage(const std::string& AText) override;
  bool AskYesNo(const std::string& AText) override;

private:
  QWidget* FOwner;
};

class TfMain final : public TWizardMain {
  Q_OBJECT
public:
  // AOpenUrl opens an address in the desktop's browser; tests replace it.
  // ADrives: where the source drive page finds drives (the machine's when
  // none is given).
  TfMain(TNTFSRecoveryContext& AContext, TProgramLinks ALinks,
         std::function<void(const QString&)> AOpenUrl = {}, IDriveSource* ADrives = nullptr);
  ~TfMain() override;

  QMenu* miFile;
  QAction* miExit;
  QMenu* miHelp;
  QAction* miQuenmoorHelp;
  QAction* miQuenmoorOntheWeb;
  QAction* miAbout;

protected:
  void closeEvent(QCloseEvent* AEvent) override;
  void PageChangeEnded() override {
    if (FCloseAfterWork) close();
  }

private:
  void OpenUrl(const QString& AUrl);
  TNTFSRecoveryContext& FContext;
  TGuiMessages FMessages{this};
  std::unique_ptr<IDriveSource> FOwnDrives;
  std::unique_ptr<TDriveWatcher> FWatcher;
  TProgramLinks FLinks;
  std::function<void(const QString&)> FOpenUrl;
  bool FCloseAfterWork = false;
};

// The application object: every exception that reaches the event loop is
// shown in the "Error" box instead of ending the program.
class TVelmoranApplication final : public QApplication {
public:
  TVelmoranApplication(int& argc, char** argv);
  bool notify(QObject* AReceiver, QEvent* AEvent) override;
  // Shows the box; tests replace it to see what would be shown.
  static void ShowErrorBox(const QString& AText);
  static std::function<void(const QString&)> ErrorBoxHook;
};

} // namespace velmoran::wizard
