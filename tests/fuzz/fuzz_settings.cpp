// The launcher's view of what a server hands it: any bytes as the settings
// archive (opened with the archive password, its settings.xml bounded), as
// two version texts, and as a setup with a signature to check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/launcher_core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  using namespace velmoran::launcher;
  const std::string_view bytes(reinterpret_cast<const char*>(AData), ASize);
  if (const auto xml = ExtractSettingsXml(bytes, "plover_MantiX", 4096))
    if (xml->size() > 4096) __builtin_trap();
  const std::size_t cut = bytes.find('\0');
  const std::string local(bytes.substr(0, cut));
  const std::string remote(cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1));
  const int order = CompareVersions(local, remote);
  if (order < -1 || order > 1) __builtin_trap();
  (void)ExtractURLFileName(local);
  (void)IsPlainFileName(remote);
  (void)IsHttpsAddress(local);
  // A signature made of the input can never verify against the key.
  if (VerifySignature(bytes, local, "123N9ai2VrjoM9tv37IN7e5sxOWLPge0pl+DCnXOMZY=") && local.size() < 60) __builtin_trap();
  return 0;
}
