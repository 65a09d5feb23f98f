// Draws every window state that can be reached and saves each as a PNG in
// the folder given, under a real display (scripts/screenshots runs it under
// Xvfb). Exits 1 when a picture is missing or blank.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QScreen>
#include <QSet>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <cstdio>

#include "platform/drive_table.h"
#include "progress/progress_ex.h"
#include "progress/ui/progress_form.h"
#include "progress/ui/rich_edit_progress.h"
#include "recovery/recovery_context.h"
#include "wizard/main_window.h"

using namespace velmoran;

namespace {

QString gFolder;
int gFailures = 0;

void Settle() {
  for (int i = 0; i < 10; ++i) {
    QApplication::processEvents();
    QThread::msleep(20);
  }
}

// Saves what the widget shows; a picture of one colour counts as blank.
void Save(QWidget* AWidget, const QString& AName) {
  Settle();
  const QImage image = AWidget->grab().toImage();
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

} // namespace

int main(int argc, char** argv) {
  wizard::TVelmoranApplication app(argc, argv);
  gFolder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("screenshots");
  QDir().mkpath(gFolder);
  // The demo volume as an attached image, as "Add disk image..." or the
  // command line would attach it.
  std::unique_ptr<platform::ScopedDrive> image;
  if (argc > 2) image = std::make_unique<platform::ScopedDrive>(argv[2]);
  TNTFSRecoveryContext context;
  wizard::TProgramLinks links;
  links.HelpStartPage = "help/index.html";
  wizard::TfMain window(context, links, [](const QString&) {});
  window.show();
  Save(&window, "01-start-page");
  window.btnNext->click();
  Save(&window, "02-source-drive-page");

  // The progress window over the main window, with two levels and a
  // nested one.
  progress_ui::TProgressExFormView view([&]() -> QWidget* { return &window; });
  auto viewRef = std::shared_ptr<IProgressExView>(&view, [](IProgressExView*) {});
  ProgressEx::AddView(viewRef);
  ProgressEx::Start("Scanning...", 3, "", 100);
  ProgressEx::Start("Scanning drive...", 804364, "records", 100);
  ProgressEx::DoProgress(402182);
  ProgressEx::Start("Reading a record with a very long name of a folder deep down /d00001/d00002/d00003", 1, "", 100);
  Save(view.Form(), "03-progress-window");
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
  Save(&log, "04-log-view");

  // The box for an error nothing else caught.
  QMessageBox box(QMessageBox::NoIcon, "Error", "The boot sector of E: could not be read.", QMessageBox::Ok, &window);
  box.show();
  Save(&box, "05-error-box");
  box.close();
  return gFailures == 0 ? 0 : 1;
}
