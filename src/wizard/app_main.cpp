// VelmoranApp: the wizard that recovers deleted files from NTFS volumes.
#include <QDir>

#include "common/error_message.h"
#include "common/path_macros.h"
#include "common/version.h"
#include "ntfs/memory_ex.h"
#include "platform/drive_table.h"
#include "progress/progress_ex.h"
#include "progress/ui/progress_form.h"
#include "recovery/recovery_context.h"
#include "wizard/main_window.h"

VELMORAN_VERSION_RECORD();

int main(int argc, char** argv) {
  using namespace velmoran;
  // Process-wide objects first: the error object and its log, the path
  // macros, the drive table and the recovery context; the progress window's
  // view once the toolkit runs.
  InstallErrorObject(std::make_unique<TFileUndeleteErrorMessage>());
  SetLogFileName("Err.log");
  (void)TSysPaths::Instance();
  (void)platform::DriveTable::Instance();
  TNTFSRecoveryContext context;

  wizard::TVelmoranApplication app(argc, argv);
  QApplication::setApplicationName("Velmoran");
  // Images given on the command line become drives for this run.
  std::vector<std::unique_ptr<platform::ScopedDrive>> images;
  for (int i = 1; i < argc; ++i)
    if (QFileInfo(QString::fromLocal8Bit(argv[i])).isFile())
      images.push_back(std::make_unique<platform::ScopedDrive>(QDir::cleanPath(QFileInfo(argv[i]).absoluteFilePath()).toStdString()));
  SetErrorDataFolder(DataFolder());

  wizard::TfMain* mainWindow = nullptr;
  auto view = std::make_shared<progress_ui::TProgressExFormView>([&]() -> QWidget* { return mainWindow; });
  ProgressEx::AddView(view);
  ProgressEx::SetViewErrorHandler([](const std::string& AText) {
    ReportError(edsSilent, AID_Common_Forms, 1, "[TProgressExFormView] " + AText);
  });
  int rc = 0;
  {
    wizard::TfMain window(context, wizard::TProgramLinks::Load());
    mainWindow = &window;
    window.show();
    rc = QApplication::exec();
    mainWindow = nullptr;
  }
  ProgressEx::RemoveView(view);
  ProgressEx::Shutdown();
  return rc;
}
