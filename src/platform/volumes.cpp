#include "platform/volumes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <cerrno>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/fs_probe.h"

namespace velmoran::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadLine(const fs::path& APath) {
  std::ifstream in(APath);
  std::string line;
  std::getline(in, line);
  return line;
}

// The kind of a device, from its name and where sysfs places it.
TDriveType KindOf(const std::string& AName, const fs::path& ADir) {
  auto starts = [&](const char* p) { return AName.rfind(p, 0) == 0; };
  if (starts("loop")) return dtFixed;
  if (starts("sr")) return dtCDROM;
  if (starts("ram") || starts("zram")) return dtRAM;
  if (starts("nbd")) return dtNetwork;
  std::error_code ec;
  const fs::path real = fs::canonical(ADir, ec);
  const std::string where = ec ? std::string() : real.string();
  if (where.find("/iscsi") != std::string::npos || where.find("/session") != std::string::npos) return dtNetwork;
  // A partition's kind is its disk's.
  const fs::path disk = fs::exists(ADir / "partition") ? real.parent_path() : real;
  if (ReadLine(disk / "removable") == "1" || where.find("/usb") != std::string::npos) return dtFloppy;
  return dtFixed;
}

} // namespace

std::vector<TBlockDevice> ListBlockDevices(const std::string& ASysRoot) {
  std::vector<TBlockDevice> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ASysRoot, ec)) {
    TBlockDevice d;
    d.Name = entry.path().filename().string();
    d.DevicePath = "/dev/" + d.Name;
    const std::string sectors = ReadLine(entry.path() / "size");
    d.SizeBytes = sectors.empty() ? 0 : std::stoll(sectors) * 512;
    if (d.SizeBytes <= 0) continue;
    const std::string dev = ReadLine(entry.path() / "dev");
    if (const auto colon = dev.find(':'); colon != std::string::npos) {
      d.Major = static_cast<std::uint32_t>(std::stoul(dev.substr(0, colon)));
      d.Minor = static_cast<std::uint32_t>(std::stoul(dev.substr(colon + 1)));
    }
    d.Type = KindOf(d.Name, entry.path());
    if (fs::exists(entry.path() / "partition")) d.Disk = fs::canonical(entry.path(), ec).parent_path().filename().string();
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(), [](const TBlockDevice& a, const TBlockDevice& b) { return a.Name < b.Name; });
  return out;
}

TVolumeInformationRecord DescribeVolume(const std::string& APath, TDriveType AType, const std::string& AUdevRoot,
                                        std::uint32_t AMajor, std::uint32_t AMinor, std::int64_t AOffset,
                                        std::int64_t ASize) {
  TVolumeInformationRecord v;
  v.DevicePath = APath;
  v.DriveType = AType;
  std::string type, version, label, uuid;
  if (const auto probe = ProbeSource(APath, AOffset, ASize)) {
    type = probe->Type;
    version = probe->Version;
    label = probe->Label;
    uuid = probe->Uuid;
  } else {
    // Why it could not be probed, for a listing that is not silently empty.
    const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    else v.ReadError = errno;
  }
  if (type.empty() && (AMajor != 0 || AMinor != 0)) {
    // Not readable by this user: desktop systems keep what udev found.
    std::ifstream in(AUdevRoot + "/b" + std::to_string(AMajor) + ":" + std::to_string(AMinor));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("E:ID_FS_TYPE=", 0) == 0) type = line.substr(13);
      else if (line.rfind("E:ID_FS_VERSION=", 0) == 0) version = line.substr(16);
      else if (line.rfind("E:ID_FS_LABEL=", 0) == 0) label = line.substr(14);
      else if (line.rfind("E:ID_FS_UUID=", 0) == 0) uuid = line.substr(13);
    }
  }
  if (!type.empty()) v.ReadError = 0; // the system's records told
  v.FileSystemName = FileSystemDisplayName(type, version);
  v.VolumeName = label.empty() ? "Local Drive" : label;
  v.Key = uuid.empty() ? APath : "UUID=" + uuid + "@" + APath;
  if (ASize > 0) v.Key += "+" + std::to_string(AOffset);
  // The serial number NTFS keeps is the low half of its 64-bit UUID.
  if (type == "ntfs" && uuid.size() >= 8) v.SerialNumber = static_cast<std::uint32_t>(std::stoul(uuid.substr(uuid.size() - 8), nullptr, 16));
  if (!type.empty()) v.MaximumComponentLength = 255;
  return v;
}

std::vector<TVolumeInformationRecord> ListVolumes(const std::string& ASysRoot, const std::string& AUdevRoot) {
  const auto devices = ListBlockDevices(ASysRoot);
  std::vector<TVolumeInformationRecord> volumes;
  for (const auto& d : devices) {
    volumes.push_back(DescribeVolume(d.DevicePath, d.Type, AUdevRoot, d.Major, d.Minor));
    volumes.back().SizeBytes = d.SizeBytes;
    // A disk that holds a file system itself, or cannot be read, has no
    // table to read again.
    if (!d.Disk.empty() || !volumes.back().FileSystemName.empty() || volumes.back().ReadError != 0) continue;
    const bool kernelPartitions =
        std::any_of(devices.begin(), devices.end(), [&](const TBlockDevice& p) { return p.Disk == d.Name; });
    if (kernelPartitions) continue;
    for (const auto& p : ListPartitions(d.DevicePath)) {
      TVolumeInformationRecord v = DescribeVolume(d.DevicePath, d.Type, AUdevRoot, 0, 0, p.Offset, p.Size);
      v.SizeBytes = p.Size;
      v.Partition = p.Number;
      v.Offset = p.Offset;
      volumes.push_back(std::move(v));
    }
  }
  return volumes;
}

void AssignLetters(std::vector<TVolumeInformationRecord>& AVolumes, const std::string& AMapPath,
                   const std::string& ATaken) {
  std::map<std::string, char> known;
  {
    std::ifstream in(AMapPath);
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.rfind('=');
      if (eq != std::string::npos && eq + 2 == line.size() && line[eq + 1] >= 'C' && line[eq + 1] <= 'Z')
        known[line.substr(0, eq)] = line[eq + 1];
    }
  }
  std::string used = ATaken;
  // First those that had a letter, so that newcomers cannot take it.
  for (auto& v : AVolumes) {
    const auto it = known.find(v.Key);
    if (it != known.end() && used.find(it->second) == std::string::npos) {
      v.Letter = it->second;
      used += v.Letter;
    }
  }
  // A volume found elsewhere than before (another device name after a
  // reboot, a map written before places were part of the key) keeps its
  // letter by its UUID alone, unless a clone with that UUID is present.
  auto uuidOf = [](const std::string& AKey) {
    return AKey.rfind("UUID=", 0) == 0 ? AKey.substr(0, AKey.find('@')) : std::string();
  };
  for (auto& v : AVolumes) {
    const std::string uuid = uuidOf(v.Key);
    if (v.Letter || uuid.empty()) continue;
    if (std::count_if(AVolumes.begin(), AVolumes.end(), [&](const auto& o) { return uuidOf(o.Key) == uuid; }) > 1)
      continue;
    for (const auto& [key, letter] : known)
      if (uuidOf(key) == uuid && used.find(letter) == std::string::npos) {
        v.Letter = letter;
        used += letter;
        break;
      }
  }
  for (auto& v : AVolumes) {
    if (v.Letter) continue;
    for (char c = 'C'; c <= 'Z'; ++c)
      if (used.find(c) == std::string::npos) {
        v.Letter = c;
        used += c;
        break;
      }
  }
  for (auto& v : AVolumes) {
    if (!v.Letter) continue;
    v.RootPathName = std::string{v.Letter, ':', '\\'};
    known[v.Key] = v.Letter;
  }
  // Remember every letter ever given, present or not.
  std::ostringstream text;
  for (const auto& [key, letter] : known) text << key << '=' << letter << '\n';
  std::error_code ec;
  fs::create_directories(fs::path(AMapPath).parent_path(), ec);
  const std::string tmp = AMapPath + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text.str();
  }
  fs::rename(tmp, AMapPath, ec);
}

} // namespace velmoran::platform
