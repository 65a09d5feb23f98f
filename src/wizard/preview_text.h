// The preview's reading of bytes as text: the encoding they are in, if they
// are text at all, and where stretches of bytes fall in the text; and the
// hex lines of anything else. Qt Core only (a fuzz target links it alone).
#pragma once

#include <QByteArrayView>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velmoran::wizard {

struct TPreviewText {
  QString Text;
  QString Encoding; // "UTF-8", "UTF-16 (little-endian)", "ASCII", "Latin-1"
  std::vector<std::pair<int, int>> Damage; // ranges of Text (start, length) for ADamaged
};

// The bytes as text when they are text (a byte-order mark, else valid UTF-8,
// UTF-16 by its zeros, or Latin-1; at most 1 % control characters). ACut:
// the bytes end before the file does, perhaps inside a character. ADamaged:
// byte stretches (offset, length) to find in the text.
std::optional<TPreviewText> DecodeText(QByteArrayView AData, bool ACut,
                                       const std::vector<std::pair<std::int64_t, std::int64_t>>& ADamaged);

// "00000000  48 65 ...  |He...|" lines of 16 bytes, of the first ALimit.
QString HexLines(const std::vector<std::byte>& ABytes, int ALimit);

} // namespace velmoran::wizard
