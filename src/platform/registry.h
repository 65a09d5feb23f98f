// A per-user registry of keys and typed values, kept as a text file in the
// user's XDG configuration folder in the export format that Windows users
// know:
//
//   [HKEY_CURRENT_USER\Software\Velmoran]
//   "InstallPath"="/opt/velmoran"
//   "LCID"=dword:00000401
//   "Data"=hex:0a,ff
//
// Keys and value names are found without regard to ASCII case; "\Software"
// and "Software" name the same key. Writes replace the file atomically. A
// line that cannot be read (a file edited by hand) makes only that value
// unreadable: reading it raises, like a value of the wrong type.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmoran::platform {

enum class TRegRoot { CurrentUser, LocalMachine, ClassesRoot };
enum class TRegDataType { Unknown, String, ExpandString, Integer, Binary, Broken };

class ERegistryException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TRegValue {
  std::string Name;
  TRegDataType Type = TRegDataType::Unknown;
  std::string Text;               // String, ExpandString
  std::uint32_t Number = 0;       // Integer
  std::vector<std::uint8_t> Data; // Binary
};

// One registry object: open a key, read and write its values, close.
class TRegistry {
public:
  // AAccessWrite: the object may only write. Raises ERegistryException when
  // the store cannot be read at all.
  explicit TRegistry(bool AAccessWrite = false);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  void SetRootKey(TRegRoot ARoot) { FRoot = ARoot; }
  TRegRoot RootKey() const { return FRoot; }
  // Opens (and with ACanCreate makes) a key; false when it does not exist.
  bool OpenKey(const std::string& AKey, bool ACanCreate);
  void CloseKey();
  const std::string& CurrentPath() const { return FCurrent; }

  bool ValueExists(const std::string& AName) const;
  TRegDataType GetDataType(const std::string& AName) const;
  std::vector<std::string> GetValueNames() const;
  // Reads raise ERegistryException for a missing value or another type.
  std::string ReadString(const std::string& AName) const;
  std::int32_t ReadInteger(const std::string& AName) const;
  bool ReadBool(const std::string& AName) const;
  std::vector<std::uint8_t> ReadBinaryData(const std::string& AName) const;
  void WriteString(const std::string& AName, const std::string& AValue);
  void WriteInteger(const std::string& AName, std::int32_t AValue);
  void WriteBool(const std::string& AName, bool AValue);
  void WriteBinaryData(const std::string& AName, const std::vector<std::uint8_t>& AValue);

  // The file behind the registry of this user.
  static std::string StoreFile();

private:
  using TKey = std::map<std::string, TRegValue>; // by upper-cased value name
  TKey* Current() const;
  const TRegValue& Find(const std::string& AName, TRegDataType AType) const;
  void Put(TRegValue AValue);

  bool FWriteOnly;
  TRegRoot FRoot = TRegRoot::CurrentUser;
  std::string FCurrent;  // the open key, as given
  std::string FKeyId;    // root and upper-cased path: the map key
  bool FOpen = false;
  bool FDirty = false;
  mutable std::map<std::string, std::pair<std::string, TKey>> FKeys; // id -> (display path, values)
};

} // namespace velmoran::platform
