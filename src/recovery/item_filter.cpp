#include "recovery/item_filter.h"

#include <algorithm>
#include <array>

namespace velmoran {
namespace {

struct TKindExtensions {
  TFileKind Kind;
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
  if (dot == std::u16string_view::npos || dot == 0 || AName.size() - dot > 8) return TFileKind::Other;
  std::u16string extension = u" ";
  for (char16_t c : AName.substr(dot + 1)) extension += c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  extension += u' ';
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
  case TFileKind::Any: break;
  }
  return "any";
}

std::optional<TFileKind> KindFromName(std::string_view AName) {
  for (const TFileKind k : {TFileKind::Any, TFileKind::Pictures, TFileKind::Documents, TFileKind::Media,
                            TFileKind::Archives, TFileKind::Other})
    if (KindName(k) == AName) return k;
  return std::nullopt;
}

bool TItemFilter::Matches(const TItemInfo& AItem) const {
  if (AItem.IsDirectory) return true;
  if (Kind != TFileKind::Any && KindOfName(AItem.Name()) != Kind) return false;
  if (MinSize >= 0 && AItem.DataSize < MinSize) return false;
  if (MaxSize >= 0 && AItem.DataSize > MaxSize) return false;
  if (ModifiedFrom != 0 && AItem.ModificationTime < ModifiedFrom) return false;
  if (ModifiedTo != 0 && AItem.ModificationTime >= ModifiedTo) return false;
  if (GoodOnly && AItem.OverwritePercent >= kGoodFileLimit) return false;
  return true;
}

} // namespace velmoran
