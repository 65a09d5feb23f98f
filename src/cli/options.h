// Command-line options the GNU way: "--name value" and "--name=value", short
// options that may be combined ("-qy", "-tDIR", "-t DIR"), and "--" ending
// the options; everything else is an operand.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velmoran::cli {

struct TOptionSpec {
  std::string Long;      // without the leading "--"
  char Short = 0;        // 0: none
  bool TakesValue = false;
};

struct TParsedOptions {
  // Values by long name, in the order given (flags hold one empty value per use).
  std::map<std::string, std::vector<std::string>> Values;
  std::vector<std::string> Operands;

  bool Has(const std::string& ALong) const { return Values.count(ALong) != 0; }
  // The last value given, or ADefault.
  std::string Last(const std::string& ALong, const std::string& ADefault = "") const;
};

// Raises TUsageError for an unknown option (naming the command that takes
// it, when another one of ACommand's siblings does), a missing value or a
// value given to a flag.
TParsedOptions ParseOptions(const std::vector<std::string>& AArgs, const std::vector<TOptionSpec>& ASpecs,
                            const std::string& ACommand = "");

} // namespace velmoran::cli
