/*
 * Builds the wizard window and drives its page sequence. TWizardMain owns the pages through shared
 * pointers in FPages. It shows the current page's widget as the only item in pnlClient's layout.
 * ChangePage moves between pages: it asks both pages for consent, swaps the widget and refreshes
 * the buttons and hints. Run must come after every AddPage, because it hands each page the window,
 * enters the first suitable page and only then turns on relaying of window events to listening
 * pages.
 */
#include "wizard/wizard.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/scope_exit.h"
#include "wizard/artwork.h"

namespace velmoran::wizard {

QEvent::Type TDeviceChangeEvent::EventType() {
  // The type is registered on the first call only. The function-local static gives every later
  // call and every TDeviceChangeEvent the same type, so a listening page can compare an event's
  // type() against it.
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

// --- TWizardPage -----------------------------------------------------------

TWizardPage::TWizardPage() {
  // Pages start hidden; ShowPage is what shows one inside the client panel.
  setVisible(false);
  setContentsMargins(16, 16, 16, 16);
  setAutoFillBackground(true);
  QPalette p = palette();
  // With auto-fill on, painting the Window role in the application's button colour gives every
  // page the button-face background.
  p.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
  setPalette(p);
  setFont(ProgramFont(11));
}

TWizardPage::~TWizardPage() { FApp = nullptr; }

void TWizardPage::PageAfterEnter(bool) {
  // PageAfterExit clears this again, so IsActive is true only between entering and leaving the
  // page.
  FIsActive = true;
  // The first control in tab order that lies directly on the page and can
  // take the focus gets it.
  for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
    // The walk stops when the chain comes back to the page itself. Nested, disabled or hidden
    // controls are passed over, and a page with no such control leaves the focus where it was.
    if (w->parentWidget() == this && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisible()) {
      w->setFocus(Qt::TabFocusReason);
      return;
    }
  }
}

// --- TWizardMain -----------------------------------------------------------

namespace {

// A sunken horizontal line that separates the window's bands.
QFrame* Bevel() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QPushButton* WizardButton(const QString& ACaption, const QString& AHint, const QString& APicture, bool APictureRight) {
  auto* b = new QPushButton(ACaption);
  // The fixed 100 by 26 size means caption length never resizes the buttons; right-to-left
  // direction puts the icon after the caption.
  b->setFixedSize(100, 26);
  b->setToolTip(AHint);
  b->setIcon(ArtIcon(APicture));
  if (APictureRight) b->setLayoutDirection(Qt::RightToLeft);
  return b;
}

} // namespace

TWizardMain::TWizardMain(QWidget* AParent) : QMainWindow(AParent) {
  auto* central = new QWidget;
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The Make functions assign the member control pointers, so they must run before the connects
  // and UpdateStatus below use them. The middle band has stretch 1 and takes all spare height,
  // while the header and the button bar have fixed heights.
  column->addWidget(MakeHeader());
  column->addWidget(Bevel());
  column->addWidget(MakeMiddle(), 1);
  column->addWidget(Bevel());
  column->addWidget(MakeButtons());
  setCentralWidget(central);
  setMinimumSize(655, 555);

  connect(btnNext, &QPushButton::clicked, this, [this] { ButtonClick(true); });
  connect(btnPrev, &QPushButton::clicked, this, [this] { ButtonClick(false); });
  // Closing hides the window once it may close: hidden first, a window
  // whose close is put off by running work would vanish and stay.
  connect(btnExit, &QPushButton::clicked, this, [this] { close(); });
  // Exit is the window's cancel button.
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // Escape clicks Exit, so it closes the window by the same route as the button.
  connect(esc, &QShortcut::activated, btnExit, &QPushButton::click);

  // Before Run there is no current page, so this leaves Back and Next disabled.
  UpdateStatus();
}

TWizardMain::~TWizardMain() {
  // Stop lets each page drop its pointer to the window while the window is still whole, and
  // ShowPage(nullptr) takes the shown page out of the layout.
  Stop();
  ShowPage(nullptr);
  // The page list owns the pages, not the client panel.
  for (auto& p : FPages)
    if (QWidget* w = p->GetControl()) w->setParent(nullptr);
  // Emptying the lists here releases the pages inside this body, before the base destructor
  // deletes pnlClient and the other children. The listener list goes first, so it never holds a
  // pointer to a released page.
  FListenPages.clear();
  FPages.clear();
}

void TWizardMain::AddPage(PWizardPage APage) {
  // A null page is ignored. Listening is decided once, here, from NeedToListenMessages at the time
  // of adding.
  if (!APage) return;
  if (APage->NeedToListenMessages()) FListenPages.push_back(APage.get());
  FPages.push_back(std::move(APage));
}

IWizardPage* TWizardMain::FindNextPage(IWizardPage* APage) {
  // A null APage starts the search at index 0, which Run uses to find the first page; a page not
  // in the list yields null. Example: with pages A, B, C where B is not suitable, FindNextPage(A)
  // returns C and FindNextPage(C) returns null.
  std::size_t i = 0;
  if (APage) {
    const auto it = std::find_if(FPages.begin(), FPages.end(), [&](const PWizardPage& p) { return p.get() == APage; });
    if (it == FPages.end()) return nullptr;
    i = static_cast<std::size_t>(it - FPages.begin()) + 1;
  }
  for (; i < FPages.size(); ++i)
    if (FPages[i]->IsSuitable()) return FPages[i].get();
  return nullptr;
}

IWizardPage* TWizardMain::FindPreviousPage(IWizardPage* APage) {
  if (!APage) return nullptr;
  const auto it = std::find_if(FPages.begin(), FPages.end(), [&](const PWizardPage& p) { return p.get() == APage; });
  if (it == FPages.end()) return nullptr;
  // The index is signed so that, from the first page, it starts at -1 and the loop ends without
  // the wrap a size_t would make.
  for (auto i = static_cast<std::ptrdiff_t>(it - FPages.begin()) - 1; i >= 0; --i)
    if (FPages[static_cast<std::size_t>(i)]->IsSuitable()) return FPages[static_cast<std::size_t>(i)].get();
  return nullptr;
}

bool TWizardMain::CanGoNext() {
  // Both checks return false while a change runs, so a click that arrives through processEvents
  // cannot start a second change. Next also needs the page's consent and a suitable page after it.
  // TWizardPage refuses by default, so a page must override GetAllowNext to enable Next.
  if (FChangingPage || !FCurPage) return false;
  return FCurPage->GetAllowNext() && FindNextPage(FCurPage);
}

bool TWizardMain::CanGoPrevious() {
  if (FChangingPage || !FCurPage) return false;
  return FCurPage->GetAllowPrevious() && FindPreviousPage(FCurPage);
}

void TWizardMain::UpdateStatus() { UpdateButtons(); }

void TWizardMain::UpdateButtons() {
  // The whole button bar is off during a change, not only Back and Next.
  pnlBottomMain->setEnabled(!FChangingPage);
  btnNext->setEnabled(CanGoNext());
  btnPrev->setEnabled(CanGoPrevious());
}

void TWizardMain::UpdateHints() {
  // A tooltip changes only when a neighbour exists; at either end the button keeps its earlier
  // tooltip.
  if (IWizardPage* next = FindNextPage(FCurPage)) btnNext->setToolTip(next->GetDescription());
  if (IWizardPage* prev = FindPreviousPage(FCurPage)) btnPrev->setToolTip(prev->GetDescription());
}

void TWizardMain::ShowPage(IWizardPage* APage) {
  // The page shown before is hidden and leaves the panel's layout.
  auto* layout = pnlClient->layout();
  // The layout holds at most the one shown page, at index 0. removeWidget only detaches it; the
  // page list still owns it.
  if (layout->count() > 0) {
    if (QWidget* old = layout->itemAt(0)->widget()) {
      old->hide();
      layout->removeWidget(old);
    }
  }
  if (APage) {
    lblPageTitle->setText(APage->GetTitle());
    lblPageDescription->setText(APage->GetDescription());
    QWidget* control = APage->GetControl();
    // The widget is kept hidden while it is reparented and added, so it never appears at a stale
    // position before the layout places it.
    control->hide();
    control->setParent(pnlClient);
    layout->addWidget(control);
    control->show();
    control->raise();
  }
  // The new page paints before any work that follows.
  QApplication::processEvents();
}

void TWizardMain::ChangePage(bool AForward) {
  // This is checked again here because GoNextPage and GoPreviousPage reach ChangePage without the
  // buttons. Since the check found a target, target below is never null.
  if (AForward ? !CanGoNext() : !CanGoPrevious()) return;
  FChangingPage = true;
  UpdateStatus();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // This lets the disabled buttons and the wait cursor show before page hooks that may take long.
  QApplication::processEvents();
  {
    // done clears the flag, restores the cursor and queues PageChangeEnded as the block closes,
    // whether or not a page vetoed. The block ends before UpdateStatus because, with FChangingPage
    // still set, CanGoNext would report false and leave the buttons off.
    TScopeExit done([this] {
      FChangingPage = false;
      QApplication::restoreOverrideCursor();
      QMetaObject::invokeMethod(this, [this] { PageChangeEnded(); }, Qt::QueuedConnection);
    });
    IWizardPage* current = FCurPage;
    IWizardPage* target = AForward ? FindNextPage(current) : FindPreviousPage(current);
    bool allowExit = true;
    // The current page may veto leaving, then the target may veto entering. Only when both agree
    // does current get PageAfterExit, FCurPage move and target get PageAfterEnter. A veto by the
    // target leaves current shown, having had PageBeforeExit but no PageAfterExit.
    current->PageBeforeExit(AForward, allowExit);
    if (allowExit) {
      bool allowEnter = true;
      target->PageBeforeEnter(AForward, allowEnter);
      if (allowEnter) {
        current->PageAfterExit(AForward);
        FCurPage = target;
        pnlLogo->setVisible(target->GetLogoVisible());
        ShowPage(target);
        target->PageAfterEnter(AForward);
      }
    }
  }
  UpdateStatus();
  UpdateHints();
}

void TWizardMain::GoNextPage() { ChangePage(true); }

void TWizardMain::GoPreviousPage() { ChangePage(false); }

QWidget* TWizardMain::MakeHeader() {
  // The page's title and description on white.
  pnlTopMain = new QWidget;
  pnlTopMain->setObjectName("pnlTopMain");
  // The header's labels sit at fixed positions with no layout, and ShowPage replaces their
  // placeholder texts.
  pnlTopMain->setFixedHeight(67);
  pnlTopMain->setAutoFillBackground(true);
  QPalette white = pnlTopMain->palette();
  white.setColor(QPalette::Window, Qt::white);
  pnlTopMain->setPalette(white);
  lblPageTitle = new QLabel("<pageTitle>", pnlTopMain);
  lblPageTitle->setObjectName("lblPageTitle");
  QFont titleFont = ProgramFont(17);
  titleFont.setBold(true);
  lblPageTitle->setFont(titleFont);
  lblPageTitle->move(24, 11);
  lblPageTitle->resize(600, 24);
  lblPageDescription = new QLabel("<pageDescription>", pnlTopMain);
  lblPageDescription->setObjectName("lblPageDescription");
  lblPageDescription->setFont(ProgramFont(11));
  lblPageDescription->move(40, 38);
  lblPageDescription->resize(580, 18);
  return pnlTopMain;
}

QWidget* TWizardMain::MakeMiddle() {
  // The logo panel (on white, as the header) and the page.
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  auto* pnlMiddleMain = new QWidget;
  auto* row = new QHBoxLayout(pnlMiddleMain);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  pnlLogo = new QWidget;
  pnlLogo->setObjectName("pnlLogo");
  // The logo column is a fixed 152 pixels wide, and the stretches above and below centre the
  // 127-pixel image vertically. Run and ChangePage show or hide the whole column per page.
  pnlLogo->setFixedWidth(152);
  pnlLogo->setAutoFillBackground(true);
  pnlLogo->setPalette(white);
  auto* logoBox = new QVBoxLayout(pnlLogo);
  imgPageImage = new QLabel;
  imgPageImage->setFixedSize(127, 127);
  imgPageImage->setPixmap(ArtPixmap("logo", QSize(127, 127)));
  logoBox->addStretch();
  logoBox->addWidget(imgPageImage, 0, Qt::AlignHCenter);
  logoBox->addStretch();
  row->addWidget(pnlLogo);
  auto* logoEdge = new QFrame;
  logoEdge->setFrameShape(QFrame::VLine);
  logoEdge->setFrameShadow(QFrame::Sunken);
  row->addWidget(logoEdge);
  pnlClient = new QWidget;
  pnlClient->setObjectName("pnlClient");
  // The client panel has stretch 1 and no margins; pages bring their own 16-pixel margin.
  pnlClient->setLayout(new QVBoxLayout);
  pnlClient->layout()->setContentsMargins(0, 0, 0, 0);
  row->addWidget(pnlClient, 1);
  return pnlMiddleMain;
}

QWidget* TWizardMain::MakeButtons() {
  // Back, Next, Exit on the right.
  pnlBottomMain = new QWidget;
  pnlBottomMain->setObjectName("pnlBottomMain");
  pnlBottomMain->setFixedHeight(57);
  auto* buttons = new QHBoxLayout(pnlBottomMain);
  buttons->setContentsMargins(8, 0, 12, 0);
  // The leading stretch pushes the buttons to the right edge. & marks each caption's mnemonic
  // letter, and the extra spacing sets Exit apart.
  buttons->addStretch();
  btnPrev = WizardButton("  &Back", "Click to return to the previous step.", "back", false);
  btnNext = WizardButton("&Next  ", "Click to go next", "next", true);
  btnExit = WizardButton("  E&xit", "Click to exit from application.", "exit", false);
  btnPrev->setObjectName("btnPrev");
  btnNext->setObjectName("btnNext");
  btnExit->setObjectName("btnExit");
  buttons->addWidget(btnPrev);
  buttons->addWidget(btnNext);
  buttons->addSpacing(12);
  buttons->addWidget(btnExit);
  return pnlBottomMain;
}

void TWizardMain::ButtonClick(bool AForward) {
  // The bar is disabled at once and re-enabled by the guard however ChangePage returns, including
  // its early return when the move is not allowed.
  pnlBottomMain->setEnabled(false);
  TScopeExit enable([this] { pnlBottomMain->setEnabled(true); });
  ChangePage(AForward);
}

void TWizardMain::Run() {
  // Every page gets the window before any page hook runs.
  for (auto& p : FPages) p->WizardRun(this);
  FCurPage = FindNextPage(nullptr);
  if (FCurPage) {
    pnlLogo->setVisible(FCurPage->GetLogoVisible());
    ShowPage(FCurPage);
    bool allowEnter = true;
    FCurPage->PageBeforeEnter(true, allowEnter); // the first page is always entered
    FCurPage->PageAfterEnter(true);
  }
  UpdateHints();
  UpdateStatus();
  // FRunning is set last, so events processed during Run's ShowPage are not yet relayed to
  // listeners.
  FRunning = true;
}

void TWizardMain::Stop() {
  // Pages are stopped in reverse order of adding.
  for (auto it = FPages.rbegin(); it != FPages.rend(); ++it) (*it)->WizardStop(this);
  FRunning = false;
}

bool TWizardMain::event(QEvent* AEvent) {
  // The base handles the event first and its result is returned unchanged. While running,
  // listeners see every event, handled or not. The message carries the event pointer, which is
  // valid only during the call.
  const bool handled = QMainWindow::event(AEvent);
  if (FRunning && !FListenPages.empty()) {
    TWizardMessage message{AEvent};
    // A copy: a listener may change the list.
    const auto listeners = FListenPages;
    for (IWizardPage* p : listeners) p->ListenWizardMessage(message);
  }
  return handled;
}

} // namespace velmoran::wizard
