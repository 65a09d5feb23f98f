/*
 * Keeps a registry of keys and typed values in the export text format: the constructor loads it
 * whole into memory, and CloseKey writes it back whole. FKeys maps an upper-cased root-and-path id
 * to the key's display path and its values, which are keyed by upper-cased name, so lookups ignore
 * ASCII case. OpenKey must come before any value call. Writes and newly created keys set FDirty,
 * and the next CloseKey, OpenKey or destruction then saves the store.
 */
#include "platform/registry.h"

#include "platform/ascii.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran::platform {
namespace {

std::string Upper(std::string s) { return AsciiUpper(std::move(s)); }

const char* RootName(TRegRoot r) {
  switch (r) {
  case TRegRoot::CurrentUser: return "HKEY_CURRENT_USER";
  case TRegRoot::LocalMachine: return "HKEY_LOCAL_MACHINE";
  case TRegRoot::ClassesRoot: return "HKEY_CLASSES_ROOT";
  }
  return "HKEY_CURRENT_USER";
}

// Leading and trailing backslashes are dropped, so "\Software\" and "Software" give the same id.
std::string Trimmed(std::string path) {
  while (!path.empty() && path.front() == '\\') path.erase(path.begin());
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Parses "name"=… ; a line that does not parse yields a Broken value when
// at least its name can be read.
bool ParseValue(const std::string& line, TRegValue& v) {
  if (line.empty() || line[0] != '"') return false;
  std::size_t i = 1;
  std::string name;
  for (; i < line.size() && line[i] != '"'; ++i) {
    // A backslash escapes the next character of the name: a\"b reads as a"b.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    name += line[i];
  }
  if (i >= line.size()) return false;
  v.Name = name;
  // The value stays Broken unless one of the data forms below parses, so a bad line is kept as a
  // named but unreadable value.
  v.Type = TRegDataType::Broken;
  const std::string rest = line.substr(i + 1);
  if (rest.rfind("=", 0) != 0) return true;
  const std::string data = rest.substr(1);
  auto hexBytes = [&](const std::string& s, std::vector<std::uint8_t>& out) {
    std::size_t p = 0;
    while (p < s.size()) {
      const std::size_t comma = s.find(',', p);
      const std::string b = s.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
      // Each byte must be exactly two hex digits between commas. "0a,ff" gives 10 and 255, while
      // "a,ff" or "0a,,ff" fails the whole list.
      if (b.size() != 2 || !std::isxdigit(static_cast<unsigned char>(b[0])) ||
          !std::isxdigit(static_cast<unsigned char>(b[1])))
        return false;
      out.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
      if (comma == std::string::npos) break;
      p = comma + 1;
    }
    return true;
  };
  if (data.size() >= 2 && data.front() == '"' && data.back() == '"') {
    std::string text;
    for (std::size_t k = 1; k + 1 < data.size(); ++k) {
      // Undoes Quote's escapes; the k + 2 bound keeps a backslash from swallowing the closing
      // quote.
      if (data[k] == '\\' && k + 2 < data.size()) ++k;
      text += data[k];
    }
    v.Type = TRegDataType::String;
    v.Text = text;
  } else if (data.rfind("dword:", 0) == 0 && data.size() == 14) {
    try {
      // stoul throws on text that is not hex, and the catch leaves the value Broken.
      v.Number = static_cast<std::uint32_t>(std::stoul(data.substr(6), nullptr, 16));
      v.Type = TRegDataType::Integer;
    } catch (...) {
    }
  } else if (data.rfind("hex:", 0) == 0) {
    if (hexBytes(data.substr(4), v.Data)) v.Type = TRegDataType::Binary;
  } else if (data.rfind("hex(2):", 0) == 0) {
    std::vector<std::uint8_t> bytes;
    if (hexBytes(data.substr(7), bytes)) {
      for (std::size_t k = 0; k + 1 < bytes.size(); k += 2)
        if (bytes[k] || bytes[k + 1]) v.Text += static_cast<char>(bytes[k]); // ASCII of UTF-16LE
      v.Type = TRegDataType::ExpandString;
    }
  }
  return true;
}

std::string Format(const TRegValue& v) {
  std::string out = Quote(v.Name) + "=";
  char buf[16];
  auto hex = [&](const std::vector<std::uint8_t>& d) {
    std::string s;
    for (std::size_t k = 0; k < d.size(); ++k) {
      std::snprintf(buf, sizeof buf, "%s%02x", k ? "," : "", d[k]);
      s += buf;
    }
    return s;
  };
  switch (v.Type) {
  case TRegDataType::String: return out + Quote(v.Text);
  case TRegDataType::Integer:
    // Eight hex digits, the length ParseValue requires.
    std::snprintf(buf, sizeof buf, "dword:%08x", v.Number);
    return out + buf;
  case TRegDataType::Binary: return out + "hex:" + hex(v.Data);
  case TRegDataType::ExpandString: {
    std::vector<std::uint8_t> d;
    for (char c : v.Text) {
      d.push_back(static_cast<std::uint8_t>(c));
      d.push_back(0);
    }
    // Each character gets a zero high byte, and a two-byte terminator ends the text; ParseValue
    // drops the terminator when reading.
    d.push_back(0);
    d.push_back(0);
    return out + "hex(2):" + hex(d);
  }
  default: return out + "\"\""; // never written
  }
}

} // namespace

std::string TRegistry::StoreFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise $HOME/.config is used, or
  // "/.config" when HOME is unset.
  std::string base = config && *config == '/' ? config : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/") + "/.config";
  return base + "/velmoran/registry.reg";
}

TRegistry::TRegistry(bool AAccessWrite) : FWriteOnly(AAccessWrite) {
  const std::string file = StoreFile();
  std::error_code ec;
  if (std::filesystem::exists(file, ec) && !std::filesystem::is_regular_file(file, ec))
    throw ERegistryException("The registry file cannot be read.");
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A missing file gives an empty registry; a file that exists but cannot be opened raises.
    if (std::filesystem::exists(file, ec)) throw ERegistryException("The registry file cannot be read.");
    return;
  }
  std::string line, id;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string path = line.substr(1, line.size() - 2);
      const auto slash = path.find('\\');
      const std::string root = path.substr(0, slash);
      const std::string key = slash == std::string::npos ? "" : Trimmed(path.substr(slash + 1));
      // Headers with the same id name the same key, so their values merge; the display path is
      // taken from the latest header.
      id = Upper(root) + "\\" + Upper(key);
      FKeys[id].first = key;
      continue;
    }
    TRegValue v;
    // Value lines before any header are ignored, and a later line with the same upper-cased name
    // replaces an earlier one.
    if (!id.empty() && ParseValue(line, v)) FKeys[id].second[Upper(v.Name)] = v;
  }
}

TRegistry::~TRegistry() {
  try {
    CloseKey();
  } catch (...) {
    // A store that cannot be written loses the change; nothing may escape a destructor.
  }
}

bool TRegistry::OpenKey(const std::string& AKey, bool ACanCreate) {
  // Closing first saves the previous changes, so they are written even when this open fails.
  CloseKey();
  const std::string key = Trimmed(AKey);
  // The id uses the root that SetRootKey set, so the root has to be chosen before the key is
  // opened.
  const std::string id = Upper(RootName(FRoot)) + "\\" + Upper(key);
  if (!FKeys.contains(id)) {
    if (!ACanCreate) return false;
    FKeys[id].first = key;
    // A created key is saved on close even with no values, as a bare header.
    FDirty = true;
  }
  FCurrent = AKey;
  FKeyId = id;
  FOpen = true;
  return true;
}

void TRegistry::CloseKey() {
  if (!FDirty) {
    FOpen = false;
    return;
  }
  // The flags are reset before the write, so a failed save raises once and a later close does not
  // try again.
  FDirty = false;
  FOpen = false;
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  // FKeys is ordered by id, so keys are written sorted by upper-cased path, not in the order they
  // were read.
  for (const auto& [id, key] : FKeys) {
    const std::string root = id.substr(0, id.find('\\'));
    text += "\r\n[" + root + (key.first.empty() ? "" : "\\" + key.first) + "]\r\n";
    // Broken values are left out, so saving drops lines that could not be read.
    for (const auto& [upper, v] : key.second)
      if (v.Type != TRegDataType::Broken) text += Format(v) + "\r\n";
  }
  const std::string file = StoreFile();
  // Creates the folder on the first save; a failure here raises std::filesystem::filesystem_error,
  // not ERegistryException.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::string tmp = file + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) throw ERegistryException("The registry file cannot be written.");
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::fchmod(fd, 0600);
  ::close(fd);
  // Renaming the flushed temporary file over the store replaces it in one step; on failure the
  // temporary file is removed.
  if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw ERegistryException("The registry file cannot be written.");
  }
}

TRegistry::TKey* TRegistry::Current() const {
  // Reads and writes reach here without their own check, so they raise when no key is open.
  if (!FOpen) throw ERegistryException("No registry key is open.");
  // operator[] finds an existing entry here, because OpenKey sets FKeyId only to an id in FKeys
  // and no entry is ever removed.
  return &FKeys[FKeyId].second;
}

bool TRegistry::ValueExists(const std::string& AName) const {
  return FOpen && Current()->contains(Upper(AName));
}

TRegDataType TRegistry::GetDataType(const std::string& AName) const {
  if (!FOpen) return TRegDataType::Unknown;
  const auto it = Current()->find(Upper(AName));
  return it == Current()->end() ? TRegDataType::Unknown : it->second.Type;
}

std::vector<std::string> TRegistry::GetValueNames() const {
  std::vector<std::string> names;
  if (FOpen)
    for (const auto& [upper, v] : *Current()) names.push_back(v.Name);
  return names;
}

const TRegValue& TRegistry::Find(const std::string& AName, TRegDataType AType) const {
  // A write-only object refuses every read that goes through Find.
  if (FWriteOnly) throw ERegistryException("The registry key is open for writing only.");
  const auto it = Current()->find(Upper(AName));
  if (it == Current()->end()) throw ERegistryException("Invalid registry value " + AName + ".");
  if (it->second.Type != AType) throw ERegistryException("Invalid data type for " + AName + ".");
  return it->second;
}

std::string TRegistry::ReadString(const std::string& AName) const {
  const auto it = Current()->find(Upper(AName));
  // An ExpandString is returned as its text, so ReadString serves both string types.
  if (it != Current()->end() && it->second.Type == TRegDataType::ExpandString) return it->second.Text;
  return Find(AName, TRegDataType::String).Text;
}
std::int32_t TRegistry::ReadInteger(const std::string& AName) const {
  // The stored 32-bit pattern is read as signed: dword ffffffff gives -1.
  return static_cast<std::int32_t>(Find(AName, TRegDataType::Integer).Number);
}
bool TRegistry::ReadBool(const std::string& AName) const { return ReadInteger(AName) != 0; }
std::vector<std::uint8_t> TRegistry::ReadBinaryData(const std::string& AName) const {
  return Find(AName, TRegDataType::Binary).Data;
}

// Replaces any value whose name matches without regard to case; the new spelling of the name is
// the one saved.
void TRegistry::Put(TRegValue AValue) {
  (*Current())[Upper(AValue.Name)] = std::move(AValue);
  FDirty = true;
}
void TRegistry::WriteString(const std::string& AName, const std::string& AValue) {
  TRegValue v{AName, TRegDataType::String, AValue, 0, {}};
  Put(std::move(v));
}
void TRegistry::WriteInteger(const std::string& AName, std::int32_t AValue) {
  // The signed value is stored as its 32-bit pattern: -1 becomes dword ffffffff.
  TRegValue v{AName, TRegDataType::Integer, {}, static_cast<std::uint32_t>(AValue), {}};
  Put(std::move(v));
}
void TRegistry::WriteBool(const std::string& AName, bool AValue) { WriteInteger(AName, AValue ? 1 : 0); }
void TRegistry::WriteBinaryData(const std::string& AName, const std::vector<std::uint8_t>& AValue) {
  TRegValue v{AName, TRegDataType::Binary, {}, 0, AValue};
  Put(std::move(v));
}

} // namespace velmoran::platform
