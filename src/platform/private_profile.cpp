/*
 * Reads and writes sectioned key-value settings files by reloading the whole file as lines on
 * every call. ReadString scans for a matching section header and then a matching key, and
 * ReadInteger parses what it returns. WriteString edits the line list, by replacing a key,
 * inserting into its section or appending a new section, and hands it to Save, which replaces the
 * file through a flushed temporary sibling. Only the file name is kept between calls, so each call
 * sees what is on disk at that moment.
 */
#include "platform/private_profile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace velmoran::platform {
namespace {

// Strips spaces, tabs and carriage returns from both ends; an all-blank line gives an empty
// string.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, by adding 32; every other byte compares as it is.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "[Name]" gives Name; anything else gives false.
bool SectionName(const std::string& line, std::string& name) {
  const std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  const auto close = t.find(']');
  if (close == std::string::npos) return false;
  // Text after the first ']' is ignored, so "[Main] ; note" names Main.
  name = Trim(t.substr(1, close - 1));
  return true;
}

// "Key = Value" gives Key and Value; comments and blank lines give false.
bool KeyValue(const std::string& line, std::string& key, std::string& value) {
  const std::string t = Trim(line);
  if (t.empty() || t[0] == ';' || t[0] == '#') return false;
  const auto eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  // One pair of matching quotes is removed, so "\"a b\"" gives a b; a lone quote or a mismatched
  // pair stays.
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
    value = value.substr(1, value.size() - 2);
  return true;
}

} // namespace

TIniFile::TIniFile(std::string AFileName) : FFileName(std::move(AFileName)) {}

std::vector<std::string> TIniFile::Load() const {
  std::vector<std::string> lines;
  std::ifstream in(FFileName, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A CR before the LF is dropped, so CRLF files read the same; Save writes LF only.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void TIniFile::Save(const std::vector<std::string>& ALines) const {
  // Write a sibling file, flush it to disk, then rename it over the old one:
  // a crash leaves either the old file or the new one, never half of one.
  std::string text;
  for (const auto& l : ALines) text += l + "\n";
  std::string tmp = FFileName + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw std::runtime_error("Cannot write " + FFileName + ": " + std::strerror(errno));
  // Each later step runs even after an earlier one failed, so the descriptor is closed in every
  // case, and ok collects the outcome.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  // mkstemp creates the file with mode 0600; it is widened to 0644 before it takes the old file's
  // place.
  ok = ::fchmod(fd, 0644) == 0 && ok;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), FFileName.c_str()) != 0) {
    // errno is saved before remove, which could change it.
    const int err = errno;
    std::remove(tmp.c_str());
    throw std::runtime_error("Cannot write " + FFileName + ": " + std::strerror(err));
  }
}

std::string TIniFile::ReadString(const std::string& ASection, const std::string& AKey,
                                 const std::string& ADefault) const {
  bool inSection = false;
  std::string name, key, value;
  for (const auto& line : Load()) {
    if (SectionName(line, name)) {
      // A later header with the same name switches matching back on, so every copy of the section
      // is searched and the first match wins.
      inSection = SameText(name, ASection);
      continue;
    }
    if (inSection && KeyValue(line, key, value) && SameText(key, AKey)) return value;
  }
  return ADefault;
}

long long TIniFile::ReadInteger(const std::string& ASection, const std::string& AKey, long long ADefault) const {
  const std::string text = ReadString(ASection, AKey, "");
  if (text.empty()) return ADefault;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Trailing text such as "12abc", no digits at all, or a value out of range gives the default,
  // never a partial number.
  if (errno != 0 || end == text.c_str() || *end != '\0') return ADefault;
  return v;
}

void TIniFile::WriteString(const std::string& ASection, const std::string& AKey, const std::string& AValue) {
  auto lines = Load();
  const std::string entry = AKey + "=" + AValue;
  bool inSection = false;
  std::ptrdiff_t sectionEnd = -1; // index after the last line of the section
  std::string name, key, value;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (SectionName(lines[i], name)) {
      // Stops at the first header after the matching section, so only the first section of that
      // name is edited.
      if (inSection) break;
      inSection = SameText(name, ASection);
      if (inSection) sectionEnd = static_cast<std::ptrdiff_t>(i + 1);
      continue;
    }
    if (!inSection) continue;
    if (KeyValue(lines[i], key, value) && SameText(key, AKey)) {
      lines[i] = entry;
      Save(lines);
      return;
    }
    // sectionEnd follows the last non-blank line. Example: "[A]", "x=1", "", "[B]" gives 2, and
    // the entry goes in before the blank line.
    if (!Trim(lines[i]).empty()) sectionEnd = static_cast<std::ptrdiff_t>(i + 1);
  }
  if (sectionEnd < 0) {
    // No such section exists, so a new one is appended at the end of the file with the entry under
    // it.
    lines.push_back("[" + ASection + "]");
    lines.push_back(entry);
  } else {
    lines.insert(lines.begin() + sectionEnd, entry);
  }
  Save(lines);
}

void TIniFile::WriteInteger(const std::string& ASection, const std::string& AKey, long long AValue) {
  WriteString(ASection, AKey, std::to_string(AValue));
}

} // namespace velmoran::platform
