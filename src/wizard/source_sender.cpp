/*
 * Packs files into ZIP archives with libzip and hands them to xdg-email as attachments of one
 * message. A packet gives each item an archive path in the temporary folder. AddFile and AddFiles
 * go through Add, which opens the archive with BeginUpdate, queues matching files and writes them
 * with EndUpdate; nested updates share one open archive through FUpdateCounter. SendPacket then
 * builds the xdg-email argument list and runs it, turning its exit status into an EMailError that
 * carries a MAPI code.
 */
#include "wizard/source_sender.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "platform/scope_exit.h"
#include "progress/progress_fanout.h"

// Passed to posix_spawnp, so the mail program gets this process's environment.
extern char** environ;

namespace velmoran {
namespace {

// Simple MAPI's result codes, which the messages of the mail system carry.
constexpr int kMapiFailure = 2, kMapiLoginFailure = 3, kMapiAttachmentNotFound = 11;

void WriteEmptyArchive(const std::string& APath) {
  // The end-of-central-directory record alone: a valid ZIP file without
  // entries (the ZIP library writes no file for an empty archive).
  static const char kEmpty[22] = {'P', 'K', 5, 6};
  std::FILE* f = std::fopen(APath.c_str(), "wb");
  if (!f || std::fwrite(kEmpty, 1, sizeof kEmpty, f) != sizeof kEmpty || std::fclose(f) != 0) {
    if (f) std::fclose(f);
    throw Exception("The archive " + APath + " cannot be written.");
  }
}

// Runs xdg-email with the arguments as they are (no shell) and waits.
void RunMailProgram(const std::vector<std::string>& AArguments) {
  // A copy, because argv needs non-const char* and the caller's strings are const.
  std::vector<std::string> args = AArguments;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0]; a nonzero rc means xdg-email could not be started at
  // all.
  const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0)
    throw EMailError(kMapiLoginFailure, std::string("No mail program: xdg-email (xdg-utils) cannot be started: ") +
                                            std::strerror(rc));
  int status = 0;
  // A signal that interrupts the wait is retried rather than taken as losing the child.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw EMailError(kMapiFailure, std::string("The mail program was lost: ") + std::strerror(errno));
  if (!WIFEXITED(status)) throw EMailError(kMapiFailure, "The mail program ended without an answer.");
  // xdg-email's exit status picks the MAPI code: 2 gives code 11, 3 gives code 3, and any other
  // nonzero status gives code 2.
  switch (WEXITSTATUS(status)) {
  case 0: return;
  case 2: throw EMailError(kMapiAttachmentNotFound, "An attachment was not found.");
  case 3: throw EMailError(kMapiLoginFailure, "No mail program is set up to write the message with.");
  default:
    throw EMailError(kMapiFailure, "The mail program could not take the message (xdg-email ended with " +
                                       std::to_string(WEXITSTATUS(status)) + ").");
  }
}

} // namespace

// For example, code 11 with "An attachment was not found." gives: MAPI Error: (11) "An attachment
// was not found.".
EMailError::EMailError(int ACode, const std::string& ADescription)
    : Exception("MAPI Error: (" + std::to_string(ACode) + ") \"" + ADescription + "\""), FCode(ACode) {}

TSendSourceItem::~TSendSourceItem() {
  if (!FArchive) return;
  zip_discard(FArchive);
  ::unlink(FName.c_str());
}

void TSendSourceItem::BeginUpdate() {
  // Only the outermost call opens the archive; ZIP_TRUNCATE drops an archive left by an earlier
  // packing, and FPending is cleared so the progress names only this update's files.
  if (FUpdateCounter == 0) {
    int error = 0;
    FArchive = zip_open(FName.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!FArchive) {
      zip_error_t e;
      zip_error_init_with_code(&e, error);
      const std::string text = zip_error_strerror(&e);
      zip_error_fini(&e);
      throw Exception("The archive " + FName + " cannot be made: " + text);
    }
    FPending.clear();
  }
  ++FUpdateCounter;
}

void TSendSourceItem::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate only resets the counter.
  if (FUpdateCounter <= 0) {
    FUpdateCounter = 0;
    return;
  }
  if (--FUpdateCounter > 0) return;
  // The files are compressed now: each one named in the progress, which
  // can also cancel the writing.
  const PMultiProgress progress = GetMultiProgress();
  // The callbacks hold the address of this stack object; they fire only inside the zip_close
  // below, while it is still in scope.
  struct TState {
    TSendSourceItem* Item;
    IProgress* Progress;
    std::size_t Shown = SIZE_MAX;
  } state{this, progress.get()};
  zip_register_progress_callback_with_state(
      FArchive, 0.01,
      [](zip_t*, double AProgress, void* AState) {
        auto& s = *static_cast<TState*>(AState);
        const auto& names = s.Item->FPending;
        if (!names.empty()) {
          // Maps the fraction done to a name: with 4 names, 0.6 gives index 2, and 1.0 gives 4,
          // clamped to 3.
          const std::size_t at = std::min(names.size() - 1, static_cast<std::size_t>(AProgress * static_cast<double>(names.size())));
          if (at != s.Shown) s.Progress->ShowMessage("Compressing file " + names[at]);
          s.Shown = at;
        }
        // The fraction is scaled by 10000: 0.25 sends 2500.
        s.Progress->DoProgress(std::llround(AProgress * 100.0 * 100.0));
      },
      nullptr, &state);
  zip_register_cancel_callback_with_state(
      FArchive, [](zip_t*, void* AState) { return static_cast<TState*>(AState)->Progress->IsCanceled() ? 1 : 0; },
      nullptr, &state);
  // Counted before closing, because the handle is gone afterwards.
  const bool empty = zip_get_num_entries(FArchive, 0) == 0;
  // A failure, including a cancel from the callback, discards the archive and removes its file.
  if (zip_close(FArchive) != 0) {
    const std::string text = zip_strerror(FArchive);
    zip_discard(FArchive);
    FArchive = nullptr;
    ::unlink(FName.c_str());
    throw Exception("The archive " + FName + " cannot be written: " + text);
  }
  FArchive = nullptr;
  if (empty) WriteEmptyArchive(FName);
}

void TSendSourceItem::Add(const std::string& AText, const std::string& ADir, const std::string& AFileMask) {
  const PMultiProgress progress = GetMultiProgress();
  progress->StartProgress(AText, 100);
  // The first exception is kept so that EndUpdate still balances BeginUpdate and the progress is
  // closed before the rethrow; an EndUpdate failure is reported only when the folder scan itself
  // succeeded.
  std::exception_ptr error;
  try {
    BeginUpdate();
    try {
      DIR* dir = ::opendir(ADir.c_str());
      if (!dir) throw Exception("The folder " + ADir + " cannot be read: " + std::strerror(errno));
      TScopeExit closeDir([dir] { ::closedir(dir); });
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // A slash is added only when ADir lacks one: "logs" or "logs/" with "a.txt" both give
        // "logs/a.txt".
        const std::string path = ADir + (ADir.empty() || ADir.back() != '/' ? "/" : "") + name;
        struct stat st;
        // stat follows links; anything that is not a regular file, "." and ".." included, is
        // skipped.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::fnmatch(AFileMask.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
        zip_source_t* source = zip_source_file(FArchive, path.c_str(), 0, -1);
        // ZIP_FL_OVERWRITE replaces an entry of the same name queued earlier in this update; the
        // source is freed here only because the add failed.
        if (!source || zip_file_add(FArchive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
          if (source) zip_source_free(source);
          throw Exception("The file " + path + " cannot be packed: " + zip_strerror(FArchive));
        }
        // Files are only queued at this point; their contents are read and compressed in
        // zip_close.
        FPending.push_back(name);
      }
    } catch (...) {
      error = std::current_exception();
    }
    EndUpdate();
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  progress->CloseProgress();
  if (error) std::rethrow_exception(error);
}

void TSendSourceItem::AddFiles(const std::string& ADir, const std::string& AFileMask) {
  Add("Adding files...", ADir, AFileMask);
}

void TSendSourceItem::AddFile(const std::string& AFileName) {
  const auto slash = AFileName.rfind('/');
  // "/var/log/x.log" gives the folder "/var/log/" and the mask "x.log"; a name without a slash is
  // looked for in ".". The name is still an fnmatch pattern, matched without regard to case.
  Add("Add files...", slash == std::string::npos ? "." : AFileName.substr(0, slash + 1),
      slash == std::string::npos ? AFileName : AFileName.substr(slash + 1));
}

TSendSourcePacket::TSendSourcePacket() {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR when it is set and not empty, else /tmp.
  FTempPath = tmp && *tmp ? tmp : "/tmp";
  if (FTempPath.back() != '/') FTempPath += '/';
}

TSendSourceItem& TSendSourcePacket::AddItem(const std::string& AName) {
  // Each item is held by a unique_ptr, so the returned reference stays valid as the vector grows.
  FItems.push_back(std::make_unique<TSendSourceItem>(FTempPath + AName + ".zip"));
  return *FItems.back();
}

bool SourceSender::SendPacket(TSendSourcePacket& APacket, const std::string& AEMail, const std::string& ASubject,
                              const std::string& ABody) {
  // An empty packet returns before any progress is opened.
  if (APacket.GetItemCount() == 0) return false;
  const PMultiProgress progress = GetMultiProgress();
  progress->StartProgress("Preparing for sending source files...", 0);
  // Closes the progress on every path out, throws included.
  TScopeExit close([&] { progress->CloseProgress(); });
  try {
    // An address is a recipient, never an option of the mail program.
    if (!AEMail.empty() && AEMail.front() == '-')
      throw EMailError(kMapiFailure, "The address \"" + AEMail + "\" is not an e-mail address.");
    // Options come first; the recipient, if any, is added last.
    std::vector<std::string> args{"xdg-email", "--utf8", "--subject", ASubject, "--body", ABody};
    for (int i = 0; i < APacket.GetItemCount(); ++i) {
      args.push_back("--attach");
      args.push_back(APacket.GetItem(i).GetFileName());
    }
    if (!AEMail.empty()) args.push_back(AEMail);
    progress->ShowMessage("connecting to mail server...");
    progress->ShowMessage("sending...");
    RunMailProgram(args); // the mail program shows the message before it goes
    progress->ShowMessage("disconnecting from mail server...");
    progress->ShowMessage("Sending completed.");
    return true;
  } catch (const std::exception& e) {
    // The error is shown in the progress, then passed on to the caller.
    progress->ShowError(e.what());
    throw;
  }
}

} // namespace velmoran
