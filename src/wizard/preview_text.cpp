/*
 * Turns the preview's bytes into text when they read as text, and into hex lines otherwise. AsText
 * chooses an encoding in turn: by byte order mark, by the share of zero bytes at odd positions, by
 * a strict UTF-8 decode, and finally Latin-1. It then rejects any text with too many control
 * characters. DecodeText maps the file's damaged byte ranges onto character ranges of that text
 * through TextPosition. HexLines prints up to a limit of bytes as offset, hex and printable
 * columns.
 */
#include "wizard/preview_text.h"

#include <QStringDecoder>
#include <algorithm>
#include <string_view>

namespace velmoran::wizard {
namespace {

// The bytes as text, when they are text: its encoding, and where each byte
// range falls in it.
struct TText {
  QString Text;
  QString Encoding;
  // Bom is the number of mark bytes skipped before decoding; Kind tells TextPosition how bytes map
  // to characters.
  int Bom = 0;
  enum { Utf8, Utf16Le, Utf16Be, Latin1 } Kind = Utf8;
};

bool LooksLikeText(const QString& AText) {
  if (AText.isEmpty()) return false;
  qsizetype control = 0;
  for (const QChar c : AText) {
    const char16_t u = c.unicode();
    if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f') || u == 0x7F || u == 0xFFFD) ++control;
  }
  // At most 1% may be control characters: 1000 characters pass with 10 and fail with 11.
  // Replacement characters count too.
  return control * 100 <= AText.size();
}

std::optional<TText> AsText(QByteArrayView AData, bool ACut) {
  const auto decode = [&](QStringConverter::Encoding AEncoding, int ABom) -> std::optional<QString> {
    QStringDecoder decoder(AEncoding, QStringConverter::Flag::Stateless);
    QByteArrayView data = AData.sliced(ABom);
    // A text cut at the preview's end may end inside a character.
    if (ACut && data.size() > 4) data = data.first(data.size() - (AEncoding == QStringConverter::Utf8 ? 3 : 1));
    QString text = decoder.decode(data);
    // Any invalid sequence rejects this encoding.
    if (decoder.hasError()) return std::nullopt;
    return text;
  };
  const auto starts = [&](std::string_view ABom) { return AData.startsWith(QByteArrayView(ABom.data(), ABom.size())); };
  TText t;
  std::optional<QString> text;
  if (starts("\xEF\xBB\xBF")) {
    t = {{}, "UTF-8", 3, TText::Utf8};
    text = decode(QStringConverter::Utf8, 3);
  } else if (starts("\xFF\xFE")) {
    t = {{}, "UTF-16 (little-endian)", 2, TText::Utf16Le};
    text = decode(QStringConverter::Utf16LE, 2);
  } else if (starts("\xFE\xFF")) {
    t = {{}, "UTF-16 (big-endian)", 2, TText::Utf16Be};
    text = decode(QStringConverter::Utf16BE, 2);
  } else {
    qsizetype zeroOdd = 0, high = 0;
    for (qsizetype i = 0; i < AData.size(); ++i) {
      if (i % 2 == 1 && AData[i] == '\0') ++zeroOdd;
      if (static_cast<unsigned char>(AData[i]) >= 0x80) ++high;
    }
    // With no byte order mark, the data are taken as UTF-16 little-endian when at least 60% of the
    // odd-position bytes are zero: 100 bytes need 30 zeros among their 50 odd positions.
    if (AData.size() >= 4 && zeroOdd * 10 >= AData.size() / 2 * 6) {
      t = {{}, "UTF-16 (little-endian)", 0, TText::Utf16Le};
      text = decode(QStringConverter::Utf16LE, 0);
    } else if ((text = decode(QStringConverter::Utf8, 0))) {
      // The data are called ASCII when no byte is 0x80 or above.
      t = {{}, high == 0 ? "ASCII" : "UTF-8", 0, TText::Utf8};
    } else {
      // Latin-1 accepts any bytes, so it comes last, and LooksLikeText still decides.
      t = {{}, "Latin-1", 0, TText::Latin1};
      text = QString::fromLatin1(AData.data(), AData.size());
    }
  }
  if (!text || !LooksLikeText(*text)) return std::nullopt;
  t.Text = std::move(*text);
  return t;
}

// Where byte AOffset of the file falls in the text.
int TextPosition(const TText& AText, QByteArrayView AData, std::int64_t AOffset) {
  // The offset is taken past the byte order mark and clamped into the data.
  const std::int64_t at = std::clamp<std::int64_t>(AOffset - AText.Bom, 0, AData.size() - AText.Bom);
  int position = 0;
  switch (AText.Kind) {
  case TText::Utf16Le:
  case TText::Utf16Be: position = static_cast<int>(at / 2); break;
  case TText::Latin1: position = static_cast<int>(at); break;
  // For UTF-8 the prefix is decoded and its characters are counted, because character widths vary.
  case TText::Utf8: position = static_cast<int>(QString::fromUtf8(AData.sliced(AText.Bom, at)).size()); break;
  }
  // The result is limited to the text's length, which is shorter when a cut end was dropped.
  return std::min(position, static_cast<int>(AText.Text.size()));
}

} // namespace

std::optional<TPreviewText> DecodeText(QByteArrayView AData, bool ACut,
                                       const std::vector<std::pair<std::int64_t, std::int64_t>>& ADamaged) {
  auto text = AsText(AData, ACut);
  if (!text) return std::nullopt;
  TPreviewText out;
  for (const auto& [at, length] : ADamaged) {
    // Ranges that are empty or negative, or that start past the data, are skipped, and each end is
    // clamped to the data.
    if (at < 0 || length <= 0 || at >= AData.size()) continue;
    const int from = TextPosition(*text, AData, at);
    const int to = TextPosition(*text, AData, std::min<std::int64_t>(at + length, AData.size()));
    if (to > from) out.Damage.emplace_back(from, to - from);
  }
  out.Text = std::move(text->Text);
  out.Encoding = text->Encoding;
  return out;
}

QString HexLines(const std::vector<std::byte>& ABytes, int ALimit) {
  const int count = static_cast<int>(std::min<std::size_t>(ABytes.size(), static_cast<std::size_t>(ALimit)));
  QString out;
  // Each full line is 8 + 2 + 48 + 1 + 16 + 1 = 76 characters.
  out.reserve((count / 16 + 1) * 76);
  static const char digits[] = "0123456789ABCDEF";
  for (int line = 0; line < count; line += 16) {
    out += QString::asprintf("%08X  ", line);
    QString ascii;
    for (int i = 0; i < 16; ++i) {
      if (line + i < count) {
        const auto b = static_cast<unsigned char>(ABytes[static_cast<std::size_t>(line + i)]);
        out += QChar(digits[b >> 4]);
        out += QChar(digits[b & 15]);
        out += ' ';
        ascii += b >= 0x20 && b < 0x7F ? QChar(b) : QChar('.');
      } else {
        // Missing bytes on the last line are padded, so its printable column lines up with the
        // lines above.
        out += "   ";
      }
    }
    out += ' ';
    out += ascii;
    out += '\n';
  }
  return out;
}

} // namespace velmoran::wizard
