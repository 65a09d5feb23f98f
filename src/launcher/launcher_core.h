// The launcher's rules that need no window: version comparison, the names
// and addresses it accepts, its command-line switches, the splash's pixel
// format, the settings archive, the setup's signature and the launcher's
// own settings file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::launcher {

// -1, 0 or 1: whether the remote version is older, equal or newer than the
// local one. An empty local version makes any remote one newer; up to four
// dotted components are compared as numbers (non-numbers count as 0).
int CompareVersions(const std::string& ALocal, const std::string& ARemote);

// The text after the last "/" or ":" of an address (the whole address when
// it has neither).
std::string ExtractURLFileName(const std::string& AUrl);

// Whether a name read from a download can be a file of the data folder as
// it is: one plain component, not empty, not "." or "..", no "/" or NUL.
bool IsPlainFileName(const std::string& AName);

// Whether an address may be fetched: https only, with a host.
bool IsHttpsAddress(const std::string& AUrl);

// Whether a configured vendor host is a plain "host" or "host:port".
bool IsPlainHost(const std::string& AHost);

// Pixels of an RGBA image (PNG order) as premultiplied BGRA, four bytes a
// pixel, rows without padding: each colour byte times A / 255, the fraction
// cut off.
std::vector<std::uint8_t> MakePremultipliedBitmap(const std::uint8_t* ARgba, int AWidth, int AHeight,
                                                  std::size_t AStride);

// The two switches that move the launcher's files: "-service" and
// "-filename PATH". Both answers are worked out on first use and kept (the
// file-name folder is looked for again until one is found).
class TCommandLine {
public:
  explicit TCommandLine(std::vector<std::string> AArguments) : FArguments(std::move(AArguments)) {}
  bool IsServiceMode();
  std::string GetFileNameParamDir();

private:
  std::vector<std::string> FArguments; // [0] is the program
  std::optional<bool> FServiceMode;
  std::string FFileNameDir;
};

// The folder part of a path: everything up to and including its last "/".
std::string FolderPart(const std::string& APath);

// The data folder and log file name the switches choose; ADefaultFolder is
// the usual data folder.
struct TDataPlace {
  std::string Folder;
  std::string LogFileName;
};
TDataPlace ChooseDataPlace(TCommandLine& ACommandLine, const std::string& ADefaultFolder);

// The bytes of the entry "settings.xml" of a ZIP archive held in memory,
// opened with the password when its entries are encrypted. Empty when the
// archive cannot be read, has no such entry, or the entry is larger than
// AMaxBytes.
std::optional<std::string> ExtractSettingsXml(std::string_view AArchive, const std::string& APassword,
                                              std::size_t AMaxBytes);

// Whether ASignature (base64) is an Ed25519 signature of AData by the key
// APublicKey (base64 of its 32 raw bytes). False for any malformed input.
bool VerifySignature(std::string_view AData, const std::string& ASignature, const std::string& APublicKey);

// The launcher's own settings, from the file shipped beside it.
struct TLauncherSettings {
  std::string Host;            // the vendor's web host; empty: no update server
  std::string ArchivePassword; // opens the settings archive
  std::string PublicKey;       // verifies setups (base64 Ed25519); empty: none is run
  std::string CABundle;        // more trusted certificates (PEM), for a test server or a company proxy
  static TLauncherSettings Load(const std::string& AFileName);
};

constexpr std::size_t kMaxArchiveBytes = 1 << 20;
constexpr std::size_t kMaxSettingsBytes = 1 << 20;
constexpr std::int64_t kMaxSetupBytes = std::int64_t{2} << 30;

} // namespace velmoran::launcher
