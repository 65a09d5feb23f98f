/*
 * Wraps each single-value registry read or write in ThreeLevels, which makes a registry object,
 * opens the key and runs one lambda on it. ThreeLevels turns an exception at any stage into false,
 * with an optional silent log line. The public getters start from a default or zero and keep it
 * when anything fails. A second group works on a registry object the caller has already opened: it
 * converts hex text to binary values and back, handles UTF-16 text stored either as a string or as
 * little-endian binary data, and finds a value name by a four-character slice. HexToInt turns each
 * hex pair into a byte.
 */
#include "common/registry_utils.h"

#include "platform/ascii.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "common/error_message.h"
#include "common/text.h"

namespace velmoran {
namespace {

using platform::TRegDataType;
using Text = std::optional<std::string>;

// A level given std::nullopt fails without any log line.
void Log(const Text& AText) {
  if (AText) ReportError(edsSilent, AID_Common_Forms, 1, *AText);
}

// The three levels of every value operation: the registry object (level 3),
// the key (level 2) and the value (level 1). A failure at a level logs that
// level's text, if it has one, and ends the operation; false then.
bool ThreeLevels(TRegRoot ARoot, const std::string& AKey, bool AWrite, bool ACreate, const Text& L1, const Text& L2,
                 const Text& L3, const std::function<void(TRegistry&)>& AOp, bool ACloseKey) {
  // The outer catch also covers constructing TRegistry, the CloseKey call, and anything thrown
  // while logging the L1 or L2 text.
  try {
    TRegistry reg(AWrite);
    bool opened = false;
    try {
      reg.SetRootKey(ARoot);
      opened = reg.OpenKey(AKey, ACreate);
    } catch (...) {
      Log(L2);
      return false;
    }
    // A key that cannot be opened, without an exception, ends the operation with false and no log
    // line.
    if (!opened) return false;
    try {
      AOp(reg);
    } catch (...) {
      Log(L1);
      return false;
    }
    // Callers that pass false make no explicit CloseKey call.
    if (ACloseKey) reg.CloseKey();
    return true;
  } catch (...) {
    Log(L3);
    return false;
  }
}

} // namespace

std::string RegistryUtils::GetStrValueDef(const std::string& key, const std::string& value, const std::string& sDefault,
                                          TRegRoot aRoot) {
  // Any failure leaves result at sDefault, because it is assigned only after a successful read.
  std::string result = sDefault;
  ThreeLevels(aRoot, key, false, true, "[GetStrValue] can't get value: " + value + " of key: " + key,
              "[GetStrValue] can't open key: " + key, "[GetStrValue]", [&](TRegistry& reg) {
                // The existence check means a missing value keeps the default and logs nothing.
                if (reg.ValueExists(value)) result = reg.ReadString(value);
              }, false);
  return result;
}

std::string RegistryUtils::GetStrValue(const std::string& key, const std::string& value, TRegRoot aRoot) {
  return GetStrValueDef(key, value, "", aRoot);
}

void RegistryUtils::SetStrValue(const std::string& key, const std::string& name, const std::string& value,
                                TRegRoot aRoot) {
  ThreeLevels(aRoot, key, true, true, " r.02004", " r.02005", " r.02006",
              [&](TRegistry& reg) { reg.WriteString(name, value); }, true);
}

// This getter has no log texts at all, so every failure is silent; unlike the other getters, it
// calls CloseKey.
bool RegistryUtils::GetBoolValueDef(const std::string& key, const std::string& value, bool Default, TRegRoot aRoot) {
  bool result = Default;
  ThreeLevels(aRoot, key, false, true, std::nullopt, std::nullopt, std::nullopt, [&](TRegistry& reg) {
    if (reg.ValueExists(value)) result = reg.ReadBool(value);
  }, true);
  return result;
}

bool RegistryUtils::GetBoolValue(const std::string& key, const std::string& value, TRegRoot aRoot) {
  bool result = false;
  // This read has no existence check, so a missing value depends on ReadBool. If ReadBool throws,
  // " r.03004" is logged and false is returned.
  ThreeLevels(aRoot, key, false, true, " r.03004", " r.03005", " r.03006",
              [&](TRegistry& reg) { result = reg.ReadBool(value); }, false);
  return result;
}

void RegistryUtils::SetBoolValue(const std::string& key, const std::string& name, bool value, TRegRoot aRoot) {
  ThreeLevels(aRoot, key, true, true, " r.04004", " r.04005", " r.04006",
              [&](TRegistry& reg) { reg.WriteBool(name, value); }, true);
}

std::int32_t RegistryUtils::GetIntegerValueDef(const std::string& key, const std::string& value, std::int32_t DefValue,
                                               TRegRoot aRoot) {
  std::int32_t result = DefValue;
  // Only a failure of the registry object is logged; key and value failures are silent.
  ThreeLevels(aRoot, key, false, true, std::nullopt, std::nullopt, " r.03006_int", [&](TRegistry& reg) {
    if (reg.ValueExists(value)) result = reg.ReadInteger(value);
  }, false);
  return result;
}

std::int32_t RegistryUtils::GetIntegerValue(const std::string& key, const std::string& value, TRegRoot aRoot) {
  std::int32_t result = 0;
  ThreeLevels(aRoot, key, false, true, " r.03004_int key : " + key + " , value : " + value, " r.03005_int",
              " r.03006_int", [&](TRegistry& reg) { result = reg.ReadInteger(value); }, false);
  return result;
}

std::int32_t RegistryUtils::GetIntegerValueReadOnly(const std::string& key, const std::string& value, TRegRoot aRoot) {
  std::int32_t result = 0;
  ThreeLevels(aRoot, key, false, false, " r.03004_int", " r.03005_int", " r.03006_int", [&](TRegistry& reg) {
    if (!reg.ValueExists(value)) throw platform::ERegistryException("missing");
    result = reg.ReadInteger(value);
  }, false);
  return result;
}

void RegistryUtils::SetIntegerValue(const std::string& key, const std::string& name, std::int32_t value,
                                    TRegRoot aRoot) {
  ThreeLevels(aRoot, key, true, true, " r.04004_int key : " + key + " , name : " + name, " r.04005_int",
              " r.04006_int", [&](TRegistry& reg) { reg.WriteInteger(name, value); }, true);
}

bool RegistryUtils::TestValue(const std::string& key, const std::string& value, TRegRoot aRoot) {
  bool result = false;
  // The result is false both when the value is absent and when the key cannot be opened.
  ThreeLevels(aRoot, key, false, true, " r.03004", " r.03005", " r.03006",
              [&](TRegistry& reg) { result = reg.ValueExists(value); }, false);
  return result;
}

bool RegistryUtils::FindKey_Classes(const std::string& key) {
  // The lambda cannot throw, so the result is true exactly when the key opened; the level-1 text
  // is never used.
  return ThreeLevels(TRegRoot::ClassesRoot, key, false, false, std::nullopt, "[FindKey_Classes] can't open key: " + key,
                     "[FindKey_Classes]", [](TRegistry&) {}, false);
}

bool RegistryUtils::RegistryIsExistValue(TRegistry& Reg, const std::string& sValueName) {
  return Reg.ValueExists(sValueName);
}

std::string RegistryUtils::ReadBinStr(TRegistry& Reg, const std::string& KeyName) {
  // Each byte becomes two upper-case digits, high nibble first: 0x3A gives "3A".
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : Reg.ReadBinaryData(KeyName)) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

namespace {
std::vector<std::uint8_t> HexBytes(const std::string& value) {
  std::vector<std::uint8_t> bytes;
  // The text is read in pairs and an odd last character is dropped: "ABC" gives the single byte
  // 0xAB. A non-hex pair makes HexToInt return -1, which the cast turns into 0xFF.
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(HexToInt(value.substr(i, 2))));
  return bytes;
}
} // namespace

void RegistryUtils::WriteBinStr(TRegistry& Reg, const std::string& KeyName, const std::string& value) {
  Reg.WriteBinaryData(KeyName, HexBytes(value));
}

void RegistryUtils::AppendBinStr(TRegistry& Reg, const std::string& KeyName, const std::string& value) {
  // The stored bytes are read first, and the combined value is written back whole.
  auto bytes = Reg.ReadBinaryData(KeyName);
  const auto more = HexBytes(value);
  bytes.insert(bytes.end(), more.begin(), more.end());
  Reg.WriteBinaryData(KeyName, bytes);
}

std::u16string RegistryUtils::ReadWideStr(TRegistry& Reg, const std::string& KeyName) {
  switch (Reg.GetDataType(KeyName)) {
  case TRegDataType::String: return ToUtf16(Reg.ReadString(KeyName));
  case TRegDataType::ExpandString:
  case TRegDataType::Integer: return {};
  default: {
    std::u16string out;
    if (Reg.GetDataType(KeyName) != TRegDataType::Binary) return out;
    const auto bytes = Reg.ReadBinaryData(KeyName);
    // The bytes are read as little-endian pairs: 41 00 42 00 gives u"AB". An odd last byte is
    // ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) out += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    while (!out.empty() && out.back() <= u' ') out.pop_back();
    return out;
  }
  }
}

void RegistryUtils::WriteWideStr(TRegistry& Reg, const std::string& KeyName, const std::u16string& value) {
  const TRegDataType type = Reg.GetDataType(KeyName);
  // Values of these types are left untouched, with no error.
  if (type == TRegDataType::ExpandString || type == TRegDataType::Integer) return;
  if (type == TRegDataType::String) {
    Reg.WriteString(KeyName, ToUtf8(value));
    return;
  }
  std::vector<std::uint8_t> bytes;
  // At most 4095 characters are written, so with the two-byte terminator the value is at most
  // 4095*2+2 = 8192 bytes.
  const std::size_t n = std::min<std::size_t>(value.size(), 4095);
  for (std::size_t i = 0; i < n; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(value[i] & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value[i] >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  Reg.WriteBinaryData(KeyName, bytes);
}

std::string RegistryUtils::GetKeyNameByMask(TRegistry& Reg, const std::string& KeyMask) {
  for (const auto& name : Reg.GetValueNames())
    if (name.size() >= 8 && name.substr(4, 4) == KeyMask) return name;
  return {};
}

std::int64_t HexToInt(const std::string& AText) {
  try {
    std::int64_t v = 0;
    for (char c : AText) {
      const char u = platform::AsciiUpper(c);
      int d;
      if (u >= '0' && u <= '9') d = u - '0';
      else if (u >= 'A' && u <= 'F') d = u - 'A' + 10;
      else {
        ReportError(edsSilent, AID_Common_Forms, 1, std::string("[HexToInt] incorrect char ") + c);
        return -1;
      }
      // Digits accumulate high first: "1f" gives 1*16+15 = 31.
      v = v * 16 + d;
    }
    return v;
  } catch (...) {
    ReportError(edsSilent, AID_Common_Forms, 1, "[HexToInt] " + AText);
    return -1;
  }
}

} // namespace velmoran
