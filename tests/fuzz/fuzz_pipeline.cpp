// The whole pipeline on a volume image: scan (a deep one: the volume's bytes
// searched for the records of a former MFT too), the preview's story and
// first bytes of the files, browse tree, every file ticked and recovered into a scratch folder. Files may claim anything; the target
// lives on the machine's temporary folder and a file-size limit stands in for
// a full disk.
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/drive_table.h"
#include "recovery/recovery_context.h"

using namespace velmoran;

namespace {

struct TSilent final : IUserMessages {
  void ShowMessage(const std::string&) override {}
  bool AskYesNo(const std::string&) override { return true; }
};

struct TScratch {
  std::filesystem::path dir, image, out;
  std::unique_ptr<platform::ScopedDrive> drive;
  TScratch() {
    dir = std::filesystem::temp_directory_path() / ("velmoran-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    image = dir / "volume.img";
    out = dir / "out";
    std::ofstream(image).close();
    drive = std::make_unique<platform::ScopedDrive>(image.string());
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 4 << 20;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TScratch scratch;
  std::ofstream(scratch.image, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  TSilent messages;
  {
    TNTFSRecoveryContext context;
    context.SetMessages(&messages);
    context.SetSourceDrive(scratch.drive->Name() + "\\");
    context.SetDeepScan(true);
    try {
      context.ProcessScan();
    } catch (const std::exception&) {
      return 0; // refused volumes end here, as they do for users
    }
    // What the browser's preview reads of each file: its story (the
    // owners of its taken clusters by their records' names) and first bytes.
    try {
      const auto reader = context.OpenItemReader();
      int shown = 0;
      ForEachPointer<PItemInfo>(context.Items(), [&](PItemInfo AItem, TExListBookmark) {
        if (AItem->IsDirectory || ++shown > 64) return;
        reader->Story(*AItem);
        const TFilePreview preview = reader->Preview(*AItem, 64 << 10);
        KindOfContent(preview.Bytes);
      });
    } catch (const std::exception&) {
    }
    context.CheckAll(context.TreeItems(), true);
    std::int64_t bytes = 0;
    context.GetCheckedList(bytes);
    context.SetTargetDir(scratch.out.string());
    try {
      context.ProcessRecover();
    } catch (const std::exception&) {
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch.out, ec);
  return 0;
}
