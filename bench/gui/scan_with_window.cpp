// Times a scan with the progress window registered, as VelmoranApp runs it
// (offscreen), to compare with `velmoran scan`: the window must not slow the
// work it shows.
//   velmoran_gui_scan_bench IMAGE
#include <QApplication>
#include <chrono>
#include <cstdio>

#include "platform/drive_table.h"
#include "progress/progress_ex.h"
#include "progress/ui/progress_form.h"
#include "recovery/recovery_context.h"

int main(int argc, char** argv) {
  using namespace velmoran;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  platform::ScopedDrive drive(argv[1]);
  TNTFSRecoveryContext context;
  context.SetSourceDrive(drive.Name() + "\\");
  auto view = std::make_shared<progress_ui::TProgressExFormView>();
  ProgressEx::AddView(view);
  const auto start = std::chrono::steady_clock::now();
  context.ProcessScan();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ProgressEx::RemoveView(view);
  std::printf("scan with the progress window: %.3f s, %lld items\n", seconds,
              static_cast<long long>(context.Items()->Count()));
  return 0;
}
