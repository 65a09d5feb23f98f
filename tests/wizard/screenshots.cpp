// Draws every window state that can be reached and saves each as a PNG in
// the folder given, under a real display (scripts/screenshots runs it under
// Xvfb). Exits 1 when a picture is missing or blank.
#include "support/damaged_image.h"
#include "support/page_parts.h"
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSpinBox>
#include <QGuiApplication>
#include <QImage>
#include <QInputDialog>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QScreen>
#include <QSet>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

#include "common/registry_utils.h"
#include "common/version.h"
#include "launcher/splash.h"
#include "wizard/about_dialog.h"
#include "platform/drive_table.h"
#include "progress/progress_ex.h"
#include "progress/ui/progress_form.h"
#include "progress/ui/rich_edit_progress.h"
#include "recovery/recovery_context.h"
#include "wizard/main_window.h"
#include "wizard/source_drive_page.h"
#include "wizard/view_source_page.h"
#include "wizard/target_restore_pages.h"

using namespace velmoran;

// A program of the suite: the About dialog shows this version.
VELMORAN_VERSION_RECORD();

namespace {

QString gFolder;
int gFailures = 0;

void Settle() {
  for (int i = 0; i < 10; ++i) {
    QApplication::processEvents();
    QThread::msleep(20);
  }
}

// Saves a picture; one of one colour counts as blank.
void SaveImage(const QImage& image, const QString& AName) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  const QString path = gFolder + "/" + AName + ".png";
  if (image.isNull() || colours.size() < 4 || !image.save(path)) {
    std::fprintf(stderr, "screenshot %s is missing or blank\n", qPrintable(path));
    ++gFailures;
    return;
  }
  std::printf("saved %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
}

// What the widget shows.
void Save(QWidget* AWidget, const QString& AName) {
  Settle();
  SaveImage(AWidget->grab().toImage(), AName);
}

// What the screen shows where the window is (its see-through parts as the
// desktop below shows them).
void SaveFromScreen(QWidget* AWidget, const QString& AName) {
  Settle();
  const QRect r = AWidget->frameGeometry();
  SaveImage(QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage(), AName);
}

// A machine without a drive to offer.
class TNoDrives final : public wizard::IDriveSource {
public:
  std::vector<platform::TVolumeInformationRecord> ReadVolumes() override { return {}; }
  TAttached AttachImage(const std::string&, bool) override { return {0, "none"}; }
};

} // namespace

// Under a window manager: a click on the main window while the progress
// window is up leaves the progress window above it (stacking read from the
// window manager's own list). 0 when it stays above.
int CheckStacking() {
  TNTFSRecoveryContext context;
  wizard::TProgramLinks links;
  wizard::TfMain window(context, links, [](const QString&) {});
  window.show();
  Settle();
  progress_ui::TProgressExFormView view([&]() -> QWidget* { return &window; });
  auto viewRef = std::shared_ptr<IProgressExView>(&view, [](IProgressExView*) {});
  ProgressEx::AddView(viewRef);
  ProgressEx::Start("Recovering...", 10, "objects", 100);
  ProgressEx::DoProgress(1);
  Settle();
  // A click on the main window, away from the progress window.
  const QPoint at = window.frameGeometry().topLeft() + QPoint(30, window.frameGeometry().height() - 30);
  QProcess::execute("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
  for (int i = 0; i < 10; ++i) Settle();
  QProcess xprop;
  xprop.start("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
  xprop.waitForFinished();
  const QString stacking = QString::fromUtf8(xprop.readAllStandardOutput());
  QList<qulonglong> ids;
  for (const QString& word : stacking.section('#', 1).split(',', Qt::SkipEmptyParts)) ids << word.trimmed().toULongLong(nullptr, 16);
  const int main = static_cast<int>(ids.indexOf(window.winId()));
  const int progress = static_cast<int>(ids.indexOf(view.Form()->winId()));
  ProgressEx::Close();
  ProgressEx::RemoveView(viewRef);
  std::printf("stacking (bottom to top): %s; main window at %d, progress window at %d\n",
              qPrintable(stacking.trimmed()), main, progress);
  return main >= 0 && progress > main ? 0 : 1;
}

int main(int argc, char** argv) {
  wizard::TVelmoranApplication app(argc, argv);
  if (argc > 1 && QString(argv[1]) == "--stacking") return CheckStacking();
  gFolder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("screenshots");
  QDir().mkpath(gFolder);
  // The demo volume attached as a loop device (as root), as a plugged disk
  // would be; later also as an image file, as "Add disk image..." attaches it.
  const QString image = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  QString loop;
  if (!image.isEmpty() && geteuid() == 0) {
    QProcess attach;
    attach.start("losetup", {"-r", "-f", "--show", image});
    if (attach.waitForFinished() && attach.exitCode() == 0) loop = QString::fromUtf8(attach.readAllStandardOutput()).trimmed();
  }
  TNTFSRecoveryContext context;
  wizard::TProgramLinks links;
  links.HelpStartPage = "help/index.html";
  {
    // No NTFS drive on the machine: the page says what to do.
    TNTFSRecoveryContext none;
    TNoDrives drives;
    wizard::TfMain empty(none, links, [](const QString&) {}, &drives);
    empty.show();
    empty.btnNext->click();
    Save(&empty, "02a-source-drive-page-without-drives");
    empty.hide();
  }
  wizard::TfMain window(context, links, [](const QString&) {});
  window.show();
  Save(&window, "01-start-page");
  window.btnNext->click();
  Save(&window, "02-source-drive-page");
  if (auto* page = dynamic_cast<wizard::TSelectSourceDrivePage*>(window.CurrentPage()); page && !image.isEmpty()) {
    page->AttachImageFile(image.toStdString());
    Save(&window, "03-source-drive-page-with-image");
  }
  // The browser after a real scan, the good files ticked.
  window.btnNext->click();
  if (auto* browser = dynamic_cast<wizard::TViewSourcePage*>(window.CurrentPage())) {
    test::Parts(*browser).btnSelectGood->click();
    Save(&window, "03b-browser-page");
    // Sorted by size, largest first: folders stay on top.
    test::Parts(*browser).lvFiles->sortByColumn(1, Qt::DescendingOrder);
    Save(&window, "03b-browser-page-sorted-by-size");
    test::Parts(*browser).lvFiles->sortByColumn(0, Qt::AscendingOrder);
    // Pictures only: the tree keeps the folders that hold them.
    QComboBox* kind = test::Parts(*browser).cbKind;
    kind->setCurrentIndex(kind->findText("Pictures"));
    emit kind->activated(kind->currentIndex());
    test::Parts(*browser).tvFiles->expandAll();
    Save(&window, "03b-browser-page-pictures-only");
    // ... and every one of them at once, with its folder.
    test::Parts(*browser).tvFiles->setCurrentIndex(test::Parts(*browser).FFolders->index(0, 0));
    test::Parts(*browser).chkFlat->setChecked(true);
    Save(&window, "03b-browser-page-all-pictures-below");
    test::Parts(*browser).chkFlat->setChecked(false);
    kind->setCurrentIndex(0);
    emit kind->activated(0);
    test::Parts(*browser).btnSelectGood->click();
    window.btnNext->click();
    if (auto* target = dynamic_cast<wizard::TSelectTargetDirPage*>(window.CurrentPage())) {
      // A folder on the source drive: the warning.
      test::Parts(*target).editTargetScriptDir->setEditText(QString::fromStdString(context.SourceDrive()) + "rescue");
      Save(&window, "03c-target-page-warning");
      test::Parts(*target).editTargetScriptDir->setEditText(gFolder + "/recovered");
      Save(&window, "03d-target-page");
      window.btnNext->click();
      Save(&window, "03e-restore-page");
      window.btnPrev->click();
    }
    window.btnPrev->click();
  }
  window.btnPrev->click();
  // The preview of deleted files of every kind it shows, each with its
  // story; the size and dates dialog.
  const QString kinds = QFileInfo(image).dir().filePath("ntfs-preview.img");
  if (auto* page = dynamic_cast<wizard::TSelectSourceDrivePage*>(window.CurrentPage());
      page && !image.isEmpty() && QFile::exists(kinds)) {
    page->AttachImageFile(kinds.toStdString());
    window.btnNext->click();
    if (auto* browser = dynamic_cast<wizard::TViewSourcePage*>(window.CurrentPage())) {
      const auto parts = test::Parts(*browser);
      parts.chkPreview->setChecked(true);
      const auto open = [&](const QStringList& APath) {
        QModelIndex at = parts.FFolders->index(0, 0);
        for (int i = 0; i + 1 < APath.size(); ++i)
          for (int r = 0; r < parts.FFolders->rowCount(at); ++r)
            if (parts.FFolders->index(r, 0, at).data().toString() == APath[i]) {
              at = parts.FFolders->index(r, 0, at);
              break;
            }
        parts.tvFiles->setCurrentIndex(at);
        for (int r = 0; r < parts.FFiles->rowCount(); ++r)
          if (parts.FFiles->index(r, 0).data().toString() == APath.last()) parts.lvFiles->selectRow(r);
        for (int i = 0; i < 100 && !parts.FPreview->Result(); ++i) Settle();
      };
      open({"Pictures", "photo.png"});
      Save(&window, "03i-preview-picture");
      open({"Texts", "utf16.txt"});
      Save(&window, "03i-preview-text");
      open({"Victims", "taken.txt"});
      Save(&window, "03i-preview-taken-text");
      open({"Data", "blob.bin"});
      Save(&window, "03i-preview-hex");
      open({"Docs", "letter.pdf"});
      Save(&window, "03i-preview-pdf");
      QTimer waiting;
      QObject::connect(&waiting, &QTimer::timeout, &window, [&] {
        if (auto* dialog = window.findChild<QDialog*>("dlgFilters"); dialog && dialog->isVisible()) {
          waiting.stop();
          dialog->findChild<QSpinBox*>("spnMinSize")->setValue(4);
          dialog->findChild<QCheckBox*>("dteModifiedFromOn")->setChecked(true);
          Save(dialog, "03j-size-and-dates");
          dialog->reject();
        }
      });
      waiting.start(50);
      parts.btnFilters->click();
      waiting.stop();
      window.btnPrev->click();
    }
  }
  // A quick-formatted copy of the demo volume, searched for lost files: the
  // files of before the format in the deep scan's folder.
  QTemporaryDir formatted;
  const QString copy = formatted.filePath("formatted.img");
  if (auto* page = dynamic_cast<wizard::TSelectSourceDrivePage*>(window.CurrentPage());
      page && !image.isEmpty() && QFile::copy(image, copy) &&
      QProcess::execute("mkntfs", {"-Q", "-F", "-q", copy}) == 0) {
    QFile(copy).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    page->AttachImageFile(copy.toStdString());
    test::Parts(*page).chkDeepScan->setChecked(true);
    Save(&window, "03f-source-drive-page-deep-scan");
    window.btnNext->click();
    if (auto* browser = dynamic_cast<wizard::TViewSourcePage*>(window.CurrentPage())) {
      const auto* folders = test::Parts(*browser).FFolders;
      QTreeView* tree = test::Parts(*browser).tvFiles;
      for (int r = 0; r < folders->rowCount(); ++r)
        if (folders->index(r, 0).data().toString() == "Deep scan") {
          tree->setCurrentIndex(folders->index(r, 0));
          tree->expand(folders->index(r, 0));
        }
      Save(&window, "03g-browser-page-deep-scan");
      window.btnPrev->click();
    }
    // A volume with neither boot sector nor any copy of its MFT's first
    // record: the question of its cluster size.
    const QString bare = formatted.filePath("bare.img");
    QFile::remove(copy);
    if (QFile::copy(image, bare)) {
      if (test::EraseVolumeMetadata(bare)) {
        page->AttachImageFile(bare.toStdString());
        // The question comes after the search of the whole image.
        QTimer waiting;
        QObject::connect(&waiting, &QTimer::timeout, &window, [&] {
          if (auto* dialog = window.findChild<QInputDialog*>("dlgClusterSize"); dialog && dialog->isVisible()) {
            waiting.stop();
            Save(dialog, "03h-cluster-size-question");
            // Cancelled, the page says why it stays: that box is closed.
            QTimer::singleShot(0, &window, [] {
              if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
            });
            dialog->reject();
          }
        });
        waiting.start(50);
        window.btnNext->click();
        waiting.stop();
        Settle();
      }
    }
    test::Parts(*page).chkDeepScan->setChecked(false);
  }
  if (!loop.isEmpty()) QProcess::execute("losetup", {"-d", loop});

  // The progress window over the main window, with two levels and a
  // nested one.
  progress_ui::TProgressExFormView view([&]() -> QWidget* { return &window; });
  auto viewRef = std::shared_ptr<IProgressExView>(&view, [](IProgressExView*) {});
  ProgressEx::AddView(viewRef);
  ProgressEx::Start("Scanning...", 3, "", 100);
  ProgressEx::Start("Scanning drive...", 804364, "records", 100);
  ProgressEx::DoProgress(402182);
  ProgressEx::Start("Reading a record with a very long name of a folder deep down /d00001/d00002/d00003", 1, "", 100);
  Save(view.Form(), "04-progress-window");
  ProgressEx::Close();
  ProgressEx::Close();
  ProgressEx::Close();
  ProgressEx::RemoveView(viewRef);

  // The log view of the restore page, as it reads after a recovery.
  QTextEdit log;
  log.setReadOnly(true);
  log.resize(560, 260);
  auto logView = std::make_shared<progress_ui::TRichEditProgressEx>(&log);
  ProgressEx::AddView(logView);
  {
    TProgressLevel run("Recovering...", 3, "objects", 100);
    {
      TProgressLevel f("Create file /home/anna/recovered/Docs/report.odt", 52000, "bytes", 100);
    }
    ProgressEx::Detail(pdsWarning, "The name \"a:b.txt\" is written as \"a_b.txt\".");
    ProgressEx::Detail(pdsError, "The data of /home/anna/recovered/old.bin could not be read from byte 4096 on.");
    ProgressEx::Detail(pdsInformation, "Recovering completed.");
  }
  ProgressEx::RemoveView(logView);
  log.show();
  Save(&log, "05-log-view");

  // The launcher's splash, on the screen.
  {
    launcher::TSplash splash(QImage(":/launcher/logo.png"));
    splash.Show(false);
    SaveFromScreen(splash.Form(), "07-launcher-splash");
    splash.Close();
  }

  // The About dialog, left to right and, for Arabic (Saudi Arabia), right
  // to left.
  for (const int lcid : {0, 1025}) {
    RegistryUtils::SetIntegerValue("\\Software\\Velmoran", "LCID", lcid);
    wizard::TAboutDialog about(&window, "https://velmoran.example", "support@velmoran.example", {});
    about.show();
    Save(&about, lcid == 0 ? "08-about-dialog" : "09-about-dialog-right-to-left");
    about.close();
  }
  RegistryUtils::SetIntegerValue("\\Software\\Velmoran", "LCID", 0);
  {
    wizard::TAboutDialog bare(&window, "", "", {});
    bare.show();
    Save(&bare, "08b-about-dialog-without-links");
    bare.close();
  }

  // The box for an error nothing else caught.
  QMessageBox box(QMessageBox::NoIcon, "Error", "The boot sector of E: could not be read.", QMessageBox::Ok, &window);
  box.show();
  Save(&box, "06-error-box");
  box.close();
  return gFailures == 0 ? 0 : 1;
}
