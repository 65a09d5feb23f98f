// Names and paths as the command line prints them and reads them back.
//
// Printed form: the path through the browse tree, parts joined by "\", the
// drive ("C:") or "???" first, as UTF-8, made safe for a terminal by
// TerminalText; a name that is not valid UTF-16 (an unpaired surrogate) has
// U+FFFD in its place.
// Every printed path is accepted back as it is printed; --record selects a
// file exactly whatever its name.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recovery/recycle_bin.h"
#include "recovery/recovery_context.h"

namespace velmoran::cli {

// Text from a volume as a terminal may show it: characters that could act
// on the terminal or turn what follows around are escaped, the same way in
// every command: C0 controls and DEL as \xNN, C1 controls and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069) as \uNNNN, bytes that are not UTF-8 as \xNN. The
// escapes are also valid inside a JSON string.
std::string TerminalText(std::string_view AUtf8);
std::string Printable(std::u16string_view AName);

// Finds tree nodes by the paths a person types: the printed form, the form
// with raw control characters (what `jq -r` gives), "/"-separated paths
// from the volume root ("docs/a.txt", "/docs/a.txt"), paths under "???" with
// either separator, and any drive letter before ":\".
// Letters match in either case, as NTFS names do; when two deleted files
// differ only in case, Find raises TUsageError asking for the exact spelling.
class TPathIndex {
public:
  // ARecycled: files of the Recycle Bin, found by their original paths too.
  TPathIndex(const PExList& ATree, const std::string& ADrive,
             const std::unordered_map<PItemInfo, TRecycleInfo>* ARecycled = nullptr);
  PTreeItemInfo Find(const std::string& APath) const;

private:
  PTreeItemInfo FindExactly(const std::string& APath) const;
  std::unordered_map<std::string, PTreeItemInfo> FByPath;
  // By the case-folded form: the node, and the printed paths of every node
  // that folds the same (more than one: ambiguous).
  struct TFolded {
    PTreeItemInfo Node = nullptr;
    std::vector<std::string> Paths;
  };
  std::unordered_map<std::string, TFolded> FByFolded;
  std::string FDrive;
};

// "12", "40-45", "3,7,100-131": inclusive ranges; raises TUsageError.
std::vector<std::pair<std::int64_t, std::int64_t>> ParseRecordRanges(const std::string& AText);

} // namespace velmoran::cli
