/*
 * Opens block devices and image files for reading and serves positioned reads and in-kernel copies
 * through RawDevice. OpenRawDeviceReadOnly tries a plain open, turns to UDisks2 when the user may
 * not open a block device, passes container images to OpenDiskImage, and otherwise wraps the
 * descriptor in PosixRawDevice. OpenRawDeviceWindow puts a WindowDevice in front of that result,
 * which shifts and clips offsets to a partition. Text for the user goes into a per-thread string
 * that each open clears and LastOpenProblem returns.
 */
#include "platform/raw_device.h"

#include "platform/disk_images.h"

#include <string>

#include "platform/udisks.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran::platform {
namespace {

// Per thread, so opens on different threads do not overwrite each other's message.
thread_local std::string gLastOpenProblem;

class PosixRawDevice final : public RawDevice {
public:
  explicit PosixRawDevice(int fd) : fd_(fd) {}
  // Owns the descriptor and closes it once here, which is why copying is deleted.
  ~PosixRawDevice() override { ::close(fd_); }
  PosixRawDevice(const PosixRawDevice&) = delete;
  PosixRawDevice& operator=(const PosixRawDevice&) = delete;

  std::int64_t ReadAt(std::int64_t pos, std::span<std::byte> dest) override {
    if (pos < 0) return -1;
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues at the advanced offset until
    // the span is full or the device ends.
    while (done < dest.size()) {
      const ssize_t n = ::pread(fd_, dest.data() + done, dest.size() - done,
                                static_cast<off_t>(pos) + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        // Bytes already read are reported, not lost; -1 is returned only when nothing was read.
        return done > 0 ? static_cast<std::int64_t>(done) : -1;
      }
      if (n == 0) break; // end of the device
      done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
  }

  std::int64_t SizeBytes() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    if (S_ISBLK(st.st_mode)) {
      std::uint64_t bytes = 0;
      // fstat does not give a block device's size, so it is asked for in bytes with BLKGETSIZE64.
      if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return -1;
      return static_cast<std::int64_t>(bytes);
    }
    return static_cast<std::int64_t>(st.st_size);
  }

  std::int64_t CopyTo(std::int64_t pos, std::int64_t size, int outFd, std::int64_t outPos) override {
    if (pos < 0 || size <= 0 || kernelCopy_ == KernelCopy::None) return -1;
    std::int64_t done = 0;
    while (done < size) {
      loff_t in = pos + done, out = outPos + done;
      ssize_t n = -1;
      if (kernelCopy_ == KernelCopy::CopyFileRange) {
        n = ::copy_file_range(fd_, &in, outFd, &out, static_cast<std::size_t>(size - done), 0);
        // These errors mean copy_file_range cannot serve this pair of files; before any byte is
        // copied, the device switches to sendfile for this call and every later one.
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) && done == 0) {
          kernelCopy_ = KernelCopy::SendFile;
          continue;
        }
      } else {
        // sendfile writes at the file's offset: place it first.
        if (::lseek(outFd, static_cast<off_t>(out), SEEK_SET) < 0) return done > 0 ? done : -1;
        off_t from = static_cast<off_t>(in);
        n = ::sendfile(outFd, fd_, &from, static_cast<std::size_t>(size - done));
        // When sendfile fails the same way, kernel copies are turned off for this device, and
        // later calls return -1 at once so the caller reads and writes instead.
        if (n < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) {
          kernelCopy_ = KernelCopy::None;
          return -1;
        }
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return done > 0 ? done : -1;
      }
      if (n == 0) break;
      done += n;
    }
    return done;
  }

private:
  enum class KernelCopy { CopyFileRange, SendFile, None };
  int fd_;
  // Starts with the first method and only moves down the list, never back.
  KernelCopy kernelCopy_ = KernelCopy::CopyFileRange;
};

// A window on another device: reads are moved by the offset and cut at the
// window's end.
class WindowDevice final : public RawDevice {
public:
  WindowDevice(std::unique_ptr<RawDevice> inner, std::int64_t offset, std::int64_t size)
      : inner_(std::move(inner)), offset_(offset), size_(size) {}
  std::int64_t ReadAt(std::int64_t pos, std::span<std::byte> dest) override {
    // A read exactly at the window's end gives 0, like the end of a device. Example: with size
    // 100, pos 100 gives 0 and pos 101 gives -1.
    if (pos < 0 || pos >= size_) return pos == size_ ? 0 : -1;
    // Example: with size 100 and pos 90, a 64-byte span is cut to 10 bytes, read at offset + 90.
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(dest.size()), size_ - pos));
    return inner_->ReadAt(offset_ + pos, dest.first(n));
  }
  std::int64_t SizeBytes() override { return size_; }
  std::int64_t CopyTo(std::int64_t pos, std::int64_t size, int outFd, std::int64_t outPos) override {
    if (pos < 0 || pos >= size_) return -1;
    // The copy is clipped to the window in the same way; the inner device chooses the kernel
    // method.
    return inner_->CopyTo(offset_ + pos, std::min(size, size_ - pos), outFd, outPos);
  }

private:
  std::unique_ptr<RawDevice> inner_;
  std::int64_t offset_, size_;
};

} // namespace

std::unique_ptr<RawDevice> OpenRawDeviceWindow(const std::string& path, std::int64_t offset, std::int64_t size) {
  // A negative offset or an empty window is refused before anything is opened.
  if (offset < 0 || size <= 0) return nullptr;
  auto inner = OpenRawDeviceReadOnly(path);
  if (!inner) return nullptr;
  return std::make_unique<WindowDevice>(std::move(inner), offset, size);
}

std::string LastOpenProblem() { return gLastOpenProblem; }

std::unique_ptr<RawDevice> OpenRawDeviceReadOnly(const std::string& path) {
  gLastOpenProblem.clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Only block
  // devices and regular files hold volumes; anything else is refused.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A block device this user may not open: UDisks2 may open it for us,
    // after polkit asked the person.
    const int err = errno;
    struct stat st {};
    // Only permission errors on an existing block device go to UDisks2; any other failure returns
    // with the open's errno.
    if ((err == EACCES || err == EPERM) && ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      const TUDisksResult u = OpenThroughUDisks(path);
      if (u.Fd >= 0) {
        fd = u.Fd;
      } else {
        gLastOpenProblem = u.Error;
        // errno is restored to the open's error, because the UDisks2 attempt may have changed it.
        errno = err;
        return nullptr;
      }
    } else {
      errno = err;
      return nullptr;
    }
  }
  struct stat st {};
  // This check also covers a descriptor from UDisks2, so FIFOs, sockets and directories are
  // refused with ENODEV.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    ::close(fd);
    errno = ENODEV;
    return nullptr;
  }
  // An image in a container format is read as the disk it holds.
  if (S_ISREG(st.st_mode))
    if (const TImageFormat format = DetectImageFormat(path); format != TImageFormat::Plain) {
      ::close(fd);
      // The container is opened again by path, so this descriptor is closed first.
      auto device = OpenDiskImage(path, format, gLastOpenProblem);
      if (!device) errno = EINVAL;
      return device;
    }
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was needed only for the open; it is cleared so that later reads block as usual.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<PosixRawDevice>(fd);
}

} // namespace velmoran::platform
