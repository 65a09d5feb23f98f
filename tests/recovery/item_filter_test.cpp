// The kinds of file names tell, and the filter over an item's facts.
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "recovery/item_filter.h"
#include "recovery/recycle_bin.h"

namespace velmoran {
namespace {

// KindOfName goes by the last extension, ignoring case. A name with nothing before its dot, an
// unknown or overlong extension, or a listed extension followed by an unlisted one all give Other,
// while tar.gz is still an archive.
TEST(ItemFilter, KindsByExtension) {
  const std::vector<std::pair<std::u16string, TFileKind>> cases = {
      {u"IMG_0001.JPG", TFileKind::Pictures}, {u"scan.tiff", TFileKind::Pictures},
      {u"report.docx", TFileKind::Documents}, {u"notes.txt", TFileKind::Documents},
      {u"song.flac", TFileKind::Media},       {u"clip.MOV", TFileKind::Media},
      {u"backup.tar.gz", TFileKind::Archives}, {u"disk.7z", TFileKind::Archives},
      {u"README", TFileKind::Other},          {u".jpg", TFileKind::Other}, // a name that is all extension
      {u"photo.jpg.exe", TFileKind::Other},   {u"x.verylongextension", TFileKind::Other},
  };
  // On failure, KindName of the expected kind is printed. KindFromName turns the word 'media' into
  // its kind and gives nothing for a word it does not know.
  for (const auto& [name, kind] : cases) EXPECT_EQ(KindOfName(name), kind) << KindName(kind);
  EXPECT_EQ(KindFromName("media"), TFileKind::Media);
  EXPECT_FALSE(KindFromName("films"));
}

TEST(ItemFilter, KindsByContentWinWhereKnown) {
  // An empty vector's data() may be null, and memcpy must not get a null pointer even for zero
  // bytes, so empty text is not copied.
  const auto bytes = [](std::string_view AText) {
    std::vector<std::byte> b(AText.size());
    if (!AText.empty()) std::memcpy(b.data(), AText.data(), AText.size());
    return b;
  };
  using namespace std::string_view_literals;
  // Each head of bytes is paired with the kind KindOfContent must report, or with nullopt where it
  // must report none; too short, plain and empty heads are among the rows.
  const std::vector<std::pair<std::string_view, std::optional<TFileKind>>> cases = {
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"sv, TFileKind::Pictures},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, TFileKind::Pictures},
      {"%PDF-1.4\n"sv, TFileKind::Documents},
      {"PK\x03\x04\x14\0"sv, TFileKind::Archives},
      {"RIFF\x24\0\0\0WAVEfmt "sv, TFileKind::Media},
      {"RIFF\x24\0\0\0XXXXfmt "sv, std::nullopt}, // a RIFF of no known kind
      {"\0\0\0\x18" "ftypmp42"sv, TFileKind::Media},
      {"BM"sv, std::nullopt},                      // two letters are no bitmap
      {"plain words"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& [head, kind] : cases) {
    const auto found = KindOfContent(bytes(head));
    // A found result is reduced to its Kind so that both sides compare as optionals. The head's
    // size identifies the row on failure.
    EXPECT_EQ(found ? std::optional(found->Kind) : std::nullopt, kind) << head.size();
  }
  // A picture whose name tells nothing passes as a picture once its
  // contents are known.
  TItemInfo item;
  // A default item fails a pictures filter. Once ContentKinds, looked up by the item's address,
  // says Pictures, the item passes without any change to the item itself.
  TItemFilter pictures;
  pictures.Kind = TFileKind::Pictures;
  EXPECT_FALSE(pictures.Matches(item));
  const std::unordered_map<const TItemInfo*, TFileKind> known = {{&item, TFileKind::Pictures}};
  pictures.ContentKinds = &known;
  EXPECT_TRUE(pictures.Matches(item));
}

// Builds one info file in each layout. Version 2 puts a 32-bit length in characters, counting the
// terminator, at byte 24 and the path at 28. Version 1 has a fixed 520-byte path field at 24,
// which is 260 characters. Both keep the size at byte 8 and a time at byte 16.
TEST(RecycleBin, BothLayoutsOfTheInfoFile) {
  const std::u16string path = u"C:\\Users\\ann\\report.txt";
  std::vector<std::byte> v2(28 + 2 * (path.size() + 1));
  const auto put64 = [](std::vector<std::byte>& b, std::size_t at, std::int64_t v) { std::memcpy(&b[at], &v, 8); };
  put64(v2, 0, 2);
  put64(v2, 8, 3000);
  put64(v2, 16, 134167104000000000);
  const auto length = static_cast<std::uint32_t>(path.size() + 1);
  std::memcpy(&v2[24], &length, 4);
  std::memcpy(&v2[28], path.data(), path.size() * 2);
  std::vector<std::byte> v1(24 + 520);
  put64(v1, 0, 1);
  put64(v1, 8, 3000);
  put64(v1, 16, 134167104000000000);
  std::memcpy(&v1[24], path.data(), path.size() * 2);
  for (const auto& bytes : {v1, v2}) {
    const auto info = ParseRecycleInfo(bytes);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->OriginalPath, path);
    EXPECT_EQ(info->Size, 3000);
    EXPECT_EQ(OriginalName(*info), u"report.txt");
  }
  // Cut short, an unknown version, an empty path, a length past the end.
  std::vector<std::byte> cut(v1.begin(), v1.begin() + 100), odd = v2, empty = v2, far = v2;
  // The cut copy keeps 100 of v1's 544 bytes. Version 3 is unknown. Zeroing the first character
  // empties the path. A length of 30000 characters runs far past v2's 76 bytes (28 + 2 * 24).
  put64(odd, 0, 3);
  std::memset(&empty[28], 0, 2);
  const std::uint32_t huge = 30000;
  std::memcpy(&far[24], &huge, 4);
  for (const auto& bytes : {cut, odd, empty, far}) EXPECT_FALSE(ParseRecycleInfo(bytes));
}

TEST(ItemFilter, EachBoundLetsThroughWhatItNames) {
  TItemInfo item;
  item.DataSize = 1000;
  item.ModificationTime = 500;
  item.OverwritePercent = 4.0;
  // The fields are, in order, kind, least size, greatest size, from time, to time and a flag; -1
  // and 0 leave a bound unset. The item has 1000 bytes, time 500 and 4% overwritten, so a least
  // size of 1000 passes and 1001 fails.
  const std::vector<std::pair<TItemFilter, bool>> cases = {
      {{}, true},
      {{TFileKind::Any, 1000, -1, 0, 0, false}, true},
      {{TFileKind::Any, 1001, -1, 0, 0, false}, false},
      {{TFileKind::Any, -1, 999, 0, 0, false}, false},
      {{TFileKind::Any, -1, -1, 500, 0, false}, true},  // from: on or after
      {{TFileKind::Any, -1, -1, 0, 500, false}, false}, // to: before
      {{TFileKind::Any, -1, -1, 0, 0, true}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first.Matches(item), cases[i].second) << i;
  // Where 4% passed, 5% overwritten makes the flagged filter refuse the item.
  item.OverwritePercent = 5.0;
  EXPECT_FALSE((TItemFilter{TFileKind::Any, -1, -1, 0, 0, true}).Matches(item));
  item.IsDirectory = true; // folders hold what passes
  // A folder passes even though its kind, size and overwritten share would each refuse it.
  EXPECT_TRUE((TItemFilter{TFileKind::Pictures, 5000, -1, 0, 0, true}).Matches(item));
}

} // namespace
} // namespace velmoran
