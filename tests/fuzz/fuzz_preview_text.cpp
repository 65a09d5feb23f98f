// What the preview makes of a file's first bytes: text in the encoding they
// seem to be in, with stretches of damage placed in it, hex lines, and the
// kind their signature tells. The first bytes also choose the stretches.
#include <QByteArrayView>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "recovery/item_filter.h"
#include "wizard/preview_text.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::pair<std::int64_t, std::int64_t>> damaged;
  for (std::size_t i = 0; i + 1 < size && i < 8; i += 2)
    damaged.emplace_back(static_cast<std::int64_t>(data[i]) * 97 % static_cast<std::int64_t>(size + 1),
                         static_cast<std::int64_t>(data[i + 1]) * 131 - 1000);
  const QByteArrayView view(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  for (const bool cut : {false, true}) wizard::DecodeText(view, cut, damaged);
  const std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data),
                                     reinterpret_cast<const std::byte*>(data) + size);
  wizard::HexLines(bytes, 4096);
  KindOfContent(bytes);
  return 0;
}
