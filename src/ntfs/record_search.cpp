/*
 * Scans a raw device for well-formed FILE records and groups them into fragments of records that
 * are consecutive both in number and on the device. The fragments can then be read back as one
 * virtual $MFT. ContinueRecordSearch resumes from the Reached offset kept in TRecordSearch.
 * RecordSearchText and ParseRecordSearch save that state to text and restore it from text, and
 * FindFileRecords runs one search from the start. TFoundRecordsStream trims fragments that claim
 * the same numbers and maps each record number to its device offset, reading gaps as zeros.
 */
#include "ntfs/record_search.h"

#include <algorithm>
#include <cstring>

#include "common/byte_reader.h"
#include "ntfs/on_disk.h"
#include "progress/progress_ex.h"

namespace velmoran {

bool IsWholeFileRecord(std::span<const std::byte> ARecord, std::int64_t& ANumber) {
  // -1 means the record carries no usable number.
  ANumber = -1;
  const auto header = readAs<TMFTRecord>(ARecord, 0);
  if (!header || std::memcmp(header->Identifier, "FILE", 4) != 0) return false;
  // A 1024-byte record has 2 blocks, so UsaCount must be 3: the sequence value plus one entry per
  // block.
  const std::size_t blocks = ARecord.size() / NTFS_FIXUP_STRIDE;
  if (blocks == 0 || header->UsaCount != blocks + 1 || header->UsaOffset < 0x28 ||
      !fitsIn(ARecord.size(), header->UsaOffset, 2 * (blocks + 1)))
    return false;
  // BytesAllocated must equal the tested size exactly, so a record of another size fails here. The
  // attributes must begin after the update sequence array and inside the used bytes.
  if (header->BytesInUse > ARecord.size() || header->BytesAllocated != ARecord.size() ||
      header->AttributesOffset < header->UsaOffset + 2 * (blocks + 1) || header->AttributesOffset >= header->BytesInUse)
    return false;
  // Each 512-byte block must end with the sequence value, so a torn or partly overwritten record
  // is rejected.
  const auto sequence = readOr0<std::uint16_t>(ARecord, header->UsaOffset);
  for (std::size_t i = 1; i <= blocks; ++i)
    if (readOr0<std::uint16_t>(ARecord, i * NTFS_FIXUP_STRIDE - 2) != sequence) return false;
  // MFTRecordNumber lies at 0x2C and is read only when the array starts at 0x30 or later.
  // Otherwise ANumber stays -1.
  if (header->UsaOffset >= 0x30) ANumber = readOr0<std::uint32_t>(ARecord, 0x2C);
  return true;
}

std::vector<TRecordFragment> FindFileRecords(IStreamEx& ADevice, std::int64_t AFrom, std::int64_t ATo,
                                             std::uint32_t ARecordSize, std::uint32_t AAlign) {
  TRecordSearch search{ARecordSize, AAlign, AFrom, {}};
  ContinueRecordSearch(ADevice, ATo, search);
  return std::move(search.Fragments);
}

void ContinueRecordSearch(IStreamEx& ADevice, std::int64_t ATo, TRecordSearch& AState) {
  const std::uint32_t rs = AState.RecordSize;
  // An Align of 0, or one larger than a record, falls back to the record size. This is kept in the
  // state.
  if (AState.Align == 0 || AState.Align > rs) AState.Align = rs;
  const std::uint32_t align = AState.Align;
  // Bad geometry, or a search already at or past ATo, returns without scanning.
  if (rs < NTFS_FIXUP_STRIDE || align < NTFS_FIXUP_STRIDE || rs % align != 0 || AState.Reached < 0 ||
      AState.Reached >= ATo)
    return;
  auto& fragments = AState.Fragments;
  // Blocks of 4 MiB, a whole number of records, each read with the record
  // after it: a record may begin at any align boundary.
  const std::int64_t block = std::max<std::int64_t>(rs, (std::int64_t{4} << 20) / rs * rs);
  // The extra rs bytes let a record that starts near the block's end be checked whole.
  std::vector<std::byte> buffer(static_cast<std::size_t>(block + rs));
  // This rounds the resume point up to the alignment, so Reached 1500 with align 512 starts at
  // 1536.
  const std::int64_t from = (AState.Reached + align - 1) / align * align;
  TProgressLevel level("Searching the volume for MFT records...", ATo, "bytes", 100);
  ProgressEx::DoProgress(from);
  std::int64_t next = from; // the first place that is not inside a record found
  for (std::int64_t at = from; at < ATo; at += block) {
    const std::int64_t want = std::min(block, ATo - at);
    const std::int64_t got = ADevice.Read(at, std::min<std::int64_t>(block + rs, ATo - at), buffer.data());
    // The scan starts past any record that ended inside this block and tests only positions where
    // a whole record was read.
    for (std::int64_t i = std::max<std::int64_t>(next - at, 0); i < want && i + rs <= got; i += align) {
      const auto record = std::span<const std::byte>(buffer).subspan(static_cast<std::size_t>(i), rs);
      if (std::memcmp(record.data(), "FILE", 4) != 0) continue;
      std::int64_t number = -1;
      if (!IsWholeFileRecord(record, number)) continue;
      const std::int64_t offset = at + i;
      TRecordFragment* last = fragments.empty() ? nullptr : &fragments.back();
      // A record follows when it starts exactly where the last fragment's records end on the
      // device.
      const bool follows = last && last->Offset + last->Count * rs == offset;
      // Records formatted but never used may carry 0 as their number; the
      // $MFT's own record never follows another of its MFT.
      if (number < 0 || (number == 0 && follows)) {
        if (!follows) continue;
        number = last->End();
      }
      // The fragment grows only when both the offset and the number continue it. Three records at
      // 0x1000, 0x1400 and 0x1800 with numbers in sequence make one fragment with Count 3.
      if (follows && last->End() == number)
        ++last->Count;
      else
        fragments.push_back({number, 1, offset});
      next = offset + rs;
      // Together with the loop's += align, this lands i exactly on next, skipping the rest of the
      // found record.
      i = next - at - align;
    }
    // A record found at the block's end reaches into the next one.
    AState.Reached = std::max(at + want, next);
    // A short read that reaches the device's size means the device has ended, not that a stretch
    // was unreadable.
    if (got < want && at + std::max<std::int64_t>(got, 0) >= ADevice.Size()) {
      AState.Reached = ATo; // the device ends here: nothing more to find
      break;
    }
    // A stretch that cannot be read (a bad sector, a part a rescue did not
    // save) ends this block early; the search goes on after it.
    if (!ProgressEx::DoProgress(at + want)) break;
  }
}

namespace {
// This is the first line of the saved text, and parsing refuses any other.
constexpr std::string_view kSearchHeader = "velmoran record search 1";
}

// The text has the header, three named lines, one "first count offset" line per fragment, and then
// "end". Every line ends in a newline, which ParseRecordSearch requires.
std::string RecordSearchText(const TRecordSearch& AState) {
  std::string text(kSearchHeader);
  text += "\nrecord-size " + std::to_string(AState.RecordSize) + "\nalign " + std::to_string(AState.Align) +
          "\nreached " + std::to_string(AState.Reached) + "\n";
  for (const TRecordFragment& f : AState.Fragments)
    text += std::to_string(f.FirstNumber) + " " + std::to_string(f.Count) + " " + std::to_string(f.Offset) + "\n";
  return text + "end\n";
}

std::optional<TRecordSearch> ParseRecordSearch(std::string_view AText) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < AText.size();) {
    const std::size_t end = AText.find('\n', at);
    // A last line without its newline means the text was cut short, and the whole text is refused.
    if (end == std::string_view::npos) return std::nullopt; // cut short
    lines.push_back(AText.substr(at, end - at));
    at = end + 1;
  }
  // The minimum is the header, three fields and the end line, so a search with no fragments is
  // still accepted.
  if (lines.size() < 5 || lines[0] != kSearchHeader || lines.back() != "end") return std::nullopt;
  // A field of digits only, within 62 bits.
  const auto number = [](std::string_view AField, std::int64_t& AValue) {
    // At most 18 digits keeps the value below 10^18, so the accumulation below cannot overflow
    // int64.
    if (AField.empty() || AField.size() > 18 || AField.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    AValue = 0;
    for (const char c : AField) AValue = AValue * 10 + (c - '0');
    return true;
  };
  const auto named = [&](std::string_view ALine, std::string_view AName, std::int64_t& AValue) {
    // The line needs the name, exactly one blank and digits with nothing after them, as in "align
    // 512".
    return ALine.size() > AName.size() + 1 && ALine.substr(0, AName.size()) == AName && ALine[AName.size()] == ' ' &&
           number(ALine.substr(AName.size() + 1), AValue);
  };
  TRecordSearch s;
  std::int64_t recordSize = 0, align = 0;
  // These are the same geometry limits the search applies, plus a record size of at most 64 KiB.
  if (!named(lines[1], "record-size", recordSize) || !named(lines[2], "align", align) ||
      !named(lines[3], "reached", s.Reached) || recordSize < NTFS_FIXUP_STRIDE || recordSize > (1 << 16) ||
      align < NTFS_FIXUP_STRIDE || align > recordSize || recordSize % align != 0)
    return std::nullopt;
  s.RecordSize = static_cast<std::uint32_t>(recordSize);
  s.Align = static_cast<std::uint32_t>(align);
  for (std::size_t i = 4; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A fourth field would leave a blank inside the offset field, and number() would reject it.
    const std::size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    TRecordFragment f;
    // A fragment must be aligned, start before Reached and fit the stretch up to Reached. Offset 0
    // with Reached 4096 and 1024-byte records allows up to 5 records.
    if (b == std::string_view::npos || !number(line.substr(0, a), f.FirstNumber) ||
        !number(line.substr(a + 1, b - a - 1), f.Count) || !number(line.substr(b + 1), f.Offset) || f.Count == 0 ||
        f.Offset % align != 0 || f.Offset >= s.Reached || f.Count > (s.Reached - f.Offset) / recordSize + 1)
      return std::nullopt;
    s.Fragments.push_back(f);
  }
  return s;
}

TFoundRecordsStream::TFoundRecordsStream(PStreamEx ADevice, std::vector<TRecordFragment> AFragments,
                                         std::uint32_t ARecordSize)
    : FDevice(std::move(ADevice)), FFragments(std::move(AFragments)), FRecordSize(ARecordSize) {
  // Sorting by first number lets overlaps be trimmed in one pass and lets Read binary-search.
  std::sort(FFragments.begin(), FFragments.end(),
            [](const TRecordFragment& a, const TRecordFragment& b) { return a.FirstNumber < b.FirstNumber; });
  // Of two fragments that claim one number, the earlier keeps it.
  std::vector<TRecordFragment> kept;
  for (TRecordFragment f : FFragments) {
    // Example: if the kept fragment ends at 20 and f starts at 18 with Count 5, then skip is 2. f
    // becomes number 20 with Count 3, and its Offset moves two records further.
    if (!kept.empty() && f.FirstNumber < kept.back().End()) {
      const std::int64_t skip = kept.back().End() - f.FirstNumber;
      if (skip >= f.Count) continue;
      f.FirstNumber += skip;
      f.Count -= skip;
      f.Offset += skip * ARecordSize;
    }
    kept.push_back(f);
  }
  FFragments = std::move(kept);
  // The stream spans from record 0 to the end of the last fragment, and numbers that no fragment
  // covers read as zeros.
  FSize = FFragments.empty() ? 0 : FFragments.back().End() * ARecordSize;
}

std::int64_t TFoundRecordsStream::Read(std::int64_t APos, std::int64_t ASize, void* ADest) {
  // Reads at or past the end, or of no size, return 0.
  if (APos < 0 || ASize <= 0 || APos >= FSize) return 0;
  ASize = std::min(ASize, FSize - APos);
  auto* dest = static_cast<std::byte*>(ADest);
  std::int64_t done = 0;
  while (done < ASize) {
    const std::int64_t pos = APos + done;
    const std::int64_t number = pos / FRecordSize;
    const std::int64_t within = pos % FRecordSize;
    // This finds the first fragment starting after the number. The fragment before it holds the
    // number if that fragment has not yet ended.
    const auto after = std::upper_bound(FFragments.begin(), FFragments.end(), number,
                                        [](std::int64_t n, const TRecordFragment& f) { return n < f.FirstNumber; });
    std::int64_t chunk;
    if (after != FFragments.begin() && number < (after - 1)->End()) {
      const TRecordFragment& f = *(after - 1);
      // The read runs to that fragment's end in one device call, because its records are
      // contiguous on the device.
      chunk = std::min(ASize - done, (f.End() - number) * FRecordSize - within);
      const std::int64_t from = f.Offset + (number - f.FirstNumber) * FRecordSize + within;
      const std::int64_t got = FDevice->Read(from, chunk, dest + done);
      // Bytes the device does not return are zeroed, so the whole chunk always counts as done.
      if (got < chunk) std::memset(dest + done + std::max<std::int64_t>(got, 0), 0,
                                   static_cast<std::size_t>(chunk - std::max<std::int64_t>(got, 0)));
    } else {
      // In a gap the zeros run to the next fragment's first record, or to the end of the stream.
      const std::int64_t next = after == FFragments.end() ? FSize / FRecordSize : after->FirstNumber;
      chunk = std::min(ASize - done, (next - number) * FRecordSize - within);
      std::memset(dest + done, 0, static_cast<std::size_t>(chunk));
    }
    done += chunk;
  }
  // done equals ASize after the clamp to the stream's size.
  return done;
}

} // namespace velmoran
