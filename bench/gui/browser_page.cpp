// Times the browser page as a person meets it, offscreen with the progress
// window registered: entering it (the scan, the folder tree and the first
// folder's list), showing the biggest folder, "Select All" with the repaint
// of both views, the preview of files, the filters and the flat list. Prints one line per figure, then the peak resident
// size of the process. With --scan-only it runs just the scan with the
// progress window, as VelmoranApp does, for a comparison with `velmoran scan`
// by wall time and memory: the window must not slow the work it shows.
//   velmoran_browser_bench [--scan-only] IMAGE
#include "support/page_parts.h"
#include <QApplication>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

#include "platform/drive_table.h"
#include "progress/progress_ex.h"
#include "progress/ui/progress_form.h"
#include "recovery/recovery_context.h"
#include "wizard/view_source_page.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The process's own memory now (heap and stacks), without the pages of the
// shared libraries and fonts that a window program maps.
long AnonymousRssKb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "RssAnon: %ld", &kb) == 1) break;
  std::fclose(f);
  return kb;
}

} // namespace

int main(int argc, char** argv) {
  using namespace velmoran;
  const bool scanOnly = argc == 3 && std::strcmp(argv[1], "--scan-only") == 0;
  if (argc != 2 && !scanOnly) {
    std::fprintf(stderr, "usage: %s [--scan-only] IMAGE\n", argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  platform::ScopedDrive drive(argv[argc - 1]);
  TNTFSRecoveryContext context;
  context.SetSourceDrive(drive.Name() + "\\");
  auto view = std::make_shared<progress_ui::TProgressExFormView>();
  ProgressEx::AddView(view);
  if (scanOnly) {
    const auto start = std::chrono::steady_clock::now();
    context.ProcessScan();
    std::printf("scan with the progress window: %.3f s, %lld items\n", Seconds(start),
                static_cast<long long>(context.Items()->Count()));
    ProgressEx::RemoveView(view);
    return 0;
  }
  wizard::TViewSourcePage page(context);
  page.resize(1000, 700);
  page.show();
  QApplication::processEvents();

  auto start = std::chrono::steady_clock::now();
  bool allow = true;
  page.PageBeforeEnter(true, allow);
  page.PageAfterEnter(true);
  page.repaint();
  const double enter = Seconds(start);
  std::printf("enter: %.3f s, %lld items\n", enter, static_cast<long long>(context.Items()->Count()));
  std::printf("rss after the scan: %ld KB, anonymous %ld KB\n", PeakRssKb(), AnonymousRssKb());

  // The folder of the tree with the most entries.
  const auto biggestFolder = [&] {
    PTreeItemInfo most = nullptr;
    ForEachTreeNode(context.TreeItems(), [&](PTreeItemInfo t, std::int32_t) {
      if (t->SubItems && (!most || t->SubItems->Count() > most->SubItems->Count())) most = t;
    });
    return most;
  };
  const PTreeItemInfo biggest = biggestFolder();
  const std::int64_t rows = biggest ? biggest->SubItems->Count() : 0;
  start = std::chrono::steady_clock::now();
  page.ShowFolder(biggest);
  test::Parts(page).lvFiles->viewport()->repaint();
  std::printf("folder: %.3f s, %lld rows\n", Seconds(start), static_cast<long long>(rows));

  start = std::chrono::steady_clock::now();
  test::Parts(page).btnSelectAll->click();
  test::Parts(page).tvFiles->viewport()->repaint();
  test::Parts(page).lvFiles->viewport()->repaint();
  std::printf("select all: %.3f s\n", Seconds(start));

  // The preview: from the selection of a file to its contents and story on
  // the screen, for the first files of the biggest folder (warm image).
  const auto parts = test::Parts(page);
  parts.chkPreview->setChecked(true);
  std::vector<double> previews;
  for (int r = 0; r < parts.FFiles->rowCount() && previews.size() < 40; ++r) {
    if (parts.FFiles->Node(r)->Data->IsDirectory) continue;
    start = std::chrono::steady_clock::now();
    parts.lvFiles->selectRow(r);
    while (!parts.FPreview->Result() && Seconds(start) < 10) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      QThread::usleep(100);
    }
    parts.FPreview->repaint();
    previews.push_back(Seconds(start));
  }
  std::sort(previews.begin(), previews.end());
  if (!previews.empty())
    std::printf("preview: median %.3f s, max %.3f s, %zu files\n", previews[previews.size() / 2], previews.back(),
                previews.size());

  // The filters: a kind over the whole volume, and the biggest folder
  // shown again through it (the page shows the drive after a filter).
  start = std::chrono::steady_clock::now();
  parts.cbKind->setCurrentIndex(parts.cbKind->findText("Documents"));
  emit parts.cbKind->activated(parts.cbKind->currentIndex());
  page.ShowFolder(biggestFolder());
  parts.lvFiles->viewport()->repaint();
  std::printf("filter by kind and the biggest folder again: %.3f s, %d rows\n", Seconds(start),
              parts.FFiles->rowCount());
  parts.cbKind->setCurrentIndex(0);
  emit parts.cbKind->activated(0);
  parts.tvFiles->setCurrentIndex(parts.FFolders->index(0, 0));
  start = std::chrono::steady_clock::now();
  parts.chkFlat->setChecked(true);
  parts.lvFiles->viewport()->repaint();
  std::printf("all files below the drive: %.3f s, %d rows\n", Seconds(start), parts.FFiles->rowCount());
  start = std::chrono::steady_clock::now();
  parts.chkGoodOnly->click();
  parts.lvFiles->viewport()->repaint();
  std::printf("good files only, all below the drive: %.3f s, %d rows\n", Seconds(start), parts.FFiles->rowCount());
  std::printf("rss after the previews and filters: %ld KB, anonymous %ld KB\n", PeakRssKb(), AnonymousRssKb());

  ProgressEx::RemoveView(view);
  std::printf("peak rss: %ld KB\n", PeakRssKb());
  return 0;
}
