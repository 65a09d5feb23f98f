/*
 * Keeps one process-wide table from drive letters to the block device or image file behind each,
 * plus an optional byte window (offset, size) that makes a drive one partition of its file, all
 * under one mutex. Letters come from two places: RefreshDevices rebuilds the letters of devices
 * found on the machine, and Attach, AttachFree and ScopedDrive add images, whose letters survive a
 * refresh. Every lookup by name goes through LetterOf, so "x:", "X:" and "X" resolve alike.
 * LetterOfDevice maps a file system's device number back to an entry through block device numbers,
 * loop backing files and mount sources. Volumes describes device letters from the records
 * RefreshDevices kept and image letters on the spot.
 */
#include "platform/drive_table.h"

#include "platform/file_id.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/sysmacros.h>
#include <vector>
#include <stdexcept>
#include <sys/stat.h>

namespace velmoran::platform {

// A function-local static is built once, on the first call, and that first construction is
// thread-safe.
DriveTable& DriveTable::Instance() {
  static DriveTable table;
  return table;
}

std::optional<char> DriveTable::LetterOf(const std::string& driveName) {
  // Only the shapes "X" and "X:" get past here; "C:\" has three characters and gives nullopt.
  if (driveName.empty() || driveName.size() > 2) return std::nullopt;
  if (driveName.size() == 2 && driveName[1] != ':') return std::nullopt;
  const unsigned char c = static_cast<unsigned char>(driveName[0]);
  // The check above 0x7F keeps bytes outside ASCII out even where the locale counts them as
  // letters.
  if (!std::isalpha(c) || c > 0x7F) return std::nullopt;
  return static_cast<char>(std::toupper(c));
}

void DriveTable::Attach(char letter, const std::string& path) {
  std::lock_guard guard(lock_);
  paths_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = path;
}

std::optional<std::string> DriveTable::AttachFree(const std::string& path, std::int64_t offset, std::int64_t size) {
  std::lock_guard guard(lock_);
  // Letters are tried from C to Z in order, so A and B are never handed out, and a letter held by
  // a device is as taken as one held by an image.
  for (char c = 'C'; c <= 'Z'; ++c) {
    if (!paths_.contains(c)) {
      paths_[c] = path;
      // A window is kept only for a positive size; with size 0 WindowOf later gives {0, 0}, the
      // whole file.
      if (size > 0) windows_[c] = {offset, size};
      return std::string{c, ':'};
    }
  }
  return std::nullopt;
}

std::pair<std::int64_t, std::int64_t> DriveTable::WindowOf(const std::string& driveName) const {
  const auto letter = LetterOf(driveName);
  std::lock_guard guard(lock_);
  // A name that is not a drive name gets {0, 0}, the same answer as a drive without a window.
  if (!letter) return {0, 0};
  const auto it = windows_.find(*letter);
  return it == windows_.end() ? std::pair<std::int64_t, std::int64_t>{0, 0} : it->second;
}

void DriveTable::Detach(char letter) {
  std::lock_guard guard(lock_);
  paths_.erase(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
  // Both maps are cleared for the letter, so a later AttachFree of that letter starts without the
  // old window.
  windows_.erase(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
}

std::optional<std::string> DriveTable::PathOf(const std::string& driveName) const {
  const auto letter = LetterOf(driveName);
  if (!letter) return std::nullopt;
  std::lock_guard guard(lock_);
  const auto it = paths_.find(*letter);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string DeviceNumber(unsigned long long device) {
  // Gives the "major:minor" form of the third mountinfo field; major 8 and minor 1 give "8:1".
  return std::to_string(major(static_cast<dev_t>(device))) + ":" + std::to_string(minor(static_cast<dev_t>(device)));
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& AField) {
  std::string out;
  for (std::size_t i = 0; i < AField.size(); ++i) {
    // A sequence needs a backslash, a digit and two more characters after it; "\040" becomes a
    // blank, while a backslash too near the end is copied as it stands.
    if (AField[i] == '\\' && i + 3 < AField.size() && std::isdigit(static_cast<unsigned char>(AField[i + 1]))) {
      out += static_cast<char>(std::stoi(AField.substr(i + 1, 3), nullptr, 8));
      // Skips the three digits; the loop's ++i then moves past the last of them.
      i += 3;
    } else {
      out += AField[i];
    }
  }
  return out;
}

// The sources of the mounts of a file system (the device or image that a
// FUSE driver such as ntfs-3g was given), from /proc/self/mountinfo.
std::vector<std::string> MountSources(unsigned long long device) {
  std::vector<std::string> sources;
  std::ifstream in("/proc/self/mountinfo");
  const std::string number = DeviceNumber(device);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majmin;
    // The first three fields are mount ID, parent ID and major:minor; mounts of other file systems
    // are skipped.
    if (!(fields >> id >> parent >> majmin) || majmin != number) continue;
    // The count of optional fields before " - " varies, so the separator is searched for; after it
    // come the file system type and the mount source.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type, source;
    if (rest >> type >> source) sources.push_back(Unescape(source));
  }
  return sources;
}

// Whether `path` names the same volume as the table entry: the same block
// device, or the same image file.
bool SameAsEntry(const std::string& path, const struct stat& entry) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Block devices are matched by the device number they stand for, since two device nodes for one
  // disk have different inodes; regular files are matched by device and inode.
  if (S_ISBLK(entry.st_mode)) return S_ISBLK(st.st_mode) && st.st_rdev == entry.st_rdev;
  return st.st_dev == entry.st_dev && st.st_ino == entry.st_ino;
}

// Whether a file system (by its device number) lives on the entry: it is the
// entry's block device, a loop device over the entry's image, or a mount
// whose source is the entry or a loop device over it.
bool FileSystemIsOn(unsigned long long device, const struct stat& entry) {
  if (S_ISBLK(entry.st_mode) && entry.st_rdev == device) return true;
  // The file system sits on a loop device whose image is the entry.
  if (const auto backing = LoopBackingFile(device); backing && SameAsEntry(*backing, entry)) return true;
  // A loop device entry stands for its image too.
  struct stat image {};
  // When the entry is itself a loop device, its image counts as well; hasImage stays false when
  // there is no image or it cannot be stated.
  const auto entryBacking = S_ISBLK(entry.st_mode) ? LoopBackingFile(entry.st_rdev) : std::nullopt;
  const bool hasImage = entryBacking && ::stat(entryBacking->c_str(), &image) == 0;
  // A FUSE mount has a device number of its own, so only its source string can tie it to the
  // entry.
  for (const auto& source : MountSources(device)) {
    if (SameAsEntry(source, entry) || (hasImage && SameAsEntry(source, image))) return true;
    struct stat st {};
    // The source is a loop device whose image is the entry.
    if (::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      if (const auto backing = LoopBackingFile(st.st_rdev); backing && SameAsEntry(*backing, entry)) return true;
  }
  return false;
}

} // namespace

std::optional<char> DriveTable::LetterOfDevice(unsigned long long device) const {
  std::lock_guard guard(lock_);
  for (const auto& [letter, path] : paths_) {
    struct stat st {};
    // Entries that cannot be stated, or are neither block devices nor regular files, are skipped;
    // the map's order lets the lowest matching letter win.
    if (::stat(path.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)) && FileSystemIsOn(device, st))
      return letter;
  }
  return std::nullopt;
}

void DriveTable::RefreshDevices(const std::string& AMapPath) {
  // The scan of the machine runs before the lock is taken, so lookups are not held up by it.
  std::vector<TVolumeInformationRecord> volumes = ListVolumes();
  std::lock_guard guard(lock_);
  // Letters held by images stay theirs.
  std::string taken;
  // Letters in paths_ that are not in devices_ are attached images; they go to AssignLetters as
  // letters in use.
  for (const auto& [letter, path] : paths_)
    if (!devices_.count(letter)) taken += letter;
  // Every device letter and its window go before the letters are assigned again; image entries
  // stay.
  for (const auto& [letter, v] : devices_) {
    paths_.erase(letter);
    windows_.erase(letter);
  }
  devices_.clear();
  AssignLetters(volumes, AMapPath, taken);
  for (auto& v : volumes) {
    // Volumes that came back without a letter are left out of the table.
    if (!v.Letter) continue;
    paths_[v.Letter] = v.DevicePath;
    // Only partitions get a window; a whole disk is read from its start to its end.
    if (v.Partition > 0) windows_[v.Letter] = {v.Offset, v.SizeBytes};
    // The record is moved only after its fields were read on the lines above.
    devices_[v.Letter] = std::move(v);
  }
}

std::vector<TVolumeInformationRecord> DriveTable::Volumes() const {
  std::map<char, std::string> paths;
  std::map<char, TVolumeInformationRecord> devices;
  {
    std::lock_guard guard(lock_);
    // The maps are copied under the lock so that DescribeVolume below runs without holding it.
    paths = paths_;
    devices = devices_;
  }
  std::vector<TVolumeInformationRecord> out;
  for (const auto& [letter, path] : paths) {
    if (const auto it = devices.find(letter); it != devices.end()) {
      out.push_back(it->second);
      continue;
    }
    // An attached image (or a partition of one): described now, named by
    // its label or its file name.
    std::pair<std::int64_t, std::int64_t> window{0, 0};
    {
      std::lock_guard guard(lock_);
      if (const auto w = windows_.find(letter); w != windows_.end()) window = w->second;
    }
    TVolumeInformationRecord v = DescribeVolume(path, dtFixed, "/run/udev/data", 0, 0, window.first, window.second);
    // A volume with no name of its own is named after its file: "/images/disk.e01" shows as
    // "disk.e01".
    if (v.VolumeName == "Local Drive") v.VolumeName = std::filesystem::path(path).filename().string();
    v.Letter = letter;
    v.RootPathName = std::string{letter, ':', '\\'};
    v.IsImage = true;
    struct stat st {};
    // A window's size is the drive's size; without one the size of the file from stat is used.
    if (window.second > 0)
      v.SizeBytes = window.second;
    else if (::stat(path.c_str(), &st) == 0)
      v.SizeBytes = static_cast<std::int64_t>(st.st_size);
    out.push_back(std::move(v));
  }
  return out;
}

ScopedDrive::ScopedDrive(const std::string& path, std::int64_t offset, std::int64_t size) {
  auto name = DriveTable::Instance().AttachFree(path, offset, size);
  // Throwing here means a constructed object always holds a drive name.
  if (!name) throw std::runtime_error("No free drive letter is left to attach " + path + ".");
  name_ = *name;
}

// The first character of a name such as "D:" is the letter to detach.
ScopedDrive::~ScopedDrive() { DriveTable::Instance().Detach(name_[0]); }

} // namespace velmoran::platform
