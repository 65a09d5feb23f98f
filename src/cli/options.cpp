/*
 * Turns a command's argument list into option values keyed by long name, plus operands, following
 * the specs the command passes in. ParseOptions walks the arguments once and finds each long or
 * short option by a linear search of the specs. It stores every value under the spec's long name,
 * so Has and Last only ever look up long names. An unknown option goes through Unknown, which
 * searches a fixed table of every command's options to name the command that takes it. Every error
 * is thrown as TUsageError.
 */
#include "cli/options.h"

#include "cli/commands.h"

namespace velmoran::cli {

// A flag stores one empty string per use, so Last returns "" for a flag that was given; only an
// option that was never given falls back to ADefault.
std::string TParsedOptions::Last(const std::string& ALong, const std::string& ADefault) const {
  const auto it = Values.find(ALong);
  return it == Values.end() || it->second.empty() ? ADefault : it->second.back();
}

namespace {

// The options of every command, to tell a user who gave one to the wrong
// command which one takes it.
std::string CommandTaking(const std::string& ALong, char AShort) {
  struct TKnown {
    const char* Long;
    char Short;
    const char* Command;
  };
  static const TKnown known[] = {
      {"to", 't', "recover"},       {"all", 'a', "recover"},    {"good-only", 'g', "recover"},
      {"record", 'r', "recover"},   {"flat", 0, "recover"},     {"on-conflict", 0, "recover"},
      {"keep-times", 0, "recover"}, {"yes", 'y', "recover"},    {"quiet", 'q', "recover"},
      {"no-keep-times", 0, "recover"}, {"report", 0, "recover"}, {"streams", 0, "recover"},
      {"verbose", 'v', "recover"},  {"mask", 'm', "scan"},      {"format", 'f', "scan"},
      {"partition", 'p', "scan"},
  };
  // The first entry whose long or short name matches wins; a short of 0 never matches because
  // AShort 0 is excluded.
  for (const auto& k : known)
    if ((!ALong.empty() && ALong == k.Long) || (AShort != 0 && AShort == k.Short)) return k.Command;
  return {};
}

std::string Unknown(const std::string& ACommand, const std::string& AShown, const std::string& ALong, char AShort) {
  const std::string owner = CommandTaking(ALong, AShort);
  // Gives the plain message when no table entry takes the option, when no command name was passed,
  // or when the owner is the command itself: "-f" given to recover gives "-f is not an option of
  // 'recover'; it is one of 'velmoran scan'".
  if (owner.empty() || ACommand.empty() || owner == ACommand) return "unknown option " + AShown;
  return AShown + " is not an option of '" + ACommand + "'; it is one of 'velmoran " + owner + "'";
}

} // namespace

TParsedOptions ParseOptions(const std::vector<std::string>& AArgs, const std::vector<TOptionSpec>& ASpecs,
                            const std::string& ACommand) {
  TParsedOptions out;
  auto byLong = [&](const std::string& name) -> const TOptionSpec* {
    for (const auto& s : ASpecs)
      if (s.Long == name) return &s;
    return nullptr;
  };
  auto byShort = [&](char c) -> const TOptionSpec* {
    for (const auto& s : ASpecs)
      if (s.Short == c) return &s;
    return nullptr;
  };
  for (std::size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& a = AArgs[i];
    // Everything after "--" is an operand, even an argument that begins with "-".
    if (a == "--") {
      out.Operands.insert(out.Operands.end(), AArgs.begin() + static_cast<std::ptrdiff_t>(i) + 1, AArgs.end());
      break;
    }
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      const auto eq = a.find('=');
      // The name ends at the first '=', so "--to=a=b" gives name "to" and value "a=b".
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const TOptionSpec* spec = byLong(name);
      if (!spec) throw TUsageError{Unknown(ACommand, "--" + name, name, 0)};
      if (!spec->TakesValue) {
        if (eq != std::string::npos) throw TUsageError{"--" + name + " takes no value"};
        out.Values[name].emplace_back();
      } else if (eq != std::string::npos) {
        out.Values[name].push_back(a.substr(eq + 1));
      } else {
        // The next argument is taken as the value even if it looks like an option: "--to --all"
        // sets "to" to "--all".
        if (i + 1 >= AArgs.size()) throw TUsageError{"--" + name + " needs a value"};
        out.Values[name].push_back(AArgs[++i]);
      }
      continue;
    }
    // A lone "-" is too short to be an option, so it is kept as an operand.
    if (a.size() > 1 && a[0] == '-') {
      // Letters are read as flags until one takes a value: "-qtDIR" gives quiet and to=DIR, while
      // "-qt" followed by "DIR" takes the next argument.
      for (std::size_t k = 1; k < a.size(); ++k) {
        const TOptionSpec* spec = byShort(a[k]);
        if (!spec) throw TUsageError{Unknown(ACommand, std::string("-") + a[k], "", a[k])};
        if (!spec->TakesValue) {
          out.Values[spec->Long].emplace_back();
          continue;
        }
        if (k + 1 < a.size()) {
          out.Values[spec->Long].push_back(a.substr(k + 1));
        } else {
          if (i + 1 >= AArgs.size()) throw TUsageError{std::string("-") + a[k] + " needs a value"};
          out.Values[spec->Long].push_back(AArgs[++i]);
        }
        // The value used up the rest of this argument (or the next one), so no more letters are
        // read.
        break;
      }
      continue;
    }
    out.Operands.push_back(a);
  }
  return out;
}

} // namespace velmoran::cli
