/*
 * Turns a UTF-16 name read from a volume into one UTF-8 path component, and chooses the stricter
 * Windows rules when the target folder's file system is one of the listed FAT, exFAT, NTFS or FUSE
 * types. MakeTargetName converts the name, replaces forbidden bytes with '_', fixes trailing dots
 * and spaces, guards empty and dot names, and last cuts the result to MaxBytes keeping the
 * extension. AChanged records whether any step altered the name.
 */
#include "recovery/target_names.h"

#include <sys/vfs.h>

#include "common/text.h"
#include "platform/paths.h"

namespace velmoran {
namespace {

constexpr std::size_t kMaxExtensionBytes = 32;

// False only for UTF-8 continuation bytes, which have the form 10xxxxxx.
bool IsLeadingByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Cuts UTF-8 text to at most n bytes without splitting a character.
std::string CutUtf8(const std::string& s, std::size_t n) {
  // s[n] is the first byte dropped; n steps back while that byte is a continuation byte. Example:
  // "aé" (61 C3 A9) cut to 2 gives "a".
  if (s.size() <= n) return s;
  while (n > 0 && !IsLeadingByte(s[n])) --n;
  return s.substr(0, n);
}

} // namespace

TTargetNameRules TargetNameRulesFor(const std::string& AFolder) {
  TTargetNameRules rules;
  struct statfs fs {};
  // If statfs fails, the default rules are kept.
  if (::statfs(platform::NearestExistingFolder(AFolder).c_str(), &fs) == 0) {
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44:     // FAT
    case 0x2011BAB0: // exFAT
    case 0x5346544e: // NTFS (kernel drivers)
    case 0x7366746e: // NTFS3
    case 0x65735546: // FUSE, as ntfs-3g and exfat-fuse mount
      rules.WindowsNames = true;
      break;
    default: break;
    }
  }
  return rules;
}

std::string MakeTargetName(const std::u16string& AName, const TTargetNameRules& ARules, bool& AChanged) {
  // UTF-8, with U+FFFD for unpaired surrogates.
  std::string name = ToUtf8(AName);
  // Only unpaired surrogates change in the conversion.
  AChanged = false;
  // A high surrogate followed by a low one is a pair and is stepped over; any other surrogate is
  // unpaired.
  for (std::size_t i = 0; i < AName.size(); ++i) {
    const char16_t c = AName[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < AName.size() && AName[i + 1] >= 0xDC00 && AName[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AChanged = true;
      break;
    }
  }
  // Every byte of a multibyte character is 0x80 or above, so only ASCII bytes can match and
  // characters stay whole.
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    bool bad = c == '/' || u < 0x20 || u == 0x7F;
    if (ARules.WindowsNames) bad = bad || std::string_view("\\:*?\"<>|").find(c) != std::string_view::npos;
    if (bad) {
      c = '_';
      AChanged = true;
    }
  }
  if (ARules.WindowsNames) {
    // Trailing dots and spaces are replaced, not removed, so the name never becomes empty: "a. "
    // gives "a__".
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
      name.back() = '_';
      AChanged = true;
    }
  }
  // "" becomes "_", and ".." becomes "_..".
  if (name.empty() || name == "." || name == "..") {
    name = "_" + name;
    AChanged = true;
  }
  if (name.size() > ARules.MaxBytes) {
    std::string extension;
    const auto dot = name.rfind('.');
    // The extension is kept only when its dot is not the first byte and it is at most 32 bytes
    // long, dot included.
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) extension = name.substr(dot);
    // Example: with MaxBytes 255, a 300-byte "….txt" keeps ".txt" and its stem is cut to at most
    // 251 bytes.
    name = CutUtf8(name.substr(0, name.size() - extension.size()), ARules.MaxBytes - extension.size()) + extension;
    AChanged = true;
  }
  return name;
}

} // namespace velmoran
