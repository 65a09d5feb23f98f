/*
 * Resolves the 50 folder macros into a table once and converts paths between macro form and plain
 * form. AnnouncePath takes the name between the first two delimiters, looks it up without regard
 * to ASCII case, and joins that folder's path to the rest of the text. DenouncePath tries every
 * entry as a text prefix of the path and keeps the one that leaves the shortest remainder.
 * Instance holds the single table, built on its first call, and DataFolder reads from it.
 */
#include "common/path_macros.h"

#include "platform/ascii.h"

#include "platform/special_folders.h"

namespace velmoran {
namespace {

constexpr struct {
  const char* name;
  std::uint16_t csidl;
} kTable[] = {
    {"ADMINTOOLS", 0x30}, {"ALTSTARTUP", 0x1d}, {"APPDATA", 0x1a}, {"BITBUCKET", 0x0a}, {"CDBURN_AREA", 0x3b},
    {"COMMON_ADMINTOOLS", 0x2f}, {"COMMON_ALTSTARTUP", 0x1e}, {"COMMON_APPDATA", 0x23},
    {"COMMON_DESKTOPDIRECTORY", 0x19}, {"COMMON_DOCUMENTS", 0x2e}, {"COMMON_FAVORITES", 0x1f},
    {"COMMON_MUSIC", 0x35}, {"COMMON_PICTURES", 0x36}, {"COMMON_PROGRAMS", 0x17}, {"COMMON_STARTMENU", 0x16},
    {"COMMON_STARTUP", 0x18}, {"COMMON_TEMPLATES", 0x2d}, {"COMMON_VIDEO", 0x37}, {"CONTROLS", 0x03},
    {"COOKIES", 0x21}, {"DESKTOP", 0x00}, {"DESKTOPDIRECTORY", 0x10}, {"DRIVES", 0x11}, {"FAVORITES", 0x06},
    {"FONTS", 0x14}, {"HISTORY", 0x22}, {"INTERNET", 0x01}, {"INTERNET_CACHE", 0x20}, {"LOCAL_APPDATA", 0x1c},
    {"MYDOCUMENTS", 0x0c}, {"MYMUSIC", 0x0d}, {"MYPICTURES", 0x27}, {"MYVIDEO", 0x0e}, {"NETHOOD", 0x13},
    {"NETWORK", 0x12}, {"PERSONAL", 0x05}, {"PRINTERS", 0x04}, {"PRINTHOOD", 0x1b}, {"PROFILE", 0x28},
    {"PROFILES", 0x3e}, {"PROGRAM_FILES", 0x26}, {"PROGRAM_FILES_COMMON", 0x2b}, {"PROGRAMS", 0x02},
    {"RECENT", 0x08}, {"SENDTO", 0x09}, {"STARTMENU", 0x0b}, {"STARTUP", 0x07}, {"SYSTEM", 0x25},
    {"TEMPLATES", 0x15}, {"WINDOWS", 0x24},
};
static_assert(std::size(kTable) == 50);

std::string Upper(std::string s) { return platform::AsciiUpper(std::move(s)); }

} // namespace

TSysPaths::TSysPaths() {
  FItems.reserve(std::size(kTable));
  // Each folder is looked up once, here; the table does not follow later changes on the machine
  // unless Put replaces an entry.
  for (const auto& e : kTable) FItems.push_back({e.name, e.csidl, platform::SpecialFolderPath(e.csidl)});
}

std::string TSysPaths::AnnouncePath(const std::string& aPath, char NT) const {
  const auto first = aPath.find(NT);
  if (first == std::string::npos) return aPath;
  if (first != 0) return {};
  const std::string rest = aPath.substr(1);
  const auto close = rest.find(NT);
  if (close == std::string::npos) return {};
  const std::string name = Upper(rest.substr(0, close));
  const std::string tail = rest.substr(close + 1);
  for (const auto& item : FItems)
    if (Upper(item.Name) == name) return item.Path + tail;
  return {};
}

std::string TSysPaths::DenouncePath(const std::string& aPath, char NT) const {
  std::string result = aPath;
  std::size_t best = 32767;
  const std::string upper = Upper(aPath);
  for (const auto& item : FItems) {
    // An empty path is skipped because every text would start with it.
    if (item.Path.empty() || upper.rfind(Upper(item.Path), 0) != 0) continue;
    const std::string tail = aPath.substr(item.Path.size());
    // The shortest tail belongs to the longest prefix. For "C:\A\B\f" with folders "C:\A" and
    // "C:\A\B", the tails are 4 and 2 characters long, so the second folder wins.
    if (tail.size() < best) {
      // The tail is cut from aPath, not from its upper-case copy, so the rest of the path keeps
      // its original case.
      result = std::string(1, NT) + item.Name + NT + tail;
      best = tail.size();
    }
  }
  return result;
}

const TSysPaths& TSysPaths::Instance() {
  static const TSysPaths paths;
  return paths;
}

std::string DataFolder() { return TSysPaths::Instance().AnnouncePath("*LOCAL_APPDATA*/Velmoran", '*'); }

} // namespace velmoran
