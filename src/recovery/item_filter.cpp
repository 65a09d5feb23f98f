/*
 * Sorts deleted files into kinds and narrows them by a filter's criteria. KindOfName looks up a
 * lowercased extension in space-delimited lists, and KindOfContent matches fixed byte signatures
 * at set offsets. KindName and KindFromName map kinds to and from their text names.
 * TItemFilter::Matches combines these: a kind known from a file's content replaces the one its
 * name gives, and then the size, date and overwrite limits apply in turn.
 */
#include "recovery/item_filter.h"

#include <cstring>

#include <algorithm>
#include <array>

namespace velmoran {
namespace {

struct TKindExtensions {
  TFileKind Kind;
  // Every list starts and ends with a space, so looking up " ext " matches whole extensions only:
  // " jp " is not found inside " jpg ".
  std::u16string_view Extensions; // each between spaces
};

constexpr std::array<TKindExtensions, 4> kKinds = {{
    {TFileKind::Pictures, u" jpg jpeg jpe png gif bmp tif tiff heic heif webp avif ico svg psd raw cr2 cr3 nef arw "
                          u"dng orf rw2 "},
    {TFileKind::Documents, u" txt rtf doc docx docm odt xls xlsx xlsm ods csv ppt pptx odp pdf md html htm xml json "
                           u"epub pages key numbers tex log "},
    {TFileKind::Media, u" mp3 wav flac aac ogg oga opus m4a wma aiff mid mp4 m4v mov avi mkv wmv webm mpg mpeg 3gp "
                       u"mts m2ts vob flv "},
    {TFileKind::Archives, u" zip rar 7z tar gz tgz bz2 xz zst iso cab arj lz lzma "},
}};

} // namespace

TFileKind KindOfName(std::u16string_view AName) {
  const auto dot = AName.rfind(u'.');
  // No dot, a leading dot (".bashrc") or an extension of more than seven units gives Other; for
  // "Photo.JPG" the dot is at 5, and 9 - 5 = 4 passes.
  if (dot == std::u16string_view::npos || dot == 0 || AName.size() - dot > 8) return TFileKind::Other;
  std::u16string extension = u" ";
  // Only ASCII A to Z are lowered, by adding 32; the extension is then wrapped in spaces to match
  // the lists' delimiters, so "Photo.JPG" becomes " jpg ", which the pictures list holds.
  for (char16_t c : AName.substr(dot + 1)) extension += c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  extension += u' ';
  // The lists are tried in table order and the first one holding the extension decides.
  for (const auto& k : kKinds)
    if (k.Extensions.find(extension) != std::u16string_view::npos) return k.Kind;
  return TFileKind::Other;
}

std::string KindName(TFileKind AKind) {
  switch (AKind) {
  case TFileKind::Pictures: return "pictures";
  case TFileKind::Documents: return "documents";
  case TFileKind::Media: return "media";
  case TFileKind::Archives: return "archives";
  case TFileKind::Other: return "other";
  // Any leaves the switch and reaches the shared return below.
  case TFileKind::Any: break;
  }
  return "any";
}

std::optional<TFileKind> KindFromName(std::string_view AName) {
  // Inverts KindName by trying every kind in turn; the compare is exact, so "Pictures" with a
  // capital gives nullopt.
  for (const TFileKind k : {TFileKind::Any, TFileKind::Pictures, TFileKind::Documents, TFileKind::Media,
                            TFileKind::Archives, TFileKind::Other})
    if (KindName(k) == AName) return k;
  return std::nullopt;
}

std::optional<TContentKind> KindOfContent(std::span<const std::byte> AHead) {
  struct TSignature {
    std::size_t At;
    std::string_view Bytes;
    TFileKind Kind;
    const char* Format;
  };
  using namespace std::string_view_literals;
  static constexpr TSignature kSignatures[] = {
      {0, "\xFF\xD8\xFF"sv, TFileKind::Pictures, "JPEG picture"},
      {0, "\x89PNG\r\n\x1A\n"sv, TFileKind::Pictures, "PNG picture"},
      {0, "GIF8"sv, TFileKind::Pictures, "GIF picture"},
      {0, "BM"sv, TFileKind::Pictures, "BMP picture"},
      {0, "II*\0"sv, TFileKind::Pictures, "TIFF picture"},
      {0, "MM\0*"sv, TFileKind::Pictures, "TIFF picture"},
      {8, "WEBP"sv, TFileKind::Pictures, "WebP picture"},
      {0, "%PDF-"sv, TFileKind::Documents, "PDF document"},
      {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, TFileKind::Documents, "Office document (OLE)"},
      {0, "{\\rtf"sv, TFileKind::Documents, "RTF document"},
      {0, "PK\x03\x04"sv, TFileKind::Archives, "ZIP archive (or an Office or OpenDocument file)"},
      {0, "Rar!\x1A\x07"sv, TFileKind::Archives, "RAR archive"},
      {0, "7z\xBC\xAF\x27\x1C"sv, TFileKind::Archives, "7-Zip archive"},
      {0, "\x1F\x8B"sv, TFileKind::Archives, "gzip archive"},
      {0, "\xFD" "7zXZ\0"sv, TFileKind::Archives, "XZ archive"},
      {0, "BZh"sv, TFileKind::Archives, "bzip2 archive"},
      {0, "ID3"sv, TFileKind::Media, "MP3 audio"},
      {0, "OggS"sv, TFileKind::Media, "Ogg audio or video"},
      {0, "fLaC"sv, TFileKind::Media, "FLAC audio"},
      {0, "\x1A\x45\xDF\xA3"sv, TFileKind::Media, "Matroska or WebM video"},
      {4, "ftyp"sv, TFileKind::Media, "MP4 or QuickTime video"},
      {8, "WAVE"sv, TFileKind::Media, "WAV audio"},
      {8, "AVI "sv, TFileKind::Media, "AVI video"},
  };
  // Table order decides: the first signature that fits wins, so a ZIP header counts as an archive
  // even for an Office file. A signature that reaches past AHead is skipped, and the search goes
  // on.
  for (const TSignature& s : kSignatures) {
    if (AHead.size() < s.At + s.Bytes.size()) continue;
    if (std::memcmp(AHead.data() + s.At, s.Bytes.data(), s.Bytes.size()) != 0) continue;
    // A "RIFF" file names its kind at 8; WebP too.
    if (s.At == 8 && std::memcmp(AHead.data(), "RIFF", 4) != 0) continue;
    // "BM" alone is common in any bytes: a bitmap's header names its size.
    if (s.Bytes == "BM"sv && (AHead.size() < 26 || AHead[14] == std::byte{0})) continue;
    return TContentKind{s.Kind, s.Format};
  }
  return std::nullopt;
}

bool TItemFilter::Matches(const TItemInfo& AItem) const {
  // Folders pass unconditionally so that the matching files below them can still be reached in the
  // tree.
  if (AItem.IsDirectory) return true;
  if (Kind != TFileKind::Any) {
    // A kind read from the file's own bytes replaces the name's, so a renamed picture still counts
    // as Pictures; the map is keyed by the item's address.
    TFileKind kind = KindOfName(AItem.Name());
    if (ContentKinds)
      if (const auto known = ContentKinds->find(&AItem); known != ContentKinds->end()) kind = known->second;
    if (kind != Kind) return false;
  }
  // Both size bounds are inclusive and a negative bound is open; the date range below includes
  // ModifiedFrom and excludes ModifiedTo.
  if (MinSize >= 0 && AItem.DataSize < MinSize) return false;
  if (MaxSize >= 0 && AItem.DataSize > MaxSize) return false;
  if (ModifiedFrom != 0 && AItem.ModificationTime < ModifiedFrom) return false;
  if (ModifiedTo != 0 && AItem.ModificationTime >= ModifiedTo) return false;
  // A file at exactly kGoodFileLimit percent fails, because good means strictly below the limit.
  if (GoodOnly && AItem.OverwritePercent >= kGoodFileLimit) return false;
  return true;
}

} // namespace velmoran
