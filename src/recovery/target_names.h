// Names read from a volume made safe as file names below a target folder.
// They are outside input: a name may hold "/", NUL, control characters or
// unpaired surrogates, may be "." or ".." or empty, or may be too long once
// in UTF-8. Ordinary names pass unchanged.
#pragma once

#include <string>

namespace velmoran {

struct TTargetNameRules {
  // Also refuse what Windows file systems (FAT, exFAT, NTFS) cannot hold:
  // \ : * ? " < > | and a trailing dot or space.
  bool WindowsNames = false;
  std::size_t MaxBytes = 255;
};

// The rules for the file system that holds a folder.
TTargetNameRules TargetNameRulesFor(const std::string& AFolder);

// One valid path component for the name; AChanged tells whether it differs
// from the name as stored. The extension is kept when a name is shortened.
std::string MakeTargetName(const std::u16string& AName, const TTargetNameRules& ARules, bool& AChanged);

} // namespace velmoran
