#include "platform/drive_table.h"

#include <cctype>
#include <stdexcept>
#include <sys/stat.h>

namespace velmoran::platform {

DriveTable& DriveTable::Instance() {
  static DriveTable table;
  return table;
}

std::optional<char> DriveTable::LetterOf(const std::string& driveName) {
  if (driveName.empty() || driveName.size() > 2) return std::nullopt;
  if (driveName.size() == 2 && driveName[1] != ':') return std::nullopt;
  const unsigned char c = static_cast<unsigned char>(driveName[0]);
  if (!std::isalpha(c) || c > 0x7F) return std::nullopt;
  return static_cast<char>(std::toupper(c));
}

void DriveTable::Attach(char letter, const std::string& path) {
  std::lock_guard guard(lock_);
  paths_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = path;
}

std::optional<std::string> DriveTable::AttachFree(const std::string& path) {
  std::lock_guard guard(lock_);
  for (char c = 'C'; c <= 'Z'; ++c) {
    if (!paths_.contains(c)) {
      paths_[c] = path;
      return std::string{c, ':'};
    }
  }
  return std::nullopt;
}

void DriveTable::Detach(char letter) {
  std::lock_guard guard(lock_);
  paths_.erase(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
}

std::optional<std::string> DriveTable::PathOf(const std::string& driveName) const {
  const auto letter = LetterOf(driveName);
  if (!letter) return std::nullopt;
  std::lock_guard guard(lock_);
  const auto it = paths_.find(*letter);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

std::optional<char> DriveTable::LetterOfDevice(unsigned long long device) const {
  std::lock_guard guard(lock_);
  for (const auto& [letter, path] : paths_) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) return letter;
  }
  return std::nullopt;
}

ScopedDrive::ScopedDrive(const std::string& path) {
  auto name = DriveTable::Instance().AttachFree(path);
  if (!name) throw std::runtime_error("No free drive letter is left to attach " + path + ".");
  name_ = *name;
}

ScopedDrive::~ScopedDrive() { DriveTable::Instance().Detach(name_[0]); }

} // namespace velmoran::platform
