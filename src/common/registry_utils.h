// Registry access of both programs: each operation opens its key, reads or
// writes one value and closes again, and swallows every failure, most of
// them after a silent line in the error log.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace velmoran {

using platform::TRegistry;
using platform::TRegRoot;

class RegistryUtils {
public:
  static std::string GetStrValueDef(const std::string& key, const std::string& value, const std::string& sDefault,
                                    TRegRoot aRoot = TRegRoot::CurrentUser);
  static std::string GetStrValue(const std::string& key, const std::string& value, TRegRoot aRoot = TRegRoot::CurrentUser);
  static void SetStrValue(const std::string& key, const std::string& name, const std::string& value,
                          TRegRoot aRoot = TRegRoot::CurrentUser);
  static bool GetBoolValueDef(const std::string& key, const std::string& value, bool Default,
                              TRegRoot aRoot = TRegRoot::CurrentUser);
  static bool GetBoolValue(const std::string& key, const std::string& value, TRegRoot aRoot = TRegRoot::CurrentUser);
  static void SetBoolValue(const std::string& key, const std::string& name, bool value,
                           TRegRoot aRoot = TRegRoot::CurrentUser);
  static std::int32_t GetIntegerValueDef(const std::string& key, const std::string& value, std::int32_t DefValue,
                                         TRegRoot aRoot = TRegRoot::CurrentUser);
  static std::int32_t GetIntegerValue(const std::string& key, const std::string& value,
                                      TRegRoot aRoot = TRegRoot::CurrentUser);
  // The undelete program's read: the key is opened read-only and never
  // made; a missing value logs the bare " r.03004_int".
  static std::int32_t GetIntegerValueReadOnly(const std::string& key, const std::string& value,
                                              TRegRoot aRoot = TRegRoot::CurrentUser);
  static void SetIntegerValue(const std::string& key, const std::string& name, std::int32_t value,
                              TRegRoot aRoot = TRegRoot::CurrentUser);
  static bool TestValue(const std::string& key, const std::string& value, TRegRoot aRoot = TRegRoot::CurrentUser);
  static bool FindKey_Classes(const std::string& key);

  // On an open registry object, without logging.
  static bool RegistryIsExistValue(TRegistry& Reg, const std::string& sValueName);
  static std::string ReadBinStr(TRegistry& Reg, const std::string& KeyName);
  static void WriteBinStr(TRegistry& Reg, const std::string& KeyName, const std::string& value);
  static void AppendBinStr(TRegistry& Reg, const std::string& KeyName, const std::string& value);
  static std::u16string ReadWideStr(TRegistry& Reg, const std::string& KeyName);
  static void WriteWideStr(TRegistry& Reg, const std::string& KeyName, const std::u16string& value);
  static std::string GetKeyNameByMask(TRegistry& Reg, const std::string& KeyMask);
};

// Reads hexadecimal text (either case); -1 after a silent log line for any
// other character; 0 for an empty text.
std::int64_t HexToInt(const std::string& AText);

} // namespace velmoran
