// Settings files of sections and keys ("[Section]", "Key=Value"), read and
// written the way programs have long used them: sections and keys are found
// without regard to ASCII case, a missing value gives the caller's default,
// and writing a key replaces it in place and keeps the rest of the file,
// comments included. Every write replaces the file atomically.
#pragma once

#include <string>
#include <vector>

namespace velmoran::platform {

class TIniFile {
public:
  explicit TIniFile(std::string AFileName);
  const std::string& FileName() const { return FFileName; }

  std::string ReadString(const std::string& ASection, const std::string& AKey, const std::string& ADefault) const;
  long long ReadInteger(const std::string& ASection, const std::string& AKey, long long ADefault) const;
  // Raises std::runtime_error when the file cannot be written.
  void WriteString(const std::string& ASection, const std::string& AKey, const std::string& AValue);
  void WriteInteger(const std::string& ASection, const std::string& AKey, long long AValue);

private:
  std::vector<std::string> Load() const;
  void Save(const std::vector<std::string>& ALines) const;

  std::string FFileName;
};

} // namespace velmoran::platform
