// The wizard framework: one window that shows one page at a time under a
// header that names it, with an optional logo panel on the left and Back,
// Next and Exit at the bottom. The window knows its pages only through
// IWizardPage; a page calls back through IWizardApplication.
#pragma once

#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <vector>

namespace velmoran::wizard {

class IWizardApplication;

// What the wizard window relays to listening pages: the window's own events
// (the device-change event of the drive watcher among them).
struct TWizardMessage {
  QEvent* Event = nullptr;
};

// An event that the drive watcher posts to the wizard window when a device
// arrives or goes away.
class TDeviceChangeEvent final : public QEvent {
public:
  enum TKind { dcArrival, dcRemoval };
  static QEvent::Type EventType();
  explicit TDeviceChangeEvent(TKind AKind) : QEvent(EventType()), FKind(AKind) {}
  TKind Kind() const { return FKind; }

private:
  TKind FKind;
};

class IWizardPage {
public:
  virtual ~IWizardPage() = default;
  virtual void WizardRun(IWizardApplication* AApp) = 0;
  virtual void WizardStop(IWizardApplication* AApp) = 0;
  virtual bool GetLogoVisible() = 0;
  virtual bool IsSuitable() = 0;
  virtual bool GetAllowNext() = 0;
  virtual bool GetAllowPrevious() = 0;
  virtual void PageBeforeEnter(bool AForward, bool& AllowEnter) = 0;
  virtual void PageAfterEnter(bool AForward) = 0;
  virtual void PageBeforeExit(bool AForward, bool& AllowExit) = 0;
  virtual void PageAfterExit(bool AForward) = 0;
  virtual QString GetTitle() = 0;
  virtual QString GetDescription() = 0;
  virtual QWidget* GetControl() = 0;
  virtual bool NeedToListenMessages() = 0;
  virtual void ListenWizardMessage(TWizardMessage& AMessage) = 0;
};
// Pages are reference counted: the window's list holds one reference each.
using PWizardPage = std::shared_ptr<IWizardPage>;

class IWizardApplication {
public:
  virtual ~IWizardApplication() = default;
  virtual void Run() = 0;
  virtual void AddPage(PWizardPage APage) = 0;
  virtual void GoNextPage() = 0;
  virtual void GoPreviousPage() = 0;
  virtual void UpdateStatus() = 0;
  virtual void Stop() = 0;
};

// The base of every page: a borderless widget placed in the wizard's client
// area, with a 16-pixel margin, in the button-face colour.
class TWizardPage : public QWidget, public IWizardPage {
  Q_OBJECT
public:
  TWizardPage();
  ~TWizardPage() override;

  void WizardRun(IWizardApplication* AApp) override { FApp = AApp; }
  void WizardStop(IWizardApplication*) override { FApp = nullptr; }
  bool GetLogoVisible() override { return false; }
  bool IsSuitable() override { return true; }
  void PageBeforeEnter(bool, bool&) override {}
  void PageAfterEnter(bool AForward) override;
  void PageBeforeExit(bool, bool&) override {}
  void PageAfterExit(bool) override { FIsActive = false; }
  bool GetAllowNext() override { return false; }
  bool GetAllowPrevious() override { return true; }
  bool NeedToListenMessages() override { return false; }
  void ListenWizardMessage(TWizardMessage&) override {}
  QWidget* GetControl() final { return this; }
  bool IsActive() const { return FIsActive; }

protected:
  bool FIsActive = false;
  IWizardApplication* FApp = nullptr; // the host; never owned
};

// The wizard window.
class TWizardMain : public QMainWindow, public IWizardApplication {
  Q_OBJECT
public:
  explicit TWizardMain(QWidget* AParent = nullptr);
  ~TWizardMain() override;

  // IWizardApplication
  void Run() override;
  void AddPage(PWizardPage APage) override;
  void GoNextPage();
  void GoPreviousPage();
  void UpdateStatus() override;
  void Stop() override;

  virtual void UpdateButtons();
  virtual void UpdateHints();
  virtual void ShowPage(IWizardPage* APage);
  virtual bool CanGoNext();
  virtual bool CanGoPrevious();
  IWizardPage* FindNextPage(IWizardPage* APage);
  IWizardPage* FindPreviousPage(IWizardPage* APage);

  IWizardPage* CurrentPage() const { return FCurPage; }
  bool Running() const { return FRunning; }
  bool ChangingPage() const { return FChangingPage; }

  // Controls, by the names the program uses.
  QWidget* pnlTopMain;
  QLabel* lblPageTitle;
  QLabel* lblPageDescription;
  QWidget* pnlLogo;
  QLabel* imgPageImage;
  QWidget* pnlClient;
  QWidget* pnlBottomMain;
  QPushButton* btnPrev;
  QPushButton* btnNext;
  QPushButton* btnExit;

protected:
  bool event(QEvent* AEvent) override;
  void ChangePage(bool AForward);
  // Runs from the event loop after every page change has ended, whichever way.
  virtual void PageChangeEnded() {}
  void ButtonClick(bool AForward);

  bool FRunning = false;
  bool FChangingPage = false;
  IWizardPage* FCurPage = nullptr;
  std::vector<PWizardPage> FPages;
  std::vector<IWizardPage*> FListenPages;

private:
  // The window's bands, top to bottom, made by the constructor.
  QWidget* MakeHeader();
  QWidget* MakeMiddle();
  QWidget* MakeButtons();
};

} // namespace velmoran::wizard
