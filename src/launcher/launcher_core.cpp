/*
 * Holds the launcher's checks that need no window: comparing dotted versions, vetting file names,
 * addresses and hosts, reading its switches and settings file, and converting splash pixels. It
 * also pulls settings.xml out of a ZIP archive with libzip and checks an Ed25519 signature with
 * OpenSSL. Only TCommandLine keeps state between calls, caching the answers that ChooseDataPlace
 * asks for.
 */
#include "launcher/launcher_core.h"

#include "platform/target_files.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <openssl/evp.h>
#include <zip.h>

#include "platform/private_profile.h"

namespace velmoran::launcher {
namespace {

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The first dotted component of AText as a number (0 when it is empty or no
// number), removed together with the "." after it.
long long TakeComponent(std::string& AText) {
  // Text without a dot is taken whole and leaves AText empty, so later calls give 0.
  const auto dot = AText.find('.');
  const std::string part = AText.substr(0, dot);
  AText = dot == std::string::npos ? std::string() : AText.substr(dot + 1);
  long long value = 0;
  const char* end = part.data() + part.size();
  const auto [ptr, ec] = std::from_chars(part.data(), end, value);
  // Anything that is not wholly a number counts as 0: "3a" and "" both give 0, and so does a value
  // out of long long's range.
  return ec == std::errc() && ptr == end ? value : 0;
}

// Strict base64 (with or without padding); nothing for anything else.
std::optional<std::string> DecodeBase64(const std::string& AText) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = Trim(AText);
  while (!text.empty() && text.back() == '=') text.pop_back();
  // One leftover character holds only 6 bits, too few for a byte. Two or three leftover characters
  // give 1 or 2 bytes, and their spare low bits are dropped.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

} // namespace

int CompareVersions(const std::string& ALocal, const std::string& ARemote) {
  std::string local = Trim(ALocal), remote = Trim(ARemote);
  // An empty local version makes any remote one newer, even an empty one. An empty remote version
  // is older than any local one.
  if (local.empty()) return 1;
  if (remote.empty()) return -1;
  for (int pass = 0; pass < 4; ++pass) {
    // Components compare as numbers, so "1.2.10" against "1.2.9" finds 10 > 9 and gives -1.
    // Components after the fourth are ignored, and missing ones count as 0, so "1.2" equals
    // "1.2.0".
    const long long l = TakeComponent(local), r = TakeComponent(remote);
    if (l != r) return r > l ? 1 : -1;
  }
  return 0;
}

std::string ExtractURLFileName(const std::string& AUrl) {
  const auto at = AUrl.find_last_of("/:");
  return at == std::string::npos ? AUrl : AUrl.substr(at + 1);
}

bool IsPlainFileName(const std::string& AName) { return AName.size() <= 255 && platform::IsSingleName(AName); }

bool IsHttpsAddress(const std::string& AUrl) {
  constexpr std::string_view kScheme = "https://";
  if (AUrl.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(AUrl[i])) != kScheme[i]) return false;
  const char first = AUrl[kScheme.size()];
  return first != '/' && first != '?' && first != '#' && first != ':';
}

bool IsPlainHost(const std::string& AHost) {
  const auto colon = AHost.find(':');
  const std::string name = AHost.substr(0, colon);
  // The part before the first colon is the host name; an empty name, or one starting with "-" or
  // ".", is refused.
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }))
    return false;
  if (colon == std::string::npos) return true;
  const std::string port = AHost.substr(colon + 1);
  // A colon needs one to five digits after it: "host:443" passes, "host:" does not.
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::uint8_t> MakePremultipliedBitmap(const std::uint8_t* ARgba, int AWidth, int AHeight,
                                                  std::size_t AStride) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(AWidth) * static_cast<std::size_t>(AHeight) * 4);
  for (int y = 0; y < AHeight; ++y) {
    const std::uint8_t* in = ARgba + static_cast<std::size_t>(y) * AStride;
    std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(AWidth) * 4;
    for (int x = 0; x < AWidth; ++x, in += 4, row += 4) {
      const double factor = in[3] / 255.0;
      // Premultiplies and swaps RGBA to BGRA. With A = 128, a red of 200 becomes trunc(200 * 128 /
      // 255) = trunc(100.39) = 100.
      row[0] = static_cast<std::uint8_t>(std::trunc(in[2] * factor)); // blue
      row[1] = static_cast<std::uint8_t>(std::trunc(in[1] * factor)); // green
      row[2] = static_cast<std::uint8_t>(std::trunc(in[0] * factor)); // red
      row[3] = in[3];
    }
  }
  return out;
}

bool TCommandLine::IsServiceMode() {
  if (!FServiceMode)
    FServiceMode = std::find(FArguments.begin() + (FArguments.empty() ? 0 : 1), FArguments.end(), "-service") !=
                   FArguments.end();
  return *FServiceMode;
}

std::string TCommandLine::GetFileNameParamDir() {
  if (FFileNameDir.empty())
    for (std::size_t i = 1; i + 1 < FArguments.size(); ++i)
      if (FArguments[i] == "-filename") {
        FFileNameDir = FolderPart(FArguments[i + 1]);
        break;
      }
  return FFileNameDir;
}

std::string FolderPart(const std::string& APath) {
  const auto slash = APath.rfind('/');
  return slash == std::string::npos ? std::string() : APath.substr(0, slash + 1);
}

TDataPlace ChooseDataPlace(TCommandLine& ACommandLine, const std::string& ADefaultFolder) {
  if (!ACommandLine.IsServiceMode()) return {ADefaultFolder, "Err.log"};
  // The folder part keeps its trailing "/", so "/srv/app/a.dat" gives "/srv/app/logs". Without
  // "-filename" the folder is plain "logs".
  return {ACommandLine.GetFileNameParamDir() + "logs", "service.log"};
}

std::optional<std::string> ExtractSettingsXml(std::string_view AArchive, const std::string& APassword,
                                              std::size_t AMaxBytes) {
  zip_error_t error;
  zip_error_init(&error);
  // With 0 as the last argument the source does not free AArchive's bytes, which must stay alive
  // until this function returns.
  zip_source_t* source = zip_source_buffer_create(AArchive.data(), AArchive.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    // The archive takes over the source only once it opens, so on failure the source is freed
    // here.
    zip_source_free(source);
    return std::nullopt;
  }
  const std::unique_ptr<zip_t, void (*)(zip_t*)> closer(archive, [](zip_t* z) { zip_discard(z); });
  if (!APassword.empty()) zip_set_default_password(archive, APassword.c_str());
  const zip_int64_t index = zip_name_locate(archive, "settings.xml", 0);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) return std::nullopt;
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > AMaxBytes) return std::nullopt;
  // Only what the archive may hold: stored or deflated, plain or with the
  // traditional encryption. (Other methods are refused here, before the
  // ZIP library's own refusal, which leaks in the versions that ship.)
  if (!(stat.valid & ZIP_STAT_ENCRYPTION_METHOD) || !(stat.valid & ZIP_STAT_COMP_METHOD) ||
      (stat.encryption_method != ZIP_EM_NONE && stat.encryption_method != ZIP_EM_TRAD_PKWARE) ||
      (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
    return std::nullopt;
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) return std::nullopt;
  const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fileCloser(file, zip_fclose);
  // The stored size may lie: never more than the bound is read.
  std::string text(AMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const zip_int64_t n = zip_fread(file, text.data() + got, text.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > AMaxBytes) return std::nullopt;
  text.resize(got);
  return text;
}

bool VerifySignature(std::string_view AData, const std::string& ASignature, const std::string& APublicKey) {
  const auto signature = DecodeBase64(ASignature);
  const auto key = DecodeBase64(APublicKey);
  // An Ed25519 signature is 64 bytes and a raw public key 32; other lengths are refused before
  // OpenSSL is called.
  if (!signature || !key || signature->size() != 64 || key->size() != 32) return false;
  const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                  key->size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named, since Ed25519 verifies the whole message in one step, which
  // EVP_DigestVerify then does.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(AData.data()), AData.size()) == 1;
}

TLauncherSettings TLauncherSettings::Load(const std::string& AFileName) {
  const platform::TIniFile ini(AFileName);
  TLauncherSettings s;
  s.Host = Trim(ini.ReadString("Update", "Host", ""));
  // The password is read without trimming, so leading or trailing spaces in it count; the other
  // values are trimmed.
  s.ArchivePassword = ini.ReadString("Update", "ArchivePassword", "");
  s.PublicKey = Trim(ini.ReadString("Update", "PublicKey", ""));
  s.CABundle = Trim(ini.ReadString("Update", "CABundle", ""));
  return s;
}

} // namespace velmoran::launcher
