// The wizard framework, the main window, the progress window and the log
// view, driven on the offscreen platform.
#include "support/damaged_image.h"
#include "support/page_parts.h"
#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QDateEdit>
#include <QSpinBox>
#include <QtEndian>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <unistd.h>
#include <QMenuBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <stdexcept>

#include "common/error_message.h"
#include "common/version.h"
#include "platform/scope_exit.h"
#include "progress/progress_ex.h"
#include "progress/ui/progress_form.h"
#include "progress/ui/rich_edit_progress.h"
#include "recovery/recovery_context.h"
#include "wizard/main_window.h"
#include "wizard/source_drive_page.h"
#include "wizard/view_source_page.h"
#include "wizard/target_restore_pages.h"
#include "support/fixtures.h"
#include "platform/drive_table.h"
#include <QLocale>
#include "wizard/wizard.h"
#include "wizard/about_dialog.h"
#include "wizard/source_sender.h"
#include "common/path_macros.h"
#include "common/registry_utils.h"
#include "progress/progress_fanout.h"
#include <zip.h>

using namespace velmoran;
using namespace velmoran::wizard;

// A program of the suite: it carries the version record the caption shows.
VELMORAN_VERSION_RECORD();

namespace {

// A folder of hand-made items below a drive root.
struct THandTree {
  // Owns the item records that the hand-made tree nodes point at. Each record is made through
  // items.Add, which hands back the new record so that a node can refer to it.
  TItemList items;
  TBrowseTree tree; // after the items: its nodes point into them
  // Top-level node list, made with room for one pointer per element. It holds only the drive-root
  // node, and the destructor gives it back to ClearTreeItems.
  PExList nodes = ExListBuilder::CreateList(sizeof(PTreeItemInfo));
  // Default member initialisers run in declaration order, so items, tree and nodes all exist
  // before this line uses them. The root is record 5 with parent record 0 and name "C:", and it is
  // marked as a directory.
  PTreeItemInfo folder = tree.NewTreeItem(nodes, items.Add(MakeMFTRef(5), MakeMFTRef(0), u"C:", true, false));
  // Record number for the next Add. Five calls use 64 to 68, which stays clear of record 5, the
  // folder every added item names as its parent.
  std::int64_t next = 64;
  // Add inserts into folder->SubItems, so the root needs an empty child list before the first Add.
  THandTree() { folder->SubItems = ExListBuilder::CreateList(sizeof(PTreeItemInfo)); }
  // Runs before any member is destroyed, so items is still alive while the tree clears the nodes
  // that point into it.
  ~THandTree() { tree.ClearTreeItems(nodes); }
  // A copy would hold the same node pointers as the original, and both destructors would clear
  // them.
  THandTree(const THandTree&) = delete;
  THandTree& operator=(const THandTree&) = delete;
  // Makes one child of the root. The record's parent is record 5, AShare becomes OverwritePercent
  // and ASize becomes DataSize. For example, Add(u"A.txt", false, 5.0, 20) gives a row whose size
  // reads "20" and whose share reads 5.00%.
  PTreeItemInfo Add(const std::u16string& AName, bool ADirectory, double AShare, std::int64_t ASize) {
    PItemInfo i = items.Add(MakeMFTRef(next++), MakeMFTRef(5), AName, ADirectory, true);
    i->OverwritePercent = AShare;
    i->DataSize = ASize;
    PTreeItemInfo t = tree.NewTreeItem(folder->SubItems, i);
    // NewTreeItem is given only the list, so the back link from the new node to the root is set
    // here by hand.
    t->Parent = folder;
    return t;
  }
};

// A left click on the check picture of a row, where a person would click.
void ClickCheckPicture(QAbstractItemView* AView, const QModelIndex& AIndex) {
  // The click is given in viewport coordinates, so the row is scrolled into view before its check
  // rectangle is read.
  AView->scrollTo(AIndex);
  // QVERIFY in a void helper returns only from the helper, so after a failure the calling test
  // goes on running.
  const auto* delegate = dynamic_cast<TCheckPictureDelegate*>(AView->itemDelegate());
  QVERIFY(delegate);
  // The delegate reports where it draws the check picture for this index. An empty rectangle would
  // make the click land somewhere else.
  const QRect r = delegate->CheckRect(*AView, AIndex);
  QVERIFY(!r.isEmpty());
  // A plain left click with no modifiers at the centre of the picture, as a person would make it.
  QTest::mouseClick(AView->viewport(), Qt::LeftButton, {}, r.center());
}

// A page that records every hook it sees into a shared log.
class TRecordingPage final : public TWizardPage {
public:
  // FLog is a reference, so the log must outlive the page. TWizardFixture gets this by declaring
  // its log before the wizard and the pages.
  TRecordingPage(QString AName, QStringList& ALog) : FName(std::move(AName)), FLog(ALog) {}
  QString GetTitle() override { return FName; }
  // The wizard shows a neighbour's description as the tooltip of Next or Back.
  // hintsNameTheNeighbours expects "about B" on Next while A is the current page.
  QString GetDescription() override { return "about " + FName; }
  // Pages that return false here are passed over by the wizard in both directions, as
  // unsuitablePagesAreSkippedAndRefusalsKeepThePage shows.
  bool IsSuitable() override { return Suitable; }
  bool GetAllowNext() override { return true; }
  bool GetLogoVisible() override { return Logo; }
  // The call is logged first, then AllowEnter is set, then the hook runs. A hook that throws or
  // pumps events therefore still leaves this entry in the log.
  void PageBeforeEnter(bool AForward, bool& AllowEnter) override {
    FLog << FName + ".BeforeEnter(" + (AForward ? "true" : "false") + ")";
    // Setting AllowEntry to false makes the wizard keep the page it came from, after that page has
    // already seen BeforeExit.
    AllowEnter = AllowEntry;
    if (OnBeforeEnter) OnBeforeEnter();
  }
  // The base class runs first, so its own work on entry is done before the entry is recorded.
  void PageAfterEnter(bool AForward) override {
    TWizardPage::PageAfterEnter(AForward);
    FLog << FName + ".AfterEnter(" + (AForward ? "true" : "false") + ")";
  }
  // Setting AllowLeaving to false stops the change at once: no other hook runs.
  void PageBeforeExit(bool AForward, bool& AllowExit) override {
    FLog << FName + ".BeforeExit(" + (AForward ? "true" : "false") + ")";
    AllowExit = AllowLeaving;
  }
  // The base class runs first here as well. AfterExit comes only after the next page's
  // BeforeEnter.
  void PageAfterExit(bool AForward) override {
    TWizardPage::PageAfterExit(AForward);
    FLog << FName + ".AfterExit(" + (AForward ? "true" : "false") + ")";
  }
  // The wizard asks this when the page is added, so a test must set Listens before it calls
  // AddPage.
  bool NeedToListenMessages() override { return Listens; }
  // Only device-change events are counted. Any other message reaches the page and is ignored.
  void ListenWizardMessage(TWizardMessage& AMessage) override {
    if (AMessage.Event->type() == TDeviceChangeEvent::EventType()) ++Heard;
  }

  // Switches that tests set between steps to make the page unsuitable, refuse a change, show the
  // logo or listen for messages.
  bool Suitable = true, AllowEntry = true, AllowLeaving = true, Logo = false, Listens = false;
  int Heard = 0;
  // Runs at the end of PageBeforeEnter. Tests use it to pump events, click Next again, or throw.
  std::function<void()> OnBeforeEnter;

private:
  QString FName;
  QStringList& FLog;
};

// Declared in the order log, w, pages. The pages vector is destroyed first, but the wizard still
// holds shared pointers to the pages, and the log is destroyed last, so every page's reference to
// the log stays valid.
struct TWizardFixture {
  QStringList log;
  std::unique_ptr<TWizardMain> w = std::make_unique<TWizardMain>();
  std::vector<std::shared_ptr<TRecordingPage>> pages;
  // Adds one recording page per name, in the order given, so pages[i] is the i-th page of the
  // wizard. An empty list adds no pages, which lets a test add its own.
  explicit TWizardFixture(const QStringList& names) {
    for (const auto& n : names) {
      pages.push_back(std::make_shared<TRecordingPage>(n, log));
      w->AddPage(pages.back());
    }
  }
  // The wizard's title label, which shows the current page's title.
  QString Title() const { return w->lblPageTitle->text(); }
};

// Records what the "Error" box would show.
QStringList gErrorBoxes;

// A system layer of our own making for the source drive page.
class TFakeDrives final : public IDriveSource {
public:
  // ReadVolumes returns this on every call, so a drive added later appears at the next rebuild of
  // the list.
  std::vector<TVolumeInformationRecord> Volumes;
  std::vector<std::string> Attached;
  std::vector<TVolumeInformationRecord> ReadVolumes() override { return Volumes; }
  // Records each path it is given and returns a default TAttached.
  TAttached AttachImage(const std::string& APath, bool) override {
    Attached.push_back(APath);
    return {};
  }
  // Builds one drive record. Add('E', ...) gives the root path "E:\".
  void Add(char ALetter, const char* ALabel, const char* AFileSystem, platform::TDriveType AType) {
    TVolumeInformationRecord v;
    v.Letter = ALetter;
    v.RootPathName = std::string{ALetter, ':', '\\'};
    v.VolumeName = ALabel;
    v.FileSystemName = AFileSystem;
    v.DriveType = AType;
    Volumes.push_back(v);
  }
};

// Column 0 of each top-level item, in the tree's order.
QStringList Captions(QTreeWidget* ATree) {
  QStringList out;
  for (int i = 0; i < ATree->topLevelItemCount(); ++i) out << ATree->topLevelItem(i)->text(0);
  return out;
}

// Progress level with settable fields. The parent id is always 0, and Cancel only sets Canceled,
// so a test can see whether a view cancelled the level.
class TProgressInfoStub final : public IProgressExInfo {
public:
  std::int32_t Id = 1, Level = 0;
  std::int64_t Index = 1, Count = 0, Elapsed = 0, Estimated = 0;
  std::string Title = "Work", Measure;
  double Percent = 0;
  bool Canceled = false;
  std::int32_t GetId() const override { return Id; }
  std::int32_t GetParentId() const override { return 0; }
  std::int64_t GetIndex() const override { return Index; }
  std::int32_t GetLevel() const override { return Level; }
  std::string GetTitle() const override { return Title; }
  std::int64_t GetCount() const override { return Count; }
  std::string GetMeasure() const override { return Measure; }
  double GetProgress() const override { return Percent; }
  std::int64_t GetElapsedSeconds() const override { return Elapsed; }
  std::int64_t GetEstimatedSeconds() const override { return Estimated; }
  bool IsCanceled() const override { return Canceled; }
  void Cancel() override { Canceled = true; }
};

} // namespace

// Each private slot is one test, and QTest runs them in declaration order. A slot ending in _data
// supplies the rows for the slot of the same name without it.
class WizardTest : public QObject {
  Q_OBJECT
private slots:
  // Both Before hooks run before either After hook. Either page can still refuse the change before
  // any After hook runs.
  void hookOrderForwardAndBackward() {
    TWizardFixture f({"A", "B"});
    // Run enters the first page going forward, with no page to leave.
    f.w->Run();
    QCOMPARE(f.log, (QStringList{"A.BeforeEnter(true)", "A.AfterEnter(true)"}));
    f.log.clear();
    f.w->GoNextPage();
    QCOMPARE(f.log, (QStringList{"A.BeforeExit(true)", "B.BeforeEnter(true)", "A.AfterExit(true)", "B.AfterEnter(true)"}));
    QCOMPARE(f.Title(), QString("B"));
    QVERIFY(!f.w->btnNext->isEnabled()); // the last page
    QVERIFY(f.w->btnPrev->isEnabled());
    f.log.clear();
    f.w->GoPreviousPage();
    QCOMPARE(f.log,
             (QStringList{"B.BeforeExit(false)", "A.BeforeEnter(false)", "B.AfterExit(false)", "A.AfterEnter(false)"}));
    QVERIFY(!f.w->btnPrev->isEnabled()); // the first page
  }

  // B and D are made unsuitable, so Next from A lands on C.
  void unsuitablePagesAreSkippedAndRefusalsKeepThePage() {
    TWizardFixture f({"A", "B", "C", "D"});
    f.pages[1]->Suitable = false;
    f.pages[3]->Suitable = false;
    f.w->Run();
    f.w->GoNextPage();
    QCOMPARE(f.Title(), QString("C"));
    QVERIFY(!f.w->btnNext->isEnabled()); // only an unsuitable page lies ahead
    // C refuses to be left: nothing else runs.
    f.pages[2]->AllowLeaving = false;
    f.log.clear();
    f.w->GoPreviousPage();
    QCOMPARE(f.log, QStringList{"C.BeforeExit(false)"});
    QCOMPARE(f.Title(), QString("C"));
    // A refuses entry: C has seen BeforeExit only and stays current.
    f.pages[2]->AllowLeaving = true;
    f.pages[0]->AllowEntry = false;
    f.log.clear();
    f.w->GoPreviousPage();
    QCOMPARE(f.log, (QStringList{"C.BeforeExit(false)", "A.BeforeEnter(false)"}));
    // The current page is compared by object identity.
    QCOMPARE(f.w->CurrentPage(), static_cast<IWizardPage*>(f.pages[2].get()));
    // A still lies behind C and is suitable, so Back stays enabled.
    QVERIFY(f.w->btnPrev->isEnabled());
  }

  void hintsNameTheNeighbours() {
    TWizardFixture f({"A", "B", "C"});
    f.w->Run();
    // The first page has no previous page, so Back shows its fixed text while Next shows B's
    // description.
    QCOMPARE(f.w->btnNext->toolTip(), QString("about B"));
    QCOMPARE(f.w->btnPrev->toolTip(), QString("Click to return to the previous step."));
    f.w->GoNextPage();
    QCOMPARE(f.w->btnNext->toolTip(), QString("about C"));
    QCOMPARE(f.w->btnPrev->toolTip(), QString("about A"));
  }

  void noSecondChangeWhileOneRuns() {
    // B's hook processes events and clicks Next again, as a long scan whose
    // progress window pumps events would let a person do.
    TWizardFixture f({"A", "B", "C"});
    // The hook runs while the first change is still in progress, with the bottom panel disabled.
    // Both the button click and the direct GoNextPage call must be ignored.
    f.pages[1]->OnBeforeEnter = [&] {
      QApplication::processEvents();
      QVERIFY(!f.w->pnlBottomMain->isEnabled());
      f.w->btnNext->click();
      f.w->GoNextPage();
      QApplication::processEvents();
    };
    f.w->show();
    f.w->Run();
    // QAbstractButton::click runs synchronously, so the whole change, hook included, is finished
    // when it returns.
    f.w->btnNext->click();
    QCOMPARE(f.Title(), QString("B"));
    // The nested requests never reached C.
    QCOMPARE(f.log.count("C.BeforeEnter(true)"), 0);
    QVERIFY(f.w->btnNext->isEnabled());
    QVERIFY(f.w->pnlBottomMain->isEnabled());
  }

  void messagesReachListenersOnlyWhileRunning() {
    TWizardFixture f({});
    // The page is made by hand so that Listens can be set before AddPage asks for it.
    f.pages.push_back(std::make_shared<TRecordingPage>("A", f.log));
    f.pages[0]->Listens = true; // asked when the page is added
    f.w->AddPage(f.pages[0]);
    TDeviceChangeEvent early(TDeviceChangeEvent::dcArrival);
    // Sent before Run, so the event is not passed on to the page.
    QCoreApplication::sendEvent(f.w.get(), &early);
    QCOMPARE(f.pages[0]->Heard, 0);
    f.w->Run();
    TDeviceChangeEvent arrival(TDeviceChangeEvent::dcArrival);
    QCoreApplication::sendEvent(f.w.get(), &arrival);
    QCOMPARE(f.pages[0]->Heard, 1);
    // Stop ends delivery again: the removal event sent after it is not counted.
    f.w->Stop();
    TDeviceChangeEvent removal(TDeviceChangeEvent::dcRemoval);
    QCoreApplication::sendEvent(f.w.get(), &removal);
    QCOMPARE(f.pages[0]->Heard, 1);
  }

  void anExceptionInAHookReachesTheErrorBox() {
    TWizardFixture f({"A", "B"});
    // An exception thrown while B is being entered.
    f.pages[1]->OnBeforeEnter = [] { throw std::runtime_error("The scan failed."); };
    f.w->show();
    f.w->Run();
    // Earlier tests may have left texts here through the hook that main installs.
    gErrorBoxes.clear();
    // A real mouse click goes through the button's handler, which catches the exception and hands
    // its text to the error box hook.
    QTest::mouseClick(f.w->btnNext, Qt::LeftButton);
    QCOMPARE(gErrorBoxes, QStringList{"The scan failed."});
    // The change is over: Exit works, the bottom panel is enabled again;
    // Back and Next wait for the next status update.
    QVERIFY(!f.w->ChangingPage());
    QVERIFY(f.w->pnlBottomMain->isEnabled());
    // The change did not happen: A stays current.
    QCOMPARE(f.Title(), QString("A"));
  }

  void mainWindowCaptionMenuAndWebSetting() {
    TNTFSRecoveryContext context;
    QStringList opened;
    {
      TFakeDrives drives;
      // The opener only records addresses instead of starting a program. The fake drive list keeps
      // the machine's own drives out of the window.
      TfMain window(context, TProgramLinks{}, [&](const QString& u) { opened << u; }, &drives);
      QCOMPARE(window.windowTitle(), QString::fromStdString("Velmoran v." + GetSelfApplicationVersion()));
      QCOMPARE(window.windowTitle(), QString("Velmoran v.2.5.0.0"));
      QCOMPARE(window.miQuenmoorHelp->text(), QString("Velmoran Help"));
      QVERIFY(!window.miQuenmoorOntheWeb->isEnabled()); // no web site yet
      QVERIFY(window.miAbout->isEnabled());
      QCOMPARE(window.lblPageTitle->text(), QString("Velmoran"));
      QVERIFY(window.pnlLogo->isVisibleTo(&window));
      QVERIFY(window.btnNext->isEnabled());
      QVERIFY(!window.btnPrev->isEnabled());
      window.close();
    }
    // The first window, made without a web site, opened nothing.
    QVERIFY(opened.isEmpty());
    TProgramLinks links;
    links.WebSite = "https://velmoran.example";
    {
      TFakeDrives drives;
      // Same context, now with a web site.
      TfMain window(context, links, [&](const QString& u) { opened << u; }, &drives);
      QVERIFY(window.miQuenmoorOntheWeb->isEnabled());
      window.miQuenmoorOntheWeb->trigger();
      window.close();
    }
    // Both recorded addresses are built from links.WebSite, and QCOMPARE fixes their order.
    QCOMPARE(opened, (QStringList{"https://velmoran.example/undelete.html", "https://velmoran.example/like.html"}));
  }

  // Before the way out below: once the program's event loop has ended, no
  // modal dialog runs again in this process.
  void browserPageAsksForTheClusterSizeWhenNothingTellsIt() {
    // Both boot sectors and every copy of the $MFT's own record zeroed: the
    // page asks, with 4 KiB offered first; cancelled, nothing is scanned;
    // answered, the files are found.
    QTemporaryDir work;
    // A copy is used because EraseVolumeMetadata changes the file it is given, and the fixture
    // must stay whole for the other tests.
    const QString copy = work.filePath("bare.img");
    QVERIFY(QFile::copy(VELMORAN_FIXTURE_DIR "/ntfs-c4096.img", copy));
    QVERIFY(test::EraseVolumeMetadata(copy));
    // Shows the image as a drive while the test runs. Its name plus a backslash becomes the source
    // drive.
    platform::ScopedDrive image(copy.toStdString());
    TNTFSRecoveryContext context;
    context.SetSourceDrive(image.Name() + "\\");
    context.SetDeepScan(true);
    TViewSourcePage page(context);
    std::vector<QString> messages;
    // The previous hook is kept so that the scope guard can restore it however the test ends,
    // including an early return from a failed QVERIFY.
    auto before = TVelmoranApplication::ErrorBoxHook;
    TVelmoranApplication::ErrorBoxHook = [&](const QString& AText) { messages.push_back(AText); };
    TScopeExit unhook([&] { TVelmoranApplication::ErrorBoxHook = before; });
    // Two rounds on one page: the question is cancelled first, then answered.
    for (const bool answer : {false, true}) {
      QString offered;
      // The question comes once the whole image was searched.
      QTimer waiting;
      // PageBeforeEnter blocks inside the dialog's own event loop. This timer fires within that
      // loop, checking every 20 ms until the dialog named dlgClusterSize is visible.
      connect(&waiting, &QTimer::timeout, &page, [&] {
        auto* dialog = page.findChild<QInputDialog*>("dlgClusterSize");
        if (!dialog || !dialog->isVisible()) return;
        waiting.stop();
        // Reads the default text before answering, so the check below sees what was offered first.
        offered = dialog->textValue();
        answer ? dialog->accept() : dialog->reject();
      });
      waiting.start(20);
      bool allow = true;
      // Returns only after the timer has answered the dialog and the page has finished.
      page.PageBeforeEnter(true, allow);
      waiting.stop();
      // If the check fails, its message lists every error box text seen so far.
      QVERIFY2(offered == "4 KiB (most volumes)", qPrintable(QStringList(messages.begin(), messages.end()).join(" / ")));
      QCOMPARE(allow, answer);
      if (!answer) {
        // Refusing to pick a size refuses the entry and shows a message saying why.
        QVERIFY(!messages.empty() && messages.back().contains("size of its clusters is not known"));
        continue;
      }
      page.PageAfterEnter(true);
      QVERIFY(!messages.empty() && messages.back().contains("clusters of 4096 bytes as given"));
      const auto* folders = test::Parts(page).FFolders;
      // With nothing else readable, the tree's single top node is the one for the deep scan.
      QCOMPARE(folders->rowCount(), 1);
      QCOMPARE(folders->index(0, 0).data().toString(), QString("Deep scan"));
      QVERIFY(folders->rowCount(folders->index(0, 0)) > 0);
    }
  }

  void browserPagePreviewsEachKindAndTellsTheFilesStory() {
    platform::ScopedDrive image(test::FixtureNamed("ntfs-preview").imagePath);
    TNTFSRecoveryContext context;
    context.SetSourceDrive(image.Name() + "\\");
    TViewSourcePage page(context);
    bool allow = true;
    page.PageBeforeEnter(true, allow);
    page.PageAfterEnter(true);
    const auto parts = test::Parts(page);
    // The preview is turned on before any file is chosen, so each selection below produces a
    // result.
    parts.chkPreview->setChecked(true);
    TPreviewPane& pane = *parts.FPreview;
    // Walks down the folder model from the drive root through every path part except the last.
    // Without a break, the last child with a matching name wins. Then it selects the file row and
    // waits up to 5 s for the pane. It returns nullptr when a folder is missing or no result
    // comes.
    const auto open = [&](const QStringList& APath) -> const TPreviewResult* {
      QModelIndex at = parts.FFolders->index(0, 0);
      for (int i = 0; i + 1 < APath.size(); ++i) {
        QModelIndex next;
        for (int r = 0; r < parts.FFolders->rowCount(at); ++r)
          if (parts.FFolders->index(r, 0, at).data().toString() == APath[i]) next = parts.FFolders->index(r, 0, at);
        if (!next.isValid()) return nullptr;
        at = next;
      }
      parts.tvFiles->setCurrentIndex(at);
      for (int r = 0; r < parts.FFiles->rowCount(); ++r)
        if (parts.FFiles->index(r, 0).data().toString() == APath.last()) parts.lvFiles->selectRow(r);
      if (!QTest::qWaitFor([&] { return pane.Result() != nullptr; }, 5000)) return nullptr;
      return pane.Result();
    };
    // Each kind as what it is: pictures, texts in their encodings, bytes.
    const TPreviewResult* png = open({"Pictures", "photo.png"});
    QVERIFY(png && !png->Picture.isNull());
    // The picture is decoded at the size the fixture gives it.
    QCOMPARE(png->Picture.size(), QSize(320, 200));
    QCOMPARE(pane.stkPreview->currentWidget(), pane.imgPreview);
    QVERIFY(pane.lblPreviewTitle->text().contains("PNG picture"));
    const TPreviewResult* jpeg = open({"Pictures", "photo.jpg"});
    QVERIFY(jpeg && jpeg->Picture.size() == QSize(320, 200));
    const TPreviewResult* utf8 = open({"Texts", "utf8.txt"});
    QVERIFY(utf8 && utf8->Encoding == "UTF-8");
    // The UTF-8 text keeps its non-ASCII characters, which shows the encoding was detected rather
    // than read as Latin-1.
    QVERIFY(pane.txtPreview->toPlainText().startsWith(QString::fromUtf8("Grüße aus Zürich — 日本語のテキスト")));
    const TPreviewResult* utf16 = open({"Texts", "utf16.txt"});
    QVERIFY(utf16 && utf16->Encoding.startsWith("UTF-16"));
    QVERIFY(pane.txtPreview->toPlainText().startsWith(QString::fromUtf8("Ein Brief in UTF-16: Straße, café")));
    const TPreviewResult* blob = open({"Data", "blob.bin"});
    QVERIFY(blob);
    // A file that is neither picture nor text falls back to the hex page of the stack.
    QCOMPARE(pane.stkPreview->currentWidget(), pane.hexPreview);
    // The hex view starts with an eight-digit offset, followed by the bytes.
    QVERIFY(pane.hexPreview->toPlainText().startsWith("00000000  79 F0 EB 11"));
    const TPreviewResult* pdf = open({"Docs", "letter.pdf"});
    QVERIFY(pdf && pdf->Content && QString(pdf->Content->Format) == "PDF document");
#ifdef VELMORAN_HAVE_POPPLER
    QVERIFY(!pdf->Picture.isNull());
#endif
    // The later file's bytes are marked where it took them, and named.
    const TPreviewResult* taken = open({"Victims", "taken.txt"});
    QVERIFY(taken);
    // One damaged range starting at byte 0 and reaching 16384. That range is the same whether the
    // pair is read as start and end or as start and length.
    QCOMPARE(taken->Preview.Damaged, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 16384}}));
    // The same range in text positions. It is highlighted as one extra selection in the text view.
    QCOMPARE(taken->TextDamage, (std::vector<std::pair<int, int>>{{0, 16384}}));
    QCOMPARE(pane.txtPreview->extraSelections().size(), 1);
    QVERIFY(pane.lblDamage->text().contains("Later files took"));
    // The story names the later file by its full path on the drive.
    QVERIFY2(pane.txtStory->toPlainText().contains(QString::fromStdString(image.Name()) + "\\After\\taker.bin"),
             qPrintable(pane.txtStory->toPlainText()));
    QVERIFY(pane.txtStory->toPlainText().contains("bytes 0"));
    const TPreviewResult* stream = open({"Texts", "with-stream.txt"});
    // Alternate data streams are listed with their name and size in bytes.
    QVERIFY(stream && pane.txtStory->toPlainText().contains("Zone.Identifier (26 bytes)"));
    // A Recycle Bin file under its original name, shown as the picture it is.
    const TPreviewResult* recycled = open({"$Recycle.Bin", "S-1-5-21-1001", "beach.jpg"});
    QVERIFY(recycled && !recycled->Picture.isNull());
    // A folder shows no file; the preview turned off shows nothing.
    parts.tvFiles->setCurrentIndex(parts.FFolders->index(0, 0));
    QVERIFY(!pane.Result());
    parts.chkPreview->setChecked(false);
    QVERIFY(pane.isHidden());
  }

  void browserPageNarrowsBySizeAndDates() {
    platform::ScopedDrive image(test::FixtureNamed("ntfs-preview").imagePath);
    TNTFSRecoveryContext context;
    context.SetSourceDrive(image.Name() + "\\");
    TViewSourcePage page(context);
    bool allow = true;
    page.PageBeforeEnter(true, allow);
    page.PageAfterEnter(true);
    const auto parts = test::Parts(page);
    // Opens the filter dialog with a timer that fills it in once it is visible, then accepts it.
    // The date is always set to a day in 2100, but it only takes effect when ATodayOn ticks its
    // box.
    const auto answer = [&](int AMinKiB, int AMaxKiB, bool ATodayOn) {
      QTimer waiting;
      connect(&waiting, &QTimer::timeout, &page, [&] {
        auto* dialog = page.findChild<QDialog*>("dlgFilters");
        if (!dialog || !dialog->isVisible()) return;
        waiting.stop();
        dialog->findChild<QSpinBox*>("spnMinSize")->setValue(AMinKiB);
        dialog->findChild<QSpinBox*>("spnMaxSize")->setValue(AMaxKiB);
        dialog->findChild<QCheckBox*>("dteModifiedFromOn")->setChecked(ATodayOn);
        dialog->findChild<QDateEdit*>("dteModifiedFrom")->setDate(QDate(2100, 1, 1));
        dialog->accept();
      });
      waiting.start(20);
      parts.btnFilters->click();
    };
    answer(5, 100, false);
    // The dialog takes KiB and the filter stores bytes: 5 KiB is 5120.
    QCOMPARE(context.Filter().MinSize, 5 * 1024);
    QCOMPARE(context.Filter().MaxSize, 100 * 1024);
    // The button's count of active filters: minimum and maximum size.
    QVERIFY(parts.btnFilters->text().contains("(2)"));
    QStringList names;
    // Visits every node of the context's tree. Each file still present must fall within 5120 to
    // 102400 bytes.
    ForEachTreeNode(context.TreeItems(), [&](PTreeItemInfo t, std::int32_t) {
      if (!t->Data->IsDirectory) {
        names << QString::fromStdU16String(std::u16string(t->Data->Name()));
        QVERIFY(t->Data->DataSize >= 5 * 1024 && t->Data->DataSize <= 100 * 1024);
      }
    });
    QVERIFY2(names.contains("$RAB12CD.jpg") && names.contains("$RCD34EF.txt") && names.contains("taken.txt") &&
                 !names.contains("photo.png") && !names.contains("blob.bin"),
             qPrintable(names.join(", ")));
    // Modified from a day to come: nothing passes; cleared, all again.
    answer(0, 0, true);
    // A size of 0 in the dialog is stored as a negative limit, which means no limit. The date box,
    // now ticked, leaves a non-zero ModifiedFrom.
    QVERIFY(context.Filter().ModifiedFrom != 0 && context.Filter().MinSize < 0);
    int files = 0;
    ForEachTreeNode(context.TreeItems(), [&](PTreeItemInfo t, std::int32_t) { files += !t->Data->IsDirectory; });
    // No file was modified on or after a day that has not come yet.
    QCOMPARE(files, 0);
  }

  void everyWayOutEndsTheProgramAndSavesItsState_data() {
    QTest::addColumn<int>("way");
    QTest::newRow("the Exit button") << 0;
    QTest::newRow("Esc") << 1;
    QTest::newRow("File, Exit") << 2;
    QTest::newRow("the title bar's close") << 3;
  }

  void everyWayOutEndsTheProgramAndSavesItsState() {
    // The program's own event loop ends, and the wizard's state (the target
    // folder among it) is saved when the window goes.
    QFETCH(int, way);
    const QString state = QString::fromStdString(DataFolder() + "/history.ini");
    // Removed first, so a state file left by an earlier row cannot make the test pass.
    QFile::remove(state);
    TNTFSRecoveryContext context;
    // If the window goes but the event loop does not end, this quits the loop after 5 s and
    // records it, instead of letting the test hang.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    bool timedOut = false;
    connect(&watchdog, &QTimer::timeout, [&] {
      timedOut = true;
      QCoreApplication::quit();
    });
    {
      TFakeDrives drives;
      TfMain window(context, TProgramLinks{}, [](const QString&) {}, &drives);
      context.SetTargetDir("/tmp/velmoran-way-out"); // as the target page leaves it
      window.show();
      window.activateWindow();
      // Waits until the window is active, so the Esc key event is sent to it.
      QVERIFY(QTest::qWaitForWindowActive(&window));
      // A zero-delay timer runs the way out only after exec below has started its loop, so closing
      // the window is what must end that loop.
      QTimer::singleShot(0, &window, [&] {
        switch (way) {
        case 0: window.btnExit->click(); break;
        case 1: QTest::keyClick(&window, Qt::Key_Escape); break;
        case 2: window.miExit->trigger(); break;
        default: window.close(); break;
        }
      });
      watchdog.start(5000);
      // Returns when the loop quits, either because the window went or because the watchdog fired.
      QCoreApplication::exec();
      watchdog.stop();
      QVERIFY(!window.isVisible());
    }
    QVERIFY2(!timedOut, "the program went on running without a window");
    QFile saved(state);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll().contains("velmoran-way-out"));
  }

  void sizePlaceAndColumnsAreKeptBetweenRuns() {
    TNTFSRecoveryContext context;
    TFakeDrives drives;
    {
      TfMain window(context, TProgramLinks{}, [](const QString&) {}, &drives);
      window.show();
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      // Closing the window stores the size it was given.
      window.resize(901, 702);
      window.close();
    }
    {
      TViewSourcePage page(context);
      // The column width is stored when the page is destroyed at the end of this block.
      test::Parts(page).lvFiles->setColumnWidth(3, 123);
    }
    TfMain again(context, TProgramLinks{}, [](const QString&) {}, &drives);
    QCOMPARE(again.size(), QSize(901, 702));
    TViewSourcePage page(context);
    QCOMPARE(test::Parts(page).lvFiles->columnWidth(3), 123);
    // A fresh page fits its columns: the date and the time are never cut.
    QSettings("Velmoran", "VelmoranApp").clear();
    TViewSourcePage fresh(context);
    const QFontMetrics metrics(test::Parts(fresh).lvFiles->font());
    const QLocale locale;
    // Column 3 must be wider than a short date and column 4 wider than a long time, each measured
    // in the list's font and the current locale.
    QVERIFY(test::Parts(fresh).lvFiles->columnWidth(3) >
            metrics.horizontalAdvance(locale.toString(QDate(2028, 12, 28), QLocale::ShortFormat)));
    QVERIFY(test::Parts(fresh).lvFiles->columnWidth(4) >
            metrics.horizontalAdvance(locale.toString(QTime(23, 58, 58), QLocale::LongFormat)));
  }

  void theProgressWindowBelongsToTheMainWindowAndItsClockRuns() {
    TNTFSRecoveryContext context;
    TFakeDrives drives;
    TfMain window(context, TProgramLinks{}, [](const QString&) {}, &drives);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The view gets the main window as the parent of its form. The lambda is called when the form
    // is made.
    auto view = std::make_shared<progress_ui::TProgressExFormView>([&]() -> QWidget* { return &window; });
    ProgressEx::AddView(view);
    ProgressEx::Start("Recovering...", 10, "objects", 100);
    // Reporting one step makes the view create its form.
    ProgressEx::DoProgress(1);
    QVERIFY(view->Form());
    // Transient for the wizard's window: kept above it by the window manager.
    QVERIFY(view->Form()->windowHandle());
    // The form's window is transient for the main window's.
    QCOMPARE(view->Form()->windowHandle()->transientParent(), window.windowHandle());
    // A step that reports nothing for a while still shows the time passing.
    const QString before = view->Form()->lblElapsed->text();
    // Nothing is reported for 2200 ms, so any change in the elapsed label comes from the form's
    // own clock.
    QTest::qWait(2200);
    QVERIFY2(view->Form()->lblElapsed->text() != before, qPrintable(view->Form()->lblElapsed->text()));
    ProgressEx::Close();
    ProgressEx::RemoveView(view);
  }

  void closingDuringLongWorkCancelsItAndClosesAfter() {
    // The browser page scans a real volume; the window is closed while the
    // scan runs (as a click on the title bar would, from a progress view).
    platform::ScopedDrive image(QString(VELMORAN_FIXTURE_DIR "/ntfs-c512.img").toStdString());
    TNTFSRecoveryContext context;
    QStringList opened;
    TFakeDrives drives;
    // The fake drive's letter is the first character of the scoped image's name, so the source
    // drive page offers the image.
    drives.Add(image.Name()[0], "Data", "NTFS", platform::dtFixed);
    TfMain window(context, TProgramLinks{}, [&](const QString& u) { opened << u; }, &drives);
    struct TCloser final : IProgressExView {
      TfMain* w = nullptr;
      bool closed = false, cancelled = false;
      void AddItem(IProgressExInfo&) override {}
      // The first update of the scan level closes the window from inside the scan, as a close
      // request arriving mid-scan would.
      void UpdateItem(IProgressExInfo& i) override {
        if (!closed && i.GetTitle() == "Scanning drive...") {
          closed = true;
          w->close();
        }
      }
      // Notes whether any level closed as cancelled.
      void CloseItem(IProgressExInfo& i) override { cancelled = cancelled || i.IsCanceled(); }
      void Detail(IProgressExInfo&, const std::string&, TProgressDetailStatus) override {}
    };
    auto closer = std::make_shared<TCloser>();
    closer->w = &window;
    ProgressEx::AddView(closer);
    window.show();
    window.btnNext->click(); // to the source drive page, the image selected
    QCOMPARE(window.lblPageTitle->text(), QString("Select source disk"));
    // Blocks until the scan returns. The close asked for inside it has cancelled the scan by then.
    window.btnNext->click(); // the scan
    ProgressEx::RemoveView(closer);
    QVERIFY(closer->closed);
    QVERIFY(closer->cancelled);
    // The window goes only after the scan has returned, so this waits for it.
    QTRY_VERIFY(!window.isVisible()); // closed once the scan returned
  }

  void browserPageShowsADeepScan() {
    // A quick-formatted copy of the demo volume, searched for lost files:
    // the files of before the format under "Deep scan", ticked and counted
    // like any others, through both models' contract.
    QTemporaryDir work;
    const QString copy = work.filePath("formatted.img");
    QVERIFY(QFile::copy(VELMORAN_FIXTURE_DIR "/ntfs-c4096.img", copy));
    // Gives the owner read and write rights on the copy, so mkntfs can format it.
    QFile(copy).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (QProcess::execute("mkntfs", {"-Q", "-F", "-q", copy}) != 0) QSKIP("mkntfs is missing");
    platform::ScopedDrive image(copy.toStdString());
    TNTFSRecoveryContext context;
    context.SetSourceDrive(image.Name() + "\\");
    context.SetDeepScan(true);
    TViewSourcePage page(context);
    // Fatal mode makes any breach of the model contract end the test at once.
    QAbstractItemModelTester folderContract(test::Parts(page).FFolders, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester listContract(test::Parts(page).FFiles, QAbstractItemModelTester::FailureReportingMode::Fatal);
    bool allow = true;
    page.PageBeforeEnter(true, allow);
    page.PageAfterEnter(true);
    const auto* folders = test::Parts(page).FFolders;
    QStringList top;
    for (int r = 0; r < folders->rowCount(); ++r) top << folders->index(r, 0).data().toString();
    QVERIFY2(top.contains("Deep scan"), qPrintable(top.join(", ")));
    // The deep scan folder is chosen by its position among the top rows.
    test::Parts(page).tvFiles->setCurrentIndex(folders->index(top.indexOf("Deep scan"), 0));
    QStringList names;
    const auto* files = test::Parts(page).FFiles;
    for (int r = 0; r < files->rowCount(); ++r) names << files->index(r, 0).data().toString();
    QVERIFY2(names.contains("Docs") && names.contains("root-deleted.txt"), qPrintable(names.join(", ")));
    // Ticking everything enables Next, and the label counts the ticked files.
    test::Parts(page).btnSelectAll->click();
    QVERIFY(page.GetAllowNext());
    QVERIFY(test::Parts(page).lblTicked->text().contains("files ticked"));
  }

  void browserPageShowsRecycleBinFilesUnderTheirOriginalNames() {
    if (::geteuid() != 0 || QStandardPaths::findExecutable("ntfs-3g").isEmpty() || !QFile::exists("/dev/fuse"))
      QSKIP("needs root, ntfs-3g and /dev/fuse to make a volume");
    QTemporaryDir work;
    const QString image = work.filePath("bin.img");
    // The temporary QFile creates the empty file. The next line grows it to 16 << 20 = 16777216
    // bytes.
    QFile(image).open(QIODevice::WriteOnly);
    QFile(image).resize(16 << 20);
    if (QProcess::execute("mkntfs", {"-Q", "-F", "-q", image}) != 0) QSKIP("mkntfs is missing");
    const QString mnt = work.filePath("mnt");
    QVERIFY(QDir().mkpath(mnt));
    // Mounts the image so that real files and the deletion can be made through the file system.
    QCOMPARE(QProcess::execute("ntfs-3g", {image, mnt}), 0);
    {
      const QString bin = mnt + "/$Recycle.Bin/S-1-5-21-7";
      QDir().mkpath(bin);
      QFile data(bin + "/$RAB12CD.txt");
      QVERIFY(data.open(QIODevice::WriteOnly));
      data.write(QByteArray(3000, 'r'));
      data.close();
      // The Windows 10 layout: version, size, deletion time, the path's
      // length in characters with its NUL, the path.
      const QString original = "C:\\Users\\ann\\report.txt";
      // A 28-byte header: three 8-byte fields at offsets 0, 8 and 16, then a 4-byte length at 24.
      QByteArray info(28, '\0');
      qToLittleEndian<qint64>(2, info.data());
      qToLittleEndian<qint64>(3000, info.data() + 8);
      qToLittleEndian<qint64>(134167104000000000, info.data() + 16);
      // The path has 23 characters, so the length stored is 24.
      qToLittleEndian<quint32>(static_cast<quint32>(original.size() + 1), info.data() + 24);
      // Appends 23 UTF-16 units (46 bytes) and a two-byte NUL, for 76 bytes in all.
      info.append(reinterpret_cast<const char*>(original.utf16()), original.size() * 2).append(2, '\0');
      QFile partner(bin + "/$IAB12CD.txt");
      QVERIFY(partner.open(QIODevice::WriteOnly));
      partner.write(info);
      partner.close();
      // Deleting the $R file leaves a deleted file for the scan to find.
      QVERIFY(QFile::remove(bin + "/$RAB12CD.txt"));
    }
    // Unmounted before the image is read as a drive.
    QCOMPARE(QProcess::execute("umount", {mnt}), 0);
    platform::ScopedDrive drive(image.toStdString());
    TNTFSRecoveryContext context;
    context.SetSourceDrive(drive.Name() + "\\");
    TViewSourcePage page(context);
    bool allow = true;
    page.PageBeforeEnter(true, allow);
    page.PageAfterEnter(true);
    const auto* folders = test::Parts(page).FFolders;
    QModelIndex at = folders->index(0, 0);
    // Walks down from the drive root, failing with the name of the first folder it cannot find.
    for (const QString name : {"$Recycle.Bin", "S-1-5-21-7"}) {
      QModelIndex next;
      for (int r = 0; r < folders->rowCount(at); ++r)
        if (folders->index(r, 0, at).data().toString() == name) next = folders->index(r, 0, at);
      QVERIFY2(next.isValid(), qPrintable(name));
      at = next;
    }
    test::Parts(page).tvFiles->setCurrentIndex(at);
    const auto* files = test::Parts(page).FFiles;
    QCOMPARE(files->rowCount(), 1);
    QCOMPARE(files->index(0, 0).data().toString(), QString("report.txt"));
    const QString tip = files->index(0, 0).data(Qt::ToolTipRole).toString();
    QVERIFY2(tip.contains("Deleted through the Recycle Bin") && tip.contains("C:\\Users\\ann\\report.txt") &&
                 tip.contains("$RAB12CD.txt"),
             qPrintable(tip));
  }

  void browserPageFiltersByKindAndGoodFiles() {
    // The kind box and the good-files view narrow the tree at once, with
    // the mask; folders stay only where they hold what passes.
    platform::ScopedDrive image(QString(VELMORAN_FIXTURE_DIR "/ntfs-c4096.img").toStdString());
    TNTFSRecoveryContext context;
    context.SetSourceDrive(image.Name() + "\\");
    TViewSourcePage page(context);
    bool allow = true;
    page.PageBeforeEnter(true, allow);
    page.PageAfterEnter(true);
    const auto parts = test::Parts(page);
    QAbstractItemModelTester listContract(parts.FFiles, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Collects the names of every file in every folder, by making each folder current in the tree
    // and reading the list. Folders are walked recursively through the folder model. The result is
    // sorted so it can be compared as a list.
    const auto files = [&] {
      QStringList names;
      std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& AAt) {
        parts.tvFiles->setCurrentIndex(AAt);
        for (int r = 0; r < parts.FFiles->rowCount(); ++r) {
          const QString name = parts.FFiles->index(r, 0).data().toString();
          if (!parts.FFiles->Node(r)->Data->IsDirectory) names << name;
        }
        for (int r = 0; r < parts.FFolders->rowCount(AAt); ++r) walk(parts.FFolders->index(r, 0, AAt));
      };
      walk(parts.FFolders->index(0, 0));
      names.sort();
      return names;
    };
    const QStringList all = files();
    QVERIFY(all.contains("later-victim.bin") && all.contains("a.jpg"));
    parts.cbKind->setCurrentIndex(parts.cbKind->findText("Pictures"));
    // QComboBox::setCurrentIndex does not emit activated, which only user choices emit, so the
    // signal is sent by hand.
    emit parts.cbKind->activated(parts.cbKind->currentIndex());
    QCOMPARE(files(), (QStringList{"a.jpg", "b.jpg", "c.jpg"}));
    // Only one folder is left under the drive, the one that holds the pictures.
    QCOMPARE(parts.FFolders->rowCount(parts.FFolders->index(0, 0)), 1); // Photos alone
    parts.cbKind->setCurrentIndex(0);
    emit parts.cbKind->activated(0);
    // Clicking at x = 8 hits the box's indicator, so the check box toggles as it would for a
    // person.
    QTest::mouseClick(parts.chkGoodOnly, Qt::LeftButton, {}, QPoint(8, parts.chkGoodOnly->height() / 2));
    QVERIFY(context.Filter().GoodOnly);
    const QStringList good = files();
    QVERIFY(!good.contains("later-victim.bin") && !good.contains("kept-deleted.txt") && good.contains("a.jpg"));
    // Exactly the two files that are not good drop out.
    QCOMPARE(good.size(), all.size() - 2);

    // All files below the drive at once, each with its folder; with the
    // kind, the pictures alone.
    parts.tvFiles->setCurrentIndex(parts.FFolders->index(0, 0));
    parts.chkFlat->setChecked(true);
    // The flat view adds a seventh column with each file's folder.
    QCOMPARE(parts.FFiles->columnCount(), 7);
    QCOMPARE(parts.FFiles->rowCount(), good.size());
    parts.cbKind->setCurrentIndex(parts.cbKind->findText("Pictures"));
    emit parts.cbKind->activated(parts.cbKind->currentIndex());
    // The drive is selected again after the change of kind, so the list is rebuilt from the top.
    parts.tvFiles->setCurrentIndex(parts.FFolders->index(0, 0));
    QStringList flat;
    for (int r = 0; r < parts.FFiles->rowCount(); ++r)
      flat << parts.FFiles->index(r, 0).data().toString() + " in " + parts.FFiles->index(r, 6).data().toString();
    // Column 6 is the folder relative to the drive, with a backslash between its parts.
    QCOMPARE(flat, (QStringList{"a.jpg in Photos", "b.jpg in Photos", "c.jpg in Photos\\Trip"}));
    parts.chkFlat->setChecked(false);
    QCOMPARE(parts.FFiles->columnCount(), 6);
  }

  void browserPageShowsTheScan() {
    platform::ScopedDrive image(QString(VELMORAN_FIXTURE_DIR "/ntfs-c4096.img").toStdString());
    TNTFSRecoveryContext context;
    context.SetSourceDrive(image.Name() + "\\");
    TViewSourcePage page(context);
    // Both models keep Qt's model contract through the scan, ticks,
    // searches and folder changes below.
    QAbstractItemModelTester folderContract(test::Parts(page).FFolders, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester listContract(test::Parts(page).FFiles, QAbstractItemModelTester::FailureReportingMode::Fatal);
    bool allow = true;
    page.PageBeforeEnter(true, allow);
    QVERIFY(allow);
    page.PageAfterEnter(true);
    // The drive's folder is selected and listed, folders first.
    QCOMPARE(test::Parts(page).FFolders->data(test::Parts(page).tvFiles->currentIndex(), Qt::DisplayRole).toString(),
             QString::fromStdString(image.Name()));
    QStringList names;
    for (int r = 0; r < test::Parts(page).FFiles->rowCount(); ++r) names << test::Parts(page).FFiles->data(test::Parts(page).FFiles->index(r, 0), Qt::DisplayRole).toString();
    QVERIFY(names.indexOf("Docs") < names.indexOf("root-deleted.txt"));
    const int row = names.indexOf("root-deleted.txt");
    // The size column shows plain bytes. The tooltip below gives the locale's short form with the
    // exact count in brackets.
    QCOMPARE(test::Parts(page).FFiles->data(test::Parts(page).FFiles->index(row, 1), Qt::DisplayRole).toString(), QString("30000"));
    QCOMPARE(test::Parts(page).FFiles->data(test::Parts(page).FFiles->index(row, 1), Qt::ToolTipRole).toString(),
             QLocale().formattedDataSize(30000) + " (" + QLocale().toString(30000) + " bytes)");
    // The share column has two decimals and a percent sign in the locale's number format.
    QCOMPARE(test::Parts(page).FFiles->data(test::Parts(page).FFiles->index(row, 2), Qt::DisplayRole).toString(), QLocale().toString(0.0, 'f', 2) + "%");
    // A file with a 0% share is drawn in navy, which is the colour for good files in
    // listTextsColoursAndOrder.
    QCOMPARE(test::Parts(page).FFiles->data(test::Parts(page).FFiles->index(row, 0), Qt::ForegroundRole).value<QColor>(), QColor(0, 0, 128));
    QCOMPARE(test::Parts(page).FFiles->data(test::Parts(page).FFiles->index(names.indexOf("Docs"), 1), Qt::DisplayRole).toString(), QString("0"));
    // A click on a folder's check picture ticks all below it, and selects
    // nothing; Next follows the ticks.
    page.resize(800, 500);
    page.show();
    QVERIFY(!page.GetAllowNext());
    QCOMPARE(test::Parts(page).lblTicked->text(), QString("No file ticked"));
    const QModelIndex docs = test::Parts(page).FFiles->index(names.indexOf("Docs"), 0);
    // A tick tells both views what changed: the ticked row, and the drive
    // above it in the tree.
    QSignalSpy listChanged(test::Parts(page).FFiles, &QAbstractItemModel::dataChanged);
    QSignalSpy treeChanged(test::Parts(page).FFolders, &QAbstractItemModel::dataChanged);
    ClickCheckPicture(test::Parts(page).lvFiles, docs);
    QVERIFY(page.GetAllowNext());
    QVERIFY(!listChanged.isEmpty());
    bool driveTold = false;
    // At least one dataChanged signal of the tree must start at the drive's index.
    for (const auto& signal : treeChanged)
      driveTold = driveTold || (signal[0].value<QModelIndex>() == test::Parts(page).tvFiles->currentIndex());
    QVERIFY(driveTold);
    // The click changed the tick only. The list's current row is not Docs.
    QVERIFY(test::Parts(page).lvFiles->currentIndex().row() != docs.row());
    // notes.txt (12,000 bytes) and tiny.txt (200 bytes) are the deleted files below Docs.
    QCOMPARE(test::Parts(page).lblTicked->text(), "2 files ticked, " + QLocale().formattedDataSize(12200));
    QCOMPARE(test::Parts(page).FFiles->data(docs, Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
    // Space ticks the selected row and unticks it again, in the list and
    // in the tree.
    test::Parts(page).lvFiles->selectRow(row);
    QTest::keyClick(test::Parts(page).lvFiles, Qt::Key_Space);
    QCOMPARE(test::Parts(page).FFiles->data(test::Parts(page).FFiles->index(row, 0), Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
    // 12200 plus the 30000 bytes of root-deleted.txt gives 42200 across 3 files.
    QCOMPARE(test::Parts(page).lblTicked->text(), "3 files ticked, " + QLocale().formattedDataSize(42200));
    QTest::keyClick(test::Parts(page).lvFiles, Qt::Key_Space);
    QCOMPARE(test::Parts(page).FFiles->data(test::Parts(page).FFiles->index(row, 0), Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
    {
      // The drive, partly ticked: Space unticks all, then ticks all.
      const QModelIndex top = test::Parts(page).tvFiles->currentIndex();
      // The drive's state is read again after each key press.
      auto state = [&] { return test::Parts(page).FFolders->data(top, Qt::CheckStateRole).value<Qt::CheckState>(); };
      QCOMPARE(state(), Qt::PartiallyChecked);
      QTest::keyClick(test::Parts(page).tvFiles, Qt::Key_Space);
      QCOMPARE(state(), Qt::Unchecked);
      QTest::keyClick(test::Parts(page).tvFiles, Qt::Key_Space);
      QCOMPARE(state(), Qt::Checked);
      QTest::keyClick(test::Parts(page).tvFiles, Qt::Key_Space);
      QCOMPARE(state(), Qt::Unchecked);
      ClickCheckPicture(test::Parts(page).lvFiles, docs); // back to Docs alone
    }
    // Enter while the mouse rests on a check picture opens nothing.
    test::Parts(page).lvFiles->selectRow(docs.row());
    const auto* delegate = dynamic_cast<TCheckPictureDelegate*>(test::Parts(page).lvFiles->itemDelegate());
    // The cursor is placed over Docs's check picture. Return must not open the folder, so the
    // view's path stays the drive.
    QCursor::setPos(test::Parts(page).lvFiles->viewport()->mapToGlobal(delegate->CheckRect(*test::Parts(page).lvFiles, docs).center()));
    QTest::keyClick(test::Parts(page).lvFiles, Qt::Key_Return);
    QCOMPARE(test::Parts(page).lblViewPath->toolTip(), QString::fromStdString(image.Name()));
    // The cursor is moved off the list so it no longer sits on a picture for the keys that follow.
    QCursor::setPos(test::Parts(page).lvFiles->viewport()->mapToGlobal(QPoint(-50, -50)));
    // The drive's check picture in the tree, partly ticked: a click unticks
    // everything (Next is disabled), the next one ticks everything, and the
    // tree's selection stays.
    const QModelIndex drive = test::Parts(page).tvFiles->currentIndex();
    QCOMPARE(test::Parts(page).FFolders->data(drive, Qt::CheckStateRole).value<Qt::CheckState>(), Qt::PartiallyChecked);
    // From partly ticked, the first click unticks everything. The next click ticks everything and
    // the one after unticks it again, all without moving the tree's selection.
    ClickCheckPicture(test::Parts(page).tvFiles, drive);
    QVERIFY(!page.GetAllowNext());
    ClickCheckPicture(test::Parts(page).tvFiles, drive);
    QCOMPARE(test::Parts(page).FFolders->data(drive, Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
    QCOMPARE(test::Parts(page).tvFiles->currentIndex(), drive);
    ClickCheckPicture(test::Parts(page).tvFiles, drive);
    QVERIFY(!page.GetAllowNext());
    // Ticks Docs alone again, so Next is allowed.
    ClickCheckPicture(test::Parts(page).lvFiles, docs);
    QVERIFY(page.GetAllowNext());
    // Into the folder and Up again: the folder just left is selected.
    test::Parts(page).lvFiles->selectRow(names.indexOf("Docs"));
    // Return on a selected folder row opens it. Backspace goes up and selects the folder just
    // left.
    QTest::keyClick(test::Parts(page).lvFiles, Qt::Key_Return);
    QVERIFY(test::Parts(page).lblViewPath->toolTip().endsWith("\\Docs"));
    QVERIFY(test::Parts(page).btnBack->isEnabled());
    QTest::keyClick(test::Parts(page).lvFiles, Qt::Key_Backspace);
    QCOMPARE(test::Parts(page).lvFiles->currentIndex().row(), names.indexOf("Docs"));
    test::Parts(page).btnDeselectAll->click();
    QVERIFY(!page.GetAllowNext());
    test::Parts(page).btnSelectGood->click();
    QVERIFY(page.GetAllowNext());

    // A search starts without ticks; Select All then ticks everything, and
    // no tick hides where the list does not show it.
    auto driveState = [&] {
      return test::Parts(page).FFolders->data(test::Parts(page).FFolders->index(0, 0), Qt::CheckStateRole).value<Qt::CheckState>();
    };
    // A search with the current mask starts with nothing ticked and the drive unticked.
    test::Parts(page).btnSearch->click();
    QVERIFY(!page.GetAllowNext());
    QCOMPARE(test::Parts(page).lblTicked->text(), QString("No file ticked"));
    QCOMPARE(driveState(), Qt::Unchecked);
    test::Parts(page).btnSelectAll->click();
    QCOMPARE(driveState(), Qt::Checked);
    test::Parts(page).edtSearchMask->setText("*.txt");
    test::Parts(page).btnSearch->click();
    // After a *.txt search, Deselect All leaves nothing ticked anywhere, including files the list
    // did not show.
    test::Parts(page).btnDeselectAll->click();
    QVERIFY(!page.GetAllowNext());
    QCOMPARE(test::Parts(page).lblTicked->text(), QString("No file ticked"));

    // One file deep down: every folder above it is partly ticked.
    test::Parts(page).edtSearchMask->setText("*.*");
    test::Parts(page).btnSearch->click();
    // Returns -1 for a name not in the list.
    auto rowNamed = [&](const QString& AName) {
      for (int r = 0; r < test::Parts(page).FFiles->rowCount(); ++r)
        if (test::Parts(page).FFiles->data(test::Parts(page).FFiles->index(r, 0), Qt::DisplayRole).toString() == AName) return r;
      return -1;
    };
    // Goes three levels down by Return, from Docs to 2024 to q1.
    for (const char* folder : {"Docs", "2024", "q1"}) {
      test::Parts(page).lvFiles->selectRow(rowNamed(folder));
      QTest::keyClick(test::Parts(page).lvFiles, Qt::Key_Return);
      // The tree follows the list into the folder.
      QCOMPARE(test::Parts(page).FFolders->data(test::Parts(page).tvFiles->currentIndex(), Qt::DisplayRole).toString(), QString(folder));
    }
    test::Parts(page).lvFiles->selectRow(rowNamed("notes.txt"));
    QTest::keyClick(test::Parts(page).lvFiles, Qt::Key_Space);
    // Each Backspace goes up one level and selects the folder just left, which must be partly
    // ticked. At the top the tree shows the drive, so the name check is skipped for the empty
    // entry.
    for (const char* above : {"2024", "Docs", ""}) {
      QTest::keyClick(test::Parts(page).lvFiles, Qt::Key_Backspace);
      const QModelIndex folder = test::Parts(page).lvFiles->currentIndex();
      QCOMPARE(test::Parts(page).FFiles->data(folder, Qt::CheckStateRole).value<Qt::CheckState>(), Qt::PartiallyChecked);
      if (*above)
        QCOMPARE(test::Parts(page).FFolders->data(test::Parts(page).tvFiles->currentIndex(), Qt::DisplayRole).toString(), QString(above));
    }
    QCOMPARE(driveState(), Qt::PartiallyChecked);
  }

  void theScanSaysWhatWentWrong() {
    QStringList shown;
    const auto previousHook = TVelmoranApplication::ErrorBoxHook;
    TVelmoranApplication::ErrorBoxHook = [&](const QString& AText) { shown << AText; };
    // Enters a page on the given image and returns the number of top folders. The error box hook
    // above records what the scan reports.
    auto scan = [&](const std::string& AImage) {
      platform::ScopedDrive image(AImage);
      TNTFSRecoveryContext context;
      context.SetSourceDrive(image.Name() + "\\");
      TViewSourcePage page(context);
      bool allow = true;
      page.PageBeforeEnter(true, allow);
      page.PageAfterEnter(true);
      return test::Parts(page).FFolders->rowCount();
    };
    // An image cut short: the warnings the command line prints, once the
    // list shows.
    QTemporaryDir work;
    const QString cut = work.filePath("cut.img");
    {
      QFile in(QString::fromStdString(test::FixtureNamed("ntfs-c4096").imagePath));
      QVERIFY(in.open(QIODevice::ReadOnly));
      QFile out(cut);
      // Copies only the first 1 << 20 = 1048576 bytes, the number the warning quotes.
      QVERIFY(out.open(QIODevice::WriteOnly) && out.write(in.read(1 << 20)) == (1 << 20));
    }
    scan(cut.toStdString());
    // All warnings arrive in one box after the list shows, not one box each.
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].startsWith("The scan met problems on this drive"), qPrintable(shown[0]));
    QVERIFY(shown[0].contains("The source holds 1048576 bytes, but its boot sector describes a volume of"));
    // A whole image scans without a word.
    shown.clear();
    scan(test::FixtureNamed("ntfs-c4096").imagePath);
    QVERIFY2(shown.isEmpty(), qPrintable(shown.join("|")));
    // Cancelled: said so.
    struct TCanceller final : IProgressExView {
      void AddItem(IProgressExInfo& i) override { i.Cancel(); }
      void UpdateItem(IProgressExInfo&) override {}
      void CloseItem(IProgressExInfo&) override {}
      void Detail(IProgressExInfo&, const std::string&, TProgressDetailStatus) override {}
    };
    auto canceller = std::make_shared<TCanceller>();
    ProgressEx::AddView(canceller);
    scan(test::FixtureNamed("ntfs-c4096").imagePath);
    ProgressEx::RemoveView(canceller);
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].startsWith("The scan was cancelled"), qPrintable(shown[0]));
    TVelmoranApplication::ErrorBoxHook = previousHook;
  }

  void theWholeWizardRecoversTickedFiles_data() {
    QTest::addColumn<bool>("flat");
    QTest::addColumn<bool>("dontSave");
    QTest::addColumn<bool>("imageBelowTarget");
    QTest::newRow("tree") << false << false << false;
    QTest::newRow("flat") << true << false << false;
    QTest::newRow("don't save over existing files") << false << true << false;
    // The image is put where a recovered file would go, to see that it is not overwritten.
    QTest::newRow("overwriting, the image where a file goes") << false << false << true;
  }

  void theWholeWizardRecoversTickedFiles() {
    // Start, source drive, browser (a real scan), target, restore, on a copy
    // of the demo volume where "notes.txt" is named with a control
    // character, which the target cannot hold.
    QFETCH(bool, flat);
    QFETCH(bool, dontSave);
    QFETCH(bool, imageBelowTarget);
    QTemporaryDir work;
    const QString out = work.filePath("out");
    // Overwriting never replaces the volume being read, even where a
    // recovered file would go: that file takes a numbered name.
    const QString imagePath = imageBelowTarget ? out + "/Photos/a.jpg" : work.filePath("hostile.img");
    QVERIFY(QDir().mkpath(QFileInfo(imagePath).path()));
    {
      QFile in(QString::fromStdString(test::FixtureNamed("ntfs-c4096").imagePath));
      QVERIFY(in.open(QIODevice::ReadOnly));
      QByteArray bytes = in.readAll();
      // "notes.txt" is 9 UTF-16 units, so 18 bytes. The replacement is the same length, so no
      // offset in the image moves.
      const QByteArray from(reinterpret_cast<const char*>(u"notes.txt"), 18);
      const QByteArray to(reinterpret_cast<const char*>(u"no\x01" u"es.txt"), 18);
      QVERIFY(bytes.contains(from));
      bytes.replace(from, to);
      QFile copy(imagePath);
      QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(bytes) == bytes.size());
    }
    // Hashed before anything runs. The final check compares against this hash to show the source
    // was only read.
    const std::string hashBefore = test::Sha256OfFile(imagePath.toStdString());
    platform::ScopedDrive image(imagePath.toStdString());
    // The files each mode writes, by manifest path.
    const auto entries = test::FixtureNamed("ntfs-c4096").entries;
    // Maps a manifest path to the file the recovery writes. The image's own path takes the
    // numbered name a[1].jpg, and the control character becomes an underscore. In the flat mode
    // only the last part is kept, so "/Docs/2024/q1/notes.txt" becomes out + "/no_es.txt".
    auto targetOf = [&](const std::string& APath) {
      if (imageBelowTarget && APath == "/Photos/a.jpg") return out + "/Photos/a[1].jpg";
      QString rel = QString::fromStdString(APath).replace("notes.txt", "no_es.txt");
      return out + (flat ? "/" + rel.section('/', -1) : rel);
    };
    // rfind(prefix, 0) == 0 tests whether the path starts with the prefix. Only deleted files
    // under Photos or Docs count as ticked.
    auto ticked = [](const test::ManifestEntry& e) {
      return (e.path.rfind("/Photos/", 0) == 0 || e.path.rfind("/Docs/", 0) == 0) && !e.IsDir() && e.state == "deleted";
    };
    // In the don't-save row, every target is made beforehand holding the three bytes "old", so
    // each must be skipped and left as it was.
    if (dontSave)
      for (const auto& e : entries)
        if (ticked(e)) {
          QVERIFY(QDir().mkpath(QFileInfo(targetOf(e.path)).path()));
          QFile old(targetOf(e.path));
          QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
        }

    TNTFSRecoveryContext context;
    TFakeDrives drives;
    drives.Add(image.Name()[0], "Data", "NTFS", platform::dtFixed);
    TfMain window(context, TProgramLinks{}, [](const QString&) {}, &drives);
    window.resize(800, 600);
    window.show();
    // Two Next clicks: from the start page to the source drive page, then on to the browser, which
    // runs the scan.
    window.btnNext->click();
    window.btnNext->click();
    auto* browser = dynamic_cast<TViewSourcePage*>(window.CurrentPage());
    QVERIFY(browser);
    QVERIFY(!window.btnNext->isEnabled()); // nothing ticked yet
    QStringList names;
    for (int r = 0; r < test::Parts(*browser).FFiles->rowCount(); ++r)
      names << test::Parts(*browser).FFiles->data(test::Parts(*browser).FFiles->index(r, 0), Qt::DisplayRole).toString();
    for (const char* folder : {"Photos", "Docs"}) {
      ClickCheckPicture(test::Parts(*browser).lvFiles, test::Parts(*browser).FFiles->index(names.indexOf(folder), 0));
      QCOMPARE(test::Parts(*browser).FFiles->data(test::Parts(*browser).FFiles->index(names.indexOf(folder), 0), Qt::CheckStateRole)
                   .value<Qt::CheckState>(),
               Qt::Checked);
    }
    QVERIFY(window.btnNext->isEnabled());
    window.btnNext->click();
    auto* targetPage = dynamic_cast<TSelectTargetDirPage*>(window.CurrentPage());
    QVERIFY(targetPage);
    // The source drive itself is refused (in any case), and so is no text.
    test::Parts(*targetPage).editTargetScriptDir->setEditText(QString::fromStdString(image.Name()).toLower() + "\\rescue");
    QVERIFY(test::Parts(*targetPage).lblWarning->isVisibleTo(targetPage) && !window.btnNext->isEnabled());
    // An empty field waits for a folder without calling it the source disk.
    test::Parts(*targetPage).editTargetScriptDir->setEditText("");
    QVERIFY(!test::Parts(*targetPage).lblWarning->isVisibleTo(targetPage) && !window.btnNext->isEnabled());
    test::Parts(*targetPage).editTargetScriptDir->setEditText(out);
    QVERIFY(!test::Parts(*targetPage).lblWarning->isVisibleTo(targetPage) && window.btnNext->isEnabled());
    // Radio button 1 picks the flat mode and 0 the tree. Conflict button 2 is the don't-save
    // choice.
    test::Parts(*targetPage).rgRestoreMode[flat ? 1 : 0]->setChecked(true);
    test::Parts(*targetPage).rgResolveConflict[dontSave ? 2 : 0]->setChecked(true);
    // Dates are kept unless the box is cleared (remembered from run to run);
    // the choice is the context's.
    QVERIFY(TNTFSRecoveryContext().KeepTimes());
    test::Parts(*targetPage).chkKeepDates->setChecked(!flat);
    test::Parts(*targetPage).cbStreams->setCurrentIndex(flat ? 1 : 0);
    // The recovery runs inside this click, so the files exist when it returns.
    window.btnNext->click(); // the recovery runs
    QCOMPARE(context.KeepTimes(), !flat);
    QCOMPARE(context.Streams(), flat ? TStreamsMode::Files : TStreamsMode::Xattr);
    auto* restore = dynamic_cast<TRestorePage*>(window.CurrentPage());
    QVERIFY(restore);
    QVERIFY(!window.btnNext->isEnabled());

    int checked = 0;
    for (const auto& e : entries) {
      // Manifest entries marked reused are skipped, so their bytes are not compared.
      if (!ticked(e) || e.reused != 0) continue;
      const std::string written = test::Sha256OfFile(targetOf(e.path).toStdString());
      QCOMPARE(QString::fromStdString(written),
               QString::fromStdString(dontSave ? test::Sha256OfBytes("old", 3) : e.sha256));
      ++checked;
    }
    QCOMPARE(checked, 6);
    // The log: the changed name of a written file and every skipped file as
    // red warnings (a skipped file's line names its target already).
    QStringList warnings;
    // A line counts as a warning when the first fragment of its block is drawn in red.
    for (QTextBlock b = test::Parts(*restore).reLog->document()->begin(); b.isValid(); b = b.next())
      if (b.begin() != b.end() && b.begin().fragment().charFormat().foreground().color() == QColor(Qt::red))
        warnings << b.text();
    QCOMPARE(warnings.filter("is written as \"no_es.txt\"").size(), dontSave ? 0 : 1);
    // Each of the 6 pre-made files gives one skipped line.
    QCOMPARE(warnings.filter("(Already exists)").size(), dontSave ? 6 : 0);
    QCOMPARE(warnings.filter(imagePath + " is the volume being read; it was not overwritten.").size(),
             imageBelowTarget ? 1 : 0);
    QVERIFY(test::Parts(*restore).reLog->toPlainText().contains("Recovering completed."));
    // The page ends with what the run came to and the way to the files.
    QVERIFY(test::Parts(*restore).lblSummary->isVisibleTo(restore));
    if (dontSave) {
      QVERIFY2(test::Parts(*restore).lblSummary->text().startsWith("0 files recovered"), qPrintable(test::Parts(*restore).lblSummary->text()));
      QVERIFY(test::Parts(*restore).lblSummary->text().endsWith("; 6 skipped."));
      QVERIFY(!test::Parts(*restore).btnOpenTarget->isVisibleTo(restore));
    } else {
      QVERIFY2(test::Parts(*restore).lblSummary->text().startsWith(QString("%1 files recovered (").arg(checked)),
               qPrintable(test::Parts(*restore).lblSummary->text()));
      QVERIFY(test::Parts(*restore).lblSummary->text().endsWith("; 0 errors; 0 skipped."));
      QString opened;
      // Replaces the folder opener, so the button reports the folder instead of starting a
      // program.
      restore->OpenFolder = [&](const QString& AFolder) { opened = AFolder; };
      test::Parts(*restore).btnOpenTarget->click();
      QCOMPARE(QDir::cleanPath(opened), QDir::cleanPath(out));
      // The report, offered beside the target folder: each file with the
      // hash of what was written.
      QVERIFY(test::Parts(*restore).btnSaveReport->isVisibleTo(restore));
      QString offered;
      const QString report = QFileInfo(out).dir().filePath("chosen-report.csv");
      // The default offered sits beside the target folder with "-report.xml" added. The test
      // answers with a .csv path of its own.
      restore->AskReportPath = [&](const QString& ADefault) {
        offered = ADefault;
        return report;
      };
      test::Parts(*restore).btnSaveReport->click();
      QCOMPARE(offered, QDir::cleanPath(out) + "-report.xml");
      QFile saved(report);
      QVERIFY(saved.open(QIODevice::ReadOnly));
      const QString text = QString::fromUtf8(saved.readAll());
      // One line per recovered file plus one more, so the checked files give checked + 1 line
      // breaks.
      QCOMPARE(text.count('\n'), checked + 1);
      for (const auto& e : entries)
        if (ticked(e) && e.reused == 0) QVERIFY2(text.contains(QString::fromStdString(e.sha256)), e.path.c_str());
    }
    // Back and Next again: a second run follows the first in the same log.
    window.btnPrev->click();
    // Back and Next again run a second recovery, which appends to the same log.
    window.btnNext->click();
    QCOMPARE(test::Parts(*restore).reLog->toPlainText().count("Recovering completed."), 2);
    // Nothing was written to the source.
    QCOMPARE(test::Sha256OfFile(imagePath.toStdString()), hashBefore);
  }

  void targetFolderIsCheckedOnLeaving() {
    QTemporaryDir work;
    const QString file = work.filePath("a-file");
    {
      QFile f(file);
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    struct TCase {
      QString label, folder, reason;
    };
    const QList<TCase> cases{
        {"a file", file, "\"" + file + "\" is a file, not a folder."},
        {"below a file", file + "/out", "cannot be made: \"" + file + "\" is a file, not a folder."},
        {"a file system without files", "/proc/velmoran-out", "is on the proc file system"},
        {"a folder that can be made", work.filePath("new/out"), ""},
    };
    TNTFSRecoveryContext context;
    TSelectTargetDirPage page(context);
    QStringList messages;
    // The hook is static, so it is reset after the loop for the tests that follow.
    TSelectTargetDirPage::MessageHook = [&](QWidget*, const QString& AText) { messages << AText; };
    for (const auto& c : cases) {
      messages.clear();
      test::Parts(page).editTargetScriptDir->setEditText(c.folder);
      bool allow = true;
      page.PageBeforeExit(true, allow);
      // Going forward is allowed exactly when the case expects no reason, and a refusal shows one
      // message.
      QCOMPARE(allow, c.reason.isEmpty());
      QCOMPARE(messages.size(), c.reason.isEmpty() ? 0 : 1);
      if (!c.reason.isEmpty()) QVERIFY2(messages[0].contains(c.reason), qPrintable(c.label + ": " + messages[0]));
      // Back is never held up.
      allow = true;
      page.PageBeforeExit(false, allow);
      QVERIFY(allow);
    }
    TSelectTargetDirPage::MessageHook = nullptr;
    // The browse button says what it does.
    QCOMPARE(test::Parts(page).btnTargetScriptDir->toolTip(), QString("Click to select the target directory"));
  }

  void listTextsColoursAndOrder() {
    THandTree tree;
    tree.Add(u"c.txt", false, 4.99, 10);
    tree.Add(u"A.txt", false, 5.0, 20);
    tree.Add(u"b-dir", true, 0, 30);
    tree.Add(u"$RECYCLE.BIN", true, 0, 0);
    tree.Add(u"share.bin", false, 37.5, 40);
    TNTFSRecoveryContext context;
    TFileListModel list(context);
    QVERIFY(list.Show(tree.folder));
    struct Row {
      QString name, size, share;
      QColor colour;
      bool bold;
    };
    // Folders come first, then files by name with case ignored. A share of 5% or more is drawn in
    // (128, 0, 0) and less in navy. Only $RECYCLE.BIN is bold.
    const QList<Row> expected{
        {"$RECYCLE.BIN", "0", QLocale().toString(0.0, 'f', 2) + "%", Qt::black, true},
        {"b-dir", "0", QLocale().toString(0.0, 'f', 2) + "%", Qt::black, false},
        {"A.txt", "20", QLocale().toString(5.0, 'f', 2) + "%", QColor(128, 0, 0), false},
        {"c.txt", "10", QLocale().toString(4.99, 'f', 2) + "%", QColor(0, 0, 128), false},
        {"share.bin", "40", QLocale().toString(37.5, 'f', 2) + "%", QColor(128, 0, 0), false},
    };
    QCOMPARE(list.rowCount(), expected.size());
    for (int r = 0; r < list.rowCount(); ++r) {
      QCOMPARE(list.data(list.index(r, 0), Qt::DisplayRole).toString(), expected[r].name);
      QCOMPARE(list.data(list.index(r, 1), Qt::DisplayRole).toString(), expected[r].size);
      QCOMPARE(list.data(list.index(r, 2), Qt::DisplayRole).toString(), expected[r].share);
      QCOMPARE(list.data(list.index(r, 0), Qt::ForegroundRole).value<QColor>(), expected[r].colour);
      QCOMPARE(list.data(list.index(r, 0), Qt::FontRole).value<QFont>().bold(), expected[r].bold);
    }
    // A file at exactly 5 % is not good.
    context.SmartCheck(tree.folder->SubItems);
    QCOMPARE(list.data(list.index(2, 0), Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
    QCOMPARE(list.data(list.index(3, 0), Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
    // A click on a header sorts by that column; folders stay first.
    auto names = [&] {
      QStringList out;
      for (int r = 0; r < list.rowCount(); ++r) out << list.data(list.index(r, 0), Qt::DisplayRole).toString();
      return out;
    };
    const struct {
      int column;
      Qt::SortOrder order;
      QStringList names;
    } sorts[] = {
        {1, Qt::DescendingOrder, {"$RECYCLE.BIN", "b-dir", "share.bin", "A.txt", "c.txt"}},
        {2, Qt::AscendingOrder, {"$RECYCLE.BIN", "b-dir", "c.txt", "A.txt", "share.bin"}},
        {0, Qt::DescendingOrder, {"b-dir", "$RECYCLE.BIN", "share.bin", "c.txt", "A.txt"}},
        {0, Qt::AscendingOrder, {"$RECYCLE.BIN", "b-dir", "A.txt", "c.txt", "share.bin"}},
    };
    for (const auto& s : sorts) {
      list.sort(s.column, s.order);
      QCOMPARE(names(), s.names);
    }
    // A folder shown again keeps the order chosen.
    list.sort(1, Qt::DescendingOrder);
    // Show refills the list for the same folder, and the sort chosen last still applies.
    QVERIFY(list.Show(tree.folder));
    QCOMPARE(names(), sorts[0].names);
  }

  void loadingShowsAboveAThousandRows_data() {
    QTest::addColumn<int>("children");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QStringList>("levels");
    QTest::addColumn<int>("rows");
    // At 1000 children the list loads without a progress level. At 1001 it opens a "Loading..."
    // level, and a cancel leaves only the row loaded before it stopped.
    QTest::newRow("1000") << 1000 << false << QStringList{} << 1000;
    QTest::newRow("1001") << 1001 << false << QStringList{"Loading..."} << 1001;
    QTest::newRow("1001, cancelled") << 1001 << true << QStringList{"Loading..."} << 1;
  }

  void loadingShowsAboveAThousandRows() {
    QFETCH(int, children);
    QFETCH(bool, cancel);
    QFETCH(QStringList, levels);
    QFETCH(int, rows);
    THandTree tree;
    // Names f0, f1 and so on, each with a size equal to its index.
    for (int i = 0; i < children; ++i) tree.Add(u"f" + QString::number(i).toStdU16String(), false, 0, i);
    struct TRecorder final : IProgressExView {
      QStringList titles;
      bool cancel = false;
      void AddItem(IProgressExInfo& i) override {
        titles << QString::fromStdString(i.GetTitle());
        if (cancel) i.Cancel();
      }
      void UpdateItem(IProgressExInfo&) override {}
      void CloseItem(IProgressExInfo&) override {}
      void Detail(IProgressExInfo&, const std::string&, TProgressDetailStatus) override {}
    };
    auto recorder = std::make_shared<TRecorder>();
    recorder->cancel = cancel;
    ProgressEx::AddView(recorder);
    TNTFSRecoveryContext context;
    TFileListModel list(context);
    // Show returns false when the loading was cancelled.
    const bool complete = list.Show(tree.folder);
    ProgressEx::RemoveView(recorder);
    QCOMPARE(recorder->titles, levels);
    QCOMPARE(list.rowCount(), rows);
    QCOMPARE(complete, !cancel);
    // No progress level is left open, even after a cancel.
    QCOMPARE(ProgressEx::Depth(), 0);
  }

  void usedTargetFoldersComeFirst() {
    TNTFSRecoveryContext context;
    TSelectTargetDirPage page(context);
    // Sets the field and runs the exit hook that stores it, without the Before hook's checks.
    auto leaveWith = [&](const QString& AText, bool AForward) {
      test::Parts(page).editTargetScriptDir->setEditText(AText);
      page.PageAfterExit(AForward);
    };
    auto used = [&] {
      QStringList l;
      for (int i = 0; i < test::Parts(page).editTargetScriptDir->count(); ++i) l << test::Parts(page).editTargetScriptDir->itemText(i);
      return l;
    };
    leaveWith("/srv/a", true);
    leaveWith("/srv/b", true);
    leaveWith("/srv/c", true);
    QCOMPARE(used(), (QStringList{"/srv/c", "/srv/b", "/srv/a"}));
    // The stored list is matched with case ignored. /srv/a rises from third to first and /srv/c,
    // which was first, takes its place.
    leaveWith("/SRV/A", true); // used before: changes places with the top one
    QCOMPARE(used(), (QStringList{"/srv/a", "/srv/b", "/srv/c"}));
    leaveWith("/srv/d", false); // only a forward exit stores
    QCOMPARE(used().size(), 3);
    // The target directory is the text of the last forward exit as typed, with a slash added. The
    // backward exit with /srv/d set nothing.
    QCOMPARE(QString::fromStdString(context.GetTargetDir()), QString("/SRV/A/"));
  }

  void sourceDrivePageRules() {
    // Which drives are offered, by what caption, in letter order.
    TNTFSRecoveryContext context;
    TFakeDrives drives;
    drives.Add('A', "Floppy", "NTFS", platform::dtFloppy);       // A: and B: never
    drives.Add('C', "Local Drive", "NTFS", platform::dtFixed);
    drives.Add('D', "Stick", "FAT32", platform::dtFloppy);
    drives.Add('E', "Backup", "NTFS", platform::dtFloppy);
    drives.Add('F', "Cam", "exFAT", platform::dtFloppy);
    drives.Add('G', "Store", "ReFS", platform::dtFixed);
    drives.Add('H', "Share", "NTFS", platform::dtNetwork);       // network: never
    drives.Add('I', "Odd", "xNTFSx", platform::dtFixed);          // a name that holds NTFS
    drives.Add('J', "Lower", "ntfs", platform::dtFixed);          // the test is case-sensitive
    drives.Add('K', "Disc", "NTFS", platform::dtCDROM);
    drives.Add('L', "Ram", "NTFS", platform::dtRAM);
    drives.Add('M', "Local Drive", "", platform::dtFixed);        // unread: no file system name
    drives.Add('N', "Gone", "NTFS", platform::dtNoDrive);
    // A history file that does not exist, so no earlier drive is preselected.
    TSelectSourceDrivePage page(context, drives, "/nonexistent/history.ini");
    page.RebuildDriveList();
    // Offered by default: drives whose file system name contains "NTFS" in that case, except A:,
    // B:, network drives and drives whose type is none.
    QCOMPARE(Captions(test::Parts(page).tvDrive), (QStringList{"Local Drive (C: [NTFS])", "Backup (E: [NTFS])", "Odd (I: [xNTFSx])",
                                                  "Disc (K: [NTFS])", "Ram (L: [NTFS])"}));
    // The table is indexed by letter minus 'A'. With no file system name, the caption has no
    // bracket part.
    QCOMPARE(TSelectSourceDrivePage::GetDriveCaption(page.Table()['M' - 'A']), QString("Local Drive (M:)"));
    // The context's default "c:\\" matches no letter exactly: the first node.
    QCOMPARE(test::Parts(page).tvDrive->currentItem()->text(0), QString("Local Drive (C: [NTFS])"));
    bool allow = true;
    test::Parts(page).tvDrive->setCurrentItem(test::Parts(page).tvDrive->topLevelItem(1));
    // Leaving forward stores the selected drive's root, here E:.
    page.PageBeforeExit(true, allow);
    QCOMPARE(QString::fromStdString(context.SourceDrive()), QString("E:\\"));
    // The search for lost files is the job's choice, off until ticked.
    QCheckBox* deep = test::Parts(page).chkDeepScan;
    QVERIFY(!deep->isChecked() && !context.DeepScan());
    test::Parts(page).tvDrive->setCurrentItem(test::Parts(page).tvDrive->topLevelItem(3)); // K:
    // Clicking at x = 8 toggles the box, and the job's deep scan follows it.
    QTest::mouseClick(deep, Qt::LeftButton, {}, QPoint(8, deep->height() / 2));
    QVERIFY(context.DeepScan());
    QCOMPARE(test::Parts(page).tvDrive->currentItem()->text(0), QString("Disc (K: [NTFS])"));
    // Ticked, the list also offers what holds no readable NTFS volume (never
    // network drives, nor A: and B:).
    QCOMPARE(Captions(test::Parts(page).tvDrive),
             (QStringList{"Local Drive (C: [NTFS])", "Stick (D: [FAT32])", "Backup (E: [NTFS])", "Cam (F: [exFAT])",
                          "Store (G: [ReFS])", "Odd (I: [xNTFSx])", "Lower (J: [ntfs])", "Disc (K: [NTFS])",
                          "Ram (L: [NTFS])", "Local Drive (M:)"}));
    deep->setChecked(false);
    QVERIFY(!context.DeepScan());
    // Unticked, the list goes back to the five NTFS drives while K: stays selected.
    QCOMPARE(test::Parts(page).tvDrive->topLevelItemCount(), 5);
    QCOMPARE(test::Parts(page).tvDrive->currentItem()->text(0), QString("Disc (K: [NTFS])"));
    // No NTFS drive: the page keeps its layout, says so and what to do,
    // and Next waits.
    TFakeDrives none;
    none.Add('D', "Stick", "FAT32", platform::dtFloppy);
    // Only a FAT32 stick is present, so no drive can be offered.
    TSelectSourceDrivePage empty(context, none, "/nonexistent/history.ini");
    empty.RebuildDriveList();
    QVERIFY(test::Parts(empty).tvDrive->isVisibleTo(&empty) && test::Parts(empty).lblDriveCaption->isVisibleTo(&empty));
    QVERIFY(test::Parts(empty).lblDriveCaption->text().startsWith("No NTFS drive was found."));
    QVERIFY(test::Parts(empty).lblDriveCaption->text().contains("\"Add disk image...\""));
    QVERIFY(!empty.GetAllowNext());
  }

  void addingDiskImages() {
    // Real images through the machine's drive table: an image that holds no
    // NTFS volume says what it holds; one added twice keeps its one letter
    // and is selected.
    QTemporaryDir work;
    const QString fat = work.filePath("camera.img");
    {
      QFile f(fat);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // A 16 MiB file for mkfs.vfat to format.
      QVERIFY(f.resize(16 << 20));
    }
    if (QProcess::execute("mkfs.vfat", {"-n", "CAMERA", fat}) != 0) QSKIP("mkfs.vfat is missing");
    QStringList messages;
    TSelectSourceDrivePage::MessageHook = [&](QWidget*, const QString& AText) { messages << AText; };
    TNTFSRecoveryContext context;
    TMachineDrives drives;
    TSelectSourceDrivePage page(context, drives, "/nonexistent/history.ini");
    // Counted before, to show that the FAT image adds no drive.
    const auto before = platform::DriveTable::Instance().Volumes().size();
    page.AttachImageFile(fat.toStdString());
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].startsWith("\"camera.img\" holds no NTFS volume: it holds a FAT"), qPrintable(messages[0]));
    QVERIFY(messages[0].contains("labelled \"CAMERA\""));
    QCOMPARE(platform::DriveTable::Instance().Volumes().size(), before);
    const std::string ntfs = test::FixtureNamed("ntfs-c4096").imagePath;
    page.AttachImageFile(ntfs);
    // The same image added twice shows no message and keeps one entry in the table.
    page.AttachImageFile(ntfs);
    QCOMPARE(messages.size(), 1);
    int listed = 0;
    char letter = 0;
    for (const auto& v : platform::DriveTable::Instance().Volumes())
      if (v.IsImage && v.DevicePath == ntfs) {
        ++listed;
        letter = v.Letter;
      }
    QCOMPARE(listed, 1);
    QVERIFY(test::Parts(page).tvDrive->currentItem());
    QVERIFY(test::Parts(page).tvDrive->currentItem()->text(0).contains(QString("(%1: [NTFS])").arg(QChar(letter))));
    // Detached here so the drive table, which is shared by the whole process, is clean for later
    // steps.
    platform::DriveTable::Instance().Detach(letter);
    // A disk image without a partition table that shows its volume: the
    // volume is found by its boot sector, 1 MiB in.
    const QString lost = work.filePath("lost-table.img");
    {
      QFile in(QString::fromStdString(ntfs)), out(lost);
      QVERIFY(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
      // 1 MiB of zeros before the volume and 1 MiB after it, with no partition table.
      out.write(QByteArray(1 << 20, '\0'));
      out.write(in.readAll());
      out.write(QByteArray(1 << 20, '\0'));
    }
    page.AttachImageFile(lost.toStdString());
    QCOMPARE(messages.size(), 1);
    QVERIFY(test::Parts(page).tvDrive->currentItem());
    const auto* found = test::Parts(page).tvDrive->currentItem();
    QVERIFY2(found->text(0).contains("[NTFS]"), qPrintable(found->text(0)));
    for (const auto& v : platform::DriveTable::Instance().Volumes())
      if (v.IsImage && v.DevicePath == lost.toStdString()) {
        // The drive's window into the image starts at 1 << 20 = 1048576 bytes, where the volume
        // was put.
        QCOMPARE(platform::DriveTable::Instance().WindowOf(std::string{v.Letter, ':'}).first, std::int64_t{1} << 20);
        platform::DriveTable::Instance().Detach(v.Letter);
      }
    // Its boot sector zeroed too: found by its copy, offered as NTFS all the same.
    {
      QFile f(lost);
      QVERIFY(f.open(QIODevice::ReadWrite));
      f.seek(1 << 20);
      // Zeroes the first 512 bytes at the volume's start, where its boot sector is.
      f.write(QByteArray(512, '\0'));
    }
    page.AttachImageFile(lost.toStdString());
    QCOMPARE(messages.size(), 1);
    QVERIFY(test::Parts(page).tvDrive->currentItem());
    // With the boot sector gone, the caption starts with the image's file name.
    QVERIFY2(test::Parts(page).tvDrive->currentItem()->text(0).startsWith("lost-table.img"),
             qPrintable(test::Parts(page).tvDrive->currentItem()->text(0)));
    QVERIFY(test::Parts(page).tvDrive->currentItem()->text(0).contains("[NTFS]"));
    for (const auto& v : platform::DriveTable::Instance().Volumes())
      if (v.IsImage && v.DevicePath == lost.toStdString()) platform::DriveTable::Instance().Detach(v.Letter);
    TSelectSourceDrivePage::MessageHook = nullptr;
  }

  void sourceDrivePageDeviceChangesAndStateFile() {
    const QString state = QDir::tempPath() + "/velmoran-wizard-test-history.ini";
    QFile::remove(state);
    {
      QFile f(state);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("[Source]\nDrive=E:\\\n");
    }
    TNTFSRecoveryContext context;
    TFakeDrives drives;
    drives.Add('C', "Local Drive", "NTFS", platform::dtFixed);
    drives.Add('E', "Backup", "NTFS", platform::dtFloppy);
    auto page = std::make_shared<TSelectSourceDrivePage>(context, drives, state.toStdString());
    TWizardMain w;
    QStringList hooks;
    auto start = std::make_shared<TRecordingPage>("Start", hooks);
    w.AddPage(start);
    w.AddPage(page);
    // Run reads the state file, so E: is already the source drive when the page is entered.
    w.Run(); // loads the state: E:\ is the source drive
    w.GoNextPage();
    QCOMPARE(test::Parts(*page).tvDrive->currentItem()->text(0), QString("Backup (E: [NTFS])")); // preselected
    // A stick arrives while the page is current: the list is rebuilt at once
    // and the selection returns to the context's drive.
    test::Parts(*page).tvDrive->setCurrentItem(test::Parts(*page).tvDrive->topLevelItem(0));
    // Added after the page was built. It appears only when the list is rebuilt on the device
    // event.
    drives.Add('F', "Stick", "NTFS", platform::dtFloppy);
    TDeviceChangeEvent arrival(TDeviceChangeEvent::dcArrival);
    QCoreApplication::sendEvent(&w, &arrival);
    QCOMPARE(Captions(test::Parts(*page).tvDrive).size(), 3);
    // After the rebuild, the selection goes back to the context's drive rather than the node the
    // test chose.
    QCOMPARE(test::Parts(*page).tvDrive->currentItem()->text(0), QString("Backup (E: [NTFS])"));
    // Leaving with Next... there is no next page here; going back keeps the
    // list, and Stop saves the state.
    test::Parts(*page).tvDrive->setCurrentItem(test::Parts(*page).tvDrive->topLevelItem(2));
    bool allow = true;
    page->PageBeforeExit(true, allow);
    // Stop writes the state file with the drive the page stored on leaving.
    w.Stop();
    QFile f(state);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(f.readAll()).contains("Drive=F:\\"));
    QFile::remove(state);
  }

  void sourceDrivePageFollowsLoopDevices() {
    // The machine's own drive table and watcher: a fixture attached as a
    // loop device appears while the page is current, and goes again.
    if (geteuid() != 0 || QStandardPaths::findExecutable("losetup").isEmpty())
      QSKIP("needs root and losetup to attach a loop device");
    const QString image = QString(VELMORAN_FIXTURE_DIR) + "/ntfs-c512.img";
    TNTFSRecoveryContext context;
    TMachineDrives drives;
    TWizardMain w;
    QStringList hooks;
    w.AddPage(std::make_shared<TRecordingPage>("Start", hooks));
    auto page = std::make_shared<TSelectSourceDrivePage>(context, drives, "/nonexistent/history.ini");
    w.AddPage(page);
    // The watcher sends device-change events to the wizard when the machine's drives change.
    TDriveWatcher watcher(&w);
    w.Run();
    w.GoNextPage();
    QProcess attach;
    attach.start("losetup", {"-r", "-f", "--show", image});
    QVERIFY(attach.waitForFinished());
    const QString loop = QString::fromUtf8(attach.readAllStandardOutput()).trimmed();
    if (attach.exitCode() != 0 || loop.isEmpty()) QSKIP("no loop device could be attached");
    // True while some entry of the page's table has the loop device's path and is listed as an
    // NTFS local drive under its letter.
    auto listed = [&] {
      for (const auto& v : page->Table())
        if (v.DevicePath == loop.toStdString())
          for (const QString& c : Captions(test::Parts(*page).tvDrive))
            if (c.startsWith("Local Drive (" + QString(QChar(v.Letter)) + ": [NTFS])")) return true;
      return false;
    };
    // Waits up to 6 s for the watcher to see the device appear, and again for it to go.
    QTRY_VERIFY_WITH_TIMEOUT(listed(), 6000);
    QProcess::execute("losetup", {"-d", loop});
    QTRY_VERIFY_WITH_TIMEOUT(!listed(), 6000);
  }

  void progressFormatsAndBar() {
    // 3725 seconds is 1 hour, 2 minutes and 5 seconds. 360000 seconds gives 100 hours, so the hour
    // field is not limited to two digits.
    QCOMPARE(progress_ui::FormatSeconds(3725), QString("01:02:05"));
    QCOMPARE(progress_ui::FormatSeconds(360000), QString("100:00:00"));
    // The bar counts in tenths of a percent, so 33.3333 gives 333.
    QCOMPARE(progress_ui::BarPosition(33.3333), 333);
    QCOMPARE(progress_ui::BarPosition(0.05), 0);   // 0.5: halves to even
    QCOMPARE(progress_ui::BarPosition(0.15), 2);   // 1.5
  }

  void progressRowsRule_data() {
    QTest::addColumn<qint64>("outerCount");
    QTest::addColumn<int>("rows");
    // A level 0 with 20 steps lets every level 1 inside it have a row; with
    // 21, none does. A level 2 never has one.
    QTest::newRow("20 steps") << qint64(20) << 3;
    QTest::newRow("21 steps") << qint64(21) << 1;
  }
  void progressRowsRule() {
    QFETCH(qint64, outerCount);
    QFETCH(int, rows);
    // A view with no parent window for its form.
    progress_ui::TProgressExFormView view;
    TProgressInfoStub outer;
    outer.Count = outerCount;
    outer.Title = "Recovering...";
    outer.Measure = "objects";
    view.AddItem(outer);
    for (int i = 0; i < 2; ++i) {
      TProgressInfoStub file;
      // Distinct ids keep each added level apart in the view.
      file.Id = 10 + i;
      file.Level = 1;
      file.Count = 0;
      view.AddItem(file);
      TProgressInfoStub deep;
      deep.Id = 100 + i;
      deep.Level = 2;
      view.AddItem(deep);
      // The stub defaults Index 1 and Title "Work" appear as "1. Work" while the inner levels are
      // open.
      QCOMPARE(view.Form()->lblDetailMessage->toolTip(), QString("1. Work"));
      view.CloseItem(deep);
      view.CloseItem(file);
    }
    QCOMPARE(view.Form()->lvItems->topLevelItemCount(), rows);
    // The row caption is index, title and count with measure, the count preceded by a space inside
    // the bracket.
    QCOMPARE(view.Form()->lvItems->topLevelItem(0)->text(0),
             QString("1. Recovering... ( %1 objects)").arg(outerCount));
    QVERIFY(view.Form()->lvItems->topLevelItem(0)->font(0).bold()); // still open
    view.CloseItem(outer);
    // Closing the last open level removes the form.
    QVERIFY(view.Form() == nullptr); // gone with the last level
  }

  void progressCancel() {
    progress_ui::TProgressExFormView view;
    TProgressInfoStub first, second;
    second.Id = 2;
    view.AddItem(first);
    // Closing the only level removes the form, and adding a level again makes a new one.
    view.CloseItem(first);
    QVERIFY(view.Form() == nullptr);
    view.AddItem(first);
    view.AddItem(second);
    QTest::mouseClick(view.Form()->btnCancel, Qt::LeftButton);
    // The Cancel click takes effect on the next update of a level, which marks it cancelled.
    view.UpdateItem(second);
    QVERIFY(second.Canceled);
    view.CloseItem(second);
    // A closed, cancelled level shows "canceled" in column 1 and is no longer bold.
    QCOMPARE(view.Form()->lvItems->topLevelItem(1)->text(1), QString("canceled"));
    QVERIFY(!view.Form()->lvItems->topLevelItem(1)->font(0).bold());
    view.CloseItem(first);
  }

  void aboutDialogTexts() {
    // Opening it logs nothing when no language is set in the registry.
    SetErrorDataFolder(DataFolder());
    const QString errLog = QString::fromStdString(ErrorLogPath());
    QVERIFY(!errLog.isEmpty());
    const qint64 logBefore = QFileInfo(errLog).exists() ? QFileInfo(errLog).size() : 0;
    QStringList opened;
    TAboutDialog about(nullptr, "https://example.org", "support@example.org", [&](const QString& u) { opened << u; },
                       QDate(2031, 5, 1));
    QCOMPARE(about.windowTitle(), QString("About Velmoran"));
    QCOMPARE(about.GroupBox1->title(), QString(" Velmoran "));
    QCOMPARE(about.lVersion->text(), QString("Version : ") + QString::fromStdString(GetSelfApplicationVersion()));
    QVERIFY(about.Label2->text().contains("-2031 "));
    // The body is percent-encoded: each space is %20 and each line break %0A.
    QCOMPARE(about.MailLink(),
             "mailto:support@example.org?body=Program%3A%20%5BVelmoran%5D%0AVersion%3A%20%5B" +
                 QString::fromStdString(GetSelfApplicationVersion()) +
                 "%5D%0AProblem%20description%3A%20%3Cdescribe%20your%20problem%20detailed%20here%2C%20do%20not%20"
                 "hesitate%20to%20include%20screenshots%3E");
    QVERIFY(about.lSite->isVisibleTo(&about) && about.lEMail->isVisibleTo(&about));
    about.show();
    QTest::mouseClick(about.lSite, Qt::LeftButton);
    QTest::mouseClick(about.lEMail, Qt::LeftButton);
    QCOMPARE(opened, (QStringList{"https://example.org/undelete.html", about.MailLink()}));
    // Without addresses their lines are not shown.
    TAboutDialog bare(nullptr, "", "", {});
    QVERIFY(!bare.lSite->isVisibleTo(&bare) && !bare.lEMail->isVisibleTo(&bare));
    // Nor an empty box for them, and the dialog's text in the program's font.
    QVERIFY(!bare.GroupBox2->isVisibleTo(&bare) && about.GroupBox2->isVisibleTo(&about));
    // The bare dialog hides its link lines and their box, so it is shorter.
    QVERIFY(bare.height() < about.height());
    QCOMPARE(about.lVersion->font().family(), QApplication::font().family());
    // The log file did not grow while the dialog was made and used.
    QCOMPARE(QFileInfo(errLog).exists() ? QFileInfo(errLog).size() : 0, logBefore);
    SetErrorDataFolder("");
  }

  void helpSaysWhenNothingOpensIt() {
    // No browser set up: xdg-open fails, and the person is told.
    QTemporaryDir bin;
    {
      QFile script(bin.filePath("xdg-open"));
      QVERIFY(script.open(QIODevice::WriteOnly));
      // Stands in for xdg-open: it prints an error on stderr and exits with 3.
      script.write("#!/bin/sh\necho 'xdg-open: no method available for opening it' >&2\nexit 3\n");
      script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    // Put first in PATH, so the help item runs this script.
    qputenv("PATH", bin.path().toLocal8Bit() + ":" + path);
    TNTFSRecoveryContext context;
    TFakeDrives drives;
    TProgramLinks links;
    links.HelpStartPage = "/usr/share/doc/velmoran/index.html";
    TfMain window(context, links, {}, &drives);
    gErrorBoxes.clear();
    window.miQuenmoorHelp->trigger();
    // Polls for up to 10 s, until the failure reaches the error box hook.
    QTRY_COMPARE_WITH_TIMEOUT(gErrorBoxes.size(), 1, 10000);
    qputenv("PATH", path);
    // The message gives the file address of the help page and the tool's own stderr in brackets.
    QVERIFY2(gErrorBoxes[0].startsWith("No program to open file:///usr/share/doc/velmoran/index.html is set up on this "
                                       "computer (xdg-open: no method available for opening it)."),
             qPrintable(gErrorBoxes[0]));
  }

  void aboutSendsTheErrorLog_data() {
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("logged");
    // Exit 0 counts as sent and logs nothing. Exit codes 3 and 4 are each shown in a box and
    // logged.
    QTest::newRow("sent") << 0 << false;
    QTest::newRow("no mail program set up") << 3 << true;
    QTest::newRow("the mail program fails") << 4 << true;
  }

  void aboutSendsTheErrorLog() {
    QFETCH(int, exitCode);
    QFETCH(bool, logged);
    const QString dataFolder = QString::fromStdString(DataFolder());
    QDir().mkpath(dataFolder);
    const QString log = dataFolder + "/Err.log";
    // An xdg-email first in PATH that records what it was given.
    QTemporaryDir bin;
    const QString args = bin.filePath("args");
    {
      QFile script(bin.filePath("xdg-email"));
      QVERIFY(script.open(QIODevice::WriteOnly));
      // The fake xdg-email writes each argument on its own line to the args file, then exits with
      // the row's code.
      script.write(QString("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1'\nexit %2\n")
                       .arg(args).arg(exitCode).toUtf8());
      script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toLocal8Bit() + ":" + path);
    QTemporaryDir tmp;
    // TMPDIR points at a temporary folder, so the zip the dialog makes lands where the test can
    // open it.
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    TAboutDialog about(nullptr, "", "", {});
    // No log yet (making the dialog may have logged that the registry holds
    // no language): the box, and nothing sent.
    QFile::remove(log);
    gErrorBoxes.clear();
    about.btnSendErrLog->click();
    QCOMPARE(gErrorBoxes, QStringList{"The err.log file are absent."});
    QVERIFY(!QFile::exists(args));
    {
      QFile f(log);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("a line of the log\n");
    }
    // With the log in place, the click zips it and calls the fake xdg-email.
    about.btnSendErrLog->click();
    qputenv("PATH", path);
    qunsetenv("TMPDIR");
    // A mail program that fails or is missing is said, not only logged.
    QCOMPARE(gErrorBoxes.filter("could not be handed to a mail program").size(), logged ? 1 : 0);
    QVERIFY(about.btnSendErrLog->isEnabled());
    QFile f(args);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList given = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    const QString zip = tmp.filePath("err.log file of Velmoran.zip");
    QCOMPARE(given.mid(0, 3), (QStringList{"--utf8", "--subject", "err.log file of Velmoran"}));
    // The last two arguments attach the zip. No recipient is passed, so none is given.
    QCOMPARE(given.mid(given.size() - 2), (QStringList{"--attach", zip})); // no recipient: the person adds one
    // The archive holds the log.
    int error = 0;
    // Opened read-only with libzip. It must hold one entry, named Err.log.
    zip_t* archive = zip_open(zip.toLocal8Bit().constData(), ZIP_RDONLY, &error);
    QVERIFY(archive);
    QCOMPARE(zip_get_num_entries(archive, 0), zip_int64_t{1});
    QCOMPARE(QString(zip_get_name(archive, 0, 0)), QString("Err.log"));
    zip_discard(archive);
    QFile errLog(log);
    QVERIFY(errLog.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(errLog.readAll());
    // The failure is logged under the click handler's tag only when the mail program failed.
    QCOMPARE(text.contains("[TfAbout.btnSendErrLogClick]"), logged);
  }

  void sourceSenderPackets() {
    QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    // Counts how many progress levels are started through the shared multi-progress.
    struct TCounter final : TNullProgress {
      int started = 0;
      void StartProgress(const std::string& t, std::int64_t c) override {
        ++started;
        TNullProgress::StartProgress(t, c);
      }
    };
    auto counter = std::make_shared<TCounter>();
    GetMultiProgress()->Add({counter});
    auto packet = SourceSender::CreatePacket();
    // No items: false, and no progress.
    QVERIFY(!SourceSender::SendPacket(*packet, "a@b", "s", "b"));
    QCOMPARE(counter->started, 0);
    TSendSourceItem& item = packet->AddItem("err.log file of Velmoran");
    // Each item's archive is named after the item, in TMPDIR, with .zip added.
    QCOMPARE(QString::fromStdString(item.GetFileName()), tmp.filePath("err.log file of Velmoran.zip"));
    // Nested updates commit once, at the outermost end.
    QFile data(tmp.filePath("data.txt"));
    QVERIFY(data.open(QIODevice::WriteOnly) && data.write("x") == 1);
    data.close();
    // While an update is open, adding a file writes no archive yet.
    item.BeginUpdate();
    item.AddFile(tmp.filePath("data.txt").toStdString());
    QVERIFY(!QFile::exists(tmp.filePath("err.log file of Velmoran.zip")));
    item.EndUpdate();
    QVERIFY(QFile::exists(tmp.filePath("err.log file of Velmoran.zip")));
    item.EndUpdate();
    // After the second EndUpdate the counter reads 0.
    QCOMPARE(item.UpdateCounter(), 0);
    // A mask that matches nothing still makes an archive, empty.
    TSendSourceItem& empty = packet->AddItem("nothing");
    // The *.none mask matches nothing, and the archive is still made, with no entries.
    empty.AddFiles(tmp.path().toStdString(), "*.none");
    int error = 0;
    zip_t* archive = zip_open(empty.GetFileName().c_str(), ZIP_RDONLY, &error);
    QVERIFY(archive);
    QCOMPARE(zip_get_num_entries(archive, 0), zip_int64_t{0});
    zip_discard(archive);
    // An item left in an update loses its archive.
    {
      // The packet and its item are destroyed while the update is still open, so no archive is
      // left behind.
      TSendSourcePacket other;
      TSendSourceItem& open = other.AddItem("unfinished");
      open.BeginUpdate();
      open.AddFile(tmp.filePath("data.txt").toStdString());
    }
    QVERIFY(!QFile::exists(tmp.filePath("unfinished.zip")));
    // The mail system's failure in its own words.
    qputenv("PATH", "/nonexistent");
    bool raised = false;
    try {
      SourceSender::SendPacket(*packet, "", "s", "b");
    } catch (const EMailError& e) {
      raised = QString::fromStdString(e.what()).startsWith("MAPI Error: (3) \"No mail program");
    }
    // Restores the PATH that main saved before the tests started.
    qputenv("PATH", qgetenv("VELMORAN_TEST_PATH"));
    QVERIFY(raised);
    GetMultiProgress()->Remove({counter});
    qunsetenv("TMPDIR");
  }

  void dialogsFollowTheLanguage_data() {
    QTest::addColumn<int>("lcid");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<bool>("rightToLeft");
    QTest::newRow("registry 1025") << 1025 << "en_US.UTF-8" << true;
    QTest::newRow("locale ar_SA") << 0 << "ar_SA.UTF-8" << true;
    QTest::newRow("registry 1033 wins over ar_SA") << 1033 << "ar_SA.UTF-8" << false;
    // 66561 is 1025 plus 0x10000. The row expects left to right.
    QTest::newRow("1025 with a sort id") << 66561 << "C" << false;
    QTest::newRow("Hebrew 1037") << 1037 << "C" << false;
    QTest::newRow("nothing") << 0 << "C" << false;
  }

  void dialogsFollowTheLanguage() {
    QFETCH(int, lcid);
    QFETCH(QString, lang);
    QFETCH(bool, rightToLeft);
    // The dialog reads the language when it is made, so the registry value is set before and reset
    // right after.
    RegistryUtils::SetIntegerValue("\\Software\\Velmoran", "LCID", lcid);
    // With LC_ALL and LC_MESSAGES unset, LANG decides the locale for the rows that use it.
    qunsetenv("LC_ALL");
    qunsetenv("LC_MESSAGES");
    qputenv("LANG", lang.toLatin1());
    TAboutDialog about(nullptr, "", "", {});
    RegistryUtils::SetIntegerValue("\\Software\\Velmoran", "LCID", 0);
    QCOMPARE(about.layoutDirection() == Qt::RightToLeft, rightToLeft);
    // The encoding and modifier after the language are ignored. A bare "ar" maps to 1025, and
    // POSIX to 0.
    QCOMPARE(LanguageIdOfLocale("he_IL.UTF-8@x"), std::uint16_t{1037});
    QCOMPARE(LanguageIdOfLocale("ar"), std::uint16_t{1025});
    QCOMPARE(LanguageIdOfLocale("POSIX"), std::uint16_t{0});
  }

  void logViewLines() {
    QTextEdit edit;
    progress_ui::TRichEditProgressEx view(&edit);
    TProgressInfoStub level;
    level.Title = "Recovering...";
    level.Count = 12;
    level.Measure = "objects";
    view.AddItem(level);
    TProgressInfoStub nested;
    nested.Level = 2;
    // The nested level's warning is written as "Warning: " plus the text, in red.
    view.Detail(nested, "a name changed", pdsWarning);
    view.Detail(nested, "done", pdsInformation);
    level.Canceled = true;
    // Closing a cancelled level adds the red line "Error: canceled".
    view.CloseItem(level);
    struct Line {
      QString text;
      bool bold;
      bool red;
      qreal indent;
    };
    QList<Line> lines;
    for (QTextBlock b = edit.document()->begin(); b.isValid(); b = b.next()) {
      // Empty blocks are skipped, so only the four written lines are compared.
      if (b.text().isEmpty()) continue;
      const QTextCharFormat f = b.begin().fragment().charFormat();
      lines.push_back({b.text(), f.fontWeight() == QFont::Bold, f.foreground().color() == QColor(Qt::red),
                       b.blockFormat().textIndent()});
    }
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0].text, QString("Recovering... ( 12 objects)"));
    QVERIFY(lines[0].bold && !lines[0].red);
    QCOMPARE(lines[1].text, QString("Warning: a name changed"));
    QVERIFY(lines[1].red && !lines[1].bold);
    // An indent of 20 points in pixels: 20 × dpi / 72, so 26.67 at 96 dpi.
    QCOMPARE(lines[1].indent, 20.0 * edit.logicalDpiX() / 72.0);
    QCOMPARE(lines[2].text, QString("done"));
    QVERIFY(!lines[2].red);
    QCOMPARE(lines[3].text, QString("Error: canceled"));
    QVERIFY(lines[3].red);
  }
};

int main(int argc, char** argv) {
  // The platform is chosen when the application object is made, so it must be set before that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The wizard keeps its state in the data folder: a folder of the test's own.
  QTemporaryDir data;
  // Points the data folder at a temporary folder. The wizard keeps its state there and it is
  // removed when main returns.
  qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
  // The registry too: the language tests write to it.
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  // Kept so sourceSenderPackets can restore PATH after pointing it at a folder that does not
  // exist.
  qputenv("VELMORAN_TEST_PATH", qgetenv("PATH"));
  TVelmoranApplication app(argc, argv);
  // Every error box text goes into gErrorBoxes, which the tests read.
  TVelmoranApplication::ErrorBoxHook = [](const QString& t) { gErrorBoxes << t; };
  WizardTest test;
  // Runs the slots in declaration order, with the command line's arguments.
  return QTest::qExec(&test, argc, argv);
}

#include "wizard_test.moc"
