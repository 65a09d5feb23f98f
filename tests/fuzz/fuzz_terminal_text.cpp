// Names and labels from a volume on their way to a terminal: whatever the
// bytes, what comes out is valid UTF-8 without a control character, a C1
// control or a bidirectional override, and plain text passes unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/names.h"
#include "common/text.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = cli::TerminalText(in);
  // Valid UTF-8 comes back the same through UTF-16.
  if (ToUtf8(ToUtf16(out)) != out) __builtin_trap();
  for (const char16_t c : ToUtf16(out))
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069))
      __builtin_trap();
  bool plain = true;
  for (const char c : in) plain = plain && c >= 0x20 && c < 0x7F;
  if (plain && out != in) __builtin_trap();
  // A name from a volume, as UTF-16 code units.
  const std::u16string name(reinterpret_cast<const char16_t*>(data), size / 2);
  (void)cli::Printable(name);
  return 0;
}
