/*
 * Creates folders and files below a chosen target through directory descriptors. The constructor
 * opens the root, following links there, then walks each component with openat and O_NOFOLLOW, and
 * Child goes one level further the same way. Files are then made relative to the held descriptor
 * in one of three ways: named at once, as an unnamed O_TMPFILE file that Link names later, or
 * under a hidden temporary name that Rename gives its real name. Placeholders and temporary names
 * are recorded in a small fixed table that RemoveUnfinishedFiles walks; Rename and Remove take
 * names out of it. A descriptor of -1 stands for a missing level.
 */
#include "platform/target_files.h"

#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exception.h"

namespace velmoran::platform {
namespace {

// Builds the exception without throwing it; callers pass errno straight after the failing call.
Exception Failure(const std::string& what, const std::string& path, int err) {
  return Exception(what + " \"" + path + "\": " + std::strerror(err) + ".");
}

// One level of a folder path below AParent: made when missing (ACreate,
// unless AKnown: made before), then opened without following a link.
// -1 for a missing level where nothing is to be made.
int OpenLevel(int AParent, const std::string& AName, const std::string& APath, bool ACreate, bool AKnown) {
  // EEXIST is accepted because the level may already be there. Whether it is a real folder is
  // settled by the open below, where O_DIRECTORY and O_NOFOLLOW reject a file or a link.
  if (ACreate && !AKnown && ::mkdirat(AParent, AName.c_str(), 0755) != 0 && errno != EEXIST)
    throw Failure("Cannot create folder", APath, errno);
  const int fd = ::openat(AParent, AName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // With ACreate unset, ENOENT gives -1 for a missing level; any other failure, or any failure
  // when creating, raises.
  if (fd < 0 && (ACreate || errno != ENOENT)) throw Failure("Cannot open folder", APath, errno);
  return fd;
}

std::string Join(const std::string& a, const std::string& b) {
  // Join("/", "a") gives "/a"; Join("/t", "a") gives "/t/a".
  return !a.empty() && a.back() == '/' ? a + b : a + "/" + b;
}

// The unfinished files of writes under way, by folder descriptor and name,
// for a signal handler to remove: a slot is claimed (-2), filled, then
// published with its folder's descriptor.
struct TUnfinishedSlot {
  // -1 marks a free slot and -2 one being filled; a value of 0 or more is a published descriptor.
  // RemoveUnfinishedFiles reads only slots at 0 or above, so it never uses a half-copied name.
  std::atomic<int> Folder{-1};
  char Name[256] = {};
};
// When all eight slots are taken, Track does nothing and that file is not tracked.
TUnfinishedSlot gUnfinished[8];

void Track(int AFolder, const std::string& AName) {
  // A name of 256 bytes or more would not fit with its NUL, so it is not tracked.
  if (AName.size() >= sizeof(gUnfinished[0].Name)) return;
  for (auto& slot : gUnfinished) {
    int expected = -1;
    // The compare-exchange from -1 to -2 keeps two threads from claiming the same slot.
    if (!slot.Folder.compare_exchange_strong(expected, -2)) continue;
    std::memcpy(slot.Name, AName.c_str(), AName.size() + 1);
    slot.Folder.store(AFolder);
    return;
  }
}

// A slot still being filled holds -2 and so never matches a real descriptor.
void Untrack(int AFolder, const std::string& AName) {
  for (auto& slot : gUnfinished)
    if (slot.Folder.load() == AFolder && AName == slot.Name) slot.Folder.store(-1);
}

} // namespace

bool IsSingleName(std::string_view AName) {
  // "", ".", "..", "a/b" and names with an embedded NUL are refused; "..." and ".x" pass.
  return !AName.empty() && AName != "." && AName != ".." && AName.find('/') == std::string_view::npos &&
         AName.find('\0') == std::string_view::npos;
}

void RemoveUnfinishedFiles() noexcept {
  for (auto& slot : gUnfinished) {
    const int folder = slot.Folder.load();
    if (folder >= 0) ::unlinkat(folder, slot.Name, 0);
  }
}

TTargetFile::~TTargetFile() {
  if (FFd >= 0) ::close(FFd);
}

// pwrite may write fewer bytes than asked: a 10-byte call that writes 4 continues with the last 6
// bytes at APos+4, and EINTR retries.
void TTargetFile::WriteAt(const void* AData, std::size_t ASize, std::int64_t APos) {
  const auto* p = static_cast<const char*>(AData);
  while (ASize > 0) {
    const ssize_t n = ::pwrite(FFd, p, ASize, static_cast<off_t>(APos));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure("Cannot write file", FPath, errno);
    }
    p += n;
    APos += n;
    ASize -= static_cast<std::size_t>(n);
  }
}

void TTargetFile::Truncate(std::int64_t ASize) {
  if (::ftruncate(FFd, static_cast<off_t>(ASize)) != 0) throw Failure("Cannot write file", FPath, errno);
}

void TTargetFile::Close() {
  if (FFd < 0) return;
  const int fd = FFd;
  // The descriptor is cleared before close is checked, so the destructor never closes it a second
  // time; EINTR is not reported.
  FFd = -1;
  if (::close(fd) != 0 && errno != EINTR) throw Failure("Cannot write file", FPath, errno);
}

void TTargetFile::Write(const void* AData, std::size_t ASize) {
  const auto* p = static_cast<const char*>(AData);
  while (ASize > 0) {
    const ssize_t n = ::write(FFd, p, ASize);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure("Cannot write file", FPath, errno);
    }
    p += n;
    ASize -= static_cast<std::size_t>(n);
  }
}

int TTargetFile::SetAttribute(const std::string& AKey, const void* AValue, std::size_t ASize) noexcept {
  return FFd >= 0 && ::fsetxattr(FFd, AKey.c_str(), AValue, ASize, 0) == 0 ? 0 : errno;
}

long TTargetFile::GetAttribute(const std::string& AKey, void* ADest, std::size_t ASize) const noexcept {
  return FFd < 0 ? -1 : static_cast<long>(::fgetxattr(FFd, AKey.c_str(), ADest, ASize));
}

// fstat on the open descriptor answers for the file under any name; a closed file or a failing
// fstat gives nullopt.
std::optional<TFileId> TTargetFile::Id() const {
  struct stat st {};
  if (FFd < 0 || ::fstat(FFd, &st) != 0) return std::nullopt;
  return FileIdOf(st);
}

TTargetFolder::TTargetFolder(const std::string& ARoot, const std::vector<std::string>& AComponents, bool ACreate)
    : FPath(ARoot) {
  // The target directory itself is the user's choice: it may be reached
  // through links, and is made with its parents when missing.
  std::error_code ec;
  // Errors of create_directories are ignored here; the open right after raises when the root could
  // not be made.
  if (ACreate) std::filesystem::create_directories(ARoot, ec);
  FFd = ::open(ARoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FFd < 0) {
    // With ACreate unset, a missing root leaves FFd at -1.
    if (!ACreate && errno == ENOENT) return;
    throw Failure("Cannot open folder", ARoot, errno);
  }
  for (const auto& name : AComponents) {
    // FPath grows level by level, so an error names the level that failed, such as "/t/a/b".
    FPath = Join(FPath, name);
    int next = -1;
    try {
      next = OpenLevel(FFd, name, FPath, ACreate, false);
    } catch (...) {
      ::close(FFd); // no destructor runs for a constructor that raises
      FFd = -1;
      throw;
    }
    ::close(FFd);
    // Each parent is closed once its child is open, so at most two descriptors are held during the
    // walk.
    FFd = next;
    if (FFd < 0) return; // missing, and nothing is to be made
  }
}

TTargetFolder::~TTargetFolder() {
  if (FFd >= 0) ::close(FFd);
}

std::unique_ptr<TTargetFolder> TTargetFolder::Child(const std::string& AName, bool ACreate, bool AKnown) const {
  std::unique_ptr<TTargetFolder> child(new TTargetFolder());
  child->FPath = Join(FPath, AName);
  // The remembered refusals are passed on, so a child does not try again what its parent found
  // refused.
  child->FNoUnnamed = FNoUnnamed;
  child->FNoEmptyPathLink = FNoEmptyPathLink;
  if (FFd >= 0) child->FFd = OpenLevel(FFd, AName, child->FPath, ACreate, AKnown); // else missing below, too
  return child;
}

bool TTargetFolder::Exists(const std::string& AName) const {
  if (FFd < 0) return false;
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW, a dangling link still counts as existing.
  return ::fstatat(FFd, AName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<TFileId> TTargetFolder::IdOf(const std::string& AName) const {
  struct stat st {};
  if (FFd < 0 || ::fstatat(FFd, AName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileIdOf(st);
}

TTargetFile TTargetFolder::Create(const std::string& AName, bool AExclusive, bool& AAlreadyExists,
                                  bool AUnfinished) const {
  AAlreadyExists = false;
  const std::string path = Join(FPath, AName);
  if (FFd < 0) throw Failure("Cannot create file", path, ENOENT);
  // O_EXCL also fails on an existing link. Without it, O_TRUNC empties an existing file, and
  // O_NOFOLLOW makes a link at the name fail instead of being written through.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (AExclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = ::openat(FFd, AName.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (AExclusive && errno == EEXIST) {
      AAlreadyExists = true;
      // The returned file holds -1; callers must check AAlreadyExists before using it.
      return TTargetFile(-1, path);
    }
    throw Failure("Cannot create file", path, errno);
  }
  // The entry is tracked by its folder's descriptor and its name, the two things unlinkat needs.
  if (AUnfinished) Track(FFd, AName);
  return TTargetFile(fd, path);
}

namespace {
// This process-wide switch and each folder's FNoUnnamed must both allow O_TMPFILE before it is
// tried.
std::atomic<bool> gUnnamedAllowed{true};
} // namespace

void TTargetFolder::SetUnnamedFilesAllowed(bool AValue) { gUnnamedAllowed = AValue; }

std::optional<TTargetFile> TTargetFolder::CreateUnnamed(const std::string& APathForMessages) const {
  if (FFd < 0 || FNoUnnamed || !gUnnamedAllowed) return std::nullopt;
  int fd;
  do {
    fd = ::openat(FFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Not every file system makes unnamed files (FAT, NFS, FUSE): named
    // temporary files do instead.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) {
      // Once this is set, later calls on this folder return nullopt without a system call.
      FNoUnnamed = true;
      return std::nullopt;
    }
    throw Failure("Cannot create file", APathForMessages, errno);
  }
  return TTargetFile(fd, APathForMessages);
}

bool TTargetFolder::Link(const TTargetFile& AFile, const std::string& AName) const {
  // By the descriptor itself where the kernel allows it (a path through
  // /proc costs a lookup per file), else through /proc.
  if (!FNoEmptyPathLink) {
    // The empty path with AT_EMPTY_PATH links the open file itself. EEXIST means the name is
    // taken, and /proc is not tried.
    if (::linkat(AFile.Fd(), "", FFd, AName.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno == EPERM || errno == ENOENT || errno == EINVAL) FNoEmptyPathLink = true;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(AFile.Fd());
  // AT_SYMLINK_FOLLOW makes linkat follow the /proc entry to the open file instead of linking the
  // entry itself.
  if (::linkat(AT_FDCWD, self.c_str(), FFd, AName.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  throw Failure("Cannot create file", Join(FPath, AName), errno);
}

TTargetFile TTargetFolder::CreateTemporary(std::string& AName, const std::string& APathForMessages) const {
  static std::atomic<unsigned> counter{0};
  if (FFd < 0) throw Failure("Cannot create file", APathForMessages, ENOENT);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Names take the process id and a shared counter, for example ".velmoran-4711-0.part". A taken
    // name moves on to the next number, and after 100 clashes EEXIST is raised.
    AName = ".velmoran-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
    int fd;
    do {
      fd = ::openat(FFd, AName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      Track(FFd, AName);
      return TTargetFile(fd, APathForMessages);
    }
    if (errno != EEXIST) throw Failure("Cannot create file", APathForMessages, errno);
  }
  throw Failure("Cannot create file", APathForMessages, EEXIST);
}

bool TTargetFolder::Rename(const std::string& AFrom, const std::string& ATo, bool AReplace) const {
  const bool done = RenameEntry(AFrom, ATo, AReplace);
  if (done) {
    // Both names are untracked: AFrom no longer exists, and ATo now holds finished data.
    Untrack(FFd, AFrom);
    Untrack(FFd, ATo);
  }
  return done;
}

bool TTargetFolder::RenameEntry(const std::string& AFrom, const std::string& ATo, bool AReplace) const {
  if (AReplace) {
    if (::renameat(FFd, AFrom.c_str(), FFd, ATo.c_str()) != 0) throw Failure("Cannot create file", Join(FPath, ATo), errno);
    return true;
  }
  // Without replacing: a hard link fails when the name exists; file systems
  // without links get an existence check and a plain rename.
  if (::linkat(FFd, AFrom.c_str(), FFd, ATo.c_str(), 0) == 0) {
    ::unlinkat(FFd, AFrom.c_str(), 0);
    return true;
  }
  if (errno == EEXIST) return false;
  // Reached when the link failed for a reason other than EEXIST: an existing ATo gives false, else
  // the plain rename follows.
  if (Exists(ATo)) return false;
  if (::renameat(FFd, AFrom.c_str(), FFd, ATo.c_str()) != 0) throw Failure("Cannot create file", Join(FPath, ATo), errno);
  return true;
}

void TTargetFolder::SetTimes(const std::string& AName, std::int64_t AAccessNs, std::int64_t AModifiedNs) const {
  auto spec = [](std::int64_t ns) {
    timespec t{};
    // Seconds are floored so tv_nsec stays in [0, 1e9): -1 ns gives tv_sec -1 and tv_nsec
    // 999999999, and 1500000000 ns gives 1 and 500000000.
    t.tv_sec = static_cast<time_t>(ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0));
    t.tv_nsec = static_cast<long>(ns - static_cast<std::int64_t>(t.tv_sec) * 1000000000);
    return t;
  };
  const timespec times[2] = {spec(AAccessNs), spec(AModifiedNs)};
  // With AT_SYMLINK_NOFOLLOW, a link at the name gets the times itself.
  if (::utimensat(FFd, AName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw Failure("Cannot set the times of", Join(FPath, AName), errno);
}

TTargetFile TTargetFolder::OpenExisting(const std::string& AName) const {
  // O_NONBLOCK keeps the open from waiting on a FIFO at the name; the type check below accepts
  // only regular files.
  const int fd = FFd < 0 ? -1 : ::openat(FFd, AName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Failure("Cannot open file", Join(FPath, AName), errno);
  // The object is built before the check, so its destructor closes the descriptor when the check
  // raises.
  TTargetFile file(fd, Join(FPath, AName));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw Failure("Cannot open file", Join(FPath, AName), EINVAL);
  return file;
}

void TTargetFolder::Remove(const std::string& AName) const noexcept {
  if (FFd < 0) return;
  ::unlinkat(FFd, AName.c_str(), 0);
  // The name is untracked whether or not unlinkat succeeded.
  Untrack(FFd, AName);
}

} // namespace velmoran::platform
