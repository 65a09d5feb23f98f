// Folder macros: a path may start with the name of a well-known folder
// between two delimiters ("*LOCAL_APPDATA*/Velmoran"). The table knows the
// folder each name stands for on this machine; AnnouncePath expands a macro
// path, DenouncePath writes a path back with the macro that shortens it most.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmoran {

struct TSysPath {
  std::string Name;     // upper case, without delimiters
  std::uint16_t CSIDL;  // the Windows special-folder number it stands for
  std::string Path;     // without a trailing separator; empty when none
};

class TSysPaths {
public:
  // The 50 folders, resolved once, now.
  TSysPaths();
  std::size_t Count() const { return FItems.size(); }
  const TSysPath& Get(std::size_t AIndex) const { return FItems.at(AIndex); }
  void Put(std::size_t AIndex, TSysPath AItem) { FItems.at(AIndex) = std::move(AItem); }

  // Expands a leading macro; a path without the delimiter is returned as it
  // is; a bad or unknown macro gives an empty text.
  std::string AnnouncePath(const std::string& aPath, char NT) const;
  // Replaces the longest matching folder prefix (compared as text, without
  // regard to ASCII case) by its macro; the first entry wins a tie.
  std::string DenouncePath(const std::string& aPath, char NT) const;

  // The process-wide table.
  static const TSysPaths& Instance();

private:
  std::vector<TSysPath> FItems;
};

// The data folder of both programs: "*LOCAL_APPDATA*/Velmoran" expanded.
std::string DataFolder();

} // namespace velmoran
